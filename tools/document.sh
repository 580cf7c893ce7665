#!/usr/bin/env bash
# Regenerates man/ and NAMESPACE from the roxygen comments in R/ (needs roxygen2, e.g.
# Debian's r-cran-roxygen2). The package is installed into a temporary library first
# and documented from there, so no compiler tool chain beyond R's own is needed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lib=$(mktemp -d)
trap 'rm -rf "$lib"; find "$root/src" \( -name "*.o" -o -name "*.so" \) -delete' EXIT
R CMD INSTALL --no-test-load -l "$lib" "$root" >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
cd "$root"
R_LIBS="$lib" Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
