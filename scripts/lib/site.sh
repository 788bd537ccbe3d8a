# shellcheck shell=bash
# A simulated site for the scripts: Debian's mosquitto on a free loopback port, veltora-sim
# --site N (N readers on pseudo-terminals, tags moving between them) and a veltora-headless
# monitor on each reader, publishing under veltora/demo/readerK. Needs VELTORA_BIN_DIR
# (veltora_build_programs).

# veltora_start_site DIR N [veltora-sim options]: starts them, with their files in DIR;
# sets VELTORA_SITE_URL. Returns 1 when the broker or the readers did not come up.
veltora_start_site() {
    local dir="$1" readers="$2"
    shift 2
    local port
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    mkdir -p "$dir/broker"
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$dir/broker/mosquitto.conf"
    [ "$(id -u)" -ne 0 ] || echo "user root" >>"$dir/broker/mosquitto.conf"
    mosquitto -c "$dir/broker/mosquitto.conf" >"$dir/broker/log" 2>&1 &
    echo $! >>"$dir/pids"
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    VELTORA_SITE_URL="mqtt://127.0.0.1:$port"
    export VELTORA_SITE_URL
    "$VELTORA_BIN_DIR/tools/sim/veltora-sim" --site "$readers" --link-dir "$dir" \
        --record-moves "$dir/moves.txt" "$@" >"$dir/sim.out" 2>&1 &
    echo $! >>"$dir/pids"
    for _ in $(seq 50); do
        [ -L "$dir/reader$readers" ] && break
        sleep 0.1
    done
    [ -L "$dir/reader$readers" ] || return 1
    local k
    for k in $(seq "$readers"); do
        "$VELTORA_BIN_DIR/app/veltora-headless" --mqtt "$VELTORA_SITE_URL" \
            --mqtt-topic "veltora/demo/reader$k" --reader "reader$k" --no-history "$dir/reader$k" >"$dir/monitor$k.out" 2>&1 &
        echo $! >>"$dir/pids"
    done
}

# veltora_stop_site DIR: ends what veltora_start_site started, monitors first.
veltora_stop_site() {
    local dir="$1" pid
    [ -f "$dir/pids" ] || return 0
    for pid in $(tac "$dir/pids"); do kill -TERM "$pid" 2>/dev/null || true; done
    rm -f "$dir/pids"
}
