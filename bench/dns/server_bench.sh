#!/bin/sh
# Runs the DNS server benchmark several times (dnsmasq and the core in each run) and
# prints one line per run: dnsmasq qps, cache-hit qps and ratio, fake-IP qps and ratio.
# Usage: bench/dns/server_bench.sh [build dir] [runs]; run it under `taskset -c 2-7`.
build=${1:-build}
runs=${2:-5}
bin="$build/bench/dns/dns_server_bench"
[ -x "$bin" ] || { echo "no $bin: build dns_server_bench first" >&2; exit 1; }
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  "$bin" 2>/dev/null | awk -v run="$i" '
    /^BM_/ {
      n = $1; sub(/\/.*/, "", n)
      for (f = 2; f <= NF; f++) { if ($f ~ /^qps=/) q[n] = substr($f, 5); if ($f ~ /^x_dnsmasq=/) r[n] = substr($f, 11); if ($f ~ /^lost=/) l[n] = substr($f, 6) }
    }
    END {
      printf "run %d: dnsmasq %s (lost %s) | cache %s x%s (lost %s) | fake-ip %s x%s (lost %s)\n", run,
        q["BM_Dnsmasq"], l["BM_Dnsmasq"], q["BM_CoreCacheHit"], r["BM_CoreCacheHit"], l["BM_CoreCacheHit"],
        q["BM_CoreFakeIP"], r["BM_CoreFakeIP"], l["BM_CoreFakeIP"]
    }'
done
