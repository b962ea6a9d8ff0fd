#!/usr/bin/env bash
# The system's IKEv2 service of a test's client namespace: Debian's charon
# with its own configuration folder and vici socket, kernel-libipsec for ESP
# (the kernel here has no ESP), and the resolve plugin writing into the
# folder instead of /etc/resolv.conf.
#
#   client_charon.sh up DIR NAMESPACE CA_FILE HOSTS_LINE
#                         starts it; trusts CA_FILE; the namespace's
#                         /etc/hosts (ip netns exec's /etc/netns/NAMESPACE)
#                         holds HOSTS_LINE, so the server's name resolves
#   client_charon.sh down DIR NAMESPACE         stops it
set -euo pipefail

CHARON=${KVR_CLIENT_CHARON:-/usr/lib/ipsec/charon}

up() {
  local dir=$1 ns=$2 ca=$3 hosts=$4 i
  mkdir -p "$dir/run" "$dir/swanctl/x509ca" "/etc/netns/$ns"
  printf '127.0.0.1 localhost\n%s\n' "$hosts" >"/etc/netns/$ns/hosts"
  cp "$ca" "$dir/swanctl/x509ca/ca.pem"
  : >"$dir/swanctl/swanctl.conf"
  cat >"$dir/strongswan.conf" <<CONF
charon {
  load_modular = no
  load = random nonce openssl aes sha1 sha2 hmac kdf gmp pem pkcs1 pkcs8 x509 revocation constraints pubkey kernel-libipsec kernel-netlink socket-default vici attr resolve eap-identity eap-mschapv2
  install_virtual_ip = yes
  retransmit_tries = 2
  retransmit_timeout = 1.0
  plugins {
    vici {
      socket = unix://$dir/charon.vici
    }
    openssl {
      load_legacy = yes
    }
    resolve {
      file = $dir/resolv.conf
    }
  }
  filelog {
    client {
      path = $dir/charon.log
      time_format = %T
      default = 1
      ike = 2
      cfg = 2
      append = no
      flush_line = yes
    }
  }
}
CONF
  : >"$dir/resolv.conf"
  ip netns exec "$ns" sh -c 'mount --bind "$1/run" /run && exec env STRONGSWAN_CONF="$1/strongswan.conf" "$2" >"$1/charon.out" 2>&1' \
    sh "$dir" "$CHARON" &
  for i in $(seq 100); do
    [ -S "$dir/charon.vici" ] && break
    sleep 0.05
  done
  [ -S "$dir/charon.vici" ] || { echo "client charon did not start" >&2; return 1; }
  # The trust store of this IKEv2 service: its CA folder, loaded by its admin.
  SWANCTL_DIR="$dir/swanctl" STRONGSWAN_CONF="$dir/strongswan.conf" \
    swanctl --load-creds --noprompt --uri "unix://$dir/charon.vici" >"$dir/swanctl.out" 2>&1 ||
    { cat "$dir/swanctl.out" >&2; return 1; }
}

down() {
  local dir=$1 ns=$2 pid i
  rm -rf "/etc/netns/$ns"
  [ -f "$dir/run/charon.pid" ] || return 0
  pid=$(cat "$dir/run/charon.pid" 2>/dev/null || true)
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

case "${1:-}" in
  up) up "$2" "$3" "$4" "$5" || { down "$2" "$3"; exit 1; } ;;
  down) down "$2" "$3" ;;
  *) echo "usage: client_charon.sh up DIR NAMESPACE CA_FILE HOSTS_LINE | down DIR NAMESPACE" >&2; exit 2 ;;
esac
