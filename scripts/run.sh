#!/usr/bin/env bash
# Installs what is missing, builds, installs into a private prefix, and starts
# Kelvora against a local stand-in of the service: the test gateway
# (strongSwan in network namespaces), Debian's charon as the system IKEv2
# service, the HTTPS API (server catalog and automatic choice) with a test CA,
# and the network service KelvoraNetwork, all for one client namespace where
# the names resolve and the CA is trusted (files under /etc/netns/<ns>/, the
# machine's own resolver and trust store untouched). Kelvora runs in that
# namespace, in a private keyring session.
#   With a display: Kelvora's window opens; sign in with the user and password
#   printed here.
#   Without one: it runs under Xvfb, signs in, connects with the automatic
#   choice and saves a picture of the connected home page.
# Ctrl-C ends everything it started (namespaces included); the prompt comes
# back once all of it has ended, however often Ctrl-C is pressed.
#   KVR_RUN_BUILD: the build folder (default build/normal of the tree).
#   KVR_RUN_FOLDER: this run's files (default build/run of the tree).
#   KVR_RUN_AS_BUILT=1: the build as it stands, nothing installed, bootstrapped
#   or built first (the programs come from the build folder).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KVR_RUN_BUILD:-$top/build/normal}
run=${KVR_RUN_FOLDER:-$top/build/run}
as_built=${KVR_RUN_AS_BUILT:-0}

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "run: needs root (it makes network namespaces)" >&2
    exit 1
  fi
  if [ "$as_built" != 1 ]; then
    "$top/scripts/bootstrap.sh"
    "$top/scripts/build.sh" normal
  fi
  rm -rf "$run"
  mkdir -p "$run"
  if [ "$as_built" != 1 ]; then
    # The private prefix: every installed path, absolute ones too, lands under it.
    DESTDIR="$run/root" cmake --install "$build" >"$run/install.log"
  fi
  export KVR_RUN_BUILD=$build KVR_RUN_FOLDER=$run KVR_RUN_DISPLAY=${DISPLAY:-} KVR_RUN_XAUTHORITY=${XAUTHORITY:-${HOME:-/root}/.Xauthority}
  # Its own session (the terminal's Ctrl-C reaches only this script, which
  # hands it on in order) and its own keyring. The namespaces it names are
  # the machine's, usable from any shell (ip netns exec NAME ...).
  setsid "$top/tests/keychain/run_with_keyring.sh" unlocked "$0" --inside &
  inner=$!
  stop() {
    if [ -s "$run/inner.pid" ]; then kill -TERM "$(cat "$run/inner.pid")" 2>/dev/null || true; fi
  }
  # Every Ctrl-C is handed on; the prompt returns when the inner part has ended.
  trap stop INT TERM
  status=0
  while kill -0 "$inner" 2>/dev/null; do
    wait "$inner" || status=$?
  done
  exit "$status"
fi

echo $$ >"$run/inner.pid"
children=()
made_socket_folder=0
cleanup() {
  # A further Ctrl-C must not cut the teardown short: it goes on to its end.
  trap - EXIT
  trap '' INT TERM
  local pid i
  # In order: the host disconnects first, then the stand-in goes, then the display.
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do
    pid=${children[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$made_socket_folder" = 1 ]; then rmdir /run/kelvora 2>/dev/null || true; fi
  echo "run: everything it started has ended"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
bundle=$(sed -n 's/^KVR_APP_BUNDLE_DIR:STRING=//p' "$build/CMakeCache.txt")
kelvora=$run/root$prefix/$bundle/Contents/MacOS/Kelvora
installed() {  # an installed program, or the build tree's
  local found
  found=$(find "$run/root" -name "$1" -type f 2>/dev/null | head -n 1)
  echo "${found:-$2}"
}
service=$(installed KelvoraNetwork "$build/extension/service/KelvoraNetwork")
vici_helper=$(installed kelvora-vici "$build/extension/vici/kelvora-vici")
app=$(installed libApp.so "")
[ -n "$app" ] || app=$( (ls "$build/host/libApp.so" "$build/client/libApp.so" 2>/dev/null || true) | head -n 1)

# The network service's socket lives in this run's folder; Kelvora finds it
# at /run/kelvora/network.sock, a folder laid over for Kelvora alone (its
# own mount namespace), so nothing of the machine's /run/kelvora is touched.
mkdir -p "$run/socket"
socket=$run/socket/network.sock
if [ ! -d /run/kelvora ]; then
  mkdir -p /run/kelvora
  made_socket_folder=1
fi
with_socket_folder() {
  unshare --mount --propagation private -- \
    bash -c 'mount --bind "$1" /run/kelvora && shift && exec "$@"' with-socket-folder "$run/socket" "$@"
}

"$build/tests/road/kvr-road-standin" --service "$service" --vici-helper "$vici_helper" \
  --socket "$socket" --folder "$run/standin" --ready "$run/road.env" >"$run/standin.log" 2>&1 &
children+=($!)
until [ -f "$run/road.env" ]; do
  if ! kill -0 "${children[0]}" 2>/dev/null; then
    cat "$run/standin.log" >&2
    exit 1
  fi
  sleep 0.2
done
# shellcheck source=/dev/null
. "$run/road.env"
echo "run: the stand-in is up: gateway $road_server in namespace $road_gateway_namespace," \
  "Kelvora's namespace $road_namespace"
echo "run: from another root shell, e.g.: ip netns exec $road_namespace ip address"

if [ -n "$KVR_RUN_DISPLAY" ]; then
  with_socket_folder ip netns exec "$road_namespace" env DISPLAY="$KVR_RUN_DISPLAY" XAUTHORITY="$KVR_RUN_XAUTHORITY" \
    "$kelvora" >"$run/kelvora.log" 2>&1 &
  children+=($!)
  echo "run: Kelvora's window is open ($kelvora)."
  echo "run: sign in as \"$road_user\" with the password \"$road_password\"; Ctrl-C ends everything."
else
  display=99
  while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1024x900x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  children+=($!)
  until [ -S "/tmp/.X11-unix/X$display" ]; do sleep 0.1; done
  # Kelvora's window with the client app and the dispatcher, signed in and
  # connected through the client's own widgets.
  printf '%s\n' "$road_password" |
    ip netns exec "$road_namespace" env DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
      "$build/tests/road/kvr-road-host" --app "$app" --socket "$socket" --user "$road_user" \
      --screenshot "$run/connected.png" --hold >"$run/host.log" 2>&1 &
  children+=($!)
  until grep -q '^holding' "$run/host.log" 2>/dev/null; do
    if ! kill -0 "${children[2]}" 2>/dev/null; then
      cat "$run/host.log" >&2
      exit 1
    fi
    sleep 0.2
  done
  echo "run: no display: Kelvora runs on Xvfb :$display in namespace $road_namespace, connected" \
    "($(sed -n 's/^connect_ms //p' "$run/host.log") ms from the button)."
  echo "run: the connected home page: $run/connected.png"
  echo "run: Ctrl-C disconnects and ends everything."
fi
while kill -0 "${children[-1]}" 2>/dev/null; do
  wait "${children[-1]}" || true
done
