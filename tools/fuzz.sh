#!/usr/bin/env bash
# The long fuzz run: the test-fuzz-*.R tests with many more seeded cases, huge grids
# included, against the package in .lib (or, with --sanitized, in .lib-san under the
# sanitizers, as left by tools/sanitize.sh). Prints "N passed, N failed" last.
#
#   bash tools/fuzz.sh [--sanitized] [N] [SEED] [N_PMSCAN]   # defaults: 5000, 1, N
#
# N_PMSCAN is the number of malformed pmscan(), pmscan_perm(), find_peaks() and
# lod_interval() calls (test-fuzz-pmscan.R), about 20 a second.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
lib=$root/.lib
env_extra=()
if [ "${1:-}" = "--sanitized" ]; then
  shift
  lib=$root/.lib-san
  reports=$lib/reports-fuzz
  rm -rf "$reports" && mkdir -p "$reports"
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  env_extra=(LD_PRELOAD="$preload" SORVEX_SANITIZED=1
    ASAN_OPTIONS="detect_leaks=0:allow_user_segv_handler=0:exitcode=86:allocator_may_return_null=1:max_allocation_size_mb=3072:log_path=$reports/asan"
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87:log_path=$reports/ubsan")
fi
n=${1:-5000}
seed=${2:-1}
n_pmscan=${3:-$n}
[ -d "$lib/sorvex" ] || { echo "sorvex is not installed in $lib"; exit 1; }
start=$SECONDS
# NOT_CRAN: the fuzz tests skip on CRAN.
env "${env_extra[@]}" NOT_CRAN=true SORVEX_FUZZ_N="$n" SORVEX_FUZZ_SEED="$seed" \
  SORVEX_FUZZ_HUGE=1 SORVEX_FUZZ_PMSCAN_N="$n_pmscan" \
  Rscript -e '
    a <- commandArgs(TRUE)
    .libPaths(c(a[1], .libPaths()))
    suppressPackageStartupMessages({library(testthat); library(sorvex)})
    res <- as.data.frame(test_dir(file.path(a[2], "tests", "testthat"), filter = "fuzz",
                                  package = "sorvex", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
    bad <- res$failed > 0 | res$error
    cat(sprintf("%d %d\n", sum(!bad & !res$skipped), sum(bad)))
  ' "$lib" "$root" >"$lib/fuzz.log" 2>&1
tail -n 30 "$lib/fuzz.log"
read -r p f <<<"$(tail -n 1 "$lib/fuzz.log")"
p=${p:-0}
f=${f:-1}
if [ -n "${reports:-}" ] && compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* | head -60
  f=$((f + 1))
fi
echo "fuzz: $n cases a generator ($n_pmscan of pmscan) from seed $seed in $((SECONDS - start)) s"
echo "$p passed, $f failed"
[ "$f" -eq 0 ]
