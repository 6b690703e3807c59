#!/usr/bin/env bash
# Sets up, builds and runs the core the way the desktop application does: corectl
# creates the pipe, starts build/core/core on it, initialises it on a fresh home
# folder (a default config.yaml with a mixed port), applies the configuration and
# opens the listeners, then prints every reply and push. Ctrl-C stops both.
#
#   scripts/run-core.sh [--mixed-port N] [--home DIR] [--log] [corectl options]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target core corectl -- -j"${JOBS:-4}"
if [ ! -x build/core/core ] || [ ! -x build/tools/corectl ]; then
  echo "the core or corectl is not built"
  exit 1
fi
exec build/tools/corectl --core build/core/core "$@"
