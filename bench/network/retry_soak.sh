#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A long retry run of the reconnecting broadcast, through the client's own capture session (the capture
# tests' soak case): in a private network namespace (its own loopback at MTU 1500; the machine's loopback
# is never touched) a private nginx-rtmp takes the broadcast, goes away for OUTAGE seconds (default 600)
# and comes back. Prints the "[ soak ]" lines: the failed attempts' times and the waits the window shows,
# whether its attempt count went up by one each time, the largest wait and the largest time between
# attempts, and the seconds from the ingest's return to publishing again. Needs root (unshare -n), a
# built tree and the Xvfb and PulseAudio test services (DISPLAY, PULSE_SERVER, CASTORA_TEST_MIC; e.g.
# under scripts/services/lib.sh's services_start_all).
# Usage: bench/network/retry_soak.sh [OUTAGE]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
tests=${CASTORA_BUILD_DIR:-$top/build}/tests/engine/capture/capture_run_tests
outage=${1:-600}
if [ -z "${CASTORA_BENCH_NETNS:-}" ]; then
    [ -x "$tests" ] || { echo "retry soak: $tests is missing (build the project first)" >&2; exit 2; }
    for name in DISPLAY PULSE_SERVER CASTORA_TEST_MIC; do
        [ -n "${!name:-}" ] || { echo "retry soak: $name is not set (start the test services)" >&2; exit 2; }
    done
    exec unshare -n env CASTORA_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo mtu 1500
ip link set lo up
log=$(mktemp /tmp/castora-retry-soak.XXXXXX.log)
status=0
CASTORA_TEST_PRIVATE_NET=1 CASTORA_SOAK_OUTAGE_S=$outage "$tests" \
    --gtest_filter=CaptureRun.RetriesForALongOutageWithACappedBackOffAndPublishesAgainAfterIt >"$log" 2>&1 ||
    status=$?
grep '\[ soak \]' "$log" || true
if [ "$status" -ne 0 ]; then
    echo "retry soak: the run failed (status $status); its output: $log" >&2
    grep -E 'Failure|Expected|Value of|Which is' "$log" | head -20 >&2 || true
    exit 1
fi
rm -f "$log"
