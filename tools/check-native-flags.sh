#!/usr/bin/env bash
# Shows that the library's results do not depend on the compiler's freedom to fuse
# a*b + c into one instruction: the sources forbid it themselves (src/exact_fp.h), so
#  (a) the native suite passes when built with -O3 -march=native,
#  (b) the package installed with -O3 -march=native from a user Makevars reproduces the
#      stored reference scans bit for bit, and its shared library holds no FMA,
#  (c) every library source compiled for an FMA target, with contraction forced on,
#      holds no FMA instruction, while a control file without the header does.
# Needs what tools/setup.sh installs. Work happens in a temporary directory, removed at
# the end unless KEEP=1. Ends with one line per check and exits non-zero on a failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# R packages that tools/setup.sh installed from CRAN live in .lib beside sorvex.
export R_LIBS="$root/.lib${R_LIBS:+:$R_LIBS}"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvex-flags.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  echo "Keeping $tmp"
else
  trap 'rm -rf "$tmp"' EXIT
fi

fma_re='vfn?m(add|sub)'  # vfmadd*, vfmsub*, vfnmadd*, vfnmsub*, vfmaddsub*, vfmsubadd*
results=()
failed=0
record() {  # name, status (0 = pass), detail
  if [ "$2" -eq 0 ]; then results+=("PASS  $1: $3"); else results+=("FAIL  $1: $3"); failed=1; fi
}
fma_count() {  # instructions matching fma_re in a disassembly or assembly file
  grep -cE "$fma_re" "$1" || true
}

echo "== (a) native suite at -O3 -march=native"
native_log=$tmp/native.log
status=0
make --no-print-directory -C "$root/tests/native" BUILD="$tmp/native" \
  EXTRA_CXXFLAGS="-O3 -march=native" >"$native_log" 2>&1 || status=$?
n_native=$(grep -- ' -c ' "$native_log" | grep -c -- '-O3 -march=native' || true)
n_compiled=$(grep -cE -- ' -c ' "$native_log" || true)
if [ "$status" -eq 0 ]; then
  "$tmp/native/run_tests" >>"$native_log" 2>&1 || status=$?
fi
summary=$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ tests?' "$native_log" | tr '\n' ' ')
grep -E '^\[  FAILED  \] [A-Z]' "$native_log" || true
lib_fma=0
while IFS= read -r o; do
  objdump -d "$o" >"$o.dis"
  lib_fma=$((lib_fma + $(fma_count "$o.dis")))
done < <(find "$tmp/native/lib" -name '*.o')
record "native suite, -O3 -march=native" "$status" \
  "${summary:-no test summary (see log)}($n_native of $n_compiled compiles with the flags)"
record "library objects of that build" "$lib_fma" "$lib_fma FMA instructions"

echo "== (b) package installed with -O3 -march=native from a user Makevars"
pkg=$tmp/pkg
mkdir -p "$pkg" "$tmp/lib"
# A clean copy, so that the build leaves nothing in the checkout. The other suites'
# libraries (.lib-san, .lib-vg) and native builds are left out: they are being written
# while this runs, and tar fails on a file that changes as it reads it.
tar -C "$root" --exclude=./.git --exclude='./.lib*' --exclude='./tests/native/build*' \
  --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$pkg" -xf -
printf 'CXXFLAGS = -O3 -march=native\n' >"$tmp/Makevars"
status=0
R_MAKEVARS_USER=$tmp/Makevars R CMD INSTALL --no-multiarch -l "$tmp/lib" "$pkg" \
  >"$tmp/install.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -20 "$tmp/install.log"
  record "install with the user Makevars" 1 "R CMD INSTALL failed"
else
  n_native=$(grep -- ' -c ' "$tmp/install.log" | grep -c -- '-O3 -march=native' || true)
  n_compiled=$(grep -c -- ' -c ' "$tmp/install.log" || true)
  record "install with the user Makevars" \
    "$([ "$n_native" -gt 0 ] && [ "$n_native" -ge "$n_compiled" ] && echo 0 || echo 1)" \
    "$n_native of $n_compiled compile lines carry -O3 -march=native"
  so=$tmp/lib/sorvex/libs/sorvex.so
  objdump -d "$so" >"$tmp/sorvex.dis"
  so_fma=$(fma_count "$tmp/sorvex.dis")
  record "installed sorvex.so" "$so_fma" "$so_fma FMA instructions"
  # The reference test with the helpers and fixtures it needs, against that install.
  mkdir -p "$tmp/reftests"
  cp -r "$root"/tests/testthat/helper-*.R "$root/tests/testthat/fixtures" \
    "$root/tests/testthat/test-reference-cases.R" "$tmp/reftests/"
  status=0
  counts=$(Rscript "$root/tools/run_testthat.R" "$tmp/lib" "$tmp/reftests" 2>&1 |
    tee "$tmp/reftests.log" | tail -n 1) || status=$?
  read -r n_pass n_fail <<<"$counts" || true
  if [ "$status" -ne 0 ] || [ "${n_fail:-1}" != 0 ] || [ "${n_pass:-0}" = 0 ]; then
    tail -30 "$tmp/reftests.log"
    status=1
  fi
  n_cases=$(Rscript -e 'cat(length(readRDS(commandArgs(TRUE)[1])))' \
    "$tmp/reftests/fixtures/scan-cases.rds")
  record "reference scans against that install" "$status" \
    "test ${n_pass:-?} passed, ${n_fail:-?} failed ($n_cases cases: outputs, warnings, trace)"
fi

# Without the pragma the same flags would fuse: a plain a*x + y at -O3 -march=native.
# On a target without FMA instructions (a) and (b) show nothing about contraction.
printf 'double axpy(double a, double x, double y) { return a * x + y; }\n' >"$tmp/axpy.cpp"
g++ -O3 -march=native -S "$tmp/axpy.cpp" -o "$tmp/axpy.s"
native_control=$(fma_count "$tmp/axpy.s")
if [ "$native_control" -gt 0 ]; then
  results+=("INFO  -march=native here fuses a*x + y without the pragma ($native_control FMA)")
else
  results+=("INFO  -march=native here has no FMA: (a) and (b) do not test contraction")
fi

echo "== (c) library sources compiled for an FMA target"
asm=$tmp/asm
mkdir -p "$asm"
cppflags=$(R CMD config --cppflags)
includes=(-I"$root/src")
for d in "$root"/src/*/; do includes+=(-I"$d"); done
# Control: the same contraction without the header must produce FMA, or the grep
# below proves nothing.
cp "$tmp/axpy.cpp" "$asm/control.cpp"
compile_all() {  # label, compiler, flags...
  local label=$1 cxx=$2
  shift 2
  if ! command -v "$cxx" >/dev/null; then
    record "$label" 0 "skipped: $cxx not installed"
    return
  fi
  "$cxx" "$@" -S "$asm/control.cpp" -o "$asm/control-$cxx.s"
  local control total=0 n s
  control=$(fma_count "$asm/control-$cxx.s")
  local per_file=""
  for src in "$root"/src/*.cpp "$root"/src/*/*.cpp; do
    s=$asm/$(basename "$src" .cpp)-$cxx.s
    # shellcheck disable=SC2086
    "$cxx" "$@" $cppflags "${includes[@]}" -S "$src" -o "$s"
    n=$(fma_count "$s")
    total=$((total + n))
    per_file+=" $(basename "$src"):$n"
  done
  record "$label" "$([ "$control" -gt 0 ] && [ "$total" -eq 0 ] && echo 0 || echo 1)" \
    "control file $control FMA, library$per_file"
}
compile_all "g++ -O2 -march=haswell -ffp-contract=fast" g++ -O2 -march=haswell -ffp-contract=fast
# clang's own 'fast' mode is defined to disregard pragmas, so its default 'on' is what
# the pragma must overrule.
compile_all "clang++-14 -O2 -march=haswell -ffp-contract=on" clang++-14 -O2 -march=haswell \
  -ffp-contract=on

echo
printf '%s\n' "${results[@]}"
exit "$failed"
