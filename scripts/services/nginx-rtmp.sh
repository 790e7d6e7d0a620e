# SPDX-License-Identifier: GPL-3.0-or-later
# nginx with the RTMP module: a real ingest that records every published stream as NAME.flv. A recording
# is named after the publication key and holds the broadcast: the record folder and everything nginx makes
# belong to the user who runs this, mode 0700 and 0600, and nginx's workers run as that user too.
# With the stream module, three TLS fronts before it for RTMPS: one with a certificate from the test CA,
# one with a certificate from a CA nobody trusts, one with an expired certificate from the test CA
# (scripts/make-test-certs). The refusing fronts log every connection they saw, one line each.
nginx_rtmp_start() {
    local root="$CASTORA_SERVICES_DIR/nginx"
    local port
    port=$(free_port)
    mkdir -p "$root/logs" "$root/record" "$root/tmp"
    chmod 700 "$root" "$root/record"
    # Started by root, nginx would hand its workers to an unprivileged user that cannot reach a private
    # record folder: they stay with the runner instead, like the master.
    local workers=""
    [ "$(id -u)" -eq 0 ] && workers="user root $(id -gn root);"
    local module=/usr/lib/nginx/modules/ngx_rtmp_module.so
    if [ ! -f "$module" ]; then
        echo "nginx-rtmp: $module is missing (package libnginx-mod-rtmp)" >&2
        return 1
    fi
    local stream_module=/usr/lib/nginx/modules/ngx_stream_module.so stream_conf="" tls_port="" bad_tls_port="" expired_tls_port=""
    if [ -f "$stream_module" ]; then
        "$_services_dir/../make-test-certs" "$root/certs"
        tls_port=$(free_port)
        bad_tls_port=$(free_port)
        expired_tls_port=$(free_port)
        stream_conf="load_module $stream_module;"
    fi
    cat >"$root/nginx.conf" <<CONF
load_module $module;
$workers
$stream_conf
daemon off;
pid $root/nginx.pid;
error_log $root/logs/error.log info;
worker_processes 1;
events { worker_connections 256; }
rtmp {
    # Its default access log is in the system's log folder, which only root may write.
    access_log $root/logs/access.log;
    server {
        listen 127.0.0.1:$port;
        chunk_size 4096;
        application live {
            live on;
            record all;
            record_path $root/record;
            record_unique off;
        }
    }
}
CONF
    if [ -n "$tls_port" ]; then
        cat >>"$root/nginx.conf" <<CONF
stream {
    log_format connection '\$remote_addr:\$remote_port \$status \$session_time';
    server {
        listen 127.0.0.1:$tls_port ssl;
        ssl_certificate $root/certs/server.pem;
        ssl_certificate_key $root/certs/server.key;
        proxy_pass 127.0.0.1:$port;
    }
    server {
        listen 127.0.0.1:$bad_tls_port ssl;
        ssl_certificate $root/certs/other-server.pem;
        ssl_certificate_key $root/certs/other-server.key;
        access_log $root/logs/tls-untrusted.log connection;
        proxy_pass 127.0.0.1:$port;
    }
    server {
        listen 127.0.0.1:$expired_tls_port ssl;
        ssl_certificate $root/certs/expired-server.pem;
        ssl_certificate_key $root/certs/expired-server.key;
        access_log $root/logs/tls-expired.log connection;
        proxy_pass 127.0.0.1:$port;
    }
}
CONF
    fi
    # Not a daemon: a daemonising nginx clears the umask, and the recordings would be 0644. In the
    # background with umask 077, what it makes is 0600.
    (umask 077 && exec nginx -p "$root" -c "$root/nginx.conf" -e "$root/logs/error.log") \
        </dev/null >/dev/null 2>"$root/logs/start.log" &
    local i
    for i in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        if [ ! -f "$root/nginx.pid" ] && ! kill -0 $! 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "nginx-rtmp: nginx did not start" >&2
        cat "$root/logs/start.log" "$root/logs/error.log" >&2
        return 1
    fi
    export CASTORA_RTMP_BASE="rtmp://127.0.0.1:$port/live"
    export CASTORA_RTMP_RECORD_DIR="$root/record"
    export CASTORA_NGINX_CONF="$root/nginx.conf"
    if [ -n "$tls_port" ]; then
        export CASTORA_RTMPS_BASE="rtmps://localhost:$tls_port/live"
        export CASTORA_RTMPS_UNTRUSTED_BASE="rtmps://localhost:$bad_tls_port/live"
        export CASTORA_RTMPS_EXPIRED_BASE="rtmps://localhost:$expired_tls_port/live"
        # One line per connection each refusing front saw, written as the connection ends.
        export CASTORA_RTMPS_UNTRUSTED_LOG="$root/logs/tls-untrusted.log"
        export CASTORA_RTMPS_EXPIRED_LOG="$root/logs/tls-expired.log"
        # The demo service serves with the same test CA, so one CASTORA_CA_FILE trusts both.
        export CASTORA_TEST_CERTS_DIR="$root/certs"
    fi
}

nginx_rtmp_stop() {
    local root="$CASTORA_SERVICES_DIR/nginx"
    [ -f "$root/nginx.conf" ] && nginx -p "$root" -c "$root/nginx.conf" -e "$root/logs/error.log" -s stop 2>/dev/null
    return 0
}
