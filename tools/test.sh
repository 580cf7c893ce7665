#!/usr/bin/env bash
# Installs whatever is missing, builds sorvex, runs every test suite and ends with one
# line "N passed, N failed" summed over all suites; exits non-zero on any failure.
# Each suite's full output is kept in .lib/logs/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/setup.sh
source "$here/setup.sh" test
cd "$SORVEX_ROOT"
logs=$SORVEX_ROOT/.lib/logs
mkdir -p "$logs"

passed=0
failed=0
add_counts() {  # "P F"; anything else counts as one failure
  if [[ $1 =~ ^([0-9]+)\ ([0-9]+)$ ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
  else
    failed=$((failed + 1))
  fi
}
run_suite() {  # name, command...: runs it with its output in a log, echoes the log
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS status=0
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  cat "$logs/$name.log"
  echo "-- $name: exit $status, $((SECONDS - start)) s"
  return "$status"
}
last_counts() { tail -n 1 "$logs/$1.log"; }

# googletest: "[  PASSED  ] N tests." and, on failures, "[  FAILED  ] M tests, listed below"
native_suite() {
  make -s -C tests/native >/dev/null
  local status=0
  tests/native/build/run_tests || status=$?
  return "$status"
}
run_suite native native_suite || true
np=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$logs/native.log")
nf=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$logs/native.log")
if [ -z "$np$nf" ]; then add_counts "0 1"; else add_counts "${np:-0} ${nf:-0}"; fi

run_suite testthat Rscript "$here/run_testthat.R" "$SORVEX_ROOT/.lib" \
  "$SORVEX_ROOT/tests/testthat" || true
add_counts "$(last_counts testthat)"

format_suite() {
  find src tests/native \( -name '*.cpp' -o -name '*.h' \) -not -path '*/build*' -print0 |
    xargs -0 clang-format-14 --dry-run --Werror && echo "1 0"
}

# On an export without .git, as from an unpacked tarball, so that path is checked every
# run; its 00check.log is copied beside the other logs.
check_export() {
  local tree status=0
  tree=$(mktemp -d)
  bash "$here/export-tree.sh" "$SORVEX_ROOT" "$tree/sorvex" &&
    SORVEX_SKIP_SETUP=1 bash "$tree/sorvex/tools/check.sh" || status=$?
  cp "$tree/sorvex/.lib/00check.log" "$logs/00check.log" 2>/dev/null || true
  rm -rf "$tree"
  return "$status"
}

# The remaining suites share nothing they write (each builds into its own library or
# temporary tree), so they run side by side; their logs are shown in a fixed order.
declare -A pid
start_suite() {  # name, command...
  local name=$1
  shift
  (
    s=$SECONDS st=0
    "$@" >"$logs/$name.log" 2>&1 || st=$?
    echo "$st $((SECONDS - s))" >"$logs/$name.status"
  ) &
  pid[$name]=$!
}
finish_suite() {  # name: waits for it, shows its log; returns its exit status
  local name=$1 st secs
  wait "${pid[$name]}" || true
  read -r st secs <"$logs/$name.status" || { st=1 secs=0; }
  echo "== $name"
  cat "$logs/$name.log"
  echo "-- $name: exit $st, $secs s"
  return "$st"
}
start_suite sanitizers bash "$here/sanitize.sh"
start_suite valgrind bash "$here/valgrind.sh"
start_suite clang-format format_suite
start_suite exact-arithmetic bash "$here/check-native-flags.sh"
start_suite data bash "$here/check-data.sh"
start_suite setup bash "$here/check-setup.sh"
start_suite r-cmd-check check_export

finish_suite sanitizers || true
add_counts "$(last_counts sanitizers)"

finish_suite valgrind || true
add_counts "$(last_counts valgrind)"

finish_suite clang-format || echo "0 1" >>"$logs/clang-format.log"
add_counts "$(last_counts clang-format)"

# Suites that print one PASS or FAIL line per check; one that fails without such a line
# counts as a failure too.
count_pass_fail() {  # name, exit status
  local p f
  p=$(grep -c '^PASS  ' "$logs/$1.log" || true)
  f=$(grep -c '^FAIL  ' "$logs/$1.log" || true)
  if [ "$f" -eq 0 ] && { [ "$2" -ne 0 ] || [ "$p" -eq 0 ]; }; then f=1; fi
  add_counts "$p $f"
}
for name in exact-arithmetic data setup; do
  status=0
  finish_suite "$name" || status=$?
  count_pass_fail "$name" "$status"
done

if finish_suite r-cmd-check; then
  add_counts "1 0"
else
  add_counts "0 1"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
