# nginx with the RTMP module: a real ingest that records every published stream as NAME.flv.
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
    cat >"$root/nginx.conf" <<CONF
load_module $module;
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
}

nginx_rtmp_stop() {
    local root="$CASTORA_SERVICES_DIR/nginx"
    [ -f "$root/nginx.conf" ] && nginx -p "$root" -c "$root/nginx.conf" -e "$root/logs/error.log" -s stop 2>/dev/null
    return 0
}
