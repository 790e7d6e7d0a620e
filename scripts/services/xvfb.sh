# SPDX-License-Identifier: GPL-3.0-or-later
# An X server with Mesa's software OpenGL for the tests that open windows or GL contexts.
xvfb_start() {
    local d
    for d in $(seq 90 130); do
        [ -e "/tmp/.X$d-lock" ] || [ -e "/tmp/.X11-unix/X$d" ] || break
    done
    Xvfb ":$d" -screen 0 1280x1024x24 -nolisten tcp +extension GLX >"$CASTORA_SERVICES_DIR/xvfb.log" 2>&1 &
    echo $! >"$CASTORA_SERVICES_DIR/xvfb.pid"
    export DISPLAY=":$d"
    local i
    for i in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X$d" ] && return 0
        sleep 0.1
    done
    echo "xvfb: the X server did not come up on :$d" >&2
    cat "$CASTORA_SERVICES_DIR/xvfb.log" >&2
    return 1
}

xvfb_stop() {
    [ -f "$CASTORA_SERVICES_DIR/xvfb.pid" ] && kill "$(cat "$CASTORA_SERVICES_DIR/xvfb.pid")" 2>/dev/null
    return 0
}
