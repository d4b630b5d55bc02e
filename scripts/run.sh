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

app="$build/app/Hushwarden.app/Contents/bin/Hushwarden"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Built the core library and tools in $build."
echo "The Hushwarden application is not part of this build yet, so there is nothing to start."
