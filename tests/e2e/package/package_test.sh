#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the package from the build tree's programs, installs it with apt-get, checks the installed
# castora --version, starts the installed client the way its menu entry does (and once from a terminal in
# a folder holding a settings file) under the test X server with the test devices until its window is
# shown, then purges the package and checks that nothing of it is left outside the user's settings.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
title="Новарет кастора"
app_id=org.castora.Castora

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

[ -n "${DISPLAY:-}" ] || fail "DISPLAY is not set: start the Xvfb service (scripts/services/xvfb.sh)"
[ -n "${PULSE_SERVER:-}" ] || fail "PULSE_SERVER is not set: start the PulseAudio service (scripts/services/pulseaudio.sh)"
command -v xwininfo >/dev/null || fail "xwininfo is missing (package x11-utils)"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || fail "installing the package needs root or password-less sudo"
    sudo="sudo -n"
fi
if dpkg-query -W -f='${Status}' castora 2>/dev/null | grep -q 'installed'; then
    fail "a castora package is installed already; this test would replace it (remove it: apt-get purge castora)"
fi

work=$(mktemp -d /tmp/castora-package-test.XXXXXX)
client_pid=""
installed=0
cleanup() {
    [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
    [ "$installed" = 1 ] && $sudo apt-get -o DPkg::Lock::Timeout=300 purge -y -qq castora >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# Files named castora outside the home folders, before the package and after its removal.
system_files() {
    find /usr /etc /opt /var/lib/dpkg/info /var/cache/apt/archives -name '*castora*' 2>/dev/null | sort
}
system_files >"$work/before.txt"

step "package"
bash "$top/scripts/package" --no-lintian >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "scripts/package failed"; }
deb=$(tail -n 1 "$work/package.log")
[ -f "$deb" ] || { cat "$work/package.log"; fail "scripts/package printed no package path"; }
echo "$deb"
# What the package holds, and which of those paths the machine had before (shared folders).
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/contents.txt"
while read -r f; do
    [ -e "$f" ] && echo "$f"
done <"$work/contents.txt" >"$work/existed.txt"

step "install"
installed=1
$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
dpkg-query -W -f='${Status}\n' castora | grep -qx 'install ok installed' || fail "castora is not installed"
dpkg -L castora >"$work/files.txt"
for f in /usr/bin/castora /usr/bin/castora-engine /usr/bin/castora-demo-service \
    /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
    /usr/share/icons/hicolor/48x48/apps/castora.png /usr/share/icons/hicolor/256x256/apps/castora.png \
    /usr/share/man/man1/castora.1.gz /usr/share/man/man1/castora-engine.1.gz \
    /usr/share/man/man1/castora-demo-service.1.gz /usr/share/doc/castora/copyright; do
    grep -qx "$f" "$work/files.txt" && [ -f "$f" ] || fail "the package does not install $f"
done

step "castora --version (no display)"
version=$(cd "$work" && env -u DISPLAY TMPDIR="$work" /usr/bin/castora --version) || fail "castora --version failed"
[ "$(head -n 1 <<<"$version")" = "castora ${CASTORA_EXPECTED_VERSION:-}" ] || fail "castora --version printed '$version'"
grep -q 'GPL-3.0-or-later' <<<"$version" || fail "castora --version does not name the licence: '$version'"
/usr/bin/castora-engine -version >/dev/null 2>&1 || fail "castora-engine -version failed"

# start_client DIR WANT_WINDOW COMMAND...: starts COMMAND in DIR (its log goes there too) with the test
# camera; waits for the log line naming the settings file and, when WANT_WINDOW is 1, for the main window
# to be viewable.
home="$work/home"
mkdir -p "$home"
start_client() {
    local dir=$1 want_window=$2
    shift 2
    (cd "$dir" && exec env -u XDG_CONFIG_HOME HOME="$home" TMPDIR="$dir" CASTORA_TEST_DEVICES=1 "$@") \
        >"$dir/client.out" 2>&1 &
    client_pid=$!
    local i line wid
    for i in $(seq 1 600); do
        kill -0 "$client_pid" 2>/dev/null || { cat "$dir/client.out" "$dir/nvcastora.log"; fail "the client ended early"; }
        if grep -q "settings file: '" "$dir/nvcastora.log" 2>/dev/null; then
            [ "$want_window" = 1 ] || return 0
            line=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" | head -n 1)
            wid=$(echo "$line" | awk '{print $1}')
            if [ -n "$wid" ] && xwininfo -id "$wid" 2>/dev/null | grep -q 'Map State: IsViewable'; then
                echo "window $line"
                # The desktop entry's StartupWMClass names this class.
                xprop -id "$wid" WM_CLASS | grep -q '"castora"' || fail "WM_CLASS: $(xprop -id "$wid" WM_CLASS)"
                return 0
            fi
        fi
        sleep 0.1
    done
    cat "$dir/client.out" "$dir/nvcastora.log"
    fail "no viewable window '$title' within 60 s"
}
stop_client() {
    local status=0
    kill -TERM "$client_pid"
    local i
    for i in $(seq 1 200); do
        kill -0 "$client_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$client_pid" 2>/dev/null && fail "the client did not end within 20 s of SIGTERM"
    wait "$client_pid" || status=$?
    client_pid=""
    [ "$status" = 0 ] || fail "the client ended with status $status"
}

# A folder holding a settings file, to show which file each start takes.
menu_dir="$work/menu"
term_dir="$work/terminal"
mkdir -p "$menu_dir" "$term_dir"
printf 'cam=Castora Test Camera\r\n' >"$menu_dir/novaret_castora_settings.txt"
printf 'cam=Castora Test Camera\r\n' >"$term_dir/novaret_castora_settings.txt"

step "start from the menu entry"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/$app_id.desktop)
[ -n "$exec_line" ] || fail "the desktop entry has no Exec line"
read -r -a menu_command <<<"${exec_line//%[fFuUick]/}"
start_client "$menu_dir" 1 "${menu_command[@]}"
grep -qF "settings file: '$home/.config/castora/novaret_castora_settings.txt'" "$menu_dir/nvcastora.log" ||
    { cat "$menu_dir/nvcastora.log"; fail "the menu's start does not keep its settings in ~/.config/castora"; }
stop_client

step "start from a terminal in a folder holding the settings file"
start_client "$term_dir" 0 castora
grep -qF "settings file: 'novaret_castora_settings.txt'" "$term_dir/nvcastora.log" ||
    { cat "$term_dir/nvcastora.log"; fail "the terminal start does not use the current folder's file"; }
stop_client

step "purge"
$sudo apt-get -o DPkg::Lock::Timeout=300 purge -y -qq castora >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
installed=0
dpkg-query -W -f='${Status}\n' castora 2>/dev/null | grep -q 'installed' && fail "castora is still known to dpkg"
left=()
while read -r f; do
    [ -e "$f" ] && ! grep -qxF "$f" "$work/existed.txt" && left+=("$f")
done <"$work/contents.txt"
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
system_files >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" >&2 || fail "files named castora differ before install and after purge"
echo "package test: installed, started from the menu and a terminal, purged without leftovers"
