#!/usr/bin/env bash
# The speed benchmarks in one command: native scan vs the mandated-call loop vs a pure-R
# EM, the R-side overhead of pmscan(), and parallel speed-ups beside the machine's own
# baseline. Usage, from anywhere: bash bench/speed.sh [library]   (default .lib)
# About an hour on a 15-core machine, most of it bench-parallel.R (see its options for
# a shorter run). See bench/README.md for how to read it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
lib=$(realpath -m "${1:-.lib}")

# The allocation column needs the bench package; install it the way tools/setup.sh
# installs system packages, or go on without that column.
has_bench() {
  Rscript -e 'quit(status = !requireNamespace("bench", quietly = TRUE))' 2>/dev/null
}
if ! has_bench; then
  if ! dpkg-query -W -f='${Status}' r-cran-bench 2>/dev/null |
    grep -q "install ok installed"; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing system package: r-cran-bench"
    { $sudo apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq r-cran-bench \
        >/dev/null; } || true
  fi
  if ! has_bench; then
    echo "NOTE: package bench is not available; the allocation column is left out."
    export SORVEX_BENCH_NO_ALLOC=1
  fi
fi

echo "sorvex speed benchmarks: library $lib, $(date -u '+%Y-%m-%d %H:%M UTC')," \
  "nproc $(nproc)"
echo "start: $(uptime)"
Rscript bench/bench-em.R "$lib"
Rscript bench/bench-overhead.R "$lib"
Rscript bench/bench-parallel.R "$lib"
echo "end: $(uptime)"
