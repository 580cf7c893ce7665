#!/usr/bin/env bash
# Builds sorvex and its native tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the native suite and the R test suite against them. Any sanitizer report is a
# failure. The last line is "P F" (passed, failed) for tools/test.sh to add up.
#
#   bash tools/sanitize.sh            # after tools/setup.sh (Debian packages present)
#
# - The package is installed into <root>/.lib-san from a copy of the sources, with the
#   flags in a private R_MAKEVARS_USER file (src/Makevars stays untouched).
# - The native suite is built in tests/native/build-san with the allocator shim
#   (alloc_shim.cpp): every R_alloc is its own exact-size malloc, so ASan sees overruns
#   of scratch vectors that R's own heap pages would hide. A canary program that writes
#   one element past an R_alloc block must be stopped by ASan, or the run fails.
# - R itself is not instrumented: the runtimes are preloaded with LD_PRELOAD. Every
#   process, children of callr included, writes its reports to <root>/.lib-san/reports.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# R packages that tools/setup.sh installed from CRAN live in .lib beside sorvex.
export R_LIBS="$root/.lib${R_LIBS:+:$R_LIBS}"
cd "$root"
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
lib=$root/.lib-san
reports=$lib/reports
passed=0
failed=0
finish() {
  echo "sanitizers: $passed passed, $failed failed"
  echo "$passed $failed"
}
trap finish EXIT
fail() { echo "sanitize: $*" >&2; failed=$((failed + 1)); }

rm -rf "$lib"
mkdir -p "$lib" "$reports"

# Options that keep R usable with a preloaded ASan: no leak check (R frees little at
# exit), R may install its own signal handlers but ASan keeps SIGSEGV, and a report
# ends the process with a distinctive exit code.
asan_opts="detect_leaks=0:allow_user_segv_handler=0:handle_segv=1:abort_on_error=0"
asan_opts+=":exitcode=86:detect_odr_violation=0:log_path=$reports/asan"
# A request above 3 GB fails as R would see a failed malloc, so a fuzzed "huge count"
# gives an R error here too instead of exhausting a shared machine.
asan_opts+=":allocator_may_return_null=1:max_allocation_size_mb=3072"
ubsan_opts="print_stacktrace=1:halt_on_error=1:exitcode=87:log_path=$reports/ubsan"
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
for f in $preload; do
  [ -e "$f" ] || { fail "sanitizer runtime $f not found"; exit 1; }
done

# Sanitizer text anywhere in a log, or any report file, is a failure of that step.
check_reports() {  # $1 = step name, $2 = log file
  local found=0
  if grep -qE 'runtime error|ERROR: AddressSanitizer|AddressSanitizer:DEADLYSIGNAL|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$2"; then
    found=1
  fi
  if compgen -G "$reports/*" >/dev/null; then
    found=1
    cat "$reports"/* >&2
    mkdir -p "$lib/reports-seen"
    mv "$reports"/* "$lib/reports-seen/"
  fi
  if [ "$found" -eq 1 ]; then
    grep -E -A12 'runtime error|ERROR: AddressSanitizer' "$2" >&2 || true
    fail "sanitizer report during $1"
  fi
}

echo "== sanitizers: installing sorvex into $lib"
src_copy=$(mktemp -d)
trap 'rm -rf "$src_copy"; finish' EXIT
tar -C "$root" --exclude=./.git --exclude='./.lib*' --exclude='./tests/native/build*' \
  --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$src_copy" -xf -
cat >"$lib/Makevars" <<MK
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = -fsanitize=address,undefined
MK
# --no-test-load: the instrumented library can only be loaded with the runtimes preloaded.
if ! R_MAKEVARS_USER="$lib/Makevars" R CMD INSTALL --no-test-load --no-multiarch \
  -l "$lib" "$src_copy" >"$lib/install.log" 2>&1; then
  cat "$lib/install.log" >&2
  fail "instrumented install failed"
  exit 1
fi

echo "== sanitizers: native tests (ASan + UBSan, exact-size R_alloc shim)"
shim_ld="-fsanitize=address,undefined -Wl,--wrap=R_alloc,--wrap=vmaxget,--wrap=vmaxset"
if ! make -s -C tests/native BUILD=build-san EXTRA_CXXFLAGS="$san -O1" \
  EXTRA_OBJS=build-san/alloc_shim.o EXTRA_LDFLAGS="$shim_ld" >"$lib/native-build.log" 2>&1; then
  cat "$lib/native-build.log" >&2
  fail "instrumented native build failed"
  exit 1
fi
R_HOME=$(R RHOME)
export R_HOME
ASAN_OPTIONS=$asan_opts UBSAN_OPTIONS=$ubsan_opts tests/native/build-san/run_tests \
  >"$lib/native.log" 2>&1
status=$?
grep -E '^\[  (FAILED|PASSED) |FAILED  \]' "$lib/native.log" || true
np=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$lib/native.log")
nf=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$lib/native.log")
passed=$((passed + ${np:-0}))
failed=$((failed + ${nf:-0}))
if [ -z "$np" ] && [ -z "$nf" ] || { [ "$status" -ne 0 ] && [ -z "$nf" ]; }; then
  tail -30 "$lib/native.log" >&2
  fail "native suite ended abnormally (exit $status)"
fi
check_reports "native tests" "$lib/native.log"

# The shim must make an overrun of R_alloc storage visible; if it does not, a clean
# native run above proves nothing.
cxx=$(R CMD config CXX)
# shellcheck disable=SC2086
if $cxx $san -O1 $(R CMD config --cppflags) tests/native/canary_overrun.cpp \
  tests/native/alloc_shim.cpp -o "$lib/canary" $shim_ld -lgtest -lpthread \
  $(R CMD config --ldflags) -Wl,-rpath,"$R_HOME/lib" >"$lib/canary-build.log" 2>&1; then
  ASAN_OPTIONS="detect_leaks=0:exitcode=86" "$lib/canary" >"$lib/canary.log" 2>&1
  cstatus=$?
  if [ "$cstatus" -eq 86 ] && grep -q 'heap-buffer-overflow' "$lib/canary.log"; then
    passed=$((passed + 1))
  else
    fail "canary overrun of R_alloc storage was not caught (exit $cstatus)"
  fi
else
  cat "$lib/canary-build.log" >&2
  fail "canary build failed"
fi

echo "== sanitizers: R tests against $lib"
r_log=$lib/r-tests.log
LD_PRELOAD="$preload" ASAN_OPTIONS=$asan_opts UBSAN_OPTIONS=$ubsan_opts \
  SORVEX_SANITIZED=1 Rscript tools/run_testthat.R "$lib" "$root/tests/testthat" \
  >"$r_log" 2>&1
status=$?
tail -n 25 "$r_log" | grep -vE '^[0-9]+ [0-9]+$' || true
r_counts=$(tail -n 1 "$r_log")
if [[ $r_counts =~ ^([0-9]+)\ ([0-9]+)$ ]]; then
  passed=$((passed + BASH_REMATCH[1]))
  failed=$((failed + BASH_REMATCH[2]))
else
  tail -40 "$r_log" >&2
  fail "R suite ended abnormally (exit $status)"
fi
check_reports "R tests" "$r_log"

[ "$failed" -eq 0 ]
