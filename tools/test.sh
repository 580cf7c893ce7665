#!/usr/bin/env bash
# Installs whatever is missing, builds sorvex, runs every test suite (native C++ and R)
# and ends with one line "N passed, N failed" summed over all suites.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/setup.sh
source "$here/setup.sh"
cd "$SORVEX_ROOT"

passed=0
failed=0
add_counts() {  # "P F" on the last line of a suite's output
  read -r p f <<<"$1"
  passed=$((passed + p))
  failed=$((failed + f))
}

echo "== native tests"
make -s -C tests/native >/dev/null
native_out=$(tests/native/build/run_tests 2>&1) || true
printf '%s\n' "$native_out" | grep -E '^\[  (FAILED|PASSED) |^\[==========\]|FAILED  \]' || true
np=$(printf '%s\n' "$native_out" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p')
nf=$(printf '%s\n' "$native_out" | sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p')
if [ -z "$np" ] && [ -z "$nf" ]; then
  printf '%s\n' "$native_out" | tail -20
  add_counts "0 1"
else
  add_counts "${np:-0} ${nf:-0}"
fi

echo "== R tests"
r_counts=$(Rscript "$here/run_testthat.R" "$SORVEX_ROOT/.lib" "$SORVEX_ROOT/tests/testthat" | tee /dev/stderr | tail -n 1)
add_counts "$r_counts"

echo "== sanitizers (ASan + UBSan)"
san_counts=$(bash "$here/sanitize.sh" | tee /dev/stderr | tail -n 1) || true
[[ $san_counts =~ ^[0-9]+\ [0-9]+$ ]] || san_counts="0 1"
add_counts "$san_counts"

echo "== valgrind (memcheck)"
vg_counts=$(bash "$here/valgrind.sh" | tee /dev/stderr | tail -n 1) || true
[[ $vg_counts =~ ^[0-9]+\ [0-9]+$ ]] || vg_counts="0 1"
add_counts "$vg_counts"

echo "== C++ formatting (clang-format-14)"
if clang-format-14 --dry-run --Werror $(find src tests/native -name '*.cpp' -o -name '*.h' | grep -v '/build/'); then
  add_counts "1 0"
else
  add_counts "0 1"
fi

echo "== exact arithmetic under aggressive compiler flags"
flags_out=$(bash "$here/check-native-flags.sh" 2>&1) || true
printf '%s\n' "$flags_out" | grep -E '^(PASS|FAIL|INFO)  ' || printf '%s\n' "$flags_out" | tail -20
fp=$(printf '%s\n' "$flags_out" | grep -c '^PASS  ' || true)
ff=$(printf '%s\n' "$flags_out" | grep -c '^FAIL  ' || true)
[ "$fp" -eq 0 ] && [ "$ff" -eq 0 ] && ff=1
add_counts "$fp $ff"

echo "== R CMD check of the built tarball"
if SORVEX_SKIP_SETUP=1 bash "$here/check.sh" >"$SORVEX_ROOT/.lib/check.out" 2>&1; then
  tail -n 1 "$SORVEX_ROOT/.lib/check.out"
  add_counts "1 0"
else
  tail -n 40 "$SORVEX_ROOT/.lib/check.out"
  add_counts "0 1"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
