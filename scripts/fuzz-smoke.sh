#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a short while on its seed
# inputs (HUSHWARDEN_FUZZ_SECONDS, default 10). Found inputs go to a scratch corpus in the
# build folder; the seeds in the source tree are only read. A crash fails the script.
# HUSHWARDEN_FUZZ_BUILD_EVERYTHING=1 builds every other source in the same folder first, the
# tests and benchmarks included (compiled, not run), so that clang's warnings reach them all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HUSHWARDEN_FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${HUSHWARDEN_FUZZ_SECONDS:-10}"
everything=OFF
target=(--target hushwarden_fuzzers)
if [ "${HUSHWARDEN_FUZZ_BUILD_EVERYTHING:-0}" = 1 ]; then
  everything=ON
  target=()
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DHUSHWARDEN_BUILD_FUZZERS=ON \
  -DHUSHWARDEN_BUILD_TESTS="$everything" \
  -DHUSHWARDEN_BUILD_BENCHMARKS="$everything" \
  -DHUSHWARDEN_SIGN=OFF > /dev/null
cmake --build "$build" --parallel "$(nproc)" "${target[@]}"

# Every fuzzer that hushwarden_fuzzers built, so a new one is run without editing this list.
fuzzers=()
for program in "$build"/fuzz/*_fuzz; do
  [ -x "$program" ] && fuzzers+=("$(basename "$program" _fuzz)")
done
[ "${#fuzzers[@]}" -gt 0 ] || { echo "no fuzzer was built"; exit 1; }

# One fuzzer per core at a time: each runs for a fixed time, so running them side by side
# shortens the whole step without shortening any one run.
run_one() {
  fuzzer="$1"
  scratch="$build/corpus/$fuzzer"
  mkdir -p "$scratch"
  seeds=()
  [ -d "$root/fuzz/corpus/$fuzzer" ] && seeds+=("$root/fuzz/corpus/$fuzzer")
  dictionary=()
  [ -f "$root/fuzz/$fuzzer.dict" ] && dictionary+=("-dict=$root/fuzz/$fuzzer.dict")
  echo "fuzzing $fuzzer for ${seconds}s"
  "$build/fuzz/${fuzzer}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 "${dictionary[@]}" "$scratch" "${seeds[@]}" > "$build/$fuzzer.log" 2>&1 \
    || { tail -40 "$build/$fuzzer.log"; echo "fuzzer $fuzzer failed"; exit 1; }
}
export -f run_one
export root build seconds
printf '%s\n' "${fuzzers[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {}
