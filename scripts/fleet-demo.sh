#!/usr/bin/env bash
# The fleet demonstration: one MQTT broker (mosquitto on a free port of loopback) and FLEET_SIZE
# (8) sites, each a server with its own data folder, its own simulated ТАВ-913.M and ТАВ-914.R on
# a 9600-baud line and its own private D-Bus, all publishing to the broker. mosquitto_sub shows
# every site's status and a few values as they arrive; at the end, how many retained topics each
# site has on the broker. Ends after FLEET_SECONDS (60) or on Ctrl+C, and leaves nothing running.
# FLEET_BROKER_PORT chooses the broker's port (to look at it with your own client meanwhile).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD:-build}
N=${FLEET_SIZE:-8}
SECONDS_TO_RUN=${FLEET_SECONDS:-60}
source scripts/mqtt-broker.sh

FLEET=$(mktemp -d /tmp/tav847-fleet-XXXXXX)
pids=()
cleanup() {
    for f in "$FLEET"/station-*/server.pid; do
        [ -f "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    broker_stop
    rm -rf "$FLEET"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

broker_start "$FLEET/broker" "${FLEET_BROKER_PORT:-}"
echo "== MQTT broker on 127.0.0.1:$BROKER_PORT"

# The environment of site $1: everything of its own, nothing of the user's.
site_env() {
    local dir=$FLEET/station-$1
    echo TAV847_APPDATA="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
        XDG_DATA_HOME="$dir/data" TAV847_REGISTRY="$dir/registry" TAV847_DBUS_SERVICES="$dir/services"
}

echo "== $N sites: simulated instruments and data folders"
for i in $(seq "$N"); do
    dir=$FLEET/station-$i
    mkdir -p "$dir/run" && chmod 700 "$dir/run"
    "$B/tools/sim/tav847-sim" --link "$dir/line" --baud 9600 \
        --instrument ТАВ-913.M:7 --instrument ТАВ-914.R:3 > /dev/null 2>&1 &
    pids+=($!)
done
for i in $(seq "$N"); do
    for _ in $(seq 100); do [ -e "$FLEET/station-$i/line" ] && break; sleep 0.05; done
done
setups=()
for i in $(seq "$N"); do
    dir=$FLEET/station-$i
    env $(site_env "$i") "$B/tools/demo/tav847-demo-setup" --data "$dir" --port "$dir/line" \
        7:ТАВ-913.M 3:ТАВ-914.R > "$dir/setup.log" 2>&1 &
    setups+=($!)
done
for i in $(seq "$N"); do
    wait "${setups[$((i - 1))]}" || { cat "$FLEET/station-$i/setup.log"; exit 1; }
    printf '[MQTT]\nEnabled=1\nHost=127.0.0.1\nPort=%s\nSite=station-%s\n' "$BROKER_PORT" "$i" \
        >> "$FLEET/station-$i/TAV847/Setting/Sett.Ini"
done

echo "== $N servers, each on a private D-Bus"
for i in $(seq "$N"); do
    dir=$FLEET/station-$i
    env $(site_env "$i") dbus-run-session -- bash -c '"$0" --headless & echo $! > "$1"; wait' \
        "$PWD/$B/app/TAV847" "$dir/server.pid" > "$dir/server.log" 2>&1 &
    pids+=($!)
done
for _ in $(seq 100); do
    online=$(mosquitto_sub -p "$BROKER_PORT" -t 'tav847/+/status' --retained-only -W 1 -v 2>/dev/null |
        grep -c ' online$' || true)
    [ "$online" -ge "$N" ] && break
    sleep 0.3
done
echo "== $online of $N sites online"

echo "== Every site's status and two values for $SECONDS_TO_RUN s (one subscription with wildcards):"
echo "   mosquitto_sub -t 'tav847/+/status' -t 'tav847/+/TAV-913M_7/q1' -t 'tav847/+/TAV-914_3/G1'"
mosquitto_sub -p "$BROKER_PORT" -v -t 'tav847/+/status' -t 'tav847/+/TAV-913M_7/q1' \
    -t 'tav847/+/TAV-914_3/G1' -W "$SECONDS_TO_RUN" 2>/dev/null || true

echo "== Retained topics on the broker, by site:"
mosquitto_sub -p "$BROKER_PORT" -t 'tav847/#' --retained-only -W 2 -v 2>/dev/null |
    awk '{ split($1, level, "/"); ++count[level[2]] } END { for (s in count) print "   " s ": " count[s] }' |
    sort -V || true
