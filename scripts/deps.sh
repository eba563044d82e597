#!/usr/bin/env bash
# Installs the Debian packages a task needs, and nothing when they are all there.
#
#   scripts/deps.sh [TASK...]
#
# With no task: what building and running the server need. Each task adds its own: test (the
# suite), netns (scripts/in-netns.sh, which the suite, the benchmarks and the fuzz runs go
# through), package (make deb), package-test (lintian and systemd-analyze over the package),
# systemd-test (a Debian root booted in a container), clang (the clang builds: make clang,
# make fuzz), tidy (clang-tidy), screenshots (tools/screenshots.sh).
set -euo pipefail

packages=(
    cmake ninja-build g++ make pkg-config
    qt6-base-dev libgl-dev fonts-dejavu-core qt6-translations-l10n
    libsystemd-dev libical-dev
)

for task in "$@"; do
    case "$task" in
        # The test programs run through scripts/in-netns.sh.
        test) packages+=(libgtest-dev libgmock-dev iproute2) ;;
        netns) packages+=(iproute2) ;;
        # CPack finds the shared libraries' packages with dpkg-shlibdeps, and the binaries with file.
        package) packages+=(dpkg-dev file) ;;
        package-test) packages+=(dpkg-dev file lintian systemd) ;;
        systemd-test) packages+=(dpkg-dev file debootstrap systemd-container debian-archive-keyring) ;;
        clang) packages+=(clang libclang-rt-14-dev) ;;
        tidy) packages+=(clang clang-tidy) ;;
        screenshots) packages+=(xvfb xdotool imagemagick python3) ;;
        *)
            echo "deps: unknown task: $task" >&2
            exit 2
            ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# A package named by two tasks is asked for once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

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
