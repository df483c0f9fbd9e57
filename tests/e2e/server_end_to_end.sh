#!/usr/bin/env bash
# The server program end to end: simulated ТАВ-913.M and ТАВ-914.R instruments on a
# pseudo-terminal, the server without windows on a private D-Bus, and the OPC client reading,
# writing and watching an instrument fail. Arguments: the build folder.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
B=$1
WORK=$(mktemp -d /tmp/tav847-e2e-XXXXXX)
use_private_folders
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$B/tools/sim/tav847-sim" --link "$WORK/line" --instrument ТАВ-913.M:7 --instrument ТАВ-914.R:12 &
sim=$!
pids+=($sim)
for _ in $(seq 100); do [ -e "$WORK/line" ] && break; sleep 0.05; done
"$B/tools/demo/tav847-demo-setup" --data "$WORK" --port "$WORK/line" 7:ТАВ-913.M 12:ТАВ-914.R >/dev/null
# At most three items per OPC call (the checks below read no more at once).
printf '\n[OPC]\nMaxItemsPerCall=3\n' >> "$WORK/TAV847/Setting/Sett.Ini"

run_on_bus() {
    OPC="$B/tools/opc/tav847-opc"
    "$B/app/TAV847" --headless > "$WORK/server.log" 2>&1 &
    server=$!
    # A failed check must not leave the server running after its bus has gone.
    trap 'kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
    wait_for_server_name || { cat "$WORK/server.log"; fail "the server did not take its bus name"; }
    # Its first start registered it, without -RegServer: clients find it in the registry store.
    "$OPC" servers | grep -qx $'TAV847_OPCServer.DA2.1\tTAV.847 OPC Server DA2 ver.1' \
        || fail "the first start did not register the server"
    # Decoded values of both models under their item identifiers, good quality.
    "$OPC" browse > "$WORK/items"
    for item in TAV-913M_7.q1 TAV-913M_7.V1 TAV-913M_7.Date TAV-914_12.G1 TAV-914_12.Q1 TAV-914_12.eAll; do
        grep -qx "$item" "$WORK/items" || fail "$item not in the address space"
    done
    # Wait for the first decoded values (the date of both instruments).
    for _ in $(seq 100); do
        "$OPC" read --device TAV-913M_7.q1 TAV-913M_7.Date TAV-914_12.G1 > "$WORK/read" || true
        awk -F'\t' '$3 != 192 || $2 == 0 { bad = 1 } END { exit bad }' "$WORK/read" && break
        sleep 0.2
    done
    awk -F'\t' '$3 != 192 || $2 == 0 { bad = 1 } END { exit bad }' "$WORK/read" \
        || { cat "$WORK/read"; fail "values not decoded"; }
    # The bound of Sett.Ini: a fourth item in one call is refused as when memory runs out.
    if "$OPC" read TAV-913M_7.q1 TAV-913M_7.Date TAV-914_12.G1 TAV-914_12.Q1 \
        > /dev/null 2> "$WORK/bounded"; then
        fail "a read of four items passed the bound of three"
    fi
    grep -q "0x8007000E" "$WORK/bounded" || { cat "$WORK/bounded"; fail "no E_OUTOFMEMORY"; }
    # A second start ends at once, before it writes anything.
    "$B/app/TAV847" --headless > "$WORK/second.log" 2>&1 || fail "second start failed"
    grep -q "Приложение уже загружено!" "$WORK/second.log" || fail "no single-instance message"
    [ "$(grep -c 'Запуск программы' "$WORK"/TAV847/Log/*_log.txt)" = 1 ] \
        || fail "the second start wrote to the run log"
    # A client's write reaches the value block and is read back.
    "$OPC" write TAV-913M_7.Diam1 12.5 || fail "write failed"
    "$OPC" read --device TAV-913M_7.Diam1 | awk -F'\t' '$2 != 12.5 { exit 1 }' || fail "written value not read back"
    # The instruments stop answering: after four silent exchanges the no-answer mark is set.
    kill -STOP "$sim"
    for _ in $(seq 300); do
        v=$("$OPC" read --device TAV-913M_7.eNoAnswer | cut -f2)
        [ "$v" = "1" ] && break
        sleep 0.1
    done
    kill -CONT "$sim"
    [ "$v" = "1" ] || { cat "$WORK/server.log"; fail "eNoAnswer not set"; }
    kill -TERM "$server"
    wait "$server" || true
    grep -q "Нет ответа от прибора" "$WORK/server.log" || fail "no-answer report missing"
    # A call made while the previous server is still ending: the server the bus starts for it
    # waits for the other to end and serves the call...
    local lock=("$XDG_RUNTIME_DIR"/ТАВ-847*.lock)
    flock "${lock[0]}" sleep 1 &
    sleep 0.2
    "$OPC" browse | grep -qx TAV-913M_7.q1 || fail "a call made while a server was ending failed"
    flock "${lock[0]}" true  # that server ends when its last client has gone
    # ...and while one stays, the caller hears so within seconds, not after the bus's minutes.
    flock "${lock[0]}" sleep 60 &
    local holder=$!
    sleep 0.2
    if timeout 30 "$OPC" browse > "$WORK/refused" 2>&1; then fail "a second server served"; fi
    kill "$holder"
    grep -q "exited with status 1" "$WORK/refused" || { cat "$WORK/refused"; fail "no clear refusal"; }
}
export -f run_on_bus fail wait_for_server_name
export B WORK sim
if ! dbus-run-session -- bash -c run_on_bus > "$WORK/bus.out" 2>&1; then
    grep -v "Failed to set fd limit" "$WORK/bus.out" || true
    exit 1
fi
grep -q " - Завершение программы ТАВ-847" "$WORK"/TAV847/Log/*_log.txt || fail "no end line in the run log"
echo "1 passed, 0 failed"
