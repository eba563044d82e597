#!/usr/bin/env bash
# Screenshots of the server's windows under Xvfb, in English and in Russian, for checking the
# layout by eye: the Interface dialog, the main window, the Settings dialog with two groups and a
# few users, the DB Structure dialog with and without its calendar open, and the box the Settings
# dialog asks with. PNG files go to build/screenshots/. Not part of the test suite. Needs a built
# server (make build) and xvfb, xdotool and imagemagick, which scripts/deps.sh installs when asked
# for "screenshots".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exe="$root/build/bin/planvora-server"
out="$root/build/screenshots"
[[ -x "$exe" ]] || { echo "screenshots: build the server first (make build)" >&2; exit 1; }
bash "$root/scripts/deps.sh" screenshots
mkdir -p "$out"

work=$(mktemp -d)
display=":$(( 90 + RANDOM % 400 ))"
server_pid=""
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
    [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

# Waits for a window with exactly this title and prints its id.
window() {
    local id=""
    for _ in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
        [[ -n "$id" ]] && { echo "$id"; return 0; }
        sleep 0.1
    done
    echo "screenshots: no window \"$1\"" >&2
    return 1
}

shot() {  # window id, file name
    sleep 1.5
    # The screen cut to the window: grabbing the window itself can catch a wrapper window
    # with nothing drawn in it.
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$1")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$2"
    echo "screenshots: $out/$2"
}

shot_with_below() {  # window id, pixels below it, file name: a pop-up that hangs out of it
    sleep 1.5
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$1")"
    import -window root -crop "${WIDTH}x$((HEIGHT + $2))+${X}+${Y}" +repage "$out/$3"
    echo "screenshots: $out/$3"
}

click() {  # window id, x, y inside it
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

start_server() {  # directory
    mkdir -p "$1/run"
    chmod 700 "$1/run"
    cp "$exe" "$1/"
    (cd "$1" && XDG_RUNTIME_DIR="$1/run" LC_ALL=C.UTF-8 ./planvora-server >"$1/log" 2>&1) &
    server_pid=$!
}

stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

# Day records: 55,766 bytes each, the date (a day number) in the first 8 bytes.
write_days() {  # file, first day, count
    python3 - "$1" "$2" "$3" <<'EOF'
import struct, sys
path, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "wb") as f:
    for i in range(count):
        f.write(struct.pack("<di", float(first + i), 200000033) + bytes(55766 - 12))
EOF
}

# A first start without Server.ini or License.txt asks for the language.
fresh="$work/fresh"
mkdir -p "$fresh"
start_server "$fresh"
id=$(window "Interface")
shot "$id" interface.png
click "$id" 68 67  # OK
stop_server

for lang in en ru; do
    dir="$work/$lang"
    mkdir -p "$dir"
    write_days "$dir/office.arc" 46000 40
    write_days "$dir/office.pvd" 46040 25
    language=0
    [[ $lang == ru ]] && language=1
    port=$(( 20000 + RANDOM % 20000 ))
    cat >"$dir/Server.ini" <<EOF
[Options]
Language=$language

[NetWork]
Port=$port
DirectSend=1
Reconnect=5
TCPNoDelay=1
Debug=0

[DataBases]
Count=2
Alias1=Office
Alias2=Warehouse

[DataBase - 1]
Name=$dir/office.pvd
Count=7
CountArc=365
Time Begin=9
Time End=20
Step=0
UserCount=3
Archive Link=0
User_1=127.0.0.2::Anna
User_2=127.0.0.3::Boris
User_3=reception-pc::Clara

[DataBase - 2]
Name=
Count=7
CountArc=0
Time Begin=8
Time End=18
Step=1
UserCount=1
Archive Link=0
User_1=127.0.0.4::Dmitri
EOF
    start_server "$dir"
    main=$(window "Planvora Server")
    shot "$main" "main-$lang.png"
    click "$main" 48 30  # the Settings button
    settings=$(window "Server Settings")
    shot "$settings" "settings-$lang.png"
    # The Structure button, under the group panel.
    click "$settings" 66 301
    structure=$(window "DB Structure")
    shot "$structure" "structure-$lang.png"
    # The start picker's calendar, whose month and day names follow the server's language.
    click "$structure" 122 138
    shot_with_below "$structure" 230 "structure-calendar-$lang.png"
    xdotool key Escape
    click "$structure" 53 180  # Cancel
    # A change, then Escape: the Settings dialog asks whether to save it, in a box whose buttons
    # are the toolkit's own, in the server's language.
    click "$settings" 194 397  # Direct Send
    xdotool key Escape
    caption="Warning!"
    [[ $lang == ru ]] && caption="Внимание!"
    box=$(window "$caption")
    shot "$box" "box-$lang.png"
    xdotool key Escape  # No: nothing is saved
    stop_server
done
