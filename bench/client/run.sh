#!/usr/bin/env bash
# Builds and runs the client benchmark against the services the tests use (Xvfb, PulseAudio, nginx-rtmp,
# the demo service), started here on loopback and stopped afterwards.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export CASTORA_BUILD_DIR=${CASTORA_BUILD_DIR:-$top/build}
"$top/scripts/build" --target client_bench castora-demo-service >/dev/null
export CASTORA_SERVICES_DIR
CASTORA_SERVICES_DIR=$(mktemp -d /tmp/castora-bench.XXXXXX)
source "$top/scripts/services/lib.sh"
trap 'services_stop_all' EXIT
services_start_all
"$CASTORA_BUILD_DIR/bench/client/client_bench" "$@"
