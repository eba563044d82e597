#!/bin/bash
# Runs inside the container that tests/ops/systemd-test.sh boots, as a unit started at boot: the
# package through every apt path, and the service under the service manager after each. Each
# check is a line "ok - WHAT" or "not ok - WHAT" in RESULTS/log, what the commands said goes to
# RESULTS/detail, and RESULTS/summary ends it with the counts.
#
#   /ci/check.sh RESULTS
set -u
out=$1
echo booted >"$out/booted"
export DEBIAN_FRONTEND=noninteractive LC_ALL=C
unit=planvora-server.service
data=/var/lib/planvora
passed=0
failed=0

note() { echo "--- $*" >>"$out/detail"; }
result() {
    if [[ $1 -eq 0 ]]; then
        echo "ok - $2" >>"$out/log"
        passed=$((passed + 1))
    else
        echo "not ok - $2" >>"$out/log"
        failed=$((failed + 1))
    fi
}
# check WHAT COMMAND...: the command's status is the check's.
check() {
    local what=$1
    shift
    note "$what: $*"
    "$@" >>"$out/detail" 2>&1
    result $? "$what"
}
# Polls COMMAND... for up to 20 s: the service's state settles after apt or a kill returns.
settles() {
    local i
    for ((i = 0; i < 100; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    "$@"
}
prop() { systemctl show -p "$1" --value "$unit"; }
is() { [[ "$(prop "$1")" == "$2" ]]; }
running() { is ActiveState active && is SubState running; }
enabled() { [[ "$(systemctl is-enabled "$unit" 2>&1)" == enabled ]]; }
logged() { journalctl -u "$unit" -o cat --no-pager | grep -qF -- "$1"; }
apt_get() {
    note "apt-get $*"
    apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >>"$out/detail" 2>&1
}
# The service's user writing PATH from inside the service's own mount namespace.
writes_in_service() {
    local pid
    pid=$(prop MainPID)
    [[ "$pid" != 0 ]] && nsenter -t "$pid" -m setpriv --reuid=planvora --regid=planvora \
        --clear-groups sh -c "echo probe >'$1/planvora-probe' && rm '$1/planvora-probe'"
}
cannot_write_in_service() { ! writes_in_service "$1"; }
# Installed, enabled, started and ready, after the apt step named by WHEN.
serving() {
    check "$1: the unit is enabled" enabled
    check "$1: the unit is active and running" settles running
    # Type=notify: the unit is active only once the server sent READY=1 with its status.
    check "$1: the server told systemd it is ready" test -n "$(prop StatusText)"
}

timeout 60 systemctl is-system-running --wait >>"$out/detail" 2>&1

# Here a system call outside the unit's filter kills the server instead of failing with EPERM,
# so that every path below proves the filter leaves the server what it uses.
mkdir -p /run/systemd/system/$unit.d
printf '[Service]\nSystemCallErrorNumber=kill\n' >/run/systemd/system/$unit.d/strict-filter.conf

# A fresh install.
apt_get install /ci/planvora-server.deb
result $? "install: apt-get install succeeds"
serving install
check "install: the journal holds the event log" settles logged "Initialization -> Ok!"
check "install: the first start created Server.ini" logged "Created file Server.ini"
check "install: the service user exists" getent passwd planvora
check "install: the data directory is the user's" test "$(stat -c %U:%a $data)" = planvora:750
check "install: filtered system calls kill the server here" \
    bash -c "systemctl show -p DropInPaths --value $unit | grep -q strict-filter.conf"

# A workstation on loopback: one known user, served, and one unknown, refused and logged.
systemctl stop "$unit"
cat >"$data/Server.ini" <<'EOF'
[Options]
Language=0

[NetWork]
Port=6340
DirectSend=1
Reconnect=5
TCPNoDelay=1
Debug=0

[DataBases]
Count=1
Alias1=Office

[DataBase - 1]
Name=
Count=7
CountArc=30
Time Begin=9
Time End=20
Step=0
UserCount=1
Archive Link=0
User_1=127.0.0.2::Anna
EOF
chown planvora:planvora "$data/Server.ini"
systemctl start "$unit"
check "workstation: the server is ready again" settles running
ws() { timeout 30 planvora-ws --server 127.0.0.1:6340 --timeout 10 "$@"; }
identified() { ws --from 127.0.0.2 identify | tee -a "$out/detail" | grep -qF 'identify: user Anna'; }
check "workstation: a known workstation is identified" identified
note "an unknown workstation"
ws --from 127.0.0.9 identify >>"$out/detail" 2>&1
check "workstation: an unknown one is refused and logged" \
    settles logged "Incorrect connection! Illegal user from [127.0.0.9"

# Its descriptor limit: the unit's, room for thousands of workstations (65536, or the most this
# container's own system manager may give, when that is less).
nofile() { awk '/^Max open files/ {print $4 ":" $5}' "/proc/$(prop MainPID)/limits"; }
most=$(awk '/^Max open files/ {print $5}' /proc/1/limits)
[[ "$most" == unlimited || "$most" -gt 65536 ]] && most=65536
note "descriptor limit: $(nofile) (the system manager's hard limit allows $most)"
check "descriptors: the server may open $most" test "$(nofile)" = "$most:$most"

# The journal files each line under its row's priority: an unknown workstation's refusal is a
# warning, no error; the start is information.
priority_has() { journalctl -u "$unit" -p "$1" -o cat --no-pager | grep -qF -- "$2"; }
check "journal: the refusal is a warning" priority_has warning "Incorrect connection! Illegal user"
check "journal: the refusal is no error" bash -c "! journalctl -u $unit -p err -o cat --no-pager | grep -qF 'Illegal user'"
check "journal: the start is information only" bash -c "! journalctl -u $unit -p warning -o cat --no-pager | grep -qF 'Start!'"

# 1,000 workstations online at once, the server started with the soft limit systemd gives a
# service by default (1024, which serves about 500): it raises the limit to the hard one itself,
# under the unit's system-call filter. Each workstation is a planvora-ws of its own, from an
# address of its own, ending by itself after 150 s at the latest.
cp "$data/Server.ini" /ci/Server.ini.kept
stations=1000
{
    sed -n '1,/^\[DataBases\]/p' /ci/Server.ini.kept
    printf 'Count=1\nAlias1=Office\n\n[DataBase - 1]\nName=\nCount=7\nCountArc=30\n'
    printf 'Time Begin=9\nTime End=20\nStep=0\nUserCount=%d\nArchive Link=0\n' "$stations"
    for ((k = 0; k < stations; k++)); do
        printf 'User_%d=127.1.%d.%d::W%04d\n' $((k + 1)) $((k / 200)) $((k % 200 + 1)) "$k"
    done
} >"$data/Server.ini"
mkdir -p /run/systemd/system/$unit.d
printf '[Service]\nLimitNOFILE=1024:65536\n' >/run/systemd/system/$unit.d/soft-limit.conf
systemctl daemon-reload
systemctl restart "$unit"
check "1000 workstations: the server is ready" settles running
note "descriptor limit under LimitNOFILE=1024:65536: $(nofile)"
check "1000 workstations: the server raised its soft limit to the hard one" test "$(nofile)" = "$most:$most"
started_at=$SECONDS
pids=()
for ((k = 0; k < stations; k++)); do
    planvora-ws --server 127.0.0.1:6340 --from "127.1.$((k / 200)).$((k % 200 + 1))" --timeout 150 \
        watch >/dev/null 2>>/ci/stations.err &
    pids+=($!)
done
all_online() { [[ "$(prop StatusText)" == "$stations of $stations users online, 0 messages waiting" ]]; }
for ((i = 0; i < 120; i++)); do
    all_online && break
    sleep 1
done
note "1000 workstations: status \"$(prop StatusText)\" after $((SECONDS - started_at)) s"
check "1000 workstations: all are online at once" all_online
check "1000 workstations: the server still runs" running
kill "${pids[@]}" 2>/dev/null
wait "${pids[@]}" 2>/dev/null
head -n 5 /ci/stations.err >>"$out/detail"
check "1000 workstations: no descriptor ran out" \
    bash -c "! journalctl -u $unit -o cat --no-pager | grep -qiE 'too many open files|WSAEMFILE'"
rm -f /run/systemd/system/$unit.d/soft-limit.conf
systemctl daemon-reload

# A database outside the data directory: read-only in the service's sandbox, so start-up says it
# cannot be written, at priority err, the verdict is not Ok and the status line says so, until a
# drop-in (as systemctl edit writes it) allows its directory. The check run as a service with
# the same settings tells the same, as the README shows.
mkdir -p /srv/planvora
install -o planvora -g planvora -m 640 /dev/null /srv/planvora/office.pvd
chown planvora:planvora /srv/planvora
sed -e 's|^Name=$|Name=/srv/planvora/office.pvd|' /ci/Server.ini.kept >"$data/Server.ini"
systemctl restart "$unit"
check "outside: the server is ready" settles running
check "outside: the database is reported as not writable, at err" \
    settles priority_has err "Error! The database cannot be written, changes to it are refused: Office (/srv/planvora/office.pvd: Read-only file system)"
check "outside: the status line says start-up ended with errors" \
    settles bash -c "systemctl show -p StatusText --value $unit | grep -q '^Initialization -> with errors! '"
sandboxed_check() {
    systemd-run --quiet --pipe --wait -p User=planvora -p ProtectSystem=strict \
        -p ReadWritePaths="$1" planvora-server --check --data-dir "$data"
}
sandboxed_check_fails() { ! sandboxed_check "$data"; }
check "outside: the check in the service's sandbox fails" sandboxed_check_fails
check "outside: the check allowed the directory passes" sandboxed_check "$data /srv/planvora"
mkdir -p /etc/systemd/system/$unit.d
printf '[Service]\nReadWritePaths=/srv/planvora\n' >/etc/systemd/system/$unit.d/override.conf
systemctl daemon-reload
since=$(date '+%Y-%m-%d %H:%M:%S')
sleep 1
systemctl restart "$unit"
verdict_since() { journalctl -u "$unit" --since "$since" -o cat --no-pager | grep -qF "$1"; }
check "outside, allowed: the verdict is Ok" settles verdict_since "Initialization -> Ok!"
check "outside, allowed: the status line has the figures alone" \
    settles bash -c "systemctl show -p StatusText --value $unit | grep -q '^[0-9]* of [0-9]* users online'"
check "outside, allowed: the service writes its database's directory" writes_in_service /srv/planvora
rm -rf /etc/systemd/system/$unit.d /srv/planvora
systemctl daemon-reload
cp /ci/Server.ini.kept "$data/Server.ini"
chown planvora:planvora "$data/Server.ini"
systemctl restart "$unit"
settles running >/dev/null

# Where the running service may write: its data and runtime directories and its own /tmp.
for dir in "$data" /run/planvora /tmp; do
    check "sandbox: the service writes in $dir" writes_in_service "$dir"
done
for dir in /var/tmp /dev/shm /run/lock /run /etc /usr/bin /var/log /var/cache /root /home /; do
    check "sandbox: the service cannot write in $dir" cannot_write_in_service "$dir"
done
own_tmp() {
    nsenter -t "$(prop MainPID)" -m setpriv --reuid=planvora --regid=planvora --clear-groups \
        touch /tmp/planvora-own &&
        [[ ! -e /tmp/planvora-own ]] && ls /tmp/systemd-private-*-$unit-*/tmp/planvora-own
}
check "sandbox: its /tmp is its own" own_tmp

# Stopped by systemd: exit status 0, and the unit records a clean end.
check "stop: systemctl stop exits 0" systemctl stop "$unit"
check "stop: the server ended with status 0" is ExecMainStatus 0
check "stop: the unit's result is success" is Result success
systemctl start "$unit"
settles running >/dev/null

# A crash: systemd starts it again (Restart=on-failure, after RestartSec).
old=$(prop MainPID)
note "kill -9 $old"
kill -9 "$old"
restarted() { running && [[ "$(prop MainPID)" != "$old" && "$(prop MainPID)" != 0 ]]; }
check "kill -9: the unit is restarted" settles restarted
check "kill -9: the restart is counted" test "$(prop NRestarts)" -ge 1

# The exposure as systemd rates the running unit's sandbox.
note "systemd-analyze security $unit"
systemd-analyze security "$unit" >>"$out/detail" 2>&1
score=$(systemd-analyze security "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure: $score" >>"$out/log"
check "exposure: $score is 2.0 or lower" systemd-analyze security --threshold=20 "$unit"

# Remove: stopped, the data and the user kept; installed again: enabled and running.
apt_get remove planvora-server
result $? "remove: apt-get remove succeeds"
check "remove: the service is stopped" bash -c "! systemctl is-active --quiet $unit"
check "remove: the data is kept" test -s "$data/Server.ini"
check "remove: the user is kept" getent passwd planvora
apt_get install /ci/planvora-server.deb
result $? "remove + install: apt-get install succeeds"
serving "remove + install"

# Upgrade to a newer version: the new one runs, enabled, restarted onto it, on the same data.
old=$(prop MainPID)
apt_get install /ci/planvora-server-newer.deb
result $? "upgrade: apt-get install of the newer version succeeds"
check "upgrade: the newer version is installed" \
    bash -c "dpkg-query -W -f='\${Version}' planvora-server | grep -q systemdtest1"
serving upgrade
check "upgrade: the server was restarted" test "$(prop MainPID)" != "$old"
check "upgrade: the workstation is still served" identified

# Purge: everything the package made goes but the data and the user; installed again, the
# service runs on the data that stayed.
apt_get purge planvora-server
result $? "purge: apt-get purge succeeds"
check "purge: the package is gone" bash -c "! dpkg-query -W -f='\${Status}' planvora-server 2>/dev/null | grep -q installed"
check "purge: no unit, link or mask is left" \
    bash -c "test -z \"\$(find /etc/systemd /usr/lib/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked -name '$unit*' 2>/dev/null)\""
check "purge: the data is kept" test -s "$data/Server.ini"
check "purge: the user is kept" getent passwd planvora
apt_get install /ci/planvora-server.deb
result $? "purge + install: apt-get install succeeds"
serving "purge + install"
check "purge + install: the kept data is served" identified

# Nothing the service's user owns lies outside its data, its runtime directory and its /tmp.
note "files of the service's user"
strays=$(find / /dev/shm -xdev -user planvora -not -path "$data" -not -path "$data/*" \
    -not -path '/tmp/systemd-private-*' -not -path '/run/planvora*' 2>/dev/null)
echo "$strays" >>"$out/detail"
check "sandbox: the service wrote nowhere else" test -z "$strays"

journalctl -b --no-pager >"$out/journal.txt" 2>&1
echo "$passed passed, $failed failed" >"$out/summary"
sync
[[ $failed -eq 0 ]]
