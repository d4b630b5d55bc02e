#!/usr/bin/env bash
# Installs what is needed, builds Hushwarden and starts the application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HUSHWARDEN_BUILD_DIR:-$root/build/release}"

bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHUSHWARDEN_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

# The sealed bundle the build assembles; the application starts from inside it.
exec "$build/Hushwarden.app/Contents/bin/Hushwarden" "$@"
