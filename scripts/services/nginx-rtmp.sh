# nginx with the RTMP module: a real ingest that records every published stream as NAME.flv. With the
# stream module, two TLS fronts before it for RTMPS: one with a certificate from the test CA, one with a
# certificate from a CA nobody trusts (scripts/make-test-certs).
nginx_rtmp_start() {
    local root="$CASTORA_SERVICES_DIR/nginx"
    local port
    port=$(free_port)
    mkdir -p "$root/logs" "$root/record" "$root/tmp"
    # Workers run as an unprivileged user: they must reach and write the record folder.
    chmod 711 "$CASTORA_SERVICES_DIR" "$root"
    chmod 777 "$root/record"
    local module=/usr/lib/nginx/modules/ngx_rtmp_module.so
    if [ ! -f "$module" ]; then
        echo "nginx-rtmp: $module is missing (package libnginx-mod-rtmp)" >&2
        return 1
    fi
    local stream_module=/usr/lib/nginx/modules/ngx_stream_module.so stream_conf="" tls_port="" bad_tls_port=""
    if [ -f "$stream_module" ]; then
        "$_services_dir/../make-test-certs" "$root/certs"
        tls_port=$(free_port)
        bad_tls_port=$(free_port)
        stream_conf="load_module $stream_module;"
    fi
    cat >"$root/nginx.conf" <<CONF
load_module $module;
$stream_conf
daemon on;
pid $root/nginx.pid;
error_log $root/logs/error.log info;
worker_processes 1;
events { worker_connections 256; }
rtmp {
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
        proxy_pass 127.0.0.1:$port;
    }
}
CONF
    fi
    if ! nginx -p "$root" -c "$root/nginx.conf" -e "$root/logs/error.log" 2>"$root/logs/start.log"; then
        echo "nginx-rtmp: nginx did not start" >&2
        cat "$root/logs/start.log" "$root/logs/error.log" >&2
        return 1
    fi
    local i
    for i in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    export CASTORA_RTMP_BASE="rtmp://127.0.0.1:$port/live"
    export CASTORA_RTMP_RECORD_DIR="$root/record"
    export CASTORA_NGINX_CONF="$root/nginx.conf"
    if [ -n "$tls_port" ]; then
        export CASTORA_RTMPS_BASE="rtmps://localhost:$tls_port/live"
        export CASTORA_RTMPS_UNTRUSTED_BASE="rtmps://localhost:$bad_tls_port/live"
        # The demo service serves with the same test CA, so one CASTORA_CA_FILE trusts both.
        export CASTORA_TEST_CERTS_DIR="$root/certs"
    fi
}

nginx_rtmp_stop() {
    local root="$CASTORA_SERVICES_DIR/nginx"
    [ -f "$root/nginx.conf" ] && nginx -p "$root" -c "$root/nginx.conf" -e "$root/logs/error.log" -s stop 2>/dev/null
    return 0
}
