# Shared by the end-to-end scripts; sourced, not run.

# Data folder, runtime folder, registry store and configuration of the script's own under $WORK,
# so that nothing is read from or left in the user's home. The test bus looks for activation
# files under XDG_DATA_HOME, where the server writes its own: a call to the server's name starts
# this build's server with these folders, never an installed one.
use_private_folders() {
    export TAV847_APPDATA="$WORK" XDG_RUNTIME_DIR="$WORK/run" TAV847_REGISTRY="$WORK/registry"
    export XDG_DATA_HOME="$WORK/data" TAV847_DBUS_SERVICES="$WORK/data/dbus-1/services"
    export XDG_CONFIG_HOME="$WORK/config"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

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
