#!/usr/bin/env bash
# Sets up the machine, builds the host, installs it into build/prefix (no root
# needed to run it) and starts it with its default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
prefix=$PWD/build/prefix
[ -f build/host/build.ninja ] || cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build build/host -j "$(nproc)"
cmake --install build/host >/dev/null
exec "$prefix/bin/vantorel" "$@"
