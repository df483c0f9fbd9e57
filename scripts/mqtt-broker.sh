# Shell functions (to be sourced) that run a mosquitto broker of one's own on 127.0.0.1, for the
# tests, the benchmark and the fleet demonstration.
#
#   broker_start FOLDER [PORT [CONFIG_LINE...]]
#       starts mosquitto with FOLDER/mosquitto.conf (no persistence: a restart loses retained
#       messages, as a broker that crashed without its store would), on PORT (empty: a free port
#       of loopback); sets BROKER_PID, BROKER_PORT and BROKER_FOLDER, and keeps the process ID
#       in FOLDER/broker.pid. Returns 1 when it did not come up.
#   broker_stop
#       ends the broker of BROKER_FOLDER (SIGTERM, then SIGKILL after 10 s), also one that a
#       child shell started there.

BROKER_PID=""
BROKER_PORT=""
BROKER_FOLDER=""

_broker_accepts() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

broker_start() {
    local folder=$1 port=${2:-} fixed=${2:-}
    shift $(($# > 2 ? 2 : $#))
    mkdir -p "$folder"
    local attempt
    for attempt in $(seq 20); do
        if [ -z "$fixed" ]; then
            port=$((20000 + RANDOM % 40000))
            _broker_accepts "$port" && continue
        fi
        {
            # Started as root, mosquitto would become user "mosquitto", who may not use FOLDER.
            echo "user $(id -un)"
            echo "persistence false"
            echo "max_queued_messages 1000000"
            echo "log_dest file $folder/mosquitto.log"
            echo "listener $port 127.0.0.1"
            local line own_auth=""
            for line in "$@"; do
                echo "$line"
                [[ "$line" == allow_anonymous* ]] && own_auth=1
            done
            [ -n "$own_auth" ] || echo "allow_anonymous true"
        } > "$folder/mosquitto.conf"
        mosquitto -c "$folder/mosquitto.conf" >> "$folder/mosquitto.out" 2>&1 &
        BROKER_PID=$!
        local i
        for i in $(seq 200); do
            if ! kill -0 "$BROKER_PID" 2>/dev/null; then
                break
            fi
            if _broker_accepts "$port"; then
                BROKER_PORT=$port
                BROKER_FOLDER=$folder
                echo "$BROKER_PID" > "$folder/broker.pid"
                return 0
            fi
            sleep 0.025
        done
        kill -KILL "$BROKER_PID" 2>/dev/null || true
        wait "$BROKER_PID" 2>/dev/null || true
        BROKER_PID=""
        # A fixed port may still be held by the broker that was just stopped: try again.
        [ -n "$fixed" ] && sleep 0.25
    done
    echo "mosquitto did not start (see $folder/mosquitto.log)" >&2
    return 1
}

broker_stop() {
    if [ -n "$BROKER_FOLDER" ] && [ -f "$BROKER_FOLDER/broker.pid" ]; then
        BROKER_PID=$(cat "$BROKER_FOLDER/broker.pid")
        rm -f "$BROKER_FOLDER/broker.pid"
    fi
    [ -n "$BROKER_PID" ] || return 0
    kill -TERM "$BROKER_PID" 2>/dev/null || true
    local i
    for i in $(seq 100); do
        kill -0 "$BROKER_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$BROKER_PID" 2>/dev/null || true
    wait "$BROKER_PID" 2>/dev/null || true
    BROKER_PID=""
}
