#!/usr/bin/env bash
# Installs whatever is missing (system packages, R packages) and installs sorvex into
# .lib/ inside this checkout. Sourced by tools/demo.sh and tools/test.sh; idempotent.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export SORVEX_ROOT=$root

if [ "${SORVEX_SKIP_SETUP:-0}" = 1 ]; then return 0 2>/dev/null || exit 0; fi

# Debian packages the build and the test suites need.
apt_pkgs=(r-base-dev r-recommended g++ make libgtest-dev googletest
          r-cran-testthat r-cran-cli r-cran-callr r-cran-processx
          r-cran-future r-cran-future.apply
          clang-14 clang-format-14 binutils valgrind pandoc)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing system packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p "$root/.lib"
echo "Installing sorvex into $root/.lib"
R CMD INSTALL --preclean --no-multiarch -l "$root/.lib" "$root" >"$root/.lib/install.log" 2>&1 ||
  { cat "$root/.lib/install.log"; exit 1; }
# R CMD INSTALL leaves object files in the source tree; they are build products only.
find "$root/src" -name '*.o' -delete -o -name '*.so' -delete
