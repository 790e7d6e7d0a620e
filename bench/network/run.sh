#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Network benchmark of the reconnecting broadcast, run through the client's own capture session (its
# watch, bitrate controller, probes and back-off live there): the capture test cases that print
# "[ figure   ]" lines, each against its own nginx-rtmp recording every publishing session. The outage,
# restart and congestion cases run in a private network namespace (its own loopback at MTU 1500; the
# machine's loopback is never touched), where `ip link set lo down/up` makes a silent outage and `tc tbf`
# a slow link. The RTMPS case runs before, outside the namespace, against the TLS fronts of the test
# services (a trusted and an untrusted certificate).
# Prints one "name value" line per figure, "name failed" where its run gave no figure.
# Needs root (unshare -n), a built tree and the test services (Xvfb, PulseAudio and nginx-rtmp with its
# TLS fronts: source scripts/services/lib.sh; services_start_all).
# Usage: bench/network/run.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${CASTORA_BUILD_DIR:-$top/build}/tests/engine/capture
runs=$build/capture_run_tests
outages=$build/capture_outage_tests

if [ -z "${CASTORA_BENCH_NETNS:-}" ]; then
    for t in "$runs" "$outages"; do
        [ -x "$t" ] || { echo "network bench: $t is missing (build the project first)" >&2; exit 2; }
    done
    if [ -z "${DISPLAY:-}" ] || [ -z "${PULSE_SERVER:-}" ] || [ -z "${CASTORA_TEST_MIC:-}" ]; then
        echo "network bench: needs the Xvfb and PulseAudio test services (DISPLAY, PULSE_SERVER," \
            "CASTORA_TEST_MIC)" >&2
        exit 2
    fi
    logs=$(mktemp -d /tmp/castora-netbench.XXXXXX)
    export CASTORA_BENCH_LOGS=$logs
    # RTMPS: a trusted ingest takes the broadcast, an untrusted or expired one is refused with the certificate
    # text.
    # The case traces each address by name; a failure under a name marks that line.
    if [ -n "${CASTORA_RTMPS_BASE:-}" ] && [ -n "${CASTORA_TEST_CERTS_DIR:-}" ]; then
        rc=0
        "$runs" --gtest_filter='CaptureRun.RtmpsPublishesToATrustedIngestAndRefuses*' \
            >"$logs/rtmps.log" 2>&1 || rc=$?
        # The case goes trusted, untrusted, expired (queued, then direct) and stops at its first fatal failure: the
        # first address named in a failure is the one that failed, those before it passed.
        first=$(grep -oE ': ((un)?trusted|expired)-(queued|direct)$' "$logs/rtmps.log" | head -n 1 || true)
        passed=0
        [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test' "$logs/rtmps.log" && passed=1
        case "$passed$first" in
            1*) echo "rtmps_ok 1"; echo "rtmps_bad_cert_refused 1" ;;
            "0: trusted-"*) echo "rtmps_ok 0"; echo "rtmps_bad_cert_refused failed" ;;
            "0: untrusted-"* | "0: expired-"*) echo "rtmps_ok 1"; echo "rtmps_bad_cert_refused 0" ;;
            *)
                echo "network bench: the RTMPS run gave no result (see $logs/rtmps.log)" >&2
                echo "rtmps_ok failed"
                echo "rtmps_bad_cert_refused failed"
                ;;
        esac
    else
        echo "network bench: no RTMPS fronts (CASTORA_RTMPS_BASE, CASTORA_TEST_CERTS_DIR)" >&2
        echo "rtmps_ok failed"
        echo "rtmps_bad_cert_refused failed"
    fi
    unshare -n env CASTORA_BENCH_NETNS=1 bash "$0" "$@" || true
    echo "network bench: logs in $logs" >&2
    exit 0
fi

ip link set lo mtu 1500
ip link set lo up
logs=$CASTORA_BENCH_LOGS
export CASTORA_TEST_PRIVATE_NET=1

# Runs one capture case into $logs/$1.log; its figure lines, or nothing when it gave none.
run_case() {
    local name=$1 binary=$2 filter=$3
    "$binary" --gtest_filter="$filter" >"$logs/$name.log" 2>&1 ||
        echo "network bench: the $name run failed (see $logs/$name.log)" >&2
    grep '\[ figure' "$logs/$name.log" || true
}
# The first number matched by the sed expression $2 in the figure lines $1, or "failed".
figure() {
    local value
    value=$(sed -n "s/$2/\\1/p" <<<"$1" | head -n 1)
    echo "${value:-failed}"
}

outage=$(run_case outage "$outages" 'NetworkOutage.*')
echo "outage5_bytes_again_s $(figure "$outage" '.*outage 5 s: bytes again \([0-9.]*\) s.*')"
echo "outage5_gap_s $(figure "$outage" '.*outage 5 s: largest video gap \([0-9.]*\) s.*')"
echo "outage5_delay_back_s $(figure "$outage" '.*outage 5 s: added delay back to 0.5 s \([0-9.]*\) s.*')"
echo "outage5_preview_stall_ms $(figure "$outage" '.*outage 5 s: longest preview stall \([0-9]*\) ms.*')"
echo "outage30_detect_s $(figure "$outage" '.*outage 30 s: lost connection told \([0-9.]*\) s.*')"
echo "outage30_live_again_s $(figure "$outage" '.*outage 30 s: publishing again \([0-9.]*\) s.*')"
# Audio against video where each session of a reconnected broadcast starts: the largest of both outages.
offsets=$(sed -n 's/.*audio against video at session starts \([0-9]*\) ms.*/\1/p' <<<"$outage")
if [ "$(wc -l <<<"$offsets")" -eq 2 ]; then
    echo "av_offset_ms $(sort -n <<<"$offsets" | tail -n 1)"
else
    echo "av_offset_ms failed"
fi

restart=$(run_case restart "$runs" 'CaptureRun.ABroadcastRidesThroughAnIngestRestartAndStopsDuringAReconnect')
echo "ingest_restart_live_again_s $(figure "$restart" '.*ingest restart: publishing again \([0-9.]*\) s.*')"

congestion=$(run_case congestion "$runs" \
    'CaptureRun.ACongestedLinkKeepsTheDelayBoundedAndTheBitrateComesBackAndStopIsQuickUnderAStall')
echo "cut50_delay_p95_s $(figure "$congestion" '.*added delay p95 \([0-9.]*\) s.*')"
echo "cut50_bitrate_back_s $(figure "$congestion" '.*link restored: .* after \([0-9.]*\) s.*')"
echo "stop_under_stall_ms $(figure "$congestion" '.*stop under a stall: preview back after \([0-9]*\) ms.*')"
