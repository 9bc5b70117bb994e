#!/usr/bin/env bash
# The adapter client libraries and their example adapters against the real endpoint (the bridge harness):
# the packets arrive and the newest one is published; a room snapshot with its lobby too; every report is
# either sent or counted as replaced; the facing follows the motion through the conversion the READMEs give;
# a refusal is told before flush returns, with the key path; an expired session (410) and a program restarted
# on the same port are survived; numbers stay intact under a comma-decimal locale. The C library is also built
# for Windows (mingw-w64) and, where Wine is installed, its example runs under Wine against the harness.
#
#   run.sh LANGUAGE HARNESS      LANGUAGE: python | csharp | c
#
# Builds into $PELTO_BUILD_DIR (default build/), never into the source tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
language=${1:?usage: run.sh python|csharp|c HARNESS}
harness=$(realpath -e "${2:?usage: run.sh python|csharp|c HARNESS}")
build=${PELTO_BUILD_DIR:-$root/build}
work=$build/sdk-libraries/$language
rm -rf "$work"
mkdir -p "$work"
export PYTHONDONTWRITEBYTECODE=1

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
    echo "FAIL [$language] $*" >&2
    exit 1
}

# Polls a condition (a command) every 0.1 s for at most the given seconds.
wait_for() { # description seconds command...
    local description=$1 seconds=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || fail "timed out after ${seconds}s waiting for: $description"
        sleep 0.1
    done
}

has_line() { grep -q -e "$2" "$1" 2>/dev/null; }

harness_listening() { # name pid
    has_line "$work/$1.out" '^listening http://127.0.0.1:[0-9]*$' && return 0
    kill -0 "$2" 2>/dev/null || fail "the harness $1 ended: $(cat "$work/$1.err")"
    return 1
}

# Starts a harness named NAME (its output in $work/NAME.out and .err); sets harness_pid and port.
start_harness() { # name harness-options...
    local name=$1
    shift
    "$harness" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    harness_pid=$!
    pids+=("$harness_pid")
    wait_for "the harness $name to listen" 30 harness_listening "$name" "$harness_pid"
    port=$(sed -n 's|^listening http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/$name.out")
}

# Ends a process this script started and waits for it.
stop() { # pid
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" || true
    local kept=() pid
    for pid in "${pids[@]}"; do
        [[ $pid == "$1" ]] || kept+=("$pid")
    done
    pids=("${kept[@]}")
}

# The sequence numbers the harness published, one a line, for one procedure.
published_sequences() { # harness-output procedure
    grep -F "\"procedure\":\"$2\"" "$1" | sed -n 's/.*"target_sequence":\([0-9]*\),.*/\1/p'
}

published_sequence_is() { # harness-output procedure sequence
    # Not grep -q at the end of a pipe: it may stop reading early, and pipefail counts the writer's SIGPIPE.
    published_sequences "$1" "$2" | grep -x "$3" >/dev/null
}

# ---- build the library and its example ----
case $language in
python)
    example=(python3 -B "$root/sdk/python/examples/example_adapter.py")
    ;;
csharp)
    command -v mcs >/dev/null || fail "mcs is missing (Debian package mono-mcs)"
    # mcs speaks C# up to 7.2: a stricter test of the library's C# 7.3 promise.
    mcs -langversion:7.2 -warnaserror+ -warn:4 -target:library -out:"$work/PeltoAdapter.dll" \
        "$root/sdk/csharp/PeltoAdapter.cs"
    mcs -langversion:7.2 -warnaserror+ -r:"$work/PeltoAdapter.dll" -out:"$work/ExampleAdapter.exe" \
        "$root/sdk/csharp/examples/ExampleAdapter.cs"
    example=(mono "$work/ExampleAdapter.exe")
    ;;
c)
    # With the address and undefined-behaviour checks: the library works in fixed buffers.
    ${CC:-cc} -std=c99 -Wall -Wextra -Wpedantic -Werror -g -O1 -fsanitize=address,undefined \
        -fno-sanitize-recover=undefined -fno-omit-frame-pointer -I"$root/sdk/c" -o "$work/example_adapter" \
        "$root/sdk/c/examples/example_adapter.c" "$root/sdk/c/pelto_adapter.c" -pthread -lm
    example=("$work/example_adapter")
    # The same source for Windows, with Winsock and Windows threads (static: no DLLs of the compiler to carry).
    windows_cc=x86_64-w64-mingw32-gcc-posix
    command -v "$windows_cc" >/dev/null || fail "$windows_cc is missing (Debian package gcc-mingw-w64-x86-64-posix)"
    "$windows_cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -O2 -static -I"$root/sdk/c" -o "$work/example_adapter.exe" \
        "$root/sdk/c/examples/example_adapter.c" "$root/sdk/c/pelto_adapter.c" -lws2_32
    echo "ok [c] windows: the library and its example build for Windows with Winsock"
    ;;
*)
    fail "unknown language (python, csharp or c)"
    ;;
esac

# A comma-decimal locale of our own, kept in the build folder (LOCPATH), for C's and Python's setlocale.
# Mono takes its culture from LANG without it.
# Made aside and moved in whole: the three languages' runs may make it at once.
locales=$build/sdk-libraries/locale
if [[ ! -d $locales/de_DE.UTF-8 ]]; then
    mkdir -p "$locales"
    fresh=$(mktemp -d "$locales/.new.XXXXXX")
    localedef -i de_DE -f UTF-8 "$fresh/de_DE.UTF-8" || fail "localedef cannot make de_DE.UTF-8 (Debian package locales)"
    mv -T "$fresh/de_DE.UTF-8" "$locales/de_DE.UTF-8" 2>/dev/null || true
    rm -rf "$fresh"
fi
comma_locale=(env LOCPATH="$locales" LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8)
comma_options=()
if [[ $language == csharp ]]; then
    # As a plug-in's host might: every new thread, the library's sender too, starts in this culture.
    comma_options=(--culture de-DE)
fi

position=(repo repo_pc_v1 /v1/position publish_pelto_vududed_position_p0)
room=(among-us among_us_pc_v1 /v1/room-snapshot publish_pelto_vududed_room_snapshot_p2)

# Runs the example to its end against a new harness, which is left running (harness_pid); sets harness_out,
# harness_err, example_out, example_err, example_rc, route, procedure.
run_example() { # name locale(plain|comma) game adapter route procedure example-options...
    local name=$1 locale=$2 game=$3 adapter=$4
    route=$5 procedure=$6
    shift 6
    local before=() after=()
    if [[ $locale == comma ]]; then
        before=("${comma_locale[@]}")
        after=("${comma_options[@]}")
    fi
    start_harness "$name" --port 0 --adapter "$adapter"
    example_out=$work/$name.example.out example_err=$work/$name.example.err
    harness_out=$work/$name.out harness_err=$work/$name.err
    example_rc=0
    timeout 60 "${before[@]}" "${example[@]}" --game "$game" --port "$port" --interval-ms 20 "$@" "${after[@]}" \
        >"$example_out" 2>"$example_err" || example_rc=$?
    # The harness writes its request lines in batches.
    wait_for "$name: the example's packets at the harness" 10 has_line "$harness_err" "^POST $route "
    if [[ $locale == comma ]]; then
        has_line "$example_out" '^decimal point: ,$' || fail "$name: the comma locale did not take effect"
    fi
    has_line "$example_out" '^a position that is not finite is refused$' ||
        fail "$name: a position that is not finite was taken"
    # ... and not silently: the caller hears why, and where.
    has_line "$example_err" '^refused 0 invalid_argument: The report was not stored\. (at position\.x: NaN is not a finite number)$' ||
        fail "$name: the position that is not finite was not told: $(cat "$example_err")"
}

# The facing the harness published points the way the scene walks: the examples turn the game's own angle (a
# Unity yaw in degrees, or the velocity of a flat game) into facing_radians with the line their README gives.
facing_follows_motion() { # harness-output procedure
    python3 - "$1" "$2" <<'PYTHON'
import json, math, sys
path, procedure = sys.argv[1:3]
tracks = {}
for line in open(path):
    if not line.startswith("{"):
        continue
    call = json.loads(line)
    if call["procedure"] != procedure:
        continue
    args = call["args"]
    if "target_players" in args:
        for player in args["target_players"]:
            position = player["position"]
            tracks.setdefault(player["game_player_id"], []).append((position["x"], position["y"], player["facing_radians"]))
    else:
        tracks.setdefault("me", []).append((args["target_x"], args["target_z"], args["target_facing_radians"]))
checked = 0
for track in tracks.values():
    for (x1, g1, _), (x2, g2, facing) in zip(track, track[1:]):
        if math.hypot(x2 - x1, g2 - g1) < 0.05:
            continue
        motion = math.atan2(g2 - g1, x2 - x1)
        off = abs((facing - motion + math.pi) % (2 * math.pi) - math.pi)
        if off > 0.5 or abs(facing) > 2 * math.pi:
            sys.exit("facing %.3f does not point along the motion %.3f" % (facing, motion))
        checked += 1
if checked < 2:
    sys.exit("too few moves to judge the facing (%d)" % checked)
PYTHON
}

# A whole run: packets arrive, nothing is refused, the newest one is published (numbers intact in any
# locale: a comma in a number would make the packet unreadable, a 400).
scene_case() { # name locale position|room
    local name=$1 locale=$2 kind=$3
    local -n what=$kind
    run_example "$name" "$locale" "${what[@]}" --packets 40
    ((example_rc == 0)) || fail "$name: the example ended with $example_rc: $(cat "$example_err")"
    ! grep -v '^refused 0 invalid_argument: .* (at position\.x: NaN is not a finite number)$' "$example_err" | grep -q refused ||
        fail "$name: refusals: $(cat "$example_err")"
    local last
    last=$(sed -n 's/.*last accepted sequence \([0-9][0-9]*\)$/\1/p' "$example_out")
    [[ -n $last ]] || fail "$name: no accepted sequence in: $(cat "$example_out")"
    # Nothing refused: every report was either sent and accepted or replaced by a newer one unsent.
    local counts reports replaced accepted
    counts=$(sed -nE 's/^reports ([0-9]+), replaced before sending ([0-9]+), accepted ([0-9]+),.*/\1 \2 \3/p' \
        "$example_out")
    read -r reports replaced accepted <<<"$counts"
    [[ -n $accepted ]] && ((reports == replaced + accepted)) ||
        fail "$name: reports are not the replaced ones and the accepted ones: $(cat "$example_out")"
    wait_for "$name: the newest packet ($last) published" 10 published_sequence_is "$harness_out" "$procedure" "$last"
    stop "$harness_pid" # it writes its last request lines as it ends
    ! has_line "$harness_err" '^POST .* [45][0-9][0-9]' || fail "$name: refused at the endpoint: $(grep -v ' 202$' "$harness_err")"
    if [[ $kind == room ]]; then
        grep -F '"display_name":"ピンク"' "$harness_out" | grep -F '"target_lobby":{"code":"QWERTY","region":"Europe"' >/dev/null ||
            fail "$name: the players' names or the lobby did not arrive intact"
    fi
    local wrong
    wrong=$(facing_follows_motion "$harness_out" "$procedure" 2>&1) || fail "$name: $wrong"
    echo "ok [$language] $name: $(grep -c "^POST $route 202$" "$harness_err") packets accepted, $last published"
}

# What the endpoint refuses reaches the caller with the endpoint's own message and, as the library can tell,
# the key path; once for many packets. The harness says where too.
refusal_case() {
    run_example refused plain "${position[@]}" --packets 50 --offset 2000000
    stop "$harness_pid"
    ((example_rc == 1)) || fail "refused: the example ended with $example_rc, not 1 (nothing accepted)"
    has_line "$harness_err" '^POST /v1/position 400 Position is out of range\.$' || fail "refused: the endpoint did not refuse"
    has_line "$harness_err" '^  at position\.x: expected a coordinate from -1000000 to 1000000$' ||
        fail "refused: the harness did not say where: $(cat "$harness_err")"
    has_line "$example_err" '^refused 400 invalid_packet: Position is out of range\. (at position\.x: 200001[0-9.]* is beyond -1000000 to 1000000)$' ||
        fail "refused: the caller was not told where: $(cat "$example_err")"
    (($(grep -c '^POST /v1/position 400' "$harness_err") > 1)) || fail "refused: only one packet was posted"
    (($(grep -c '^refused 400' "$example_err") == 1)) || fail "refused: the same refusal was told again: $(cat "$example_err")"
    echo "ok [$language] refused: the endpoint's message reached the caller"
}

# One report the endpoint refuses, then flush: its refusal has been told when flush returns (the example
# counts right after flush, without waiting). The example's refusal callback is slowed down so that a
# flush that returns before the callback is done is caught every time, not by chance.
flush_case() {
    run_example flushed plain "${position[@]}" --packets 1 --offset 2000000 --refusal-delay-ms 300
    stop "$harness_pid"
    has_line "$harness_err" '^POST /v1/position 400 Position is out of range\.$' || fail "flushed: the endpoint did not refuse"
    # Two told: the example's NaN, then the endpoint's refusal of the one report.
    has_line "$example_out" '^reports 1, .*, accepted 0, refusals told 2, ' ||
        fail "flushed: the refusal was not told when flush returned: $(cat "$example_out")"
    echo "ok [$language] flushed: the refusal was there when flush returned"
}

max_published() { # harness-output procedure
    published_sequences "$1" "$2" | sort -n | tail -n 1
}

published_above() { # harness-output procedure sequence
    local top
    top=$(max_published "$1" "$2")
    [[ -n $top ]] && ((top > $3))
}

# Another sender got ahead (409): the example jumps to the current time in milliseconds and is accepted
# again as soon as the clock passes the other sender, instead of counting up to it one by one.
sequence_case() {
    local procedure=${position[3]}
    start_harness ahead --port 0 --adapter repo_pc_v1
    local pid=$harness_pid
    "${example[@]}" --game repo --port "$port" --packets 0 --seconds 60 --interval-ms 20 \
        >"$work/ahead.example.out" 2>"$work/ahead.example.err" &
    local example_pid=$!
    pids+=("$example_pid")
    wait_for "ahead: the example's packets accepted" 20 has_line "$work/ahead.err" '^POST /v1/position 202$'
    local ahead=$(($(date +%s%3N) + 2000)) answer
    answer=$(printf '{"protocol_version":1,"adapter_id":"repo_pc_v1","game_slug":"repo","sequence":%s,"captured_at":"%s","position":{"x":1,"y":2}}' \
        "$ahead" "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)" |
        curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @- \
            "http://127.0.0.1:$port/v1/position")
    [[ $answer == 202 ]] || fail "ahead: the other sender's packet got $answer"
    wait_for "ahead: the example meets 409" 10 has_line "$work/ahead.err" '^POST /v1/position 409$'
    wait_for "ahead: the example published above $ahead" 20 published_above "$work/ahead.out" "$procedure" "$ahead"
    has_line "$work/ahead.example.err" '^refused 409 sequence_not_newer' || fail "ahead: the caller was not told of the 409"
    stop "$example_pid"
    stop "$pid"
    echo "ok [$language] ahead: 409 met, accepted again above $ahead"
}

# The session expires (410); the program comes back on the same port with a new session, and the example
# finds it by itself and goes on with rising sequence numbers.
expiry_case() {
    local procedure=${position[3]}
    # Long enough for a slow start of the example (Mono's) to post before the end.
    start_harness expiring --port 0 --adapter repo_pc_v1 --expires-in 4
    local first=$harness_pid
    "${example[@]}" --game repo --port "$port" --packets 0 --seconds 90 --interval-ms 20 \
        >"$work/expiry.example.out" 2>"$work/expiry.example.err" &
    local example_pid=$!
    pids+=("$example_pid")
    wait_for "expiry: packets accepted before the expiry" 20 has_line "$work/expiring.err" '^POST /v1/position 202$'
    wait_for "expiry: the example meets the expiry (410)" 20 has_line "$work/expiring.err" '^POST /v1/position 410$'
    wait_for "expiry: the example is told of the expiry" 10 has_line "$work/expiry.example.err" '^refused 410 session_expired'
    stop "$first"
    local before
    before=$(max_published "$work/expiring.out" "$procedure")
    [[ -n $before ]] || fail "expiry: nothing was published before the expiry"

    start_harness renewed --adapter repo_pc_v1 --port "$port"
    local second=$harness_pid
    wait_for "expiry: packets accepted by the new session" 30 has_line "$work/renewed.err" '^POST /v1/position 202$'
    wait_for "expiry: a packet published in the new session" 10 has_line "$work/renewed.out" "\"procedure\":\"$procedure\""
    local after
    after=$(published_sequences "$work/renewed.out" "$procedure" | sed -n 1p)
    ((after > before)) || fail "expiry: sequence $after in the new session is not above $before"
    stop "$example_pid"
    stop "$second"
    echo "ok [$language] expiry: 410 met, resumed on port $port with sequence $after > $before"
}

# The Windows build under Wine, where Wine is installed (it is not part of this project's packages): a room
# against the harness on Linux, a refusal with its key path, and one kept connection at an endpoint that keeps it.
wine_case() {
    local wine_env=(env WINEPREFIX="$build/sdk-libraries/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
    if [[ ! -d $build/sdk-libraries/wine ]]; then
        timeout 120 "${wine_env[@]}" wine wineboot --init >"$work/wineboot.log" 2>&1 || fail "wine: wineboot failed: $(tail -3 "$work/wineboot.log")"
    fi
    example=("${wine_env[@]}" wine "$work/example_adapter.exe")
    scene_case wine-room plain room
    start_harness wine-refused --port 0 --adapter repo_pc_v1
    timeout 60 "${example[@]}" --game repo --port "$port" --packets 5 --interval-ms 20 --offset 2000000 \
        >"$work/wine-refused.example.out" 2>"$work/wine-refused.example.err" || true
    stop "$harness_pid"
    has_line "$work/wine-refused.example.err" '^refused 400 invalid_packet: Position is out of range\. (at position\.x: ' ||
        fail "wine: the refusal's key path was not told: $(cat "$work/wine-refused.example.err")"
    local kept
    kept=$(node --input-type=module -e "
        import { spawnSync } from 'node:child_process';
        import { ownEndpoint } from '$here/kit.mjs';
        const endpoint = await ownEndpoint('repo_pc_v1', { keep: true });
        const [command, ...args] = process.argv.slice(1);
        const run = await new Promise((resolve) => {
            import('node:child_process').then(({ execFile }) =>
                execFile(command, [...args, '--port', String(endpoint.port)], { timeout: 60000 }, (error, stdout) => resolve({ error, stdout })));
        });
        const posts = endpoint.requests.filter((r) => r.method === 'POST').length;
        console.log(endpoint.connections() + ' ' + posts + ' ' + (run.error ? 'failed' : 'ran'));
        await endpoint.close();
    " "${example[@]}" --game repo --packets 20 --interval-ms 20)
    read -r connections posts ran <<<"$kept"
    [[ $ran == ran && $connections == 1 && $posts -gt 1 ]] ||
        fail "wine: $posts packets on $connections connections at an endpoint that keeps them ($ran)"
    echo "ok [c] wine: the Windows build ran under Wine: a room accepted, a refusal placed, $posts packets on one kept connection"
}

scene_case scene plain position
scene_case room plain room
scene_case room-comma comma room
refusal_case
flush_case
sequence_case
expiry_case
passed=7
if [[ $language == c ]]; then
    if command -v wine >/dev/null; then
        wine_case
        passed=$((passed + 1))
    else
        echo "skipped [c] wine: Wine is not installed here; the Windows build was compiled, not run"
    fi
fi
echo "$passed passed, 0 failed"
