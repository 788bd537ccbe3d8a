# shellcheck shell=bash
# Sourced by scripts/demo and scripts/screenshot: builds the monitor and the simulated
# reader, and starts and stops the reader. Run from the top of the checkout.
#
# VELTORA_BUILD_DIR, when set, is built instead of the default preset's build/default,
# with the same settings (for a second checkout's build, or a build kept apart).

# Configures and builds veltora and veltora-sim; sets VELTORA_BIN_DIR to the build folder.
veltora_build_programs() {
    local jobs
    jobs="$(nproc 2>/dev/null || echo 2)"
    if [ -n "${VELTORA_BUILD_DIR:-}" ]; then
        VELTORA_BIN_DIR="$VELTORA_BUILD_DIR"
        cmake -S . -B "$VELTORA_BIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$VELTORA_BIN_DIR" --parallel "$jobs" --target veltora veltora-sim
    else
        VELTORA_BIN_DIR=build/default
        cmake --preset default >/dev/null
        cmake --build --preset default --parallel "$jobs" --target veltora veltora-sim
    fi
}

# veltora_start_reader DIR [veltora-sim options]: starts veltora-sim in the background with
# a link at DIR/reader, its output in DIR/sim.out and DIR/sim.err, and waits (10 s at most)
# until the device is ready. Sets VELTORA_SIM_PID. Returns 1, having said why on standard
# error, when the reader does not start.
veltora_start_reader() {
    local dir="$1"
    shift
    "$VELTORA_BIN_DIR/tools/sim/veltora-sim" --link "$dir/reader" "$@" \
        >"$dir/sim.out" 2>"$dir/sim.err" &
    VELTORA_SIM_PID=$!
    local _
    for _ in $(seq 100); do
        if grep -q '^veltora-sim: reader on ' "$dir/sim.out" 2>/dev/null; then return 0; fi
        if ! kill -0 "$VELTORA_SIM_PID" 2>/dev/null; then
            wait "$VELTORA_SIM_PID" 2>/dev/null || true
            VELTORA_SIM_PID=""
            echo "veltora-sim did not start:" >&2
            cat "$dir/sim.err" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "veltora-sim did not report its device within 10 s" >&2
    return 1
}

# Stops the reader started by veltora_start_reader DIR, if it runs, and prints its last
# line (what it sent).
veltora_stop_reader() {
    local dir="$1"
    [ -n "${VELTORA_SIM_PID:-}" ] || return 0
    kill -TERM "$VELTORA_SIM_PID" 2>/dev/null || true
    wait "$VELTORA_SIM_PID" 2>/dev/null || true
    VELTORA_SIM_PID=""
    tail -n 1 "$dir/sim.out" 2>/dev/null || true
}
