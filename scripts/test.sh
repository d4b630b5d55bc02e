#!/usr/bin/env bash
# Installs what is needed, builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test with ctest. Before the tests it also
# builds every source again optimized with _FORTIFY_SOURCE (gcc; the tests and benchmarks
# compiled, not run) and checks the shell helper's libraries there, and builds every source
# with clang, the fuzzers among them, and runs each fuzzer briefly.
# Each build has its own folder under build/.
# Extra arguments go to ctest (for example: -L model).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HUSHWARDEN_TEST_BUILD_DIR:-$root/build/test}"
optimized="${HUSHWARDEN_OPTIMIZED_BUILD_DIR:-$root/build/optimized}"
clang_build="${HUSHWARDEN_CLANG_BUILD_DIR:-$root/build/clang}"

bash "$root/scripts/install-deps.sh"

# ccache keeps its cache outside the clone; with the clone as base folder and the working
# folder left out of the hash, a fresh clone elsewhere still finds earlier results.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

# Line tables only (-g1): sanitizer reports keep their file and line, and the build
# skips most of the debug information, which is most of its time on two cores. The two
# first-hour desktop tests and the relocation test also run over the optimized build's bundle
# below.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DHUSHWARDEN_SANITIZE=ON \
  -DHUSHWARDEN_BUILD_TESTS=ON \
  -DHUSHWARDEN_BUILD_BENCHMARKS=ON \
  -DHUSHWARDEN_E2E_OPTIMIZED_BUNDLE="$optimized/Hushwarden.app"
cmake --build "$build" --parallel "$(nproc)"

# Optimized (-O2) as releases are built: _FORTIFY_SOURCE and the warnings that only
# inlining finds, on every source, the tests and benchmarks too: an optimized build with its
# tests (the build's default) must compile, and a test line that only -O2 and
# _FORTIFY_SOURCE refuse shows here. Those are compiled only; the sanitized build runs them.
# Its bundle is what the first-hour and relocation tests run over a second time, at a released
# build's speed.
cmake -S "$root" -B "$optimized" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DHUSHWARDEN_BUILD_TESTS=ON \
  -DHUSHWARDEN_BUILD_BENCHMARKS=ON > /dev/null
cmake --build "$optimized" --parallel "$(nproc)"
# Unsanitized, the helper's link check is at its strictest: libc and the loader only.
sh "$root/tests/structure/check-needed.sh" \
  "$optimized/tools/hush-warden-shell-helper/hush-warden-shell-helper" 0

# Every source built with clang too (its warnings differ from gcc's; -Werror holds for
# both), the tests and benchmarks compiled only, and the fuzzers each run a short while over
# the parsers of outside input, before the tests so that ctest's summary closes the output.
HUSHWARDEN_FUZZ_BUILD_DIR="$clang_build" HUSHWARDEN_FUZZ_BUILD_EVERYTHING=1 bash "$root/scripts/fuzz-smoke.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure --timeout 300 --parallel "$(nproc)" \
  --resource-spec-file "$root/tests/e2e/desktop-resources.json" "$@"
