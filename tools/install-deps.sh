#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, run and test.
# Idempotent: packages already present are skipped by apt; safe to run often.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential clang cmake ninja-build pkg-config clang-format
  # the compiler cache every build shares, and the linker of the test programs
  ccache lld
  # core libraries
  libboost1.81-dev libboost-url1.81-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
  # media: encoder, WebRTC stack, colour conversion reference
  libopenh264-dev libyuv-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev
  # desktop: X11 capture, input, clipboard; shell
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xtest0-dev libxcb-damage0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # key store: the master secret in the desktop's Secret Service; a real keyring for its tests
  libsecret-1-dev gnome-keyring
  # test peers and servers
  xvfb xauth x11-utils x11-xserver-utils x11-xkb-utils xkb-data imagemagick iproute2 openssl
  ca-certificates
  python3 python3-aiohttp python3-cryptography python3-aiortc python3-numpy
  # browser end-to-end test and latency benchmark: Debian's Chromium driven by playwright-core
  chromium nodejs python3-xlib
  # network tests: a TURN server in a namespace of its own, packet filters
  coturn nftables
  # tray test: a session bus and a StatusNotifierWatcher stand-in in Python
  dbus-daemon python3-dbus python3-gi gir1.2-glib-2.0
  # the demo's virtual screen: a small window manager, so that a click focuses the window under it
  jwm
  # shell: the page's Brotli embedding; the page test reads the window through AT-SPI
  libbrotli-dev at-spi2-core gir1.2-atspi-2.0
  # Windows platform layer: mingw-w64 cross compiler (posix threads), run under Wine
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 wine
)

# playwright-core comes from npm. Debian's nodejs has no npm of its own; a
# Node.js from elsewhere (NodeSource) brings one, and Debian's npm would
# conflict with it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# One query for all of them (one per package took seconds at every start).
declare -A installed=()
while read -r name state; do
  [ "$state" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: done"
