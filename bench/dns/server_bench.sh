#!/bin/sh
# The DNS server benchmark in one command: dnsmasq, the core's cache hits and its
# fake-IP answers, interleaved in several short rounds on fixed CPU sets, then a
# summary with medians, spread and the ratio to dnsmasq within each round.
# Usage: taskset -c 2-7 bench/dns/server_bench.sh [build dir] [rounds]
# (settings: see bench/dns/server_bench.cc, e.g. DNS_BENCH_SECONDS, DNS_BENCH_NICE).
build=${1:-build}
bin="$build/bench/dns/dns_server_bench"
[ -x "$bin" ] || { echo "no $bin: build dns_server_bench first" >&2; exit 1; }
[ -n "$2" ] && export DNS_BENCH_ROUNDS="$2"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bin" 2>&1 | grep -v '^\*\*\*WARNING'
