#!/usr/bin/env bash
# The demo road (scripts/run.sh) as a user meets it: started from a shell
# with job control (its own process group, as a terminal's foreground job),
# on the build as it stands. Once it says Kelvora is connected, what it
# printed is used as printed from this shell, which is not in any mount
# namespace of the script's: its commands with the namespace names, and the
# picture's path. Then Ctrl-C twice, as a terminal sends it (SIGINT to the
# process group), the second while the teardown runs. The script must return
# only when everything it started has ended: no process, namespace, file
# under /etc/netns or display lock of its own, and no nftables table of the
# service in the machine's namespace.
#   run_script_test.sh BUILD_DIR
# Needs root (network namespaces); exits 77 (skipped) without it or without
# the tools the road needs.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$1

if [ "$(id -u)" != 0 ]; then
  echo "run_script_test: needs root; skipped"
  exit 77
fi
for tool in Xvfb dbus-run-session gnome-keyring-daemon ip nft unshare setsid; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_script_test: $tool is missing; skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-run-script.XXXXXX")
out=$work/out.log
script_pid=
owned_namespaces=()
# pid:start-time of every process seen as the script's, and the mount
# namespaces they were in
declare -A seen=() mounts=()
own_mount=$(readlink /proc/$$/ns/mnt)

fail() {
  echo "run_script_test: $*" >&2
  echo "--- what the script printed" >&2
  cat "$out" >&2 2>/dev/null
  for log in standin host; do
    [ -f "$work/run/$log.log" ] && { echo "--- $log" >&2; tail -n 30 "$work/run/$log.log" >&2; }
  done
  exit 1
}

start_of() {  # the start time of a process (field 22 of its stat)
  local line fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  line=${line##*) }
  # shellcheck disable=SC2206
  fields=($line)
  echo "${fields[19]}"
}

# alive PID:START: the same process still runs (a zombie has ended: it waits
# only to be reaped).
alive() {
  local pid=${1%%:*} line fields
  read -r line 2>/dev/null <"/proc/$pid/stat" || return 1
  line=${line##*) }
  # shellcheck disable=SC2206
  fields=($line)
  [ "${fields[19]}" = "${1#*:}" ] && [ "${fields[0]}" != Z ] && [ "${fields[0]}" != X ]
}

# Every process of the script: its descendants, everything in the sessions
# and process groups they lead, and whatever runs in its namespaces.
snapshot() {
  local -A related=() begun=()
  local stat pid rest fields
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}
    pid=${pid%/stat}
    read -r rest 2>/dev/null <"$stat" || continue
    rest=${rest##*) }
    # shellcheck disable=SC2206
    fields=($rest)
    begun[$pid]=${fields[19]}
    # By parent, by process group and by session (leaders name their members).
    related[${fields[1]}]+=" $pid"
    [ "${fields[2]}" != "$pid" ] && related[${fields[2]}]+=" $pid"
    [ "${fields[3]}" != "$pid" ] && [ "${fields[3]}" != "${fields[2]}" ] && related[${fields[3]}]+=" $pid"
  done
  local -A mine=()
  local queue=("$script_pid") next
  while [ "${#queue[@]}" -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${mine[$pid]:-}" ] && continue
    mine[$pid]=1
    # Only what started after it: a leader's pid may be in use again, by a
    # process of the script's, while an older group or session of another
    # program still carries it.
    for next in ${related[$pid]:-}; do
      [ -z "${mine[$next]:-}" ] && [ "${begun[$next]:-0}" -ge "${begun[$pid]:-0}" ] && queue+=("$next")
    done
  done
  local ns
  for ns in "${owned_namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do mine[$pid]=1; done
  done
  local key mount
  for pid in "${!mine[@]}"; do
    [ -n "${begun[$pid]:-}" ] || continue
    key=$pid:${begun[$pid]}
    [ -n "${seen[$key]:-}" ] && continue
    seen[$key]=1
    mount=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null) && mounts[$mount]=1
  done
}

# Adds every process in a mount namespace of the script's own to what was
# seen: one that kept namespaces there may have left daemons behind in them.
add_private_mount_members() {
  local p mount begun
  for p in /proc/[0-9]*; do
    mount=$(readlink "$p/ns/mnt" 2>/dev/null) || continue
    [ "$mount" != "$own_mount" ] && [ -n "${mounts[$mount]:-}" ] || continue
    begun=$(start_of "${p#/proc/}") && seen["${p#/proc/}:$begun"]=1
  done
}

cleanup() {
  local entry ns gateway_dir
  if [ -n "$script_pid" ] && kill -0 "$script_pid" 2>/dev/null; then
    # Its own teardown first, as a user's Ctrl-C asks for it.
    kill -INT -- "-$script_pid" 2>/dev/null
    for _ in $(seq 600); do
      kill -0 "$script_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  add_private_mount_members
  for entry in "${!seen[@]}"; do alive "$entry" && kill -KILL "${entry%%:*}" 2>/dev/null; done
  for ns in "${owned_namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  gateway_dir=$(sed -n 's/^road_gateway_ca=\(.*\)\/ca\.pem$/\1/p' "$work/run/road.env" 2>/dev/null)
  case "$gateway_dir" in /tmp/kvr-gateway-*) rm -rf "$gateway_dir" ;; esac
  rm -rf "$work"
}
trap cleanup EXIT

tables_before=$(nft list tables 2>/dev/null | sort)

# A shell's background job with job control: a process group of its own,
# SIGINT not ignored (as for a terminal's foreground job).
set -m
env -u DISPLAY -u XAUTHORITY KVR_RUN_AS_BUILT=1 KVR_RUN_BUILD="$build" KVR_RUN_FOLDER="$work/run" \
  "$top/scripts/run.sh" >"$out" 2>&1 &
script_pid=$!
set +m

for _ in $(seq 1800); do
  grep -q '^run: Ctrl-C disconnects and ends everything' "$out" && break
  kill -0 "$script_pid" 2>/dev/null || fail "the script ended before Kelvora was connected"
  sleep 0.1
done
grep -q '^run: Ctrl-C disconnects and ends everything' "$out" || fail "Kelvora was not connected within 180 s"

# What it printed: the namespaces, a command to use from another shell, the picture.
client_ns=$(sed -n "s/^run: the stand-in is up: .* in namespace \([^ ,]*\), Kelvora's namespace \([^ ]*\)$/\2/p" "$out")
gateway_ns=$(sed -n "s/^run: the stand-in is up: .* in namespace \([^ ,]*\), Kelvora's namespace \([^ ]*\)$/\1/p" "$out")
command=$(sed -n 's/^run: from another root shell, e\.g\.: //p' "$out")
picture=$(sed -n 's/^run: the connected home page: //p' "$out")
display=$(sed -n 's/^run: no display: Kelvora runs on Xvfb \(:[0-9]*\) .*/\1/p' "$out")
[ -n "$client_ns" ] && [ -n "$gateway_ns" ] && [ -n "$command" ] && [ -n "$display" ] ||
  fail "the namespaces, the command or the display are not where the script prints them"
# Exactly these: a pid in a name may be one that an earlier program had,
# whose namespaces are still about.
owned_namespaces=("$client_ns" "$gateway_ns")
snapshot

# From this shell: the mount namespace the script was started from, as a
# user's other shell would be (none of the script's private ones).
# shellcheck disable=SC2086
$command >"$work/command.out" 2>&1 || fail "the printed command failed from another shell: $command: $(cat "$work/command.out")"
grep -q 'inet ' "$work/command.out" || fail "the printed command shows no address: $(cat "$work/command.out")"
ip netns exec "$gateway_ns" true || fail "the gateway's namespace $gateway_ns cannot be used from another shell"
[ -s "$picture" ] || fail "no picture at the printed path $picture"

# Ctrl-C twice, the second while the teardown runs.
kill -INT -- "-$script_pid" || fail "the script's process group is gone"
for _ in $(seq 5); do snapshot; sleep 0.1; done
kill -INT -- "-$script_pid" 2>/dev/null || fail "the script returned at once after the first Ctrl-C"
ended=0
for _ in $(seq 1200); do
  if ! kill -0 "$script_pid" 2>/dev/null; then
    ended=1
    break
  fi
  snapshot
  sleep 0.1
done
[ "$ended" = 1 ] || fail "the script did not return within 120 s of the second Ctrl-C"
wait "$script_pid" 2>/dev/null
status=$?

# Right as it returned: nothing of its own is left.
add_private_mount_members
left=()
for entry in "${!seen[@]}"; do
  alive "$entry" && left+=("${entry%%:*} ($(cat "/proc/${entry%%:*}/comm" 2>/dev/null))")
done
if [ "${#left[@]}" != 0 ]; then
  sleep 1
  still=()
  for entry in "${!seen[@]}"; do alive "$entry" && still+=("${entry%%:*}"); done
  fail "processes left after the script returned: ${left[*]} (a second later: ${still[*]:-none})"
fi
for ns in "${owned_namespaces[@]}"; do
  ! ip netns list | awk '{print $1}' | grep -qx "$ns" || fail "namespace $ns left after the script returned"
  [ ! -e "/etc/netns/$ns" ] || fail "/etc/netns/$ns left after the script returned"
done
[ ! -e "/tmp/.X${display#:}-lock" ] || fail "the display $display is still locked"
gateway_dir=$(sed -n 's/^road_gateway_ca=\(.*\)\/ca\.pem$/\1/p' "$work/run/road.env")
[ -n "$gateway_dir" ] && [ ! -e "$gateway_dir" ] || fail "the gateway's folder $gateway_dir is left"
new_tables=$(comm -13 <(echo "$tables_before") <(nft list tables 2>/dev/null | sort) | grep -i kelvora || true)
[ -z "$new_tables" ] || fail "tables left in the machine's namespace: $new_tables"
grep -q '^run: everything it started has ended' "$out" || fail "the script did not say that everything has ended"
[ "$status" = 130 ] || fail "the script's status after Ctrl-C is $status, not 130"
echo "run_script_test: printed names work from another shell; returned after two Ctrl-C with nothing left"
