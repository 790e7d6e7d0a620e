#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs a client benchmark against the services the tests use (Xvfb, PulseAudio, nginx-rtmp,
# the demo service), started here on loopback and stopped afterwards.
#   run.sh [stop rounds] [cycles]        the client benchmark (client_bench)
#   run.sh latency [rounds] [seconds]    glass-to-ingest latency against the stock ffmpeg (latency_bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export CASTORA_BUILD_DIR=${CASTORA_BUILD_DIR:-$top/build}
bench=client_bench
if [ "${1:-}" = latency ]; then
    bench=latency_bench
    shift
fi
"$top/scripts/build" --target "$bench" castora-demo-service >/dev/null
export CASTORA_SERVICES_DIR
CASTORA_SERVICES_DIR=$(mktemp -d /tmp/castora-bench.XXXXXX)
source "$top/scripts/services/lib.sh"
trap 'services_stop_all' EXIT
services_start_all
if [ "$bench" = latency_bench ]; then
    # The emulated camera answers in the bench and in the stock ffmpeg it starts.
    LD_PRELOAD="$CASTORA_BUILD_DIR/tests/support/v4l2emu/libcastora_v4l2emu.so" \
        "$CASTORA_BUILD_DIR/bench/client/latency_bench" "$@"
else
    "$CASTORA_BUILD_DIR/bench/client/client_bench" "$@"
fi
