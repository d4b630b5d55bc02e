#!/usr/bin/env bash
# Installs what is needed, builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with ctest.
# Extra arguments go to ctest (for example: -L model).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HUSHWARDEN_TEST_BUILD_DIR:-$root/build/test}"

bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DHUSHWARDEN_SANITIZE=ON \
  -DHUSHWARDEN_BUILD_TESTS=ON \
  -DHUSHWARDEN_BUILD_BENCHMARKS=ON
cmake --build "$build" --parallel "$(nproc)"

# A short run of every fuzzer over the parsers of outside input, before the tests so
# that ctest's summary closes the output.
bash "$root/scripts/fuzz-smoke.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure --timeout 300 --parallel "$(nproc)" "$@"
