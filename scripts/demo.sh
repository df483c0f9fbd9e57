#!/usr/bin/env bash
# The demonstration: simulated ТАВ-913.M and ТАВ-914.R instruments on a pseudo-terminal, a data
# folder prepared for them, the server (headless unless a display is available) on a private
# D-Bus, and an OPC client printing the values as they change. Ends by itself after
# DEMO_SECONDS (default 60) or on Ctrl+C, and leaves nothing running.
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
    local server=$!
    sleep 2
    echo "== Live values (TAV-913M_7.q1, TAV-913M_7.V1, TAV-914_12.G1, TAV-914_12.Q1) for ${SECONDS_TO_RUN} s"
    "$B/tools/opc/tav847-opc" subscribe --rate 1000 --seconds "$SECONDS_TO_RUN" \
        TAV-913M_7.q1 TAV-913M_7.V1 TAV-914_12.G1 TAV-914_12.Q1 || true
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    echo "== Server's message pane:"
    cat "$DEMO/server.log"
}
export -f exec_demo
export B SECONDS_TO_RUN DEMO
dbus-run-session -- bash -c exec_demo
