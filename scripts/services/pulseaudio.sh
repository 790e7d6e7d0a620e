# SPDX-License-Identifier: GPL-3.0-or-later
# A private PulseAudio daemon with a null sink and a sine microphone. The microphone is a sine played into
# a null sink of its own whose monitor is offered as a plain source: that source is timer-driven and hands
# out audio in the blocks its reader asks for, as a capture card does. (The stock sine source writes about
# a second of audio at a time whatever the reader asks, so every read blocks that long.) A loopback keeps
# reading the feed with a short latency: without a reader the null sink renders two-second blocks, and a
# recording that starts then waits up to two seconds for its first audio, as no capture card makes it wait.
pulseaudio_start() {
    export XDG_RUNTIME_DIR="$CASTORA_SERVICES_DIR/pulse-runtime"
    export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
    export PULSE_STATE_PATH="$CASTORA_SERVICES_DIR/pulse-state"
    mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
    chmod 700 "$XDG_RUNTIME_DIR"
    export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
    cat >"$CASTORA_SERVICES_DIR/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native
load-module module-null-sink sink_name=castora_null sink_properties=device.description=Castora_Null_Output
load-module module-null-sink sink_name=castora_mic_feed sink_properties=device.description=Castora_Microphone_Feed
load-module module-sine sink=castora_mic_feed frequency=440
load-module module-remap-source master=castora_mic_feed.monitor source_name=castora_sine
load-module module-loopback source=castora_mic_feed.monitor sink=castora_null latency_msec=30 source_dont_move=true sink_dont_move=true
update-source-proplist castora_sine device.description="Castora Sine Microphone"
set-default-source castora_sine
set-default-sink castora_null
PA
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
        --file="$CASTORA_SERVICES_DIR/pulse.pa" --log-target=file:"$CASTORA_SERVICES_DIR/pulse.log" \
        --system=no >/dev/null 2>&1
    local i
    for i in $(seq 1 50); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    if ! pactl info >/dev/null 2>&1; then
        echo "pulseaudio: the sound server did not come up" >&2
        cat "$CASTORA_SERVICES_DIR/pulse.log" >&2 2>/dev/null
        return 1
    fi
    export CASTORA_TEST_MIC=castora_sine
}

pulseaudio_stop() {
    pactl exit >/dev/null 2>&1 || pulseaudio --kill >/dev/null 2>&1
    return 0
}
