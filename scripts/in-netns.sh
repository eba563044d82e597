#!/bin/sh
# Runs its arguments in a network namespace of their own whose only interface is a loopback that
# is up, so that nothing a test, benchmark or fuzzer sends can leave the machine: no resolver, no
# route out. As root a plain network namespace; as anyone else a user namespace around it. Where
# neither is permitted it says so once and runs the command in the host's network. The command's
# exit status, stdout and stderr are its own (test discovery reads the list from stdout).
# The command learns which it got from PV_NETNS: "own", or "host".
if [ "$#" -eq 0 ]; then
    echo "usage: in-netns.sh COMMAND [ARG...]" >&2
    exit 2
fi

if [ "$(id -u)" -eq 0 ]; then
    ns_flags="--net"
else
    ns_flags="--user --map-root-user --net"
fi

# A probe first, so that a command that fails is never taken for a namespace that was refused.
# shellcheck disable=SC2086
if unshare $ns_flags ip link set lo up 2>/dev/null; then
    PV_NETNS=own
    export PV_NETNS
    # shellcheck disable=SC2086
    exec unshare $ns_flags sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
fi

echo "in-netns: network namespaces not permitted here; running in the host's network" >&2
PV_NETNS=host
export PV_NETNS
exec "$@"
