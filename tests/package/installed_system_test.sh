#!/usr/bin/env bash
# The package in a booted Debian 12: a root made with debootstrap from
# Debian's packages (through this machine's own package mirror, cached by its
# package list), booted with systemd in a container whose network is the
# client side of the real test gateway (tests/support/gateway). The package
# is installed there with dpkg; a desktop user of that system then connects
# through the service under its real unit, and a service killed with
# SIGKILL is brought back by systemd and cleans up after itself. A user
# outside group kelvora is refused by polkit outside the active session,
# connects from a login at the seat, and the tunnel ends with the logins.
# The app proxy excludes a sealed bundle in the user's home (made by
# BUNDLE_MAKER around a copy of FLOW_PROBE); WHO_SERVER on the gateway's
# side tells which address each flow came from.
#   installed_system_test.sh BUILD_DIR SOURCE_DIR VPN_DOMAIN BUNDLE_MAKER FLOW_PROBE WHO_SERVER
# Needs root, systemd-nspawn, debootstrap and /dev/net/tun; otherwise it
# reports itself skipped (exit 77). KVR_KEEP_SYSTEM=1 keeps the run's folder.
set -euo pipefail
export LC_ALL=C.UTF-8
build=$1 source=$2 domain=$3 bundle_maker=$4 flow_probe=$5 who_server=$6
skip() { echo "installed system: skipped: $*"; exit 77; }
fail() { echo "installed system: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" = 0 ] || skip "needs root"
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
debs=("$build"/package/kelvora_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $build/package (package_test makes it)"
deb=${debs[0]}

# ---------------------------------------------------------------- the root
# Debian's packages through the machine's configured mirror (the one its own
# apt uses), never another address.
mirror() {
  local f u
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    u=$(awk '/^URIs:/{for(i=2;i<=NF;i++) if ($i ~ /\/debian\/?$/) {print $i; exit}}' "$f")
    [ -n "$u" ] && { echo "$u"; return; }
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^https?:.*\/debian\/?$/) {print $i; exit}}' /etc/apt/sources.list
  fi
}
# The system the package is tried on: systemd and what a desktop machine
# brings for this package (logind sessions, polkit, Debian's strongSwan for
# the system IKEv2 connections), and every package the package depends on.
base=(systemd systemd-sysv dbus libpam-systemd iproute2 openssl polkitd pkexec
  strongswan-charon strongswan-swanctl libcharon-extra-plugins libcharon-extauth-plugins
  libstrongswan-standard-plugins)
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$')
mapfile -t packages < <(printf '%s\n' "${base[@]}" "${depends[@]}" | sort -u)
url=$(mirror)
[ -n "$url" ] || skip "no Debian package mirror configured in /etc/apt"
key=$(printf 'bookworm minbase %s %s\n' "$url" "${packages[*]}" | sha256sum | cut -c1-16)
deps=${KVR_DEPS_PREFIX:-/opt/kelvora-deps}
cache=$deps/debian12-root-$key
mkdir -p "$deps"
(
  flock 9
  if [ ! -f "$cache/.kelvora-stamp" ]; then
    step "debootstrap bookworm from $url (${#packages[@]} packages; cached as $cache)"
    rm -rf "$cache.tmp"
    include=$(IFS=,; echo "${packages[*]}")
    debootstrap --variant=minbase --include="$include" bookworm "$cache.tmp" "$url" >"$deps/debian12-root.log" 2>&1 ||
      { tail -n 30 "$deps/debian12-root.log" >&2; rm -rf "$cache.tmp"; exit 1; }
    rm -rf "$cache.tmp"/var/cache/apt/archives/*.deb
    printf '%s\n' "${packages[@]}" >"$cache.tmp/.kelvora-stamp"
    rm -rf "$cache"
    mv "$cache.tmp" "$cache"
  fi
) 9>"$deps/debian12-root.lock" || fail "the Debian root could not be made"

# ---------------------------------------------------------------- the run
run=$(mktemp -d /tmp/kvr-system-XXXXXX)
gw=$run/gateway
root=$run/root
nspawn_pid="" leader="" driver_pid="" proxy_pid="" who_pid=""
cleanup() {
  set +e
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null
  [ -n "$who_pid" ] && kill "$who_pid" 2>/dev/null
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$leader" ] && nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$root" && umount "$root"
  [ -f "$gw/gateway.env" ] && bash "$source/tests/support/gateway/gateway.sh" down "$gw"
  if [ -n "${KVR_KEEP_SYSTEM:-}" ]; then echo "kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT

# The test gateway, with the client namespace that becomes the container's network.
step "gateway"
mkdir -p "$gw/swanctl"
ns=kvrgw-$$-0
server=1.$domain
cat >"$gw/gateway.env" <<EOF
GW_NS=$ns-gw
CLIENT_NS=$ns-cl
GW_ADDR=198.51.100.1
CLIENT_ADDRS="198.51.100.2"
PREFIX=24
DNS_ADDRS="203.0.113.53"
DNS_ANSWER=203.0.113.80
CERT_HOST=$server
EOF
templates=$source/tests/support/gateway
sed "s|@DIR@|$gw|g" "$templates/strongswan.conf.in" >"$gw/strongswan.conf"
sed -e "s|@GW_ADDR@|198.51.100.1|; s|@MOBIKE@|yes|; s|@SEND_CERT@|always|; s|@CERT_HOST@|$server|" \
  -e "s|@LOCAL_TS@|0.0.0.0/0|; s|@POOL@|203.0.113.100-203.0.113.150|; s|@DNS_LIST@|203.0.113.53|" \
  "$templates/swanctl.conf.in" >"$gw/swanctl/swanctl.conf"
password='correct horse battery'
printf 'secrets {\n  eap-alice {\n    id = alice\n    secret = "%s"\n  }\n}\n' "$password" >>"$gw/swanctl/swanctl.conf"
chmod 600 "$gw/swanctl/swanctl.conf"
bash "$templates/gateway.sh" up "$gw" >"$run/gateway.out" 2>&1 || { cat "$run/gateway.out" "$gw"/charon.* >&2 2>/dev/null; fail "the gateway did not start"; }

# The container's root: the cached root below a layer of this run's own.
mkdir -p "$root" "$run/upper" "$run/work"
mount -t overlay overlay -o "lowerdir=$cache,upperdir=$run/upper,workdir=$run/work" "$root"
echo "kvr-system" >"$root/etc/hostname"
printf '127.0.0.1 localhost\n198.51.100.1 %s\n' "$server" >"$root/etc/hosts"
resolver='# the machine'"'"'s own resolver file
nameserver 198.51.100.1'
printf '%s\n' "$resolver" >"$root/etc/resolv.conf"
# The test CA: trusted by the service (OpenSSL's store) and by the system's charon.
hash=$(openssl x509 -hash -noout -in "$gw/ca.pem")
cp "$gw/ca.pem" "$root/etc/ssl/certs/kelvora-test-ca.pem"
ln -sf kelvora-test-ca.pem "$root/etc/ssl/certs/$hash.0"
cp "$gw/ca.pem" "$root/etc/swanctl/x509ca/kelvora-test-ca.pem"
# ESP in user space (the kernel here has none), as the gateway does it.
sed -i 's/^\(\s*\)load = no/\1load = yes/' "$root/etc/strongswan.d/charon/kernel-libipsec.conf"
cp "$deb" "$root/root/kelvora.deb"
# A sealed bundle of the flow probe for the user's ~/Applications, and the
# anchors that identify it where the installed service looks for them; a
# plain copy of the probe for the user's home too.
made=$("$bundle_maker" "$run/bundles" "$flow_probe") || fail "kvr-road-bundle failed"
anchors=$(sed -n 1p <<<"$made") bundle=$(sed -n 2p <<<"$made")
[ -d "$bundle" ] || fail "no sealed bundle"
mkdir -p "$root/etc/kelvora/codesign"
cp "$anchors"/*.pem "$root/etc/kelvora/codesign/"
cp -a "$bundle" "$root/root/Excluded.app"
cp "$flow_probe" "$root/root/probe"

step "boot"
machine=kvrsys$$
# The container's network is the gateway's client namespace: the system
# administers it (CAP_NET_ADMIN, which nspawn keeps only for a network it
# made itself).
systemd-nspawn -D "$root" -b --register=no --keep-unit -M "$machine" \
  --network-namespace-path="/run/netns/$ns-cl" --resolv-conf=off --timezone=off --link-journal=no \
  --bind=/dev/net/tun --capability=CAP_NET_ADMIN --console=read-only >"$run/console.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$run/console.log" >&2; fail "the container did not start systemd"; }
sys() { nsenter -t "$leader" -a "$@"; }
# Until the boot is over (systemctl answers only once the manager listens).
state=""
for _ in $(seq 600); do
  state=$(sys systemctl is-system-running 2>/dev/null || true)
  case $state in running|degraded|maintenance|stopping|offline) break ;; esac
  sleep 0.2
done
case $state in
  running|degraded) ;;
  *) sys systemctl --failed --no-pager >&2 || true; tail -n 30 "$run/console.log" >&2; fail "the system did not boot ($state)" ;;
esac
target=$(sys systemctl is-active graphical.target multi-user.target | tr '\n' ' ')
echo "booted: $state, targets $target"

# ---------------------------------------------------------------- install
step "dpkg -i"
sys dpkg -i /root/kelvora.deb >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log" >&2; fail "dpkg -i failed"; }
[ "$(sys systemctl is-enabled kelvora-network.socket)" = enabled ] || fail "the socket is not enabled"
[ "$(sys systemctl is-active kelvora-network.socket)" = active ] || fail "the socket is not listening"
sys getent group kelvora >/dev/null || fail "no group kelvora"
[ "$(sys stat -c '%a %U %G' /run/kelvora/network.sock)" = "666 root kelvora" ] || fail "socket $(sys stat -c '%a %U %G' /run/kelvora/network.sock)"
[ "$(sys systemctl is-active kelvora-network.service || true)" = inactive ] || fail "the service runs before anyone asked"
[ "$(sys runuser --login root --command "readlink -f \"\$(command -v kelvora)\"")" = /usr/lib/kelvora/Kelvora.app/Contents/MacOS/Kelvora ] ||
  fail "no kelvora command on PATH"

# The desktop user, with the explicit grant (group kelvora).
sys useradd --create-home --shell /bin/bash --groups kelvora desk

# ---------------------------------------------------------------- sessions
# drive NAME ARGS...: the user's driver, in a login of that user ($as_user,
# with the environment $as_env brings to the login), reading a FIFO
# ($run/NAME.in) that the caller opens and holds; its pid in started.
started=""
as_user=desk
as_env=()
drive() {
  local name=$1
  shift
  rm -f "$run/$name.in"
  mkfifo "$run/$name.in"
  sys env "${as_env[@]}" runuser --login "$as_user" --command "/usr/libexec/kelvora/kelvora-network-driver $*" \
    <"$run/$name.in" >"$run/$name.out" 2>&1 &
  started=$!
}
# until_connected NAME PID: waits for "connected" while the driver runs;
# else shows why and fails.
until_connected() {
  local name=$1 pid=$2
  for _ in $(seq 600); do
    grep -qx connected "$run/$name.out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$run/$name.out" >&2
  sys journalctl -u kelvora-network.service --no-pager -n 30 >&2 || true
  [ "$name" != ikev2 ] || sys journalctl -u strongswan-starter.service --no-pager -n 60 >&2 || true
  fail "$name: not connected"
}
# connect NAME ARGS...: a tunnel of the user's driver, fed the password and
# then held on descriptor 8; waits for "connected".
connect() {
  local name=$1
  shift
  drive "$name" --server "$server" --user alice "$@"
  driver_pid=$started
  exec 8>"$run/$name.in"
  printf '%s\n' "$password" >&8
  until_connected "$name" "$driver_pid"
}
disconnect() {
  local name=$1 rc=0
  echo stop >&8
  exec 8>&-
  wait "$driver_pid" || rc=$?
  driver_pid=""
  [ "$rc" = 0 ] || { cat "$run/$name.out" >&2; fail "$name: the stop ended with $rc"; }
  grep -qx disconnected "$run/$name.out" || fail "$name: no disconnected status"
}
service_pid() { sys systemctl show --property MainPID --value kelvora-network.service; }
resolver_now() { sys cat /etc/resolv.conf; }
# nothing_left: no device, rule, route or resolver change of a tunnel.
nothing_left() {
  ! sys ip -o link show | grep -q kvrtun &&
    ! sys ip rule show | grep -qE '^1928[0-9]:' &&
    [ -z "$(sys ip route show table 19286 2>/dev/null)" ] &&
    [ "$(resolver_now)" = "$resolver" ]
}

step "packet tunnel with DNS"
connect tunnel
pid=$(service_pid)
[ "$pid" -gt 0 ] || fail "the service is not running under its unit"
# The unit's bounding set: CAP_NET_ADMIN, CAP_NET_RAW and CAP_NET_BIND_SERVICE
# for the tunnel and the app proxy's replies, CAP_SYS_PTRACE and
# CAP_DAC_READ_SEARCH for reading other users' processes (bits 12, 13, 10, 19, 2).
[ "$(sys awk '/^CapBnd:/ {print $2}' "/proc/$pid/status")" = 0000000000083404 ] ||
  fail "the service's bounding set is $(sys awk '/^CapBnd:/ {print $2}' "/proc/$pid/status") (pid $pid; the system's: $(sys grep Cap /proc/1/status | tr '\n' ' '); the service's: $(sys grep Cap /proc/$pid/status | tr '\n' ' '))"
sys ip -o link show | grep -q kvrtun || { sleep 1; cat "$run/tunnel.out" >&2; fail "no TUN device"; }
sys ip rule show | grep -q '^19286:' || {
  sys ip rule show >&2
  sys ip -o link show >&2
  cat "$run/tunnel.out" >&2
  sys journalctl -u kelvora-network.service --no-pager -n 40 >&2 || true
  fail "no rule of the tunnel"
}
resolver_now | grep -q '^nameserver 203.0.113.53' || { resolver_now >&2; fail "the tunnel's DNS server is not in resolv.conf"; }
# A name looked up by the user goes to the gateway's DNS server through the tunnel.
answer=$(sys runuser --login desk --command "getent ahostsv4 www.example.org" | awk 'NR==1 {print $1}')
[ "$answer" = 203.0.113.80 ] || fail "the user's lookup answered '$answer', not the gateway's DNS"
disconnect tunnel
nothing_left || fail "the tunnel left something behind after its stop"

step "a user outside group kelvora: polkit decides"
sys useradd --create-home --shell /bin/bash guest
# A login without a seat is no active local session: the service's action
# asks for an administrator, and no agent answers here, so it is refused.
rc=0
said=$(sys runuser --login guest --command "timeout 60 /usr/libexec/kelvora/kelvora-network-driver --stop" 2>&1) || rc=$?
[ "$rc" = 3 ] && echo "$said" | grep -q 'not allowed to use the network service' ||
  fail "a user outside the group and the active session was not refused (exit $rc): $said"
# A login at the machine's seat is its active local session: polkit lets
# it use the VPN, no group membership needed.
as_user=guest
as_env=(XDG_SEAT=seat0 XDG_SESSION_TYPE=tty XDG_SESSION_CLASS=user)
connect guest
as_user=desk
as_env=()
# The user's logins end (the driver is killed with them, and stops nothing):
# the service ends the user's tunnel itself.
sys loginctl terminate-user guest
exec 8>&-
for _ in $(seq 100); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$driver_pid" 2>/dev/null && fail "the driver outlived the user's logins"
wait "$driver_pid" || true
driver_pid=""
for _ in $(seq 150); do nothing_left && break; sleep 0.2; done
nothing_left || { cat "$run/guest.out" >&2; fail "the tunnel of a user whose logins ended is still up"; }

step "China option"
connect china --china
throws=$(sys ip route show table 19286 | grep -c '^throw' || true)
[ "$throws" -ge 5000 ] || fail "the China option put $throws throw routes in the tunnel's table"
disconnect china
nothing_left || fail "the China option left something behind after its stop"


step "app proxy: a bundle excluded from the user's home"
# The physical network's default route, which the tunnel overrides for
# everything but the bypass, and a server on the gateway's side.
server_address=192.0.2.80
ip -n "$ns-cl" route add default via 198.51.100.1
ip -n "$ns-gw" addr add "$server_address/32" dev lo
mkfifo "$run/who.in"
"$who_server" "$ns-gw" "$server_address" <"$run/who.in" >"$run/who.out" 2>&1 &
who_pid=$!
exec 6>"$run/who.in"
for _ in $(seq 100); do grep -qx ready "$run/who.out" && break; sleep 0.1; done
grep -qx ready "$run/who.out" || { cat "$run/who.out" >&2; fail "the who server did not start"; }
# The bundle in the user's own folder (the unit's ProtectHome=read-only
# must let the service check it there).
sys install -d -o desk -g desk -m 0700 /home/desk/Applications
sys cp -a /root/Excluded.app /home/desk/Applications/
sys install -o desk -g desk -m 0755 /root/probe /home/desk/probe
sys chown -R desk:desk /home/desk/Applications
connect pass
drive proxy --exclude /home/desk/Applications/Excluded.app
proxy_pid=$started
exec 7>"$run/proxy.in"
until_connected proxy "$proxy_pid"
# The address the server sees for a TCP flow of the program, run by the user.
flow_from() { sys runuser --login desk --command "$1 tcp $server_address 11 20000" 2>&1 || true; }
seen=$(flow_from /home/desk/Applications/Excluded.app/Contents/MacOS/Probe)
[ "$seen" = "198.51.100.2 ok" ] || fail "the excluded bundle's flow arrived as '$seen', not from the physical address"
seen=$(flow_from /home/desk/probe)
case $seen in
  "203.0.113."*" ok") ;;
  *) fail "a plain program's flow arrived as '$seen', not from the tunnel's address" ;;
esac
rc=0
echo stop >&7
exec 7>&-
wait "$proxy_pid" || rc=$?
proxy_pid=""
[ "$rc" = 0 ] || { cat "$run/proxy.out" >&2; fail "the app proxy's stop ended with $rc"; }
disconnect pass
! ip netns exec "$ns-cl" nft list tables | grep -q kelvora_app_proxy || fail "the app proxy left its nftables table"
nothing_left || fail "the app proxy left something behind after its stop"
ip -n "$ns-cl" route del default via 198.51.100.1
exec 6>&-
wait "$who_pid" || true
who_pid=""

step "systemctl kill -s KILL"
connect killed
before=$(service_pid)
sys systemctl kill --signal=KILL kelvora-network.service
# The user's driver sees the service go (and says so).
rc=0
for _ in $(seq 100); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$driver_pid" 2>/dev/null && fail "the driver still waits on the killed service"
wait "$driver_pid" || rc=$?
driver_pid=""
exec 8>&-
[ "$rc" = 4 ] || { cat "$run/killed.out" >&2; fail "the driver ended with $rc after the service was killed"; }
back=""
for _ in $(seq 200); do
  now=$(service_pid)
  if [ "$now" -gt 0 ] && [ "$now" != "$before" ] && [ "$(sys systemctl is-active kelvora-network.service)" = active ] && nothing_left; then
    back=$now
    break
  fi
  sleep 0.1
done
if [ -z "$back" ]; then
  sys systemctl status kelvora-network.service --no-pager >&2 || true
  sys ip -o link show >&2; sys ip rule show >&2; resolver_now >&2
  fail "after SIGKILL the service did not come back clean"
fi
echo "service $before killed, $back running, nothing left behind"
# And it serves again.
connect again
disconnect again
nothing_left || fail "the restarted service left something behind"

# The system IKEv2 engine through that system's own charon (Debian's
# strongswan-starter, kernel-libipsec for ESP).
# The China option's thousands of routes overflowed that charon's netlink
# event socket (ENOBUFS), after which its address cache is stale and it
# cannot install a virtual IP: the administrator restarts it first.
step "system IKEv2 engine (the system's charon)"
sys systemctl restart strongswan-starter.service
for _ in $(seq 100); do sys swanctl --stats >/dev/null 2>&1 && break; sleep 0.1; done
# The administrator trusts the test CA in charon's own store.
sys swanctl --load-creds --noprompt >"$run/swanctl.out" 2>&1 || { cat "$run/swanctl.out" >&2; fail "swanctl --load-creds"; }
connect ikev2 --ikev2
sas=$(sys swanctl --list-sas --raw 2>&1 || true)
echo "$sas" | grep -q 'kelvora-[0-9]*-.*state=ESTABLISHED' || { echo "$sas" >&2; fail "charon holds no established IKE SA of the user's connection"; }
echo "$sas" | grep -q 'remote-host=198.51.100.1' || fail "charon's SA is not with the gateway"
sys ip -4 -o addr show | grep -q ' 203\.0\.113\.1[0-5][0-9]/' || fail "no virtual address from the gateway's pool"
disconnect ikev2
[ -z "$(sys swanctl --list-sas --raw 2>/dev/null | grep 'kelvora-' || true)" ] || fail "charon still holds the user's SA after the stop"

# A program that renames a new resolv.conf over the old one (charon's
# resolve plugin, resolvconf) while the service runs: the unit had made the
# old file writable for the service, and the service's view of /etc is read
# only. The next tunnel still sets its DNS, and its stop puts that
# program's file back.
step "packet tunnel after resolv.conf was replaced"
running=$(service_pid)
[ "$running" -gt 0 ] || fail "the service is not running"
replaced='# written by another program
nameserver 198.51.100.1'
printf '%s\n' "$replaced" >"$root/etc/resolv.conf.new"
sys mv /etc/resolv.conf.new /etc/resolv.conf
connect replaced
[ "$(service_pid)" = "$running" ] || fail "the service was restarted (pid $(service_pid), was $running): the case is not tried"
resolver_now | grep -q '^nameserver 203.0.113.53' || { resolver_now >&2; fail "the tunnel's DNS server is not in the replaced resolv.conf"; }
answer=$(sys runuser --login desk --command "getent ahostsv4 www.example.org" | awk 'NR==1 {print $1}')
[ "$answer" = 203.0.113.80 ] || fail "the user's lookup answered '$answer', not the gateway's DNS"
disconnect replaced
[ "$(resolver_now)" = "$replaced" ] || { resolver_now >&2; fail "the stop did not put the replaced resolv.conf back"; }

echo "1 passed, 0 failed"
