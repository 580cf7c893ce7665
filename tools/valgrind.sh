#!/usr/bin/env bash
# Runs the native suite and a reduced R suite under valgrind memcheck; any valgrind
# error fails the run. The last line is "P F" (passed, failed) for tools/test.sh.
#
#   bash tools/valgrind.sh              # SORVEX_VG_FUZZ=N sets the extreme entry cases
#
# - Native: tests/native built again in build-vg with the exact-size R_alloc shim and
#   no other instrumentation, so memcheck sees both overruns of scratch vectors and
#   reads of scratch that was never written.
# - R: tools/valgrind.R inside `R -d valgrind` against the package in <root>/.lib:
#   the reference scans, extreme cases of the scan entry points in-process, one realistic
#   scan and the per-part scan on realistic and edge inputs.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# R packages that tools/setup.sh installed from CRAN live in .lib beside sorvex.
export R_LIBS="$root/.lib${R_LIBS:+:$R_LIBS}"
cd "$root"
n_fuzz=${SORVEX_VG_FUZZ:-60}
out=$root/.lib-vg
mkdir -p "$out"
passed=0
failed=0
trap 'echo "valgrind: $passed passed, $failed failed"; echo "$passed $failed"' EXIT
fail() { echo "valgrind: $*" >&2; failed=$((failed + 1)); }
vg=(valgrind --error-exitcode=42 --quiet --track-origins=yes)
command -v valgrind >/dev/null || { fail "valgrind is not installed"; exit 1; }
[ -d "$root/.lib/sorvex" ] || { fail "sorvex is not installed in .lib (run tools/setup.sh)"; exit 1; }

start=$SECONDS
echo "== valgrind: native tests (exact-size R_alloc shim)"
shim_ld="-Wl,--wrap=R_alloc,--wrap=vmaxget,--wrap=vmaxset"
if ! make -s -C tests/native BUILD=build-vg EXTRA_CXXFLAGS="-O1" \
  EXTRA_OBJS=build-vg/alloc_shim.o EXTRA_LDFLAGS="$shim_ld" >"$out/native-build.log" 2>&1; then
  cat "$out/native-build.log" >&2
  fail "native build failed"
  exit 1
fi
R_HOME=$(R RHOME) "${vg[@]}" tests/native/build-vg/run_tests >"$out/native.log" 2>&1
status=$?
grep -E '^\[  (FAILED|PASSED) |FAILED  \]' "$out/native.log" || true
np=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$out/native.log")
nf=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$out/native.log")
passed=$((passed + ${np:-0}))
failed=$((failed + ${nf:-0}))
if [ "$status" -eq 42 ]; then
  grep -E -A15 '== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched)' \
    "$out/native.log" | head -80 >&2
  fail "memcheck errors in the native suite"
elif [ -z "$np" ] && [ -z "$nf" ]; then
  tail -30 "$out/native.log" >&2
  fail "native suite ended abnormally (exit $status)"
fi
echo "   native: $((SECONDS - start)) s"

mid=$SECONDS
echo "== valgrind: reduced R suite ($n_fuzz extreme entry cases)"
R -d "${vg[*]}" --vanilla --no-echo -f "$here/valgrind.R" \
  --args "$root/.lib" "$root" "$n_fuzz" >"$out/r.log" 2>&1
status=$?
grep -E '^(ok  |FAIL)' "$out/r.log" || true
r_counts=$(tail -n 1 "$out/r.log")
if [[ $r_counts =~ ^([0-9]+)\ ([0-9]+)$ ]]; then
  passed=$((passed + BASH_REMATCH[1]))
  failed=$((failed + BASH_REMATCH[2]))
fi
if [ "$status" -eq 42 ]; then
  grep -E -A15 '== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched)' \
    "$out/r.log" | head -80 >&2
  fail "memcheck errors in the R suite"
elif [ "$status" -ne 0 ] || ! [[ $r_counts =~ ^[0-9]+\ [0-9]+$ ]]; then
  tail -30 "$out/r.log" >&2
  fail "R suite ended abnormally (exit $status)"
fi
echo "   R: $((SECONDS - mid)) s; total $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
