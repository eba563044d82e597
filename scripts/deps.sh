#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and nothing when they are all there.
set -euo pipefail

packages=(
    cmake ninja-build g++ make pkg-config
    qt6-base-dev libgl-dev fonts-dejavu-core qt6-translations-l10n
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-tidy
    libsystemd-dev libical-dev
    dpkg-dev fakeroot lintian file systemd
    iproute2
)

# tools/screenshots.sh asks for what it needs besides: a virtual display, clicks, PNG capture.
if [[ "${1:-}" == screenshots ]]; then
    packages+=(xvfb xdotool imagemagick python3)
fi
# tests/ops/systemd-test.sh makes a Debian root and boots it in a container.
if [[ "${1:-}" == systemd-test ]]; then
    packages+=(debootstrap systemd-container debian-archive-keyring)
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "deps: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "deps: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
