#!/usr/bin/env bash
# The package under a real service manager: a Debian 12 system booted with its own systemd in a
# container, the .deb installed in it with apt, and the service checked as an administrator meets
# it (tests/ops/systemd-check.sh runs inside, at boot, and powers the container off).
#
#   tests/ops/systemd-test.sh [DEB]     (default: the package in build/packages/)
#
# The Debian root is made once with debootstrap and kept outside the tree, in
# $PLANVORA_CI_CACHE (default /var/cache/planvora-ci); it is made again when it is missing or
# lacks a package the .deb depends on. Each run boots a throw-away overlay of it, so the cache
# stays as made. The container has a network of its own with nothing but loopback: the
# workstations it serves and everything it installs are inside it.
#
# Exit status 0 when every check passed, or with a SKIP line when this machine cannot boot the
# container (no root, no overlay or copy, systemd not coming up); 1 when a check failed or did
# not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

skip() {
    echo "SKIP: systemd-test: $*"
    exit 0
}
fail() {
    echo "FAIL: systemd-test: $*" >&2
    exit 1
}

[[ $(id -u) -eq 0 ]] || skip "booting a container needs root"
bash scripts/deps.sh systemd-test

deb=${1:-}
if [[ -z "$deb" ]]; then
    debs=(build/packages/planvora-server_*_amd64.deb)
    [[ -f "${debs[0]}" ]] || fail "no package in build/packages/ (make deb makes it)"
    deb=${debs[-1]}
fi
deb=$(realpath "$deb")

cache=${PLANVORA_CI_CACHE:-/var/cache/planvora-ci}
root=$cache/bookworm-root
stamp=$cache/bookworm-root.packages

# The booted system, what the checks run, and every package the .deb depends on or recommends
# (its Depends and Recommends fields without versions: apt installs recommendations too), so that
# apt installs it inside without a network.
wanted=(systemd systemd-sysv dbus util-linux procps)
for field in Depends Recommends; do
    while read -r dep; do
        [[ -n "$dep" ]] && wanted+=("$dep")
    done < <(dpkg-deb -f "$deb" "$field" | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g')
done
wanted_list=$(printf '%s\n' "${wanted[@]}" | sort -u | tr '\n' ' ')

# The mirror this machine's apt uses for bookworm, so that the root comes from the same place.
mirror() {
    local uri
    uri=$(awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ && u {print u; exit}' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    [[ -n "$uri" ]] || uri=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
    echo "$uri"
}

# One run at a time makes or replaces the root; runs that only boot overlays of it share it.
mkdir -p "$cache"
exec 9>"$cache/bookworm-root.lock"
flock -x 9
started=$SECONDS
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted_list" || ! -x "$root/lib/systemd/systemd" ]]; then
    echo "systemd-test: making the Debian 12 root in $root ($wanted_list)"
    rm -rf "$root" "$root.new" "$stamp"
    if ! timeout 1200 debootstrap --variant=minbase --include="$(echo "$wanted_list" | tr ' ' ',' | sed 's/,$//')" \
        bookworm "$root.new" $(mirror) >"$cache/debootstrap.log" 2>&1; then
        tail -n 20 "$cache/debootstrap.log" >&2
        rm -rf "$root.new"
        fail "debootstrap could not make the root (log: $cache/debootstrap.log)"
    fi
    chroot "$root.new" apt-get clean
    # A container has no console to log in on, and no hardware clock to wait for.
    rm -f "$root.new/etc/systemd/system/getty.target.wants/"*
    mv "$root.new" "$root"
    echo "$wanted_list" >"$stamp"
    echo "systemd-test: root made in $((SECONDS - started)) s"
fi
flock -s 9

work=$(mktemp -d /var/tmp/planvora-systemd-test.XXXXXX)
merged=$work/root
cleanup() {
    mountpoint -q "$merged" && umount "$merged"
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$merged" "$work/results"
if ! mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" \
    "$merged" 2>/dev/null; then
    cp -a --reflink=auto "$root/." "$merged/" || skip "neither an overlay nor a copy of $root can be made"
fi

# The package, and the same package as a newer version for the upgrade: its files are the same,
# what is tested is what apt and the maintainer scripts do with a version that replaces another.
mkdir -p "$merged/ci"
cp "$deb" "$merged/ci/planvora-server.deb"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: ${version}+systemdtest1/" "$work/newer/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/newer" "$merged/ci/planvora-server-newer.deb" >/dev/null
cp "$src/tests/ops/systemd-check.sh" "$merged/ci/check.sh"
chmod 0755 "$merged/ci/check.sh"

# The checks run once the system is up; whatever their outcome the container then powers off.
cat >"$merged/etc/systemd/system/planvora-ci-check.service" <<'EOF'
[Unit]
Description=The package's checks under this system's service manager
After=basic.target
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=exec
ExecStart=/ci/check.sh /ci/results
StandardOutput=journal+console
RuntimeMaxSec=240

[Install]
WantedBy=multi-user.target
EOF
ln -sf /etc/systemd/system/planvora-ci-check.service \
    "$merged/etc/systemd/system/multi-user.target.wants/planvora-ci-check.service"

booted=$SECONDS
set +e
timeout 300 systemd-nspawn --quiet -D "$merged" -b --register=no --keep-unit --private-network \
    --console=read-only --bind="$work/results:/ci/results" </dev/null >"$work/boot.log" 2>&1
nspawn_status=$?
set -e

# What the run left, kept for a look after a failure.
keep=$src/build/systemd-test
rm -rf "$keep"
mkdir -p "$keep"
cp -r "$work/results/." "$work/boot.log" "$keep/" 2>/dev/null || true

if [[ ! -f "$work/results/booted" ]]; then
    tail -n 15 "$work/boot.log"
    # Once systemd reached a target the container did boot, and the checks not running is a fault.
    grep -q 'Reached target' "$work/boot.log" &&
        fail "the system booted but the checks never started (log in $keep/boot.log)"
    skip "the container did not boot (systemd-nspawn exit $nspawn_status; log in $keep/boot.log)"
fi
cat "$work/results/log"
[[ -f "$work/results/summary" ]] ||
    fail "the checks did not finish (systemd-nspawn exit $nspawn_status; see $keep/)"
echo "systemd-test: booted and checked in $((SECONDS - booted)) s, $((SECONDS - started)) s in all"
echo "systemd-test: $(cat "$work/results/summary")"
grep -q ' 0 failed$' "$work/results/summary"
