# Shared by the end-to-end scripts; sourced, not run.

# Waits at most 10 s until the server a script started itself owns its name on the session bus.
# Asking through the OPC tool instead would have the bus start a second server for the call,
# which could win the race and leave the script talking to a server it does not control.
wait_for_server_name() {
    local name=org.tav847.OPC.TAV847_OPCServer.DA2._1
    for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null \
            | grep -q "boolean true" && return 0
        sleep 0.1
    done
    return 1
}
