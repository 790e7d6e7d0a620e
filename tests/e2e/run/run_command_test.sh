#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/run started by root as sudo starts it for a user, with an emulated camera and no display or sound
# server of its own: every process it starts runs as that user, the emulator's preload reaches the client
# alone, the recordings are private to the user; Ctrl-C to the command's process group (what a terminal
# sends) closes the client with status 0 while the services it started outlive it, then stops them.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=${CASTORA_BUILD_DIR:-$top/build}
emulator=${CASTORA_TEST_EMULATOR:-$build/tests/support/v4l2emu/libcastora_v4l2emu.so}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: the test runs scripts/run as root for a second user and makes a device node"

# The invoking user of the simulated sudo: a system user of the project's own, made once.
user=castora-test
if ! id "$user" >/dev/null 2>&1; then
    useradd --system --home-dir "/var/lib/$user" --create-home --shell /usr/sbin/nologin "$user" ||
        fail "cannot make the test user $user"
fi
uid=$(id -u "$user")
gid=$(id -g "$user")

# ---- the emulator in process scope: the process keeps it, what it starts does not get it ----
child_env=$(env LD_PRELOAD="$emulator" CASTORA_V4L2EMU=/nonexistent.conf CASTORA_V4L2EMU_SCOPE=process \
    /bin/sh -c 'env')
if echo "$child_env" | grep -E '^(LD_PRELOAD|CASTORA_V4L2EMU|CASTORA_V4L2EMU_TRACE|CASTORA_V4L2EMU_SCOPE)='; then
    fail "a child of the preloaded process inherited the emulator's preload or settings"
fi
# Without the scope, children inherit it (the engine tests rely on that).
env LD_PRELOAD="$emulator" CASTORA_V4L2EMU=/nonexistent.conf /bin/sh -c 'env' | grep -q '^LD_PRELOAD=' ||
    fail "without CASTORA_V4L2EMU_SCOPE the preload no longer reaches children"

# ---- the run command ----
out=$(mktemp /tmp/castora-run-test.XXXXXX)
cleanup() {
    [ -n "${run_pid:-}" ] && kill -TERM -- "-$run_pid" 2>/dev/null
    rm -f "$out"
}
trap cleanup EXIT
# A clean environment, as sudo gives: no display, no sound server, no service of the test run.
setsid env -i PATH="$PATH" HOME=/root TERM=dumb SUDO_UID="$uid" SUDO_GID="$gid" SUDO_USER="$user" \
    CASTORA_BUILD_DIR="$build" CASTORA_EMULATED_CAMERA=laptop bash "$top/scripts/run" >"$out" 2>&1 &
run_pid=$!

client_pid=""
for _ in $(seq 1 1200); do
    client_pid=$(pgrep -f -x "$build/src/castora/castora" | head -1)
    [ -n "$client_pid" ] && break
    kill -0 "$run_pid" 2>/dev/null || { cat "$out"; fail "scripts/run ended before the client started"; }
    sleep 0.1
done
[ -n "$client_pid" ] || { cat "$out"; fail "the client did not start within 120 s"; }
run_dir=$(tr '\0' '\n' <"/proc/$client_pid/environ" | sed -n 's/^CASTORA_SERVICES_DIR=//p')
[ -n "$run_dir" ] || fail "the client has no CASTORA_SERVICES_DIR"

# Every process of the run: those that carry the run folder in their environment or command line, and
# their children (nginx's workers).
services_up() {
    grep -lzx "CASTORA_SERVICES_DIR=$run_dir" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
    # nginx writes its process title over its environment: its master is known by its prefix.
    pgrep -f -- "-p $run_dir/nginx "
}
# Process names as the kernel keeps them (15 characters at most).
wanted="Xvfb pulseaudio nginx castora-demo-se castora"
for _ in $(seq 1 300); do
    pids=$(services_up)
    names=$(for p in $pids; do cat "/proc/$p/comm"; done | sort -u | tr '\n' ' ')
    all=1
    for w in $wanted; do [[ " $names " == *" $w "* ]] || all=0; done
    [ "$all" -eq 1 ] && break
    sleep 0.1
done
pids=$(services_up)
for p in $pids; do pids="$pids $(pgrep -P "$p" | tr '\n' ' ')"; done
pids=$(echo "$pids" | tr ' ' '\n' | sed '/^$/d' | sort -un)
echo "processes of the run:"
root_owned=0
client_sid=$(ps -o sid= -p "$client_pid" | tr -d ' ')
run_pgid=$(ps -o pgid= -p "$run_pid" | tr -d ' ')
for p in $pids; do
    [ -d "/proc/$p" ] || continue
    name=$(cat "/proc/$p/comm")
    uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$p/status")
    sid=$(ps -o sid= -p "$p" | tr -d ' ')
    pgid=$(ps -o pgid= -p "$p" | tr -d ' ')
    preload=$(tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -c '^LD_PRELOAD=')
    printf '  %-22s pid %-7s uids %-24s session %-7s group %-7s preload %s\n' "$name" "$p" "$uids" "$sid" "$pgid" "$preload"
    [ "$uids" = "$uid $uid $uid $uid" ] || root_owned=$((root_owned + 1))
    if [ "$p" = "$client_pid" ]; then
        [ "$preload" -eq 1 ] || fail "the client was started without the emulator"
        [ "$pgid" = "$run_pgid" ] || fail "the client is not in the command's process group"
    else
        [ "$preload" -eq 0 ] || fail "$name ($p) runs with the emulator preloaded"
        [ "$sid" != "$client_sid" ] || fail "$name ($p) shares the client's session and gets its terminal's signals"
    fi
done
for w in $wanted; do
    for p in $pids; do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$w" ] && continue 2; done
    cat "$out"
    fail "no $w process found for the run"
done
[ "$root_owned" -eq 0 ] || fail "$root_owned processes of the run do not run as $user ($uid)"
node=$(sed -n "s/^run: emulated camera 'laptop' at //p" "$out")
[ -n "$node" ] || { cat "$out"; fail "scripts/run did not say where the emulated camera is"; }
[ "$(stat -c '%a %u' "$node")" = "600 $uid" ] || fail "the emulated camera's node $node is not the user's, mode 0600"

# The recordings: the folder and the run folder belong to the user, closed to others.
for d in "$run_dir" "$run_dir/nginx" "$run_dir/nginx/record"; do
    [ "$(stat -c '%a %u' "$d")" = "700 $uid" ] || fail "$d is $(stat -c '%a %u' "$d"), not 700 owned by $user"
done

# ---- Ctrl-C: the terminal signals the foreground process group ----
kill -INT -- "-$run_pid"
status=""
for _ in $(seq 1 300); do
    if ! kill -0 "$run_pid" 2>/dev/null; then
        wait "$run_pid"
        status=$?
        break
    fi
    sleep 0.1
done
[ -n "$status" ] || { cat "$out"; fail "scripts/run did not end within 30 s of Ctrl-C"; }
run_pid=""
cat "$out"
[ "$status" -eq 0 ] || fail "scripts/run returned $status after Ctrl-C (the client's orderly close should give 0)"
grep -q "X11 connection broke" "$out" && fail "the client lost its display while closing"
for _ in $(seq 1 100); do
    [ -z "$(services_up)" ] && break
    sleep 0.1
done
left=$(services_up)
[ -z "$left" ] || fail "processes of the run still running after it ended: $(for p in $left; do cat "/proc/$p/comm"; done | tr '\n' ' ')"
[ ! -e "$run_dir" ] || fail "the run folder $run_dir is still there"
[ ! -e "$node" ] || fail "the emulated camera's node $node is still there"
echo "PASS: scripts/run drops to $user, keeps the preload to the client, and closes cleanly on Ctrl-C"
