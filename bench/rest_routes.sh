#!/usr/bin/env bash
# Latency of the control API's table routes on a large generated configuration:
# 5 000 provider proxies, 50 groups over the provider and 100 000 rules. wrk
# --latency on GET /proxies/{name}, GET /proxies and GET /rules, keep-alive, the
# secret sent; the p50 and p99 of each, and the core's CPU per request, in
# ROUNDS rounds that take the routes in turn.
#   bench/rest_routes.sh              # SECS=5 ROUNDS=3
#   SMOKE=1 bench/rest_routes.sh      # one round, 1 s per route, 200 proxies and 2 000 rules
# Needs build/core/core and build/tools/corectl, wrk, Debian's python3. Loopback
# only; every process started here is stopped by its PID.
set -euo pipefail
secs="${SECS:-5}"
rounds="${ROUNDS:-3}"
proxies="${PROXIES:-5000}"
nrules="${RULES:-100000}"
if [ "${SMOKE:-0}" = 1 ]; then secs=1; rounds=1; proxies=200; nrules=2000; fi
needs="/usr/bin/wrk /usr/bin/curl"
source "$(dirname "${BASH_SOURCE[0]}")/lib/rest_bench.sh"
free_port mixed
free_port api
mkdir -p "$work/home"
/usr/bin/python3 - "$work/home" "$mixed" "$api" "$proxies" "$nrules" <<'PY'
import sys
home, mixed, api = sys.argv[1], sys.argv[2], sys.argv[3]
proxies, nrules = int(sys.argv[4]), int(sys.argv[5])
with open(home + "/p.yaml", "w") as f:
    f.write("proxies:\n")
    for i in range(proxies):
        f.write("  - {name: p%d, type: socks5, server: 127.0.0.1, port: %d}\n" % (i, 10000 + i % 50000))
with open(home + "/config.yaml", "w") as f:
    f.write("mixed-port: %s\nexternal-controller: 127.0.0.1:%s\nsecret: bench\nlog-level: warning\n" % (mixed, api))
    f.write("proxy-providers:\n  p: {type: file, path: p.yaml, health-check: {enable: false}}\n")
    f.write("proxy-groups:\n")
    for g in range(50):
        f.write("  - {name: g%d, type: select, use: [p]}\n" % g)
    f.write("rules:\n")
    for r in range(nrules):
        f.write("  - DOMAIN-SUFFIX,d%d.test,g%d\n" % (r, r % 50))
    f.write("  - MATCH,DIRECT\n")
PY
"$ctl" --core "$core" --home "$work/home" --mixed-port "$mixed" --log >"$work/core.log" 2>&1 </dev/null &
ctlpid=$!
pids+=($ctlpid)
auth='Authorization: Bearer bench'
for _ in $(seq 1 1000); do
  curl -s -m 1 -o /dev/null -H "$auth" "http://127.0.0.1:$api/proxies/p$((proxies - 1))" -w '%{http_code}' 2>/dev/null | grep -q 200 && break
  sleep 0.05
done
corepid=""
for _ in $(seq 1 100); do corepid="$(pgrep -P "$ctlpid" | head -1 || true)"; [ -n "$corepid" ] && break; sleep 0.05; done
cpu() { awk '{print $14 + $15}' "/proc/$corepid/stat"; }
tick=$(getconf CLK_TCK)
# wrk's latency distribution: the p50 and p99 lines, and the request count.
measure() {
  local url=$1 conns=$3 c0 c1 out
  c0=$(cpu)
  out=$(wrk -t1 -c"$conns" -d"${secs}s" --timeout 10s --latency -H "$auth" "$url")
  c1=$(cpu)
  local p50 p99 n
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  local per
  per=$(awk -v a="$c0" -v b="$c1" -v t="$tick" -v n="$n" 'BEGIN {printf "%.2f", (n > 0) ? (b - a) * 1000 / t / n : 0}')
  echo "| $4 | $2 | $conns | $p50 | $p99 | $n | $per |"
}
echo "| round | route ($proxies provider proxies, 50 groups, $nrules rules) | connections | p50 | p99 | requests in ${secs}s | core CPU ms per request |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
for r in $(seq 1 "$rounds"); do
  measure "http://127.0.0.1:$api/proxies/p$((proxies - 1))" "GET /proxies/{name}" 4 "$r"
  measure "http://127.0.0.1:$api/proxies" "GET /proxies" 1 "$r"
  measure "http://127.0.0.1:$api/rules" "GET /rules" 1 "$r"
done
echo "core peak resident memory (VmHWM): $(awk '/VmHWM/ {print $2}' "/proc/$corepid/status") KiB"
