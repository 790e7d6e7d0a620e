# SPDX-License-Identifier: GPL-3.0-or-later
# Starts and stops the services the tests need. Each scripts/services/NAME.sh defines
# NAME_start and NAME_stop (NAME with '-' as '_'); start exports what tests need to find the service.
# Sourced by scripts/test and scripts/run, with CASTORA_SERVICES_DIR set to a private folder.
_services_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
_services_started=()

# Order matters: the display and the sound server first, then the RTMP ingest (the demo service hands
# out addresses on it), then the other network services.
_services_order() {
    local f n
    for n in xvfb pulseaudio nginx-rtmp; do [ -f "$_services_dir/$n.sh" ] && echo "$n"; done
    for f in "$_services_dir"/*.sh; do
        n=$(basename "$f" .sh)
        case "$n" in lib | xvfb | pulseaudio | nginx-rtmp) ;; *) echo "$n" ;; esac
    done
}

services_start_all() {
    local n fn
    for n in $(_services_order); do
        source "$_services_dir/$n.sh"
        fn=${n//-/_}
        if ! "${fn}_start"; then
            echo "services: $n failed to start" >&2
            return 1
        fi
        _services_started+=("$fn")
    done
}

services_stop_all() {
    local i
    for ((i = ${#_services_started[@]} - 1; i >= 0; i--)); do
        "${_services_started[$i]}_stop" || true
    done
    _services_started=()
    [ -n "${CASTORA_SERVICES_DIR:-}" ] && rm -rf "$CASTORA_SERVICES_DIR"
}

# Picks a free TCP port on loopback.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
        echo $((20000 + RANDOM % 20000))
}
