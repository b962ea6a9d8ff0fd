#!/usr/bin/env bash
# Builds the Debian package from the build folder (cpack) and checks what an
# installed machine gets from it: every program where the others look for it
# (the unit's ExecStart, the desktop entry's Exec and the kelvora command
# resolve inside the package), the icon in the theme's sizes, Korean desktop
# texts, maintainer scripts that create the group and enable the socket the
# Debian way, and no error from lintian.
#   package_test.sh BUILD_DIR BUNDLE_DIR EXTENSION_IDENTIFIER POLKIT_PREFIX
# Leaves the package in BUILD_DIR/package for the installed-system test.
set -euo pipefail
export LC_ALL=C.UTF-8
build=$1 bundle=$2 identifier=$3 polkit=$4
out=$build/package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

rm -f "$out"/kelvora_*.deb
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
rm -rf "$out/_CPack_Packages"
debs=("$out"/kelvora_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one kelvora_*.deb in $out"
deb=${debs[0]}
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = kelvora ] || fail "package name"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
version=$(field Version)
dpkg-deb -c "$deb" | awk '$2 != "root/root" {bad=1; print} END {exit bad}' || fail "files not owned by root"
if dpkg-deb -c "$deb" | grep -q ' \./usr/local/'; then fail "files under /usr/local"; fi

app=usr/$bundle
extension=$app/Contents/Library/SystemExtensions/$identifier.systemextension
# Installed paths: each must be in the package, with its kind (x executable,
# f file, d folder, l link).
while read -r kind path; do
  case $kind in
    x) [ -f "$root/$path" ] && [ -x "$root/$path" ] ;;
    f) [ -f "$root/$path" ] && [ -s "$root/$path" ] ;;
    d) [ -d "$root/$path" ] ;;
    l) [ -L "$root/$path" ] ;;
  esac || fail "missing ($kind) /$path"
done <<EOT
x $app/Contents/MacOS/Kelvora
f $app/Contents/MacOS/libApp.so
f $app/Contents/Info.json
d $app/Contents/MacOS/assets/licenses
x $extension/Contents/MacOS/KelvoraNetwork
f $extension/Contents/MacOS/resources/china-ipv4.txt
f $extension/Contents/Info.json
x usr/libexec/kelvora/kelvora-vici
x usr/libexec/kelvora/kelvora-network-driver
x usr/libexec/kelvora/kelvora-bundle-token
x usr/libexec/kelvora/kelvora-update-install
f usr/share/polkit-1/actions/$polkit.kelvora.network.policy
f usr/share/polkit-1/actions/$polkit.kelvora.update.policy
f usr/lib/systemd/system/kelvora-network.service
f usr/lib/systemd/system/kelvora-network.socket
f usr/lib/sysusers.d/kelvora.conf
f usr/share/applications/kelvora.desktop
f usr/share/icons/hicolor/scalable/apps/kelvora.svg
l usr/bin/kelvora
f usr/share/doc/kelvora/copyright
f usr/share/doc/kelvora/changelog.gz
EOT

# Paths that other files name resolve inside the package.
inside() {  # inside PATH_AS_INSTALLED TARGET_IN_PACKAGE WHAT
  [ "$root$1" -ef "$root/$2" ] || fail "$3 names $1, not /$2"
}
unit=$root/usr/lib/systemd/system/kelvora-network.service
inside "$(sed -n 's/^ExecStart="\([^"]*\)".*/\1/p' "$unit")" "$extension/Contents/MacOS/KelvoraNetwork" "the unit's ExecStart"
desktop=$root/usr/share/applications/kelvora.desktop
inside "$(sed -n 's/^Exec="\([^"]*\)".*/\1/p' "$desktop")" "$app/Contents/MacOS/Kelvora" "the desktop entry's Exec"
link=$(readlink "$root/usr/bin/kelvora")
case $link in /*) fail "the kelvora command is an absolute link ($link)" ;; esac
[ "$root/usr/bin/kelvora" -ef "$root/$app/Contents/MacOS/Kelvora" ] || fail "the kelvora command leads to $link"
grep -qx 'SocketGroup=kelvora' "$root/usr/lib/systemd/system/kelvora-network.socket" || fail "socket group"
grep -qx 'g kelvora -' "$root/usr/lib/sysusers.d/kelvora.conf" || fail "sysusers group"

# Polkit actions: the service's lets the active local session use the VPN
# without the group (an administrator authorizes anyone else); the update's
# always asks for an administrator. A program that an action lets pkexec
# start is in the package, at the path the action names.
defaults() {  # defaults POLICY: its action's id and defaults on one line
  tr -d ' \n\t' <"$1" | sed -n 's|.*<actionid="\([^"]*\)">.*<defaults><allow_any>\([^<]*\)</allow_any><allow_inactive>\([^<]*\)</allow_inactive><allow_active>\([^<]*\)</allow_active></defaults>.*|\1 \2 \3 \4|p'
}
actions=$root/usr/share/polkit-1/actions
[ "$(defaults "$actions/$polkit.kelvora.network.policy")" = "$polkit.kelvora.network auth_admin auth_admin yes" ] ||
  fail "the service's polkit action: $(defaults "$actions/$polkit.kelvora.network.policy")"
[ "$(defaults "$actions/$polkit.kelvora.update.policy")" = "$polkit.kelvora.update auth_admin auth_admin auth_admin" ] ||
  fail "the update's polkit action: $(defaults "$actions/$polkit.kelvora.update.policy")"
for policy in "$root"/usr/share/polkit-1/actions/*.policy; do
  [ -f "$policy" ] || continue
  for program in $(sed -n 's|.*<annotate key="org.freedesktop.policykit.exec.path">\([^<]*\)</annotate>.*|\1|p' "$policy"); do
    [ -x "$root$program" ] || fail "$(basename "$policy") lets pkexec start $program, which the package lacks"
  done
done

# The desktop entry: the theme's icon, Korean name and comment.
grep -qx 'Icon=kelvora' "$desktop" || fail "desktop icon"
for key in 'Name\[ko\]' 'Comment\[ko\]'; do
  grep -q "^$key=" "$desktop" || fail "no $key in the desktop entry"
done
grep -qP '^Comment\[ko\]=.*[\x{AC00}-\x{D7A3}]' "$desktop" || fail "the Korean comment has no Hangul"

# The icon in every size of the theme (48x48 is its minimum), each a PNG of
# its folder's size.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'; }
for size in 16 22 24 32 48 64 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/kelvora.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "${size}x${size} icon is no PNG"
  [ "$(png_size "$png")" = "${size}x${size}" ] || fail "${size}x${size} icon is $(png_size "$png")"
done

# Documents: the changelog's latest entry is this version.
[ "$(zcat "$root/usr/share/doc/kelvora/changelog.gz" | sed -n '1s/^kelvora (\([^)]*\)).*/\1/p')" = "$version" ] ||
  fail "the changelog's latest entry is not $version"

# Maintainer scripts: the group and the socket the Debian way.
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'systemd-sysusers kelvora.conf' "$work/control/postinst" || fail "postinst does not create the group"
grep -q 'deb-systemd-helper enable "\$socket"' "$work/control/postinst" || fail "postinst does not enable the socket"
grep -q 'socket=kelvora-network.socket' "$work/control/postinst" || fail "postinst names another socket"
grep -q 'deb-systemd-invoke start "\$socket"' "$work/control/postinst" || fail "postinst does not start the socket"
case " $(field Depends) " in *" libc6 "*|*" libc6,"*|*"libc6 ("*) ;; *) fail "no libc6 in Depends: $(field Depends)" ;; esac
case "$(field Depends)" in *systemd*) ;; *) fail "no systemd in Depends" ;; esac

# lintian: no error (warnings and notes are printed for the reader).
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
cat "$work/lintian.log"
echo "1 passed, 0 failed"
