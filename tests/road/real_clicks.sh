#!/usr/bin/env bash
# The installed Kelvora, driven only from outside as a user would: under Xvfb
# with a window manager (openbox) and a tray host (trayer), with xdotool's
# clicks and keys, against the road's stand-in of the service. Signs in,
# chooses a server, connects and sees the connected state, uses the tray
# menu, closes the window to the tray and opens it again, disconnects, lets a
# second launch hand over to the first, and quits from the tray. A picture of
# the screen is saved at each step.
#   real_clicks.sh BUILD_DIR STANDIN PICTURES_DIR
# Needs root (network namespaces); exits 77 (skipped) without it or without
# the X tools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [ "${1:-}" != --inside ]; then
  build=$1 standin=$2 pictures=$3
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "real_clicks: needs root; skipped"
    exit 77
  fi
  for tool in Xvfb openbox trayer xdotool xwininfo scrot python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "real_clicks: $tool is missing; skipped"
      exit 77
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-clicks.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  rm -rf "$pictures"
  mkdir -p "$pictures"
  # The installed program: everything under a scratch root, absolute paths too.
  DESTDIR="$work/root" cmake --install "$build" >"$work/install.log"
  status=0
  # Its own mount namespace (the service's socket folder stays private) and keyring.
  unshare --mount --propagation private -- \
    "$top/tests/keychain/run_with_keyring.sh" unlocked "$0" --inside "$build" "$standin" "$pictures" "$work" ||
    status=$?
  exit "$status"
fi

shift
build=$1 standin=$2 pictures=$3 work=$4
children=()
cleanup() {
  local i pid
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do
    pid=${children[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  umount /run/kelvora 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "real_clicks: $*" >&2
  shot failure || true
  for log in steps standin kelvora kelvora-second; do
    [ -f "$work/$log.log" ] && { echo "--- $log" >&2; tail -n 30 "$work/$log.log" >&2; }
  done
  exit 1
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
bundle=$(sed -n 's/^KVR_APP_BUNDLE_DIR:STRING=//p' "$build/CMakeCache.txt")
kelvora=$work/root$prefix/$bundle/Contents/MacOS/Kelvora
[ -x "$kelvora" ] || fail "no installed Kelvora at $kelvora"
installed() { find "$work/root" -name "$1" -type f | head -n 1; }
service=$(installed KelvoraNetwork)
vici_helper=$(installed kelvora-vici)

# The service's socket where Kelvora looks for it, in this mount namespace only.
mkdir -p /run/kelvora
mount -t tmpfs -o mode=0755 kelvora-clicks /run/kelvora
"$standin" --service "$service" --vici-helper "$vici_helper" --socket /run/kelvora/network.sock \
  --folder "$work/standin" --ready "$work/road.env" >"$work/standin.log" 2>&1 &
children+=($!)
for _ in $(seq 1200); do
  [ -f "$work/road.env" ] && break
  kill -0 "${children[0]}" 2>/dev/null || fail "the stand-in ended"
  sleep 0.1
done
[ -f "$work/road.env" ] || fail "the stand-in did not come up"
# shellcheck source=/dev/null
. "$work/road.env"

# A display of this run's own (the number from the pid, the next free one).
display=$((200 + $$ % 500))
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
children+=($!)
for _ in $(seq 100); do
  [ -S "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
export DISPLAY=:$display
openbox >"$work/openbox.log" 2>&1 &
children+=($!)
trayer --edge bottom --align right --widthtype pixel --width 48 --heighttype pixel --height 32 \
  --SetDockType true --transparent false >"$work/trayer.log" 2>&1 &
children+=($!)
for _ in $(seq 100); do
  xdotool search --class trayer >/dev/null 2>&1 && break
  sleep 0.1
done

step=0
shot() {  # shot NAME: the whole screen as the next numbered picture
  step=$((step + 1))
  scrot -o "$pictures/$(printf '%02d' "$step")-$1.png"
  last=$pictures/$(printf '%02d' "$step")-$1.png
}
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local limit=$(($1 * 5))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
visible_window() {  # the main window when it is shown (the tray icon is a small window of the same name)
  local candidate WINDOW X Y WIDTH HEIGHT SCREEN
  for candidate in $(xdotool search --onlyvisible --name '^Kelvora$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$candidate")"
    if [ "$WIDTH" -ge 200 ]; then
      echo "$candidate"
      return
    fi
  done
}
window=""
find_window() {
  window=$(visible_window)
  [ -n "$window" ]
}
click() {  # click X Y: a left click at a point of the window's content
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 0.4
}
probe=$work/probe.png
origin() {  # sets OX OY: the window's content origin on the screen (xdotool's
            # own geometry counts the frame's offset twice under a reparenting manager)
  local info
  info=$(xwininfo -id "$window")
  OX=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
  OY=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
}
pixel_is() {  # pixel_is X Y RRGGBB: the window's point has the colour now
  local x y OX OY
  origin
  x=$((OX + $1)) y=$((OY + $2))
  scrot -o "$probe"
  python3 "$here/screen_state.py" "$probe" "$x" "$y" "$3"
}
state_is() {  # state_is NAME: the home page's state badge has the state's colour
  local OX OY
  origin
  scrot -o "$probe"
  [ "$(python3 "$here/screen_state.py" "$probe" $((OX + 182)) $((OY + 86)) 96 96)" = "$1" ]
}
close_banner() {  # closes the notice banner when one shows (it moves the page down)
  if pixel_is 440 60 DDF1EC; then click 417 81; fi
}
tray_menu() {  # opens the tray menu with a plain click on the tray icon
  local tray candidate X Y WIDTH HEIGHT
  # Kelvora's icon in the tray host: its small window of class Kelvora.
  tray=""
  for candidate in $(xdotool search --onlyvisible --class '^Kelvora$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$candidate")"
    if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ]; then tray=$candidate && break; fi
  done
  [ -n "$tray" ] || fail "no tray icon"
  echo "real_clicks: tray icon at $X,$Y ${WIDTH}x$HEIGHT" >>"$work/steps.log"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  sleep 0.8
  # Off the menu, so that the keys alone choose the item.
  xdotool mousemove 20 20
  sleep 0.3
}
runs() { kill -0 "$1" 2>/dev/null; }
window_gone() { [ -z "$(visible_window)" ]; }
close_window() {  # the window manager's close (Alt+F4 on the active window)
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  sleep 0.3
  xdotool key alt+F4
}

# The first start: no account yet, so the account page.
ip netns exec "$road_namespace" env QT_QPA_PLATFORM=xcb "$kelvora" >"$work/kelvora.log" 2>&1 &
kelvora_pid=$!
children+=($kelvora_pid)
wait_for 30 find_window || fail "no window"
sleep 2
shot start
close_banner
click 230 162
xdotool type --delay 20 "$road_user"
click 200 224
# The password goes through a pipe, not argv.
printf '%s' "$road_password" | xdotool type --delay 20 --file -
shot signing-in
click 230 269
sleep 2
close_banner
shot signed-in

# Choose the gateway's server: the home page's server tile, then its row.
click 230 290
sleep 1
close_banner
shot servers
click 230 187
sleep 2
close_banner
shot server-chosen
state_is idle || fail "not the idle home page after choosing a server"

# Connect and see it connected.
click 230 759
wait_for 90 state_is connected || fail "not connected"
shot connected

# The tray menu, opened with a plain click, and used: "서버 목록".
tray_menu
shot tray-menu
xdotool key Down Down Down Return
sleep 1
shot tray-servers
pixel_is 47 187 087F6D || fail "the tray's 서버 목록 did not show the chosen server"

# Close to the tray: the window goes, the program and the tunnel stay.
close_window
wait_for 10 window_gone || fail "the window did not close"
runs "$kelvora_pid" || fail "closing the window ended the program"
shot closed-to-tray

# Reopen from the tray: "Kelvora 열기".
tray_menu
shot tray-menu-again
xdotool key Down Return
wait_for 10 find_window || fail "the tray did not open the window"
shot reopened

# Disconnect: home (the title), then the button.
click 100 23
sleep 1
close_banner
state_is connected || fail "the tunnel did not stay up while the window was closed"
click 230 759
wait_for 60 state_is idle || fail "not disconnected"
shot disconnected

# A second launch hands over to the first: it ends, and the first shows its window.
close_window
wait_for 10 window_gone || fail "the window did not close"
second=0
timeout 30 ip netns exec "$road_namespace" env QT_QPA_PLATFORM=xcb "$kelvora" >"$work/kelvora-second.log" 2>&1 ||
  second=$?
[ "$second" = 0 ] || fail "the second launch ended with $second"
runs "$kelvora_pid" || fail "the first program ended"
wait_for 10 find_window || fail "the second launch did not show the first window"
shot handed-over

# Quit from the tray: "연결 해제 후 종료", the last item.
tray_menu
shot tray-quit
xdotool key Up Return
quit_started=$SECONDS
wait_for 10 window_gone || fail "quitting did not close the window"
wait_for 120 sh -c "! kill -0 $kelvora_pid 2>/dev/null" || fail "quitting did not end the program"
echo "real_clicks: the program ended $((SECONDS - quit_started)) s after the quit" >>"$work/steps.log"
wait "$kelvora_pid" 2>/dev/null || true
shot quit
cat "$work/steps.log"
echo "real_clicks: every step passed; pictures in $pictures"
