#!/usr/bin/env bash
# Values that tell the truth, end to end: the OPC quality of an instrument's values follows its
# link (good, silent, back, its line gone, not polled, the legacy switch), and the diagnostics
# counters equal what the simulator itself counted. Arguments: the build folder.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
B=$1
WORK=$(mktemp -d /tmp/tav847-quality-XXXXXX)
use_private_folders
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Ends a process with SIGTERM and waits at most 30 s for it; a hang shows its threads' stacks.
stop_within() {
    local pid=$1 what=$2
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        gdb -batch -p "$pid" -ex "thread apply all bt" 2>/dev/null | grep -E "^(Thread|#)" | head -80 || true
        kill -KILL "$pid"
        fail "$what did not end within 30 s of SIGTERM"
    fi
    wait "$pid"
}

start_sim() {
    rm -f "$WORK/line"
    "$B/tools/sim/tav847-sim" --link "$WORK/line" --instrument ТАВ-913.M:7 \
        --instrument ТАВ-914.R:12 --instrument ТАВ-913.M:9 "$@" &
    sim=$!
    pids+=($sim)
    for _ in $(seq 100); do [ -e "$WORK/line" ] && break; sleep 0.05; done
}

start_sim
"$B/tools/demo/tav847-demo-setup" --data "$WORK" --port "$WORK/line" 7:ТАВ-913.M 12:ТАВ-914.R \
    9:ТАВ-913.M > /dev/null
# Instrument 9 is published but not ticked for polling.
sqlite3 "$WORK/TAV847/Setting/TAV847Set.mdb" "UPDATE SettS SET ToUse = 0 WHERE PrNum = 9"

run_on_bus() {
    opc() { timeout 30 "$B/tools/opc/tav847-opc" "$@"; }
    OPC=opc
    server() {
        "$B/app/TAV847" --headless > "$WORK/server.log" 2>&1 &
        server=$!
        trap 'kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
        wait_for_server_name || { cat "$WORK/server.log"; fail "the server did not take its bus name"; }
    }
    stop_server() {
        stop_within "$server" "the server" || fail "the server ended with status $?"
    }
    # Reads until the awk condition holds for the read's lines (at most $1 tenths of a second).
    until_read() {
        local tenths=$1 condition=$2
        shift 2
        for _ in $(seq "$tenths"); do
            "$OPC" read "$@" > "$WORK/read" 2>/dev/null || true
            awk -F'\t' "$condition { ok = 1 } END { exit !ok }" "$WORK/read" && return 0
            sleep 0.1
        done
        cat "$WORK/read"
        return 1
    }
    quality() { awk -F'\t' -v id="$1" '$1 == id { print $3 }' "$WORK/read"; }

    server
    until_read 100 '$1 == "TAV-913M_7.q1" && $3 == 192' TAV-913M_7.q1 \
        || fail "instrument 7 never good"
    "$OPC" read TAV-913M_9.q1 TAV-914_12.G1 > "$WORK/read"
    [ "$(quality TAV-913M_9.q1)" = 28 ] || fail "an instrument that is not polled is not out of service"
    [ "$(quality TAV-914_12.G1)" = 192 ] || fail "instrument 12 not good"

    # The instruments fall silent: once the failure mark is up the values are bad, last known.
    kill -STOP "$sim"
    until_read 150 '$1 == "TAV-913M_7.eNoAnswer" && $2 == 1' TAV-913M_7.eNoAnswer \
        || fail "the failure mark did not rise"
    until_read 15 '$1 == "TAV-913M_7.q1" && $3 == 20' TAV-913M_7.q1 TAV-913M_7.eNoAnswer TAV-913M_7.Date \
        || fail "values not bad (last known) after the failure mark rose"
    [ "$(quality TAV-913M_7.eNoAnswer)" = 192 ] || fail "the failure mark itself turned bad"
    [ "$(quality TAV-913M_7.Date)" = 192 ] || fail "the clock item turned bad"
    kill -CONT "$sim"
    until_read 100 '$1 == "TAV-913M_7.q1" && $3 == 192' TAV-913M_7.q1 \
        || fail "values not good again after the instrument came back"

    # The line disappears: the port is lost, the failure mark rises, the values are bad.
    kill -TERM "$sim"
    wait "$sim" 2>/dev/null || true
    until_read 100 '$1 == "TAV-913M_7.eNoAnswer" && $2 == 1' TAV-913M_7.eNoAnswer \
        || fail "a lost port did not raise the failure mark"
    until_read 15 '$1 == "TAV-913M_7.q1" && $3 == 20' TAV-913M_7.q1 \
        || fail "values not bad after the port was lost"
    "$OPC" read _Diagnostics.TAV-913M_7.State > "$WORK/read"
    awk -F'\t' '$2 == 3 { ok = 1 } END { exit !ok }' "$WORK/read" || fail "State is not 3 (port unavailable)"
    stop_server

    # Old clients: every value good whatever the state.
    printf '[OPC]\nLegacyQuality=1\n' >> "$WORK/TAV847/Setting/Sett.Ini"
    server
    sleep 3
    "$OPC" read TAV-913M_7.q1 TAV-913M_9.q1 > "$WORK/read"
    awk -F'\t' '$3 != 192 { bad = 1 } END { exit bad }' "$WORK/read" \
        || { cat "$WORK/read"; fail "LegacyQuality=1 did not keep every value good"; }
    stop_server
}
export -f run_on_bus fail wait_for_server_name stop_within
export B WORK sim
if ! timeout 200 dbus-run-session -- bash -c run_on_bus > "$WORK/bus.out" 2>&1; then
    grep -v "Failed to set fd limit" "$WORK/bus.out" | grep -v "^+ *\(sleep\|seq\|\[\)" | tail -60 || true
    cat "$WORK/server.log" 2>/dev/null | tail -20 || true
    exit 1
fi

# A run on a line that spoils answers: what the server counted equals what the simulator did.
sed -i '/LegacyQuality/d' "$WORK/TAV847/Setting/Sett.Ini"
pids=()
start_sim --fault-rate 0.2 --faults silence,short,badcheck --seed 5 --stats "$WORK/stats"
env -u DBUS_SESSION_BUS_ADDRESS "$B/app/TAV847" --headless > "$WORK/counted.log" 2>&1 &
server=$!
pids+=($server)
sleep 12
stop_within "$server" "the counted server" || fail "the counted server ended with status $?"
stop_within "$sim" "the simulator" || fail "the simulator ended with status $?"
log=$(cat "$WORK"/TAV847/Log/*_log.txt)
for number in 7 12; do
    read -r _ requests silence short badcheck extra garbage < <(awk -v n="$number" '$1 == n' "$WORK/stats")
    [ "$requests" -gt 20 ] || fail "too few requests to instrument $number: $requests"
    [ $((silence + short + badcheck)) -gt 0 ] || fail "no fault was injected for $number"
    good=$((requests - silence - short - badcheck - garbage))
    expected="№$number: обмен с начала работы - запросов $requests, ответов $good, без ответа $silence, неполных ответов $short, ошибок контрольного байта $((badcheck + garbage))"
    grep -qF "$expected" <<< "$log" \
        || { grep "обмен с начала работы" <<< "$log"; fail "counts of $number differ: expected $expected"; }
done
echo "1 passed, 0 failed"
