#!/usr/bin/env bash
# Prepares a Debian 12 machine for building, testing and running Kelvora.
# Idempotent: installs missing Debian packages and builds the static
# strongSwan 6.1 that the network extension links into a cached prefix.
#
#   KVR_DEPS_PREFIX   where the dependencies live (default /opt/kelvora-deps)
set -euo pipefail

DEPS=${KVR_DEPS_PREFIX:-/opt/kelvora-deps}
SWAN_VERSION=6.1.0
SWAN_DEBIAN_VERSION=6.1.0-2
SWAN_SUITE=unstable
SWAN_PREFIX="$DEPS/strongswan-$SWAN_VERSION"
SWAN_CONFIGURE=(--with-pic --disable-defaults --enable-charon --enable-monolithic
  --enable-static --disable-shared --enable-libipsec --enable-ikev2 --enable-openssl
  --enable-random --enable-nonce --enable-x509 --enable-pubkey --enable-pem
  --enable-pkcs1 --enable-hmac --enable-kdf --enable-md4 --enable-md5
  --enable-eap-identity --enable-eap-mschapv2 --enable-vici --enable-aesni)

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  clang libclang-rt-14-dev
  libssl-dev libicu-dev nlohmann-json3-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qcoro-qt6-dev
  libsecret-1-dev libsecret-tools dbus dbus-x11 gnome-keyring
  fonts-nanum fonts-material-design-icons-iconfont xvfb xauth
  xdotool openbox trayer scrot x11-utils
  iproute2 tcpdump iperf3 procps
  strongswan-charon strongswan-swanctl strongswan-pki charon-cmd
  libcharon-extauth-plugins libcharon-extra-plugins libstrongswan-standard-plugins dnsmasq-base
  dpkg-dev bison flex gperf libgmp-dev
  libnftables-dev nftables libsystemd-dev
  librsvg2-bin lintian
  debootstrap systemd-container
)

if [ "$(id -u)" != 0 ]; then
  echo "bootstrap: run as root (packages, network namespaces and TUN devices need it)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Members of this group may use the network service's socket.
getent group kelvora >/dev/null || groupadd --system kelvora

# The gateway packages start their own charon on some machines: the tests run
# their own gateways in namespaces and need the host's one out of the way.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active -q strongswan 2>/dev/null; then
  systemctl stop strongswan || true
fi

stamp_text="strongswan $SWAN_DEBIAN_VERSION ${SWAN_CONFIGURE[*]}"
stamp="$SWAN_PREFIX/.kelvora-stamp"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] && [ -f "$SWAN_PREFIX/lib/ipsec/libcharon.a" ]; then
  exit 0
fi

# A deb-src entry for the suite that carries the wanted strongSwan, derived
# from the machine's own Debian source entry (same mirror, same keyring).
srcfile=/etc/apt/sources.list.d/kelvora-strongswan-src.sources
if [ ! -f "$srcfile" ]; then
  uri="" keyring=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    u=$(awk '/^URIs:/{for(i=2;i<=NF;i++) if ($i ~ /\/debian\/?$/) {print $i; exit}}' "$f")
    if [ -n "$u" ]; then
      uri=$u
      keyring=$(awk '/^Signed-By:/{print $2; exit}' "$f")
      break
    fi
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^https?:/) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "bootstrap: no Debian apt source found to derive the source entry from" >&2
    exit 1
  fi
  {
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $SWAN_SUITE"
    echo "Components: main"
    echo "Signed-By: ${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
  } > "$srcfile"
  apt-get update -qq
fi

work="$SWAN_PREFIX/src"
rm -rf "$SWAN_PREFIX"
mkdir -p "$work"
(
  cd "$work"
  apt-get source -qq --only-source "strongswan=$SWAN_DEBIAN_VERSION" >/dev/null
  cd "strongswan-$SWAN_VERSION"
  ./configure --prefix="$SWAN_PREFIX" "${SWAN_CONFIGURE[@]}" >"$work/configure.log" 2>&1
  make -j"$(nproc)" >"$work/make.log" 2>&1
  make install >"$work/install.log" 2>&1
)
ln -sfn "$work/strongswan-$SWAN_VERSION" "$SWAN_PREFIX/source"
echo "$stamp_text" > "$stamp"
echo "bootstrap: strongSwan $SWAN_VERSION installed in $SWAN_PREFIX"
