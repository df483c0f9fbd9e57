#!/usr/bin/env bash
# The server on the system bus, as the system unit runs it (TAV847 --headless --system-bus), under
# the package's bus policy: a private bus daemon with the system bus's own configuration (no name
# owned and no method call sent unless a policy allows it), the policy file with the user and the
# group "tav847" replaced by the user running the test. Without the policy the server cannot take
# its name; with it, clients browse, read and subscribe (callbacks from the server); as root, a
# client outside the group is refused. Arguments: the build folder, the source folder.
set -euo pipefail
B=$1
SRC=$2
WORK=$(mktemp -d /tmp/tav847-system-bus-XXXXXX)
chmod 755 "$WORK"
export TAV847_APPDATA="$WORK" XDG_RUNTIME_DIR="$WORK/run" TAV847_REGISTRY="$WORK/registry"
export TAV847_DBUS_SERVICES="$WORK/services" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
OPC="$B/tools/opc/tav847-opc"
unset DBUS_SESSION_BUS_ADDRESS

# The system bus's configuration, listening in the work folder, including the policy file when
# it is there; the daemon runs as this user and in the foreground.
sed -e '/<user>/d' -e '/<fork\/>/d' -e '/<pidfile>/d' -e '/<syslog\/>/d' \
    -e '/<servicehelper>/d' -e '/<standard_system_servicedirs\/>/d' \
    -e '/<includedir>/d' -e '/<include /d' \
    -e "s#<listen>.*</listen>#<listen>unix:path=$WORK/system_bus_socket</listen>#" \
    -e "s#</busconfig>#<include ignore_missing=\"yes\">$WORK/policy.conf</include></busconfig>#" \
    /usr/share/dbus-1/system.conf > "$WORK/system.conf"
dbus-daemon --config-file="$WORK/system.conf" --nofork --nosyslog 2>"$WORK/daemon.log" &
daemon=$!
pids+=($daemon)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/system_bus_socket"
for _ in $(seq 100); do [ -S "$WORK/system_bus_socket" ] && break; sleep 0.05; done
[ -S "$WORK/system_bus_socket" ] || fail "the bus daemon did not start: $(cat "$WORK/daemon.log")"

"$B/tools/sim/tav847-sim" --link "$WORK/line" --instrument ТАВ-913.M:7 &
pids+=($!)
for _ in $(seq 100); do [ -e "$WORK/line" ] && break; sleep 0.05; done
"$B/tools/demo/tav847-demo-setup" --data "$WORK" --port "$WORK/line" 7:ТАВ-913.M >/dev/null

start_server() {
    "$B/app/TAV847" --headless --system-bus > "$WORK/server.log" 2>&1 &
    server=$!
    pids+=($server)
}
stop_server() {
    kill -TERM "$server"
    wait "$server" || true
}

# Without the policy the bus refuses the server its name.
start_server
for _ in $(seq 100); do grep -q "OPC-сервер" "$WORK/server.log" && break; sleep 0.1; done
grep -q "OPC-сервер: .*not allowed to own" "$WORK/server.log" \
    || { cat "$WORK/server.log"; fail "the server took its name without the policy"; }
stop_server

# With the policy (reloaded by the daemon on SIGHUP) it is served.
sed -e "s/user=\"tav847\"/user=\"$(id -un)\"/" -e "s/group=\"tav847\"/group=\"$(id -gn)\"/" \
    "$SRC/packaging/org.tav847.OPC.conf" > "$WORK/policy.conf"
kill -HUP "$daemon"
sleep 0.5
start_server
for _ in $(seq 100); do "$OPC" --system browse >/dev/null 2>&1 && break; sleep 0.1; done
"$OPC" --system browse | grep -qx TAV-913M_7.q1 || { cat "$WORK/server.log"; fail "browse on the system bus"; }
for _ in $(seq 100); do
    "$OPC" --system read --device TAV-913M_7.Date > "$WORK/read" || true
    awk -F'\t' '$3 != 192 || $2 == 0 { bad = 1 } END { exit bad }' "$WORK/read" && break
    sleep 0.2
done
awk -F'\t' '$3 != 192 || $2 == 0 { bad = 1 } END { exit bad }' "$WORK/read" \
    || { cat "$WORK/read"; fail "no value read on the system bus"; }
# A data change comes as a call from the server to the client's callback object.
timeout 20 "$OPC" --system subscribe --rate 200 --count 1 TAV-913M_7.Date > "$WORK/changes" \
    || fail "subscribe on the system bus: $(cat "$WORK/changes")"
grep -q "^TAV-913M_7.Date"$'\t' "$WORK/changes" || fail "no data change: $(cat "$WORK/changes")"

# A user outside the group is refused by the bus.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    if setpriv --reuid=nobody --regid=nogroup --clear-groups \
        "$OPC" --system browse > "$WORK/nobody" 2>&1; then
        fail "a user outside the group browsed the server"
    fi
    grep -q "AccessDenied" "$WORK/nobody" || fail "refusal of another user: $(cat "$WORK/nobody")"
fi
stop_server
echo "1 passed, 0 failed"
