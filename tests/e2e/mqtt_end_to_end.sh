#!/usr/bin/env bash
# MQTT publication end to end: simulated ТАВ-913.M and ТАВ-914.R instruments, the server without
# windows on a private D-Bus publishing to a broker of the test's own (mosquitto on a free port of
# loopback), mosquitto_sub and the OPC client side by side:
#  - the topics are the OPC address space's items, and every item's retained value and quality
#    equal what tav847-opc read shows;
#  - status online, and offline after SIGKILL (last will) and after a clean stop;
#  - the broker stopped and started: afterwards every topic holds the latest value again;
#  - writes refused unless [MQTT] AllowWrites=1, and stored when it is;
#  - a wrong password or a missing CA file: a clear run-log line, and polling goes on.
# Arguments: the build folder, the source folder.
set -euo pipefail
B=$1
SRC=$2
source "$SRC/scripts/mqtt-broker.sh"
WORK=$(mktemp -d /tmp/tav847-mqtt-XXXXXX)
export TAV847_APPDATA="$WORK" XDG_RUNTIME_DIR="$WORK/run" TAV847_REGISTRY="$WORK/registry"
export TAV847_DBUS_SERVICES="$WORK/services" XDG_CONFIG_HOME="$WORK/config"
# The bus reads activation files from the data home too: none but this test's own may start a server.
export XDG_DATA_HOME="$WORK/data"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    broker_stop
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for f in "$WORK"/server*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
    exit 1
}

SIM_ARGS=(--instrument ТАВ-913.M:7 --instrument ТАВ-914.R:3)
start_sim() {
    rm -f "$WORK/line"
    "$B/tools/sim/tav847-sim" --link "$WORK/line" "${SIM_ARGS[@]}" > /dev/null 2>&1 &
    sim=$!
    pids+=($sim)
    for _ in $(seq 100); do [ -e "$WORK/line" ] && break; sleep 0.05; done
}
start_sim
"$B/tools/demo/tav847-demo-setup" --data "$WORK" --port "$WORK/line" 7:ТАВ-913.M 3:ТАВ-914.R >/dev/null
broker_start "$WORK/broker" || fail "no broker"
SETT="$WORK/TAV847/Setting/Sett.Ini"
cp "$SETT" "$WORK/Sett.Ini.base"
# The [MQTT] section of the next server start: the test's broker plus the lines given.
mqtt_settings() {
    cp "$WORK/Sett.Ini.base" "$SETT"
    printf '[MQTT]\nEnabled=1\nHost=127.0.0.1\nPort=%s\nSite=e2e\nKeepAlive=5\n' "$BROKER_PORT" >> "$SETT"
    local line
    for line in "$@"; do echo "$line" >> "$SETT"; done
}
mqtt_settings

run_on_bus() {
    OPC="$B/tools/opc/tav847-opc"
    SITE=tav847/e2e
    server() {
        "$B/app/TAV847" --headless > "$WORK/server.log" 2>&1 &
        server=$!
        trap 'kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
        for _ in $(seq 100); do "$OPC" browse >/dev/null 2>&1 && break; sleep 0.1; done
    }
    stop_server() {
        kill -TERM "$server"
        wait "$server" || fail "the server ended with status $?"
    }
    # The retained messages under the site now, "TOPIC PAYLOAD" per line.
    snapshot() {
        mosquitto_sub -p "$BROKER_PORT" -t "$SITE/#" -v --retained-only -W 2 2>/dev/null | sort > "$WORK/snapshot" || true
    }
    # Every item of the instruments and their diagnostics, compared with tav847-opc read:
    # the same value and the same quality; the time stamp in ISO 8601 UTC with milliseconds.
    compare_with_opc() {
        snapshot
        grep -v '/_Diagnostics/_Server/' "$WORK/expected-topics" | sed "s|^$SITE/||" > "$WORK/compared"
        local ids
        ids=$(grep -v '^_Diagnostics/_Server/' "$WORK/items" | grep -v '^_Diagnostics\._Server\.' || true)
        # shellcheck disable=SC2086
        "$OPC" read $ids > "$WORK/read" || return 1
        awk -v site="$SITE/" '
            function unesc(s) { gsub(/%2B/, "+", s); gsub(/%23/, "#", s); gsub(/%2F/, "/", s); gsub(/%25/, "%", s); return s }
            FNR == NR {
                topic = $1; payload = substr($0, length($1) + 2)
                if (index(topic, site) != 1) next
                rest = substr(topic, length(site) + 1)
                n = split(rest, lv, "/"); id = unesc(lv[1]); for (k = 2; k <= n; ++k) id = id "." unesc(lv[k])
                if (n < 2) next  # the status of the site
                if (!match(payload, /^\{"value": (.*), "quality": ([0-9]+), "timestamp": "([0-9-]+T[0-9:]+\.[0-9][0-9][0-9]Z)"\}$/)) { print "bad payload: " $0; bad = 1; next }
                v = payload; sub(/^\{"value": /, "", v); sub(/, "quality": .*$/, "", v)
                q = payload; sub(/^.*"quality": /, "", q); sub(/, "timestamp".*$/, "", q)
                value[id] = v; quality[id] = q; seen[id] = 1
                next
            }
            {
                id = $1
                if (!(id in seen)) { print "no topic for " id; bad = 1; next }
                v = value[id]
                if (v ~ /^"/) { gsub(/^"|"$/, "", v); same = (v == $2) } else { same = (v + 0 == $2 + 0) }
                if (!same || quality[id] != $3) { print id ": MQTT " value[id] " " quality[id] ", OPC " $2 " " $3; bad = 1 }
                ++compared
            }
            END { if (compared < 100) { print "only " compared " items compared"; bad = 1 } exit bad }
        ' "$WORK/snapshot" FS='\t' "$WORK/read"
    }

    server
    # The item IDs of the address space, and their topics.
    "$OPC" browse > "$WORK/items"
    awk '{
        n = split($0, part, ".")
        if (part[1] == "_Diagnostics") { levels = part[1] "." part[2]; first = 3 } else { levels = part[1]; first = 2 }
        leaf = part[first]; for (k = first + 1; k <= n; ++k) leaf = leaf "." part[k]
        topic = ""; m = split(levels "." leaf, lv, ".")
        # escape each level of the item ID
        out = ""
        split(levels, bl, ".")
        for (k = 1; k <= length(bl); ++k) out = out "/" esc(bl[k])
        print "'"$SITE"'" out "/" esc(leaf)
    }
    function esc(s) { gsub(/%/, "%25", s); gsub(/\+/, "%2B", s); gsub(/#/, "%23", s); gsub(/\//, "%2F", s); return s }' \
        "$WORK/items" | sort > "$WORK/expected-topics"
    grep -q '%2B' "$WORK/expected-topics" || fail "no item with a + in its name to try the escape on"

    # All topics, retained.
    for _ in $(seq 30); do
        snapshot
        awk '{print $1}' "$WORK/snapshot" | grep -v '/status$' | sort > "$WORK/topics"
        cmp -s "$WORK/topics" "$WORK/expected-topics" && break
        sleep 0.2
    done
    diff "$WORK/expected-topics" "$WORK/topics" > "$WORK/topics.diff" || { head "$WORK/topics.diff"; fail "topics differ from the address space"; }
    grep -qx "$SITE/status online" "$WORK/snapshot" || fail "status not online"
    awk '$1 ~ /\/(TAV-913M_7|TAV-914_3)\// && $0 !~ /"quality": 192,/ { bad = 1; print } END { exit bad }' "$WORK/snapshot" \
        || fail "values of instruments that answer are not good"

    # The line disappears: values stay still (bad, last known) and can be compared one by one.
    kill -TERM "$sim"
    wait "$sim" 2>/dev/null || true
    for _ in $(seq 150); do
        "$OPC" read _Diagnostics.TAV-914_3.State _Diagnostics.TAV-913M_7.State > "$WORK/state" 2>/dev/null || true
        [ "$(awk -F'\t' '$2 == 3' "$WORK/state" | wc -l)" = 2 ] && break
        sleep 0.1
    done
    [ "$(awk -F'\t' '$2 == 3' "$WORK/state" | wc -l)" = 2 ] || fail "the instruments' port was not seen lost"
    ok=""
    for _ in $(seq 20); do
        if compare_with_opc > "$WORK/compare" 2>&1; then ok=1; break; fi
        sleep 0.5
    done
    [ -n "$ok" ] || { head -20 "$WORK/compare"; fail "MQTT and tav847-opc read differ"; }
    grep -q '"quality": 20,' "$WORK/snapshot" || fail "no value turned bad (last known)"

    # The broker goes away and comes back empty: every topic is published again.
    broker_stop
    sleep 1.5
    broker_start "$WORK/broker" "$BROKER_PORT" || fail "the broker did not start again"
    ok=""
    for _ in $(seq 60); do
        if compare_with_opc > "$WORK/compare" 2>&1; then ok=1; break; fi
        sleep 0.5
    done
    [ -n "$ok" ] || { head -20 "$WORK/compare"; fail "after the broker's restart not every topic holds the latest value"; }
    grep -qx "$SITE/status online" "$WORK/snapshot" || fail "status not online after the broker's restart"
    for _ in $(seq 50); do grep -q "восстановлена" "$WORK/TAV847/Log/"*_log.txt && break; sleep 0.1; done
    [ "$(grep -c "MQTT: связь с брокером .* потеряна" "$WORK/TAV847/Log/"*_log.txt)" = 1 ] || fail "not one run-log line on the broker's loss"
    [ "$(grep -c "MQTT: связь с брокером .* восстановлена" "$WORK/TAV847/Log/"*_log.txt)" = 1 ] || fail "not one run-log line on the broker's return"

    # Writes are refused while AllowWrites is off.
    write() {  # TOPIC PAYLOAD: prints the answer
        mosquitto_sub -p "$BROKER_PORT" -t "$SITE/$1/set/result" -C 1 -W 10 > "$WORK/answer" 2>/dev/null &
        local sub=$!
        sleep 0.3
        mosquitto_pub -p "$BROKER_PORT" -q 1 -t "$SITE/$1/set" -m "$2"
        wait "$sub" || true
        cat "$WORK/answer"
    }
    "$OPC" read TAV-913M_7.Diam1 | cut -f2 > "$WORK/diam-before"
    write TAV-913M_7/Diam1 12.5 | grep -q '"ok": false.*AllowWrites=0' || fail "a write was not refused with AllowWrites=0"
    [ "$("$OPC" read TAV-913M_7.Diam1 | cut -f2)" = "$(cat "$WORK/diam-before")" ] || fail "a refused write changed the value"

    # Killed: the broker publishes the last will.
    kill -KILL "$server"
    wait "$server" 2>/dev/null || true
    for _ in $(seq 50); do
        snapshot
        grep -qx "$SITE/status offline" "$WORK/snapshot" && break
        sleep 0.2
    done
    grep -qx "$SITE/status offline" "$WORK/snapshot" || fail "status not offline after SIGKILL"

    # With AllowWrites=1 a write goes to the value block, as an OPC write does.
    mqtt_settings AllowWrites=1
    server
    for _ in $(seq 50); do
        snapshot
        grep -qx "$SITE/status online" "$WORK/snapshot" && break
        sleep 0.2
    done
    write TAV-913M_7/Diam1 '{"value": 12.5}' | grep -q '"ok": true' || fail "an allowed write was not stored"
    [ "$("$OPC" read TAV-913M_7.Diam1 | cut -f2)" = 12.5 ] || fail "the written value is not what OPC reads"
    for _ in $(seq 50); do
        snapshot
        grep -q "^$SITE/TAV-913M_7/Diam1 {\"value\": 12.5," "$WORK/snapshot" && break
        sleep 0.2
    done
    grep -q "^$SITE/TAV-913M_7/Diam1 {\"value\": 12.5," "$WORK/snapshot" || fail "the written value was not published"
    write _Diagnostics/TAV-913M_7/State 1 | grep -q 'read-only' || fail "a diagnostics item took a write"
    # A clean stop says offline itself.
    stop_server
    snapshot
    grep -qx "$SITE/status offline" "$WORK/snapshot" || fail "status not offline after a clean stop"
}

# A broker that refuses the server, or a TLS setup that cannot be used: a clear line in the run
# log, and polling goes on.
run_refused() {
    OPC="$B/tools/opc/tav847-opc"
    "$B/app/TAV847" --headless > "$WORK/server-refused.log" 2>&1 &
    server=$!
    trap 'kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
    for _ in $(seq 100); do "$OPC" browse >/dev/null 2>&1 && break; sleep 0.1; done
    for _ in $(seq 100); do grep -q "$EXPECTED_LINE" "$WORK/TAV847/Log/"*_log.txt && break; sleep 0.1; done
    grep -q "MQTT: .*$EXPECTED_LINE" "$WORK/TAV847/Log/"*_log.txt || fail "no run-log line with: $EXPECTED_LINE"
    good() { "$OPC" read _Diagnostics.TAV-913M_7.GoodAnswers | cut -f2; }
    local before after
    before=$(good)
    for _ in $(seq 50); do
        after=$(good)
        [ "$after" -gt "$before" ] && break
        sleep 0.1
    done
    [ "$after" -gt "$before" ] || fail "polling stopped with $EXPECTED_LINE"
    "$OPC" read TAV-913M_7.q1 | awk -F'\t' '$3 != 192 { exit 1 }' || fail "values not good"
    kill -TERM "$server"
    wait "$server" || fail "the server ended with status $?"
}

export -f run_on_bus run_refused fail mqtt_settings broker_start broker_stop _broker_accepts
export B WORK SETT sim BROKER_PORT BROKER_PID BROKER_FOLDER
if ! dbus-run-session -- bash -c run_on_bus > "$WORK/bus.out" 2>&1; then
    grep -v "Failed to set fd limit" "$WORK/bus.out" || true
    exit 1
fi

start_sim
broker_stop
mosquitto_passwd -c -b "$WORK/passwords" tav right-one > /dev/null
chmod 600 "$WORK/passwords"
broker_start "$WORK/secured" "" "allow_anonymous false" "password_file $WORK/passwords" || fail "no broker"
printf 'wrong-one\n' > "$WORK/wrong.pw"
chmod 600 "$WORK/wrong.pw"
mqtt_settings User=tav "PasswordFile=$WORK/wrong.pw"
export EXPECTED_LINE="неверное имя пользователя или пароль" BROKER_PORT
if ! dbus-run-session -- bash -c run_refused > "$WORK/bus.out" 2>&1; then
    grep -v "Failed to set fd limit" "$WORK/bus.out" || true
    exit 1
fi
grep -q "wrong-one" "$WORK/TAV847/Log/"*_log.txt && fail "the password is in the run log"

mqtt_settings "CAFile=$WORK/no-such-ca.pem"
export EXPECTED_LINE="CAFile"
if ! dbus-run-session -- bash -c run_refused > "$WORK/bus.out" 2>&1; then
    grep -v "Failed to set fd limit" "$WORK/bus.out" || true
    exit 1
fi
echo "published, compared, restarted, written, killed, refused: passed"
