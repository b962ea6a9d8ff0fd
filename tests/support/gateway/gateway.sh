#!/usr/bin/env bash
# A real IKEv2 gateway for tests: Debian's strongSwan 5.9 charon with
# kernel-libipsec (user-space ESP over TUN) and a dnsmasq DNS responder in a
# gateway network namespace, joined by a veth pair to a client namespace.
# Nothing leaves the two namespaces: no default route, no NAT.
#
#   gateway.sh up DIR     DIR holds gateway.env, strongswan.conf and
#                         swanctl/swanctl.conf (written by the caller);
#                         makes the CA and certificates, starts everything.
#   gateway.sh down DIR   stops what `up` started and removes the namespaces.
#   gateway.sh reap       removes namespaces left by test processes that died.
#
# gateway.env (shell variables, no secrets): GW_NS, CLIENT_NS, GW_ADDR,
# CLIENT_ADDRS (space separated), PREFIX, DNS_ADDRS (space separated),
# DNS_ANSWER, CERT_HOST, MORE_HOSTS (space separated, may be empty).
set -euo pipefail

CHARON=${KVR_GATEWAY_CHARON:-/usr/lib/ipsec/charon}
NS_PREFIX=kvrgw-

reap() {
  # Namespaces are named kvrgw-<pid>-<n>-{gw,cl}: reap those whose test
  # process is gone, stopping the processes they still hold (ours, by id).
  local ns pid p
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$NS_PREFIX" || true); do
    pid=${ns#"$NS_PREFIX"}
    pid=${pid%%-*}
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

stop_pidfile() {
  local file=$1 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  # Gone only once it has ended (a zombie waits only to be reaped).
  for i in $(seq 50); do
    grep -qs '^[0-9]* (.*) [^ZX] ' "/proc/$pid/stat" || return 0
    sleep 0.1
  done
}

down() {
  local dir=$1
  # shellcheck disable=SC1091
  . "$dir/gateway.env"
  stop_pidfile "$dir/run/charon.pid"
  stop_pidfile "$dir/dnsmasq.pid"
  ip netns del "$GW_NS" 2>/dev/null || true
  ip netns del "$CLIENT_NS" 2>/dev/null || true
}

make_certificates() {
  local dir=$1 sw=$1/swanctl
  mkdir -p "$sw/x509" "$sw/x509ca" "$sw/ecdsa" "$dir/pki"
  chmod 700 "$dir/pki" "$sw/ecdsa"
  # The test CA (the client's trust anchor) and the gateway's certificate.
  pki --gen --type ecdsa --size 256 --outform pem >"$dir/pki/ca.key"
  pki --self --ca --lifetime 30 --in "$dir/pki/ca.key" --type ecdsa \
    --dn "C=KR, O=Kelvora Test, CN=Kelvora Test CA" --outform pem >"$dir/ca.pem"
  pki --gen --type ecdsa --size 256 --outform pem >"$sw/ecdsa/gateway.key"
  local sans=(--san "$CERT_HOST") name
  for name in ${MORE_HOSTS:-}; do sans+=(--san "$name"); done
  pki --pub --in "$sw/ecdsa/gateway.key" --type ecdsa |
    pki --issue --lifetime 30 --cacert "$dir/ca.pem" --cakey "$dir/pki/ca.key" \
      --dn "C=KR, O=Kelvora Test, CN=$CERT_HOST" "${sans[@]}" \
      --flag serverAuth --outform pem >"$sw/x509/gateway.pem"
  # A second CA that signed nothing here: trusting only it must fail.
  pki --gen --type ecdsa --size 256 --outform pem >"$dir/pki/other.key"
  pki --self --ca --lifetime 30 --in "$dir/pki/other.key" --type ecdsa \
    --dn "C=KR, O=Kelvora Test, CN=Kelvora Other CA" --outform pem >"$dir/other-ca.pem"
}

make_namespaces() {
  ip netns add "$GW_NS"
  ip netns add "$CLIENT_NS"
  ip -n "$GW_NS" link set lo up
  ip -n "$CLIENT_NS" link set lo up
  ip -n "$GW_NS" link add veth0 type veth peer name veth0 netns "$CLIENT_NS"
  ip -n "$GW_NS" addr add "$GW_ADDR/$PREFIX" dev veth0
  ip -n "$GW_NS" link set veth0 up
  local a
  for a in $CLIENT_ADDRS; do
    ip -n "$CLIENT_NS" addr add "$a/$PREFIX" dev veth0
  done
  ip -n "$CLIENT_NS" link set veth0 up
  for a in $DNS_ADDRS; do
    case $a in
      *:*) ip -n "$GW_NS" addr add "$a/128" dev lo nodad ;;
      *) ip -n "$GW_NS" addr add "$a/32" dev lo ;;
    esac
  done
  # Decrypted packets arrive on the TUN device from pool addresses.
  ip netns exec "$GW_NS" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
}

start_dns() {
  local dir=$1 listen="" a
  for a in $DNS_ADDRS; do listen="$listen --listen-address=$a"; done
  # shellcheck disable=SC2086
  ip netns exec "$GW_NS" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    $listen --address="/#/$DNS_ANSWER" --pid-file="$dir/dnsmasq.pid" --user=root --group=root \
    --log-facility="$dir/dnsmasq.log"
}

start_charon() {
  local dir=$1 i
  mkdir -p "$dir/run"
  # A private /run (pid file) inside the namespace's own mount namespace;
  # the vici socket lives in DIR (see strongswan.conf).
  ip netns exec "$GW_NS" sh -c 'mount --bind "$1/run" /run && exec env STRONGSWAN_CONF="$1/strongswan.conf" "$2" >"$1/charon.out" 2>&1' \
    sh "$dir" "$CHARON" &
  for i in $(seq 100); do
    [ -S "$dir/charon.vici" ] && break
    sleep 0.05
  done
  [ -S "$dir/charon.vici" ] || { echo "gateway: charon did not start" >&2; return 1; }
  SWANCTL_DIR="$dir/swanctl" STRONGSWAN_CONF="$dir/strongswan.conf" \
    swanctl --load-all --noprompt --uri "unix://$dir/charon.vici" --file "$dir/swanctl/swanctl.conf" >"$dir/swanctl.out" 2>&1 ||
    { echo "gateway: swanctl --load-all failed" >&2; cat "$dir/swanctl.out" >&2; return 1; }
}

up() {
  local dir=$1
  # shellcheck disable=SC1091
  . "$dir/gateway.env"
  reap
  make_certificates "$dir"
  make_namespaces
  start_dns "$dir"
  start_charon "$dir"
}

case "${1:-}" in
  up) up "$2" || { down "$2"; exit 1; } ;;
  down) down "$2" ;;
  reap) reap ;;
  *) echo "usage: gateway.sh up|down DIR | reap" >&2; exit 2 ;;
esac
