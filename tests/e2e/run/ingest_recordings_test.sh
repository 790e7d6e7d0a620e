#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The test ingest (scripts/services/nginx-rtmp.sh) records a published stream under a name made of its
# publication key: the recording, its folder and the run folder belong to the user who runs the ingest,
# modes 0600 and 0700, and another user can neither list the folder nor read the recording.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
export CASTORA_SERVICES_DIR
CASTORA_SERVICES_DIR=$(mktemp -d /tmp/castora-ingest-test.XXXXXX)
source "$top/scripts/services/lib.sh"
source "$top/scripts/services/nginx-rtmp.sh"
trap 'nginx_rtmp_stop; rm -rf "$CASTORA_SERVICES_DIR"' EXIT
nginx_rtmp_start || fail "nginx-rtmp did not start"

key=privatekey01
ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v libx264 -f flv \
    "$CASTORA_RTMP_BASE/$key" || fail "publishing to the ingest failed"
recording="$CASTORA_RTMP_RECORD_DIR/$key.flv"
for _ in $(seq 1 50); do
    [ -s "$recording" ] && break
    sleep 0.1
done
[ -s "$recording" ] || fail "no recording at $recording"

me=$(id -u)
for entry in "$CASTORA_SERVICES_DIR:700" "$CASTORA_SERVICES_DIR/nginx:700" "$CASTORA_RTMP_RECORD_DIR:700" "$recording:600"; do
    path=${entry%:*}
    want="${entry##*:} $me"
    got=$(stat -c '%a %u' "$path")
    echo "  $got  $path"
    [ "$got" = "$want" ] || fail "$path is '$got', not '$want'"
done

# Another user: root makes one of the project's own; others cannot change uid and check modes only.
if [ "$me" -eq 0 ]; then
    other=castora-test
    id "$other" >/dev/null 2>&1 ||
        useradd --system --home-dir "/var/lib/$other" --create-home --shell /usr/sbin/nologin "$other" ||
        fail "cannot make the test user $other"
    runuser -u "$other" -- ls "$CASTORA_RTMP_RECORD_DIR" >/dev/null 2>&1 &&
        fail "$other can list the recordings (and read the publication key in their names)"
    runuser -u "$other" -- cat "$recording" >/dev/null 2>&1 && fail "$other can read the recording"
fi
echo "PASS: the recordings are private to $(id -un)"
