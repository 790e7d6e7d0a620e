# SPDX-License-Identifier: GPL-3.0-or-later
# castora-demo-service over HTTPS on loopback, with a CA and server certificate made for this run.
# Exports CASTORA_HOST (localhost:PORT, as the certificate names it), CASTORA_CA_FILE, CASTORA_API_USER,
# CASTORA_API_PASSWORD (random for the run), CASTORA_DEMO_KEYS (the valid keys, space-separated),
# CASTORA_DEMO_REPORTS_DIR (one file per uploaded report), CASTORA_DEMO_RTMP_BASE, CASTORA_TEST_CERTS_DIR,
# CASTORA_DEMO_CONTROL (a file whose first word, when present, is the answer of every key check) and
# CASTORA_DEMO_ANSWER_KEYS (keys whose checks get another answer: nourl, badurl, stall, error, empty).
demo_service_start() {
    local top build bin root port
    top=$(cd "$_services_dir/../.." && pwd)
    build=${CASTORA_BUILD_DIR:-$top/build}
    bin="$build/tools/castora-demo-service/castora-demo-service"
    if [ ! -x "$bin" ]; then
        echo "demo-service: $bin is missing (build the project first)" >&2
        return 1
    fi
    root="$CASTORA_SERVICES_DIR/demo-service"
    mkdir -p "$root/reports"
    chmod 700 "$root"
    # The certificates of the TLS fronts of the ingest when they were made: one test CA for both.
    local certs="$root/certs"
    if [ -n "${CASTORA_TEST_CERTS_DIR:-}" ] && [ -f "$CASTORA_TEST_CERTS_DIR/ca.pem" ]; then
        certs=$CASTORA_TEST_CERTS_DIR
    elif ! "$top/scripts/make-test-certs" "$certs"; then
        echo "demo-service: making the test certificates failed" >&2
        return 1
    fi
    printf '%s\n' castor0001 castor0002 'nourl00001 nourl' 'badurl0001 badurl' 'stall00001 stall' \
        'error00001 error' 'empty00001 empty' >"$root/keys.txt"
    local user password
    user="castora-test-$(openssl rand -hex 4)"
    password=$(openssl rand -hex 16)
    # The RTMP base is the nginx-rtmp ingest when that service runs, so a published key lands there.
    local rtmp=${CASTORA_RTMP_BASE:-rtmp://127.0.0.1:1935/live}
    port=$(free_port)
    CASTORA_API_USER="$user" CASTORA_API_PASSWORD="$password" "$bin" --port "$port" --bind 127.0.0.1 \
        --cert "$certs/server.pem" --key "$certs/server.key" --keys "$root/keys.txt" \
        --reports "$root/reports" --rtmp-base "$rtmp" --control "$root/control" >"$root/service.log" 2>&1 &
    echo $! >"$root/pid"
    local i
    for i in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        kill -0 "$(cat "$root/pid")" 2>/dev/null || break
        sleep 0.1
    done
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "demo-service: castora-demo-service did not come up on port $port" >&2
        cat "$root/service.log" >&2
        return 1
    fi
    export CASTORA_HOST="localhost:$port"
    export CASTORA_CA_FILE="$certs/ca.pem"
    export CASTORA_API_USER="$user"
    export CASTORA_API_PASSWORD="$password"
    export CASTORA_DEMO_KEYS="castor0001 castor0002"
    export CASTORA_DEMO_ANSWER_KEYS="nourl00001 badurl0001 stall00001 error00001 empty00001"
    export CASTORA_DEMO_CONTROL="$root/control"
    export CASTORA_DEMO_REPORTS_DIR="$root/reports"
    export CASTORA_DEMO_RTMP_BASE="$rtmp"
    export CASTORA_TEST_CERTS_DIR="$certs"
}

demo_service_stop() {
    local pidfile="$CASTORA_SERVICES_DIR/demo-service/pid"
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
    return 0
}
