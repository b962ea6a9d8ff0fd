#!/usr/bin/env bash
# cmake --install lays the application out as a bundle: the host, the client
# app, and the network service at the path the presence test builds from the
# extension's identifier; units that start that very program with the
# service's capabilities only, its socket for the kelvora group; the vici
# helper in the libexec folder of whatever prefix the install is given, where
# the installed service finds it from its own folder.
#   install_test.sh BUILD_DIR PREFIX BUNDLE_DIR EXTENSION_IDENTIFIER LIBEXEC_DIR
set -euo pipefail
build=$1 prefix=$2 bundle=$3 identifier=$4 libexec=$5
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" >/dev/null
fail() { echo "install: $*" >&2; exit 1; }
app=$dest$prefix/$bundle
extension=$app/Contents/Library/SystemExtensions/$identifier.systemextension
[ -x "$app/Contents/MacOS/Kelvora" ] || fail "no host executable"
[ -f "$app/Contents/MacOS/libApp.so" ] || fail "no client app beside the host"
[ -d "$app/Contents/MacOS/assets/licenses" ] || fail "no licence texts"
[ -x "$extension/Contents/MacOS/KelvoraNetwork" ] || fail "no service inside the bundle"
[ -s "$extension/Contents/MacOS/resources/china-ipv4.txt" ] || fail "no service resources"
grep -q "\"CFBundleIdentifier\": \"$identifier\"" "$extension/Contents/Info.json" || fail "extension information"
unit=$dest$prefix/lib/systemd/system/kelvora-network.service
socket=$dest$prefix/lib/systemd/system/kelvora-network.socket
program=$(sed -n 's/^ExecStart="\([^"]*\)".*/\1/p' "$unit")
[ "$dest$program" -ef "$extension/Contents/MacOS/KelvoraNetwork" ] || fail "the unit starts $program"
grep -qx 'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_SYS_PTRACE CAP_DAC_READ_SEARCH' "$unit" || fail "capabilities"
grep -qx 'StateDirectory=kelvora' "$unit" || fail "state folder"
grep -qx 'Restart=always' "$unit" || fail "restart"
grep -qx 'StartLimitIntervalSec=0' "$unit" || fail "a start limit"
grep -qx 'ListenSequentialPacket=/run/kelvora/network.sock' "$socket" || fail "socket path"
grep -qx 'SocketGroup=kelvora' "$socket" || fail "socket group"
# Every local user may connect; the service asks polkit about those outside the group.
grep -qx 'SocketMode=0666' "$socket" || fail "socket mode"
actions=$dest$prefix/share/polkit-1/actions
policy=$(ls "$actions"/*.kelvora.network.policy 2>/dev/null | head -n 1)
[ -n "$policy" ] || fail "no polkit action for the service"
grep -q '<allow_active>yes</allow_active>' "$policy" || fail "the active session is not allowed"
grep -q '<allow_any>auth_admin</allow_any>' "$policy" || fail "others do not need an administrator"
update=$(ls "$actions"/*.kelvora.update.policy 2>/dev/null | head -n 1)
[ -n "$update" ] || fail "no polkit action for the update helper"
helper=$(sed -n 's|.*"org.freedesktop.policykit.exec.path">\([^<]*\)<.*|\1|p' "$update")
[ -x "$dest$helper" ] || fail "the update action names $helper, which is not installed"
grep -qx 'g kelvora -' "$dest$prefix/lib/sysusers.d/kelvora.conf" || fail "group"
desktop=$dest$prefix/share/applications/kelvora.desktop
grep -qx 'Icon=kelvora' "$desktop" || fail "desktop icon"
[ -s "$dest$prefix/share/icons/hicolor/scalable/apps/kelvora.svg" ] || fail "icon file"
[ -s "$dest$prefix/share/icons/hicolor/48x48/apps/kelvora.png" ] || fail "no 48x48 icon"

# The vici helper follows the prefix, and the service's way to it from its
# own folder holds in every prefix.
service=$extension/Contents/MacOS/KelvoraNetwork
way=$(grep -ao '\.\./[[:graph:]]*/kelvora-vici' "$service" | head -n 1 || true)
[ -n "$way" ] || fail "the service has no way to the vici helper"
for root in "$prefix" /opt/kelvora-elsewhere; do
  if [ "$root" != "$prefix" ]; then
    rm -rf "${dest:?}"/*
    DESTDIR=$dest cmake --install "$build" --prefix "$root" >/dev/null
  fi
  helper=$dest$root/$libexec/kelvora/kelvora-vici
  [ -x "$helper" ] || fail "no vici helper under $root"
  # The files that name installed programs follow the prefix of the install.
  program=$(sed -n 's/^ExecStart="\([^"]*\)".*/\1/p' "$dest$root/lib/systemd/system/kelvora-network.service")
  [ "$dest$program" -ef "$dest$root/$bundle/Contents/Library/SystemExtensions/$identifier.systemextension/Contents/MacOS/KelvoraNetwork" ] ||
    fail "the unit installed under $root starts $program"
  program=$(sed -n 's/^Exec="\([^"]*\)".*/\1/p' "$dest$root/share/applications/kelvora.desktop")
  [ "$dest$program" -ef "$dest$root/$bundle/Contents/MacOS/Kelvora" ] || fail "the desktop entry under $root starts $program"
  [ "$dest$root/bin/kelvora" -ef "$dest$root/$bundle/Contents/MacOS/Kelvora" ] || fail "no kelvora command under $root"
  [ "$dest$root/$bundle/Contents/Library/SystemExtensions/$identifier.systemextension/Contents/MacOS/$way" -ef "$helper" ] ||
    fail "the service under $root does not reach the vici helper by $way"
done
echo "1 passed, 0 failed"
