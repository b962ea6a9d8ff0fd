#!/usr/bin/env bash
# The user's connect time on the whole road, next to charon-cmd on the same
# gateway, in one run: on one road stand-in, ROUNDS times each (default 5)
#   plain    Kelvora's window: the connect button to "연결됨" in the client,
#            through the system engine (the namespace's charon over vici);
#   china    the same with the China option, through the pass engine and
#            the network service's own tunnel;
#   charon   Debian's charon-cmd from its start to its CHILD_SA established.
# Prints each series' median and the ratios plain/charon and china/charon.
# Needs root and a build (scripts/build.sh normal); not a test.
#   tests/road/bench_road.sh [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build/normal
rounds=${1:-5}

if [ -z "${KVR_KEYRING_MODE:-}" ]; then
  exec "$top/tests/keychain/run_with_keyring.sh" unlocked "$0" "$@"
fi

work=$(mktemp -d /tmp/kvr-road-bench.XXXXXX)
standin=-1
cleanup() {
  if [ "$standin" -gt 0 ]; then
    kill -TERM "$standin" 2>/dev/null || true
    wait "$standin" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/tests/road/kvr-road-standin" --service "$build/extension/service/KelvoraNetwork" \
  --vici-helper "$build/extension/vici/kelvora-vici" --socket "$work/run/network.sock" \
  --folder "$work/standin" --ready "$work/road.env" >"$work/standin.log" 2>&1 &
standin=$!
until [ -f "$work/road.env" ]; do
  kill -0 "$standin" 2>/dev/null || { cat "$work/standin.log" >&2; exit 1; }
  sleep 0.2
done
# shellcheck source=/dev/null
. "$work/road.env"
app=$( (ls "$build/host/libApp.so" "$build/client/libApp.so" 2>/dev/null || true) | head -n 1)

# Kelvora's window, once: the milliseconds from the button to "연결됨".
kelvora() {
  local out
  out=$(printf '%s\n' "$road_password" | ip netns exec "$road_namespace" env QT_QPA_PLATFORM=offscreen \
    "$build/tests/road/kvr-road-host" --app "$app" --socket "$work/run/network.sock" --user "$road_user" "$@" 2>/dev/null) ||
    { echo "$out" >&2; return 1; }
  sed -n 's/^connect_ms //p' <<<"$out"
}

# charon-cmd, once: the milliseconds from its start to its CHILD_SA. Its own
# ports (the namespace's charon holds 500 and 4500).
cat >"$work/charon-cmd.conf" <<CONF
charon-cmd {
  port = 0
  port_nat_t = 0
  load = random nonce openssl aes sha1 sha2 hmac kdf gmp pem pkcs1 pkcs8 x509 revocation constraints pubkey kernel-libipsec kernel-netlink socket-default eap-identity eap-mschapv2
  filelog { stdout { default = 1  flush_line = yes } }
}
CONF
charon_cmd() {
  local begin end line pid fifo=$work/charon-cmd.out
  rm -f "$fifo"
  mkfifo "$fifo"
  begin=$(date +%s%N)
  printf '%s\n' "$road_password" | ip netns exec "$road_namespace" env STRONGSWAN_CONF="$work/charon-cmd.conf" \
    stdbuf -oL charon-cmd --host 198.51.100.1 --identity "$road_user" --remote-identity "$road_server" \
    --cert "$road_gateway_ca" --profile ikev2-eap >"$fifo" 2>&1 &
  pid=$!
  end=
  while IFS= read -r -t 30 line; do
    if [[ $line == *CHILD_SA*"established with SPIs"* ]]; then
      end=$(date +%s%N)
      break
    fi
  done <"$fifo"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$end" ] || { echo "charon-cmd did not connect" >&2; return 1; }
  echo $(((end - begin) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/plain" >"$work/china" >"$work/charon"
for round in $(seq "$rounds"); do
  kelvora >>"$work/plain"
  kelvora --china >>"$work/china"
  charon_cmd >>"$work/charon"
  echo "round $round: plain $(tail -n 1 "$work/plain") ms, china $(tail -n 1 "$work/china") ms," \
    "charon-cmd $(tail -n 1 "$work/charon") ms"
done
plain=$(median <"$work/plain")
china=$(median <"$work/china")
charon=$(median <"$work/charon")
echo "median of $rounds: plain (system engine) $plain ms, china (pass engine) $china ms, charon-cmd $charon ms"
awk -v p="$plain" -v c="$china" -v r="$charon" \
  'BEGIN { printf "ratios: plain/charon-cmd %.2f, china/charon-cmd %.2f\n", p / r, c / r }'
