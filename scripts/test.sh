#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# every test against a throw-away PostgreSQL cluster.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SELVANE_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
# Optimised as the program runs, but without debug information, which no test
# reads and which makes up a fifth of the build's time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELVANE_WERROR=ON -DSELVANE_DEBUG_INFO=OFF
cmake --build "$build" -j "$(nproc)"
bash "$root/scripts/with-pg.sh" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
