#!/usr/bin/env bash
# The slowest steps of the last build of a build directory, read from its ninja log:
# the slowest translation units, then the time spent compiling, precompiling headers
# and linking (CPU seconds summed over all jobs, not wall time).
#
#   scripts/slowest-units.sh [build dir] [count]
set -euo pipefail
dir="${1:-build}"
count="${2:-10}"
log="$dir/.ninja_log"
if [ ! -f "$log" ]; then
  echo "no $log"
  exit 0
fi
# Keep each output's last entry (a rebuild replaces earlier ones); columns are
# start ms, end ms, mtime, output, hash.
steps="$(awk -F'\t' '!/^#/ { ms[$4] = $2 - $1 } END { for (o in ms) print ms[o] "\t" o }' "$log")"
echo "slowest translation units:"
# awk reads the whole sorted list (head would close the pipe early, and sort's
# SIGPIPE fails the script under pipefail).
{ grep -E '\.o$' <<<"$steps" || true; } | sort -rn \
  | awk -F'\t' -v n="$count" 'NR <= n { printf "  %6.1f s  %s\n", $1 / 1000, $2 }'
# The steps whose cost does not grow with the tree (the precompiled headers, asio's
# compiled part, the PCH targets' empty sources) are summed apart from the rest, which
# grows with the project's own code: CI's cost per added line is the rest's.
awk -F'\t' '
  $2 ~ /cmake_pch|core_pch\/empty\.cc\.o$|core_asio\.dir\/|\/asio_ssl\.cc\.o$/ { fixed += $1 }
  $2 ~ /\.o$/ && $2 !~ /cmake_pch/ { cc += $1; ncc++; next }
  $2 ~ /cmake_pch/ { pch += $1; npch++; next }
  { other += $1; nother++ }
  END {
    printf "compile: %d units, %.0f s; precompiled headers: %d, %.0f s; links and other steps: %d, %.0f s\n",
      ncc, cc / 1000, npch, pch / 1000, nother, other / 1000
    printf "fixed (precompiled headers, asio): %.0f s; growing with the tree (the rest): %.0f s\n",
      fixed / 1000, (cc + pch + other - fixed) / 1000
  }' <<<"$steps"
