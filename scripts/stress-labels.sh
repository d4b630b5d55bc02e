#!/usr/bin/env bash
# Runs the tests of the chosen labels N times in a row while stress-ng keeps every core
# busy, and prints each test that failed at least once with how often. A test that waits
# for a moment instead of for the state it judges fails here in some of the runs; run this on
# the labels a change touches before handing it in. A developer's tool: CI does not run it.
#
#   scripts/stress-labels.sh [-n RUNS] [-l LOAD] [-j JOBS] [-b BUILD_DIR] [-R REGEX] [-f FILTER] LABEL...
#
#   -n RUNS       how many times each test runs (default 10)
#   -l LOAD       stress-ng CPU workers beside the tests (default three per core; 0: none)
#   -j JOBS       test programs ctest runs at a time (default one per core, as scripts/test.sh)
#   -b BUILD_DIR  the built tests (default build/test, where scripts/test.sh builds)
#   -R REGEX      only the test programs of those labels whose ctest names match
#   -f FILTER     only the GoogleTest cases FILTER names (GTEST_FILTER, as *Lock*:Suite.Case)
#
# A row of the table is a GoogleTest case (Suite.Case) or a ctest test: a program that failed
# with no case failing crashed or ran out of time (its output is kept).
#
# Example: the two lock-holder tests a hundred times beside 24 busy workers:
#   scripts/stress-labels.sh -n 100 -l 24 -R 'hw_shell_rules_tests|hw_model_files_tests' \
#     -f '*TellsAProgramHoldingTheLockFromACopy:*HoldersAreTheProcesses*' ui model
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

runs=10
load=$((3 * $(nproc)))
jobs=$(nproc)
build="$root/build/test"
regex=""
filter=""

usage() {
  sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while getopts "n:l:j:b:R:f:h" option; do
  case "$option" in
    n) runs="$OPTARG" ;;
    l) load="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    b) build="$OPTARG" ;;
    R) regex="$OPTARG" ;;
    f) filter="$OPTARG" ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -gt 0 ] || usage
for number in "$runs" "$load" "$jobs"; do
  [[ "$number" =~ ^[0-9]+$ ]] || usage
done
if [ "$runs" -eq 0 ] || [ "$jobs" -eq 0 ]; then usage; fi
[ -f "$build/CTestTestfile.cmake" ] || { echo "no built tests in $build (build them first)" >&2; exit 2; }

# One label pattern: ctest joins several -L options with "and", the labels here mean "or".
labels="^($(IFS='|'; echo "$*"))\$"
selection=(-L "$labels")
[ -n "$regex" ] && selection+=(-R "$regex")

work="$(mktemp -d "${TMPDIR:-/tmp}/stress-labels.XXXXXX")"
stress_group=""
stop_load() {
  # stress-ng leads a process group of its own, its workers with it: ending the group ends
  # them all, also when this script is interrupted.
  if [ -n "$stress_group" ]; then
    kill -TERM -- "-$stress_group" 2>/dev/null || true
    wait "$stress_group" 2>/dev/null || true
    stress_group=""
  fi
}
trap stop_load EXIT
trap 'echo "stopped; the runs so far are in $work" >&2; exit 130' INT
trap 'echo "stopped; the runs so far are in $work" >&2; exit 143' TERM

count="$(cd "$build" && ctest -N "${selection[@]}" | sed -n 's/^Total Tests: //p')"
[ "${count:-0}" -gt 0 ] || { echo "no test has the labels $* ${regex:+and matches $regex}" >&2; exit 2; }

if [ "$load" -gt 0 ]; then
  command -v stress-ng >/dev/null || { echo "stress-ng is missing: bash scripts/install-deps.sh" >&2; exit 2; }
  setsid stress-ng --cpu "$load" --quiet >"$work/stress-ng.log" 2>&1 &
  stress_group=$!
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -n "$filter" ]; then export GTEST_FILTER="$filter"; fi

echo "$count test programs of $*${regex:+ matching $regex}${filter:+, cases $filter}: $runs runs," \
  "$load busy workers, $jobs at a time"
for ((run = 1; run <= runs; run++)); do
  log="$work/run-$run.log"
  # Every GoogleTest program writes its cases' outcomes into the run's folder.
  mkdir "$work/run-$run"
  status=0
  (cd "$build" && GTEST_OUTPUT="xml:$work/run-$run/" ctest "${selection[@]}" --timeout 300 --parallel "$jobs" \
    --resource-spec-file "$root/tests/e2e/desktop-resources.json" --output-on-failure --output-junit "$work/run-$run.xml") >"$log" 2>&1 || status=$?
  failed="$(grep -c 'status="fail"' "$work/run-$run.xml" 2>/dev/null || true)"
  echo "run $run/$runs: ${failed:-0} of $count programs failed"
  if [ "$status" -eq 0 ]; then rm -f "$log"; fi
done
stop_load

# "name outcome" for every ctest test of every run (run or fail), from the JUnit files ctest
# wrote, and for every case the programs ran (run or fail; skipped cases are left out).
programs="$(cat "$work"/run-*.xml 2>/dev/null |
  grep -o '<testcase name="[^"]*"[^>]*status="[^"]*"' |
  sed 's/<testcase name="\([^"]*\)".*status="\([^"]*\)"/\1 \2/' || true)"
if [ -z "$programs" ]; then
  echo "ctest reported no test: see $work" >&2
  exit 1
fi
cases="$(cat "$work"/run-*/*.xml 2>/dev/null | awk '
  function attribute(key,   found) {
    if (!match($0, " " key "=\"[^\"]*\"")) return ""
    found = substr($0, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
    return found
  }
  /<testcase / {
    if (name != "") print name, outcome
    name = ""
    if ($0 ~ /status="run"/ && $0 !~ /result="skipped"/) {
      name = attribute("classname") "." attribute("name")
      outcome = "run"
    }
    next
  }
  /<failure/ && name != "" { outcome = "fail" }
  END { if (name != "") print name, outcome }' || true)"

table="$(printf '%s\n%s\n' "$programs" "$cases" | awk '
  NF == 2 { runs[$1]++; if ($2 == "fail") failures[$1]++ }
  END { for (name in failures) printf "%s  %d/%d\n", name, failures[name], runs[name] }' | sort)"
seen="$(printf '%s\n' "$cases" | awk 'NF == 2 { ran[$1]++ } END { print length(ran) }')"
if [ -z "$table" ]; then
  echo "No test failed in $runs runs ($seen GoogleTest cases ran)."
  rm -rf "$work"
  exit 0
fi
echo
echo "test  failures/runs"
echo "$table"
echo "The output of the runs with failures is in $work."
exit 1
