#!/usr/bin/env bash
# The demonstration: simulated ТАВ-913.M and ТАВ-914.R instruments on a pseudo-terminal, a data
# folder prepared for them, the server (headless unless a display is available) on a private
# D-Bus, the OPC UA gateway on a free port of loopback (DEMO_OPCUA_PORT to choose one), and two
# clients printing the values as they change: the OPC client on D-Bus and an OPC UA client of the
# gateway. Ends by itself after DEMO_SECONDS (default 60) or on Ctrl+C, and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD:-build}
SECONDS_TO_RUN=${DEMO_SECONDS:-60}

DEMO=$(mktemp -d /tmp/tav847-demo-XXXXXX)
export TAV847_APPDATA="$DEMO"
export XDG_RUNTIME_DIR="$DEMO/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$DEMO"
}
trap cleanup EXIT INT TERM

echo "== Simulated instruments on $DEMO/line"
"$B/tools/sim/tav847-sim" --link "$DEMO/line" --baud 115200 \
    --instrument ТАВ-913.M:7 --instrument ТАВ-914.R:12 &
pids+=($!)
for _ in $(seq 100); do [ -e "$DEMO/line" ] && break; sleep 0.05; done

echo "== Preparing the data folder"
"$B/tools/demo/tav847-demo-setup" --data "$DEMO" --port "$DEMO/line" 7:ТАВ-913.M 12:ТАВ-914.R

echo "== Server and OPC client on a private bus"
exec_demo() {
    local server_args=()
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then server_args+=(--headless); fi
    export TAV847_REGISTRY="$DEMO/registry" TAV847_DBUS_SERVICES="$DEMO/services" XDG_CONFIG_HOME="$DEMO/config"
    "$B/app/TAV847" -RegServer >/dev/null 2>&1 || true
    "$B/app/TAV847" "${server_args[@]}" > "$DEMO/server.log" 2>&1 &
    local server=$! gateway=""
    trap 'kill -TERM $gateway $server 2>/dev/null; wait $gateway $server 2>/dev/null' EXIT
    sleep 2
    local port=${DEMO_OPCUA_PORT:-$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();})')}
    echo "== OPC UA gateway on opc.tcp://127.0.0.1:$port"
    "$B/tools/opcua/tav847-opcua" --port "$port" > "$DEMO/gateway.log" 2>&1 &
    gateway=$!
    for _ in $(seq 200); do grep -q "connected to" "$DEMO/gateway.log" && break; sleep 0.1; done
    grep -v "verify_pcks1\|node version\|security-revert" "$DEMO/gateway.log" || true
    local items=(TAV-913M_7.q1 TAV-913M_7.V1 TAV-914_12.G1 TAV-914_12.Q1)
    echo "== Live values (${items[*]}) for ${SECONDS_TO_RUN} s:"
    echo "   'D-Bus' lines from the OPC client tav847-opc, 'OPC UA' lines from an OPC UA client of the gateway"
    "$B/tools/opc/tav847-opc" subscribe --rate 1000 --seconds "$SECONDS_TO_RUN" "${items[@]}" \
        | sed -u 's/^/D-Bus   /' &
    local dbus_client=$!
    node tools/opcua/bin/tav847-opcua-watch.js --endpoint "opc.tcp://127.0.0.1:$port" --rate 1000 \
        --seconds "$SECONDS_TO_RUN" "${items[@]}" 2>&1 | grep --line-buffered -v "verify_pcks1\|node version\|security-revert\|default certificate" \
        | sed -u 's/^/OPC UA  /' || true
    wait "$dbus_client" || true
    kill -TERM "$gateway" "$server" 2>/dev/null || true
    wait "$gateway" "$server" 2>/dev/null || true
    echo "== Server's message pane:"
    cat "$DEMO/server.log"
}
export -f exec_demo
export B SECONDS_TO_RUN DEMO
dbus-run-session -- bash -c exec_demo
