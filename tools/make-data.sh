#!/usr/bin/env bash
# Remakes the shipped example data from data-raw/: installs sorvex from this checkout
# into a temporary library and runs every data-raw/*.R script with it, each writing its
# files under OUTDIR (default: the package root) at the paths they are shipped at.
# Usage: bash tools/make-data.sh [OUTDIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "${1:-$root}"
out=$(cd "${1:-$root}" && pwd)
lib=$(mktemp -d "${TMPDIR:-/tmp}/sorvex-data.XXXXXX")
trap 'rm -rf "$lib"; find "$root/src" \( -name "*.o" -o -name "*.so" \) -delete' EXIT
R CMD INSTALL --preclean --no-multiarch -l "$lib" "$root" >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
for script in "$root"/data-raw/*.R; do
  echo "== ${script#"$root"/}"
  Rscript --vanilla "$script" "$lib" "$out"
done
