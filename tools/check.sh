#!/usr/bin/env bash
# Builds the source tarball from the files git tracks, or from the tree minus build
# products where there is no git (tools/export-tree.sh), so local build products and
# scratch files never leak in, and runs R CMD check --as-cran --no-manual on it. Exits
# non-zero when the check reports an ERROR or a WARNING; NOTEs are explained in
# cran-comments.md. NOT_CRAN is left unset, as on CRAN: the fuzz suites and the cluster
# tests skip (tools/test.sh runs them).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/setup.sh
source "$here/setup.sh" test
cd "$SORVEX_ROOT"

work=$(mktemp -d)
trap 'rm -rf "$work"; setup_chown_back' EXIT
bash "$here/export-tree.sh" "$SORVEX_ROOT" "$work/sorvex"

cd "$work"
R CMD build --no-manual sorvex
tarball=$(ls sorvex_*.tar.gz)
# Offline: no repository to ask about suggested packages or incoming checks.
env -u NOT_CRAN _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  R CMD check --as-cran --no-manual "$tarball" || true

log=sorvex.Rcheck/00check.log
[ -f "$log" ] || { echo "R CMD check did not write its log"; exit 1; }
mkdir -p "$SORVEX_ROOT/.lib"
cp "$log" "$SORVEX_ROOT/.lib/00check.log"
status=$(grep '^Status:' "$log" || echo "Status: unknown")
echo "$status (log copied to .lib/00check.log)"
if grep -q '^Status:.*\(ERROR\|WARNING\)' "$log" || ! grep -q '^Status:' "$log"; then
  grep -B2 -A12 '\.\.\. \(ERROR\|WARNING\)' "$log" || true
  exit 1
fi
