#!/usr/bin/env bash
# The MQTT figures, each against a broker of its own (mosquitto on a free port of loopback):
#  1. values per second from the value block to a subscriber, the server's publisher against a
#     bare libmosquitto publisher of the same payloads (mqtt_bench throughput);
#  2. SITES (8) sites of ITEMS (2,000) items, every item changing every second for ROUNDS (30)
#     rounds, as the server's publisher sends them: the values that arrived at a subscriber, and
#     the CPU time of the broker and the sites together over the rounds;
#  3. the same fleet with the broker restarted (empty: no persistence) in the middle: afterwards
#     the retained message of every item holds its latest value.
# Arguments: the build folder (default build-bench).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
B=${1:-build-bench}
BENCH="$B/bench/mqtt/mqtt_bench"
SITES=${SITES:-8}
ITEMS=${ITEMS:-2000}
ROUNDS=${ROUNDS:-30}
source "$HERE/../../scripts/mqtt-broker.sh"
WORK=$(mktemp -d /tmp/tav847-mqtt-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    broker_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

# CPU seconds (user + system) a process has used so far.
cpu_of() {
    awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / tick }' "/proc/$1/stat"
}

broker_start "$WORK/broker"
"$BENCH" throughput --port "$BROKER_PORT" --items 10000 --rounds 10 --qos 1
broker_stop

start_sites() {  # ROUNDS HOLD_S
    sites=()
    for i in $(seq "$SITES"); do
        "$BENCH" site --port "$BROKER_PORT" --site "site-$i" --items "$ITEMS" --rounds "$1" \
            --hold-s "$2" --final "$WORK/final-$i" 2>> "$WORK/sites.log" &
        sites+=($!)
        pids+=($!)
    done
}

echo "MQTT fleet: $SITES sites x $ITEMS items, each item changing every second, $ROUNDS rounds, QoS 1:"
broker_start "$WORK/broker"
"$BENCH" count --port "$BROKER_PORT" --sites "$SITES" --items "$ITEMS" --rounds "$ROUNDS" \
    --seconds $((ROUNDS + 60)) > "$WORK/count" &
counter=$!
pids+=($counter)
for _ in $(seq 100); do grep -q ready "$WORK/count" && break; sleep 0.1; done
start_sites "$ROUNDS" 2
# CPU seconds of the broker and the sites together.
fleet_cpu() {
    local p total=0
    for p in "$BROKER_PID" "${sites[@]}"; do
        total=$(awk -v a="$total" -v b="$(cpu_of "$p")" 'BEGIN { print a + b }')
    done
    echo "$total"
}
sleep 1
cpu_before=$(fleet_cpu)
broker_before=$(cpu_of "$BROKER_PID")
t0=$(date +%s.%N)
sleep $((ROUNDS - 2))
cpu_after=$(fleet_cpu)
broker_after=$(cpu_of "$BROKER_PID")
t1=$(date +%s.%N)
wait "$counter" || true
for p in "${sites[@]}"; do wait "$p" || true; done
read -r arrived missing < <(tail -1 "$WORK/count")
printf '  values arrived: %s of %s (%s missing)\n' "$arrived" $((SITES * ITEMS * ROUNDS)) "$missing"
awk -v c0="$cpu_before" -v c1="$cpu_after" -v b0="$broker_before" -v b1="$broker_after" \
    -v t0="$t0" -v t1="$t1" -v n="$SITES" 'BEGIN {
        printf "  CPU of the broker and the %d sites during the rounds: %.3f cores (broker %.3f; goal < 1)\n",
            n, (c1 - c0) / (t1 - t0), (b1 - b0) / (t1 - t0) }'
broker_stop

echo "MQTT fleet with the broker restarted (empty) during publication:"
broker_start "$WORK/broker"
port=$BROKER_PORT
start_sites 20 15
sleep 8
broker_stop
sleep 3
broker_start "$WORK/broker" "$port"
for p in "${sites[@]}"; do wait "$p" || true; done
read -r topics missing < <("$BENCH" retained --port "$BROKER_PORT" --sites "$SITES" --items "$ITEMS" --round 20)
printf '  retained item topics afterwards: %s of %s, %s not at their latest value\n' "$topics" \
    $((SITES * ITEMS)) "$missing"
