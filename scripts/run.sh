#!/usr/bin/env bash
# Installs what is needed, builds Hushwarden and starts the application.
# Only what running needs is built: the sealed bundle and the programs it ships. Tests,
# benchmarks and fuzzers stay off (scripts/test.sh builds those), so a first build is short.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HUSHWARDEN_BUILD_DIR:-$root/build/release}"

bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHUSHWARDEN_BUILD_TESTS=OFF \
  -DHUSHWARDEN_BUILD_BENCHMARKS=OFF \
  -DHUSHWARDEN_BUILD_FUZZERS=OFF
# The bundle's target depends on the application, the tool, the shell helper and the zsh
# files, and on nothing that only tests use.
cmake --build "$build" --parallel "$(nproc)" --target hushwarden_bundle

# The sealed bundle the build assembles; the application starts from inside it.
exec "$build/Hushwarden.app/Contents/bin/Hushwarden" "$@"
