# lib/peer_bench.sh: the shared frame of the runs that measure a core setup in the same run
# as other SOCKS5 proxies, with the load client, tests and table of the shared peer
# benchmark (PEER_BENCH, its README). Sourced by core_peers.sh and listener_peers.sh.
# The caller sets BENCH_OUT (exported) and CORE_PORT defaults first; it may define
# peer_bench_cleanup_more, run at exit after the peer in hand is stopped.
# Everything stays on loopback; every process started here is stopped by its PID.
PEER_BENCH=${PEER_BENCH:-/work/shared/bench}
export RAW=$BENCH_OUT/results/raw
# The smoke run (CI) checks that every row still runs, its figures are not compared:
# 16 MiB, a 0.2 s connection rate of 8 workers and 100 idle tunnels held 0.5 s per row keep
# it short (a rate run keeps the client and the proxy busy for its whole window: 64 workers
# for 1 s took about 2 CPU-seconds per row, beside the sanitizer build the smoke run shares
# the CPUs with).
if [ "${SMOKE:-0}" = 1 ]; then
    : "${REPS:=1}" "${BYTES:=16M}" "${CR_TIME:=0.2}" "${CR_WORKERS:=8}" "${IDLE_N:=100}" "${IDLE_HOLD:=0.5}"
fi
: "${REPS:=3}" "${BYTES:=2G}" "${CR_TIME:=10}" "${CR_WORKERS:=64}" "${IDLE_N:=2000}" "${IDLE_HOLD:=5}" "${DOWN:=0}"
export REPS BYTES CR_TIME CR_WORKERS IDLE_N IDLE_HOLD DOWN
status=0
CURRENT=

# CPU sets. With four or more CPUs to run on, the proxy under test (every peer and the
# core alike) runs on the first half of them and the load client, with its sink, source
# and echo threads, on the other half, so that neither preempts the other and a run's
# figures do not depend on where the scheduler put the threads. PIN=0 turns it off;
# SERVER_CPUS and CLIENT_CPUS (taskset lists) set the halves by hand.
peer_bench_cpus() {
    local list c a b cpus=() n
    list=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
    for c in ${list//,/ }; do
        if [[ $c == *-* ]]; then a=${c%-*} b=${c#*-}; while ((a <= b)); do cpus+=("$a"); ((a++)); done
        else cpus+=("$c"); fi
    done
    n=${#cpus[@]}
    if [ "${PIN:-1}" = 0 ] || { [ -z "${SERVER_CPUS:-}" ] && ((n < 4)); }; then
        SERVER_PIN=() CLIENT_PIN=()
        return
    fi
    : "${SERVER_CPUS:=$(IFS=,; echo "${cpus[*]:0:n/2}")}" "${CLIENT_CPUS:=$(IFS=,; echo "${cpus[*]:n/2}")}"
    SERVER_PIN=(taskset -c "$SERVER_CPUS") CLIENT_PIN=(taskset -c "$CLIENT_CPUS")
}
peer_bench_cpus

peer_bench_cleanup() {
    [ -n "$CURRENT" ] && "$PEER_BENCH/peers/$CURRENT.sh" stop
    if declare -F peer_bench_cleanup_more >/dev/null; then peer_bench_cleanup_more; fi
}

# Puts the load client into $BENCH_OUT and lifts the descriptor limit for its workers.
# It is built once into PEER_BENCH_CLIENT_CACHE and built again only when the source is
# newer: every peer script needs it, and each build took half a CPU-second (some 4 of
# the smoke run's CPU-seconds). The copy keeps its time, so run-one.sh builds nothing.
peer_bench_client() {
    local cache=${PEER_BENCH_CLIENT_CACHE:-${TMPDIR:-/tmp}/peer-bench-client} tmp
    mkdir -p "$BENCH_OUT" "$cache" || exit 1
    if [ ! -x "$cache/socksbench" ] || [ "$PEER_BENCH/socksbench.c" -nt "$cache/socksbench" ]; then
        tmp=$(mktemp "$cache/socksbench.XXXXXX") &&
            gcc -O2 -pthread -Wall -o "$tmp" "$PEER_BENCH/socksbench.c" && chmod 755 "$tmp" && mv -f "$tmp" "$cache/socksbench" ||
            { rm -f "$tmp"; exit 1; }
    fi
    cp -p "$cache/socksbench" "$BENCH_OUT/socksbench" || exit 1
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}

# Checks the peer benchmark is there, builds its load client, starts the raw results
# and measures the direct path (no proxy).
peer_bench_start() {
    [ -d "$PEER_BENCH" ] || { echo "no peer benchmark at $PEER_BENCH" >&2; exit 1; }
    trap peer_bench_cleanup EXIT
    trap 'exit 130' INT TERM
    peer_bench_client
    rm -rf "$RAW" && mkdir -p "$RAW"
    RUN_T0=$(date +%s)
    RUN_DATE=$(date -u '+%Y-%m-%d %H:%M UTC')

    echo direct >"$RAW/ORDER"
    printf 'desc\tno proxy: client → sink on loopback\nstatus\tok\n' >"$RAW/direct.meta"
    "${CLIENT_PIN[@]}" "$PEER_BENCH/run-one.sh" direct direct - -
}

# Each named peer of the shared benchmark (SOCKS5 → direct): installed, started,
# measured and stopped in turn.
peer_bench_peers() {
    local p ep
    for p in "$@"; do
        "$PEER_BENCH/peers/$p.sh" install >/dev/null 2>&1
        echo "$p" >>"$RAW/ORDER"
        printf 'desc\tSOCKS5 → direct (%s)\n' "$p" >"$RAW/$p.meta"
        if ! ep=$("${SERVER_PIN[@]}" "$PEER_BENCH/peers/$p.sh" start 2>"$RAW/$p.start.err"); then
            printf 'status\tdid not start\n' >>"$RAW/$p.meta"
            "$PEER_BENCH/peers/$p.sh" stop
            status=1
            continue
        fi
        CURRENT=$p
        set -- $ep
        "${CLIENT_PIN[@]}" "$PEER_BENCH/run-one.sh" "$p" "$1" "$2" "$3" "$4" || status=1
        printf 'status\tok\n' >>"$RAW/$p.meta"
        "$PEER_BENCH/peers/$p.sh" stop
        CURRENT=
        sleep 1
    done
}

# Waits (at most 10 s) for a listener on 127.0.0.1:port.
peer_bench_wait_port() {
    local i
    for ((i = 0; i < 200; i++)); do ss -Hltn "sport = :$1" 2>/dev/null | grep -q . && break; sleep 0.05; done
}

# Measures the core's SOCKS5 port on CORE_PORT as the row `name`, the core being
# process pid.
peer_bench_core() {
    local name=$1 pid=$2
    "${CLIENT_PIN[@]}" "$PEER_BENCH/run-one.sh" "$name" socks5 127.0.0.1:$CORE_PORT "$pid" || status=1
    kill -0 "$pid" 2>/dev/null && printf 'status\tok\n' >>"$RAW/$name.meta" || { printf 'status\tdied\n' >>"$RAW/$name.meta"; status=1; }
}

# Renders the table into $BENCH_OUT/<file>, prints it and ends with the run's status.
peer_bench_finish() {
    # The header facts the shared renderer prints (the same keys as its own driver writes).
    local cpu
    cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
    {
        printf 'date\t%s\n' "$RUN_DATE"
        printf 'machine\t%s, kernel %s, %s cores (%s), %s GiB RAM%s\n' "$(. /etc/os-release; echo "$PRETTY_NAME")" \
            "$(uname -r)" "$(nproc)" "$cpu" "$(free -g | awk '/^Mem/{print $2}')" \
            "${SERVER_PIN:+; proxy on CPUs $SERVER_CPUS, load client on $CLIENT_CPUS}"
        printf 'cores\t%s\n' "$(nproc)"
        printf 'wall\t%ss\n' "$(($(date +%s) - RUN_T0))"
        printf 'reps\t%s\n' "$REPS"
        printf 'workers\t%s\n' "$CR_WORKERS"
        printf 'settings\tthroughput %s bytes per run, %s runs each; connect-rate %s workers for %s s; idle %s tunnels held %s s\n' \
            "$BYTES" "$REPS" "$CR_WORKERS" "$CR_TIME" "$IDLE_N" "$IDLE_HOLD"
        printf 'idle\t%s tunnels held %s s\n' "$IDLE_N" "$IDLE_HOLD"
    } >"$RAW/RUN.meta"
    "$PEER_BENCH/render.sh" "$RAW" >"$BENCH_OUT/$1"
    cat "$BENCH_OUT/$1"
    exit $status
}
