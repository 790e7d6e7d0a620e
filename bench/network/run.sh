#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Network benchmark of the reconnecting publishing output, in a private network namespace (its own
# loopback at MTU 1500; the machine's loopback is never touched): nginx-rtmp records every publishing
# session, the embedded engine (build/tools/castora-engine) publishes a test picture and a tone with the
# option list of the client's reconnecting output (src/castora/session/capture_options.cpp), and the
# link is taken away with `ip link set lo down/up` (a silent outage) or by stopping the ingest.
# Prints one "name value" line per figure. Needs root (unshare -n) and a built tree.
# Usage: bench/network/run.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
engine=${CASTORA_BUILD_DIR:-$top/build}/tools/castora-engine/castora-engine
if [ -z "${CASTORA_BENCH_NETNS:-}" ]; then
    [ -x "$engine" ] || { echo "network bench: $engine is missing (build the project first)" >&2; exit 2; }
    exec unshare -n env CASTORA_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo mtu 1500
ip link set lo up
work=$(mktemp -d /tmp/castora-netbench.XXXXXX)
chmod 711 "$work"
mkdir -p "$work/record" "$work/logs"
chmod 777 "$work/record"
port=19350
cat >"$work/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log info;
worker_processes 1;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; drop_idle_publisher 10s;
  application live { live on; record all; record_path $work/record; record_unique on; } } }
CONF
ingest_start() { nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log"; }
ingest_stop() { nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" -s stop 2>/dev/null || true; }
cleanup() { ingest_stop; [ -n "${pub:-}" ] && kill "$pub" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
now() { date +%s.%N; }
recorded() { # bytes of every recording of stream $1
    local total=0 f
    for f in "$work/record/$1"-*.flv; do [ -f "$f" ] && total=$((total + $(stat -c %s "$f"))); done
    echo $total
}
# Seconds from now until the recordings of $1 grow (bounded by $2 s); "timeout" past the bound.
until_growth() {
    local start before t
    start=$(now)
    before=$(recorded "$1")
    while :; do
        sleep 0.05
        [ "$(recorded "$1")" -gt "$before" ] && break
        t=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
        if awk -v t="$t" -v max="$2" 'BEGIN { exit !(t > max) }'; then echo timeout; return; fi
    done
    awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f\n", b - a }'
}
publish() { # stream name
    "$engine" -hide_banner -nostats -loglevel error -re -f lavfi -i testsrc2=size=800x450:rate=30 \
        -re -f lavfi -i sine=frequency=1000:sample_rate=44100 -map 0:v -map 1:a -pix_fmt yuv420p \
        -vcodec libx264 -b:v 1000k -minrate 500k -maxrate 1500k -bufsize 1000k \
        -force_key_frames 'expr:gte(t,n_forced*2)' -preset veryfast -tune zerolatency -acodec aac -b:a 128k -sample_rate 44100 \
        -f fifo -fifo_format flv -queue_size 150 -drop_pkts_on_overflow 1 -attempt_recovery 1 \
        -recovery_wait_time 1 -restart_with_keyframe 1 \
        -format_opts send_buffer_size=65535:rw_timeout=8000000 "rtmp://127.0.0.1:$port/live/$1" \
        2>>"$work/logs/engine.log" &
    pub=$!
}
finish() { kill -INT "$pub" 2>/dev/null || true; wait "$pub" 2>/dev/null || true; pub=""; }
# The largest gap (s) between consecutive video time stamps over the recordings of $1, in order.
largest_gap() {
    local f
    for f in "$work/record/$1"-*.flv; do
        ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$f"
    done | awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 } END { printf "%.2f\n", gap }'
}

ingest_start
sleep 0.5

publish outage5
sleep 6
ip link set lo down
sleep 5
ip link set lo up
echo "outage5_bytes_again_s $(until_growth outage5 20)"
sleep 6
finish
echo "outage5_gap_s $(largest_gap outage5)"

publish outage30
sleep 6
ip link set lo down
sleep 30
ip link set lo up
echo "outage30_live_again_s $(until_growth outage30 30)"
sleep 3
finish

publish restart
sleep 6
ingest_stop
sleep 3
ingest_start
echo "ingest_restart_live_again_s $(until_growth restart 30)"
sleep 3
finish

# Congestion and Stop under a stall run through the client's own capture session (its bitrate controller
# lives there, not in the engine): the congested-link case of the capture tests, here in this namespace.
# It needs the Xvfb and PulseAudio test services (DISPLAY, PULSE_SERVER, CASTORA_TEST_MIC).
tests=${CASTORA_BUILD_DIR:-$top/build}/tests/engine/capture/capture_run_tests
if [ -x "$tests" ] && [ -n "${DISPLAY:-}" ] && [ -n "${PULSE_SERVER:-}" ]; then
    CASTORA_TEST_PRIVATE_NET=1 "$tests" \
        --gtest_filter=CaptureRun.ACongestedLinkKeepsTheDelayBoundedAndTheBitrateComesBackAndStopIsQuickUnderAStall \
        >"$work/logs/congestion.log" 2>&1 || echo "network bench: the congested-link run failed" >&2
    figures=$(grep '\[ figure' "$work/logs/congestion.log" || true)
    p95=$(sed -n 's/.*added delay p95 \([0-9.]*\) s.*/\1/p' <<<"$figures")
    back=$(sed -n 's/.*link restored: .* after \([0-9.]*\) s.*/\1/p' <<<"$figures")
    stopms=$(sed -n 's/.*stop under a stall: preview back after \([0-9]*\) ms.*/\1/p' <<<"$figures")
    echo "cut50_delay_p95_s ${p95:-failed}"
    echo "cut50_bitrate_back_s ${back:-failed}"
    echo "stop_under_stall_ms ${stopms:-failed}"
else
    echo "not measured: cut50_delay_p95_s cut50_bitrate_back_s stop_under_stall_ms (need $tests and the" \
        "Xvfb and PulseAudio services)" >&2
fi
echo "not measured here: outage5_delay_back_s outage5_preview_stall_ms av_offset_ms" \
    "rtmps_ok rtmps_bad_cert_refused (the last two: tests/engine/capture)" >&2
