#!/usr/bin/env bash
# The server program against the mistakes of a crowded machine: a data folder prepared for an
# instrument that does not answer, two servers on one serial line, two servers on one data
# folder, and a file-size limit. Arguments: the build folder.
set -euo pipefail
B=$1
WORK=$(mktemp -d /tmp/tav847-robust-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Waits until the file contains the text (at most 10 s).
wait_for() {
    for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    echo "--- $1:"; cat "$1" 2>/dev/null || true
    fail "\"$2\" did not appear in $1"
}
# Runs the server headless, without a bus, on data folder $1 with runtime folder $2 (in place of
# the calling shell: call it in a subshell). Its first-start registration stays in $WORK: an
# activation file in the user's own folder would let other tests' buses start this server.
server() {
    mkdir -p "$2" && chmod 700 "$2"
    exec env -u DBUS_SESSION_BUS_ADDRESS TAV847_APPDATA="$1" XDG_RUNTIME_DIR="$2" \
        TAV847_REGISTRY="$WORK/registry" XDG_CONFIG_HOME="$WORK/config" \
        TAV847_DBUS_SERVICES="$WORK/services" "$B/app/TAV847" --headless
}

"$B/tools/sim/tav847-sim" --link "$WORK/line" --instrument ТАВ-913.M:7 &
pids+=($!)
for _ in $(seq 100); do [ -e "$WORK/line" ] && break; sleep 0.05; done

# An instrument that does not answer: the setup says which, and fails.
if "$B/tools/demo/tav847-demo-setup" --data "$WORK/a" --port "$WORK/line" 7:ТАВ-913.M \
        12:ТАВ-914.R > "$WORK/setup.out" 2> "$WORK/setup.err"; then
    fail "the setup reported success although instrument 12 does not answer"
fi
grep -q "№12 (ТАВ-914.R)" "$WORK/setup.err" || { cat "$WORK/setup.err"; fail "instrument 12 not named"; }
grep -q "№7" "$WORK/setup.err" && fail "instrument 7 named although it answered"
ls "$WORK"/a/TAV847/Setting/TAV847Set.mdb.new-* 2>/dev/null && fail "a half-made database was left"
for d in a b; do
    "$B/tools/demo/tav847-demo-setup" --data "$WORK/$d" --port "$WORK/line" 7:ТАВ-913.M >/dev/null \
        || fail "setup of data folder $d"
done

# Server A polls the line; server B (its own data folder) finds the line taken.
server "$WORK/a" "$WORK/run-a" > "$WORK/a.out" 2>&1 &
a=$!
pids+=($a)
wait_for "$WORK/a.out" "ОТКРЫТ"
server "$WORK/b" "$WORK/run-b" > "$WORK/b.out" 2>&1 &
b=$!
pids+=($b)
wait_for "$WORK/b.out" "порт занят"
grep -q "Не удается открыть СОМ-порт" "$WORK/b.out" || fail "server B did not say it cannot open the port"

# Server C on server A's data folder, from another session: refused like a second start.
timeout 10 bash -c "$(declare -f server); B='$B' WORK='$WORK' server '$WORK/a' '$WORK/run-c'" \
    > "$WORK/c.out" 2>&1 || fail "the refused start did not end by itself (status $?)"
grep -q "Приложение уже загружено!" "$WORK/c.out" || { cat "$WORK/c.out"; fail "no refusal"; }
[ "$(grep -c 'Запуск программы' "$WORK"/a/TAV847/Log/*_log.txt)" = 1 ] \
    || fail "the refused server wrote to the run log"

kill -TERM "$a" "$b"
wait "$a" || fail "server A ended with status $?"
wait "$b" || fail "server B ended with status $?"
pids=("${pids[0]}")
grep -q " - Завершение программы ТАВ-847" "$WORK"/a/TAV847/Log/*_log.txt || fail "A's end line"

# A file-size limit makes writes fail with their message instead of killing the server.
log=$(ls "$WORK"/b/TAV847/Log/*_log.txt)
head -c 5000 /dev/zero | tr '\0' 'x' >> "$log"
env -u DBUS_SESSION_BUS_ADDRESS TAV847_APPDATA="$WORK/b" XDG_RUNTIME_DIR="$WORK/run-b" \
    TAV847_REGISTRY="$WORK/registry" XDG_CONFIG_HOME="$WORK/config" \
    TAV847_DBUS_SERVICES="$WORK/services" prlimit --fsize=4096 "$B/app/TAV847" --headless > "$WORK/fsize.out" 2>&1 &
f=$!
pids+=($f)
wait_for "$WORK/fsize.out" "File too large"
kill -TERM "$f"
status=0
wait "$f" || status=$?
[ "$status" -ne 153 ] || fail "the server was killed by SIGXFSZ"
echo "1 passed, 0 failed"
