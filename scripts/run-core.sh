#!/usr/bin/env bash
# Sets up, builds and runs the core.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
if [ ! -x build/core/core ]; then
  echo "the core cannot run yet: its process entry is not built"
  exit 1
fi
exec build/core/core "$@"
