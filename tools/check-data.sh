#!/usr/bin/env bash
# Checks that data-raw/ reproduces the shipped data: remakes every file with
# tools/make-data.sh in a temporary directory and compares it with the shipped one,
# text byte for byte and .rda files by the objects they hold (identical() after load():
# an .rda file's bytes also record the version of R that wrote it). Every file under
# data/ and inst/extdata/ must be made by some script. One PASS or FAIL line per check;
# exits non-zero on a difference.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# R packages that tools/setup.sh installed from CRAN live in .lib beside sorvex.
export R_LIBS="$root/.lib${R_LIBS:+:$R_LIBS}"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvex-check-data.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0
pass() { echo "PASS  $1"; }
fail() { echo "FAIL  $1"; failed=1; }

if ! bash "$root/tools/make-data.sh" "$tmp/out"; then
  fail "tools/make-data.sh did not finish"
  exit 1
fi

same_rda() {  # shipped, remade: the same object names, each identical()
  Rscript --vanilla -e '
    f <- commandArgs(trailingOnly = TRUE)
    shipped <- new.env()
    remade <- new.env()
    load(f[1], shipped)
    load(f[2], remade)
    same <- identical(sort(ls(shipped)), sort(ls(remade))) &&
      all(vapply(ls(shipped), function(n) identical(shipped[[n]], remade[[n]]), NA))
    quit(status = if (same) 0 else 1)' "$1" "$2"
}

while IFS= read -r rel; do
  shipped=$root/$rel
  remade=$tmp/out/$rel
  if [ ! -f "$shipped" ]; then
    fail "$rel: made by data-raw/ but not shipped"
  elif [[ $rel == *.rda ]]; then
    if same_rda "$shipped" "$remade"; then pass "$rel: the same objects (identical())"
    else fail "$rel: the remade objects differ from the shipped ones"; fi
  elif cmp -s "$shipped" "$remade"; then
    pass "$rel: byte for byte as shipped"
  else
    fail "$rel: the remade file differs from the shipped one"
  fi
done < <(cd "$tmp/out" && find . -type f | sed 's|^\./||' | sort)

while IFS= read -r rel; do
  if [ ! -f "$tmp/out/$rel" ]; then fail "$rel: shipped but made by no script in data-raw/"; fi
done < <(cd "$root" && find data inst/extdata -type f 2>/dev/null | sort)

exit "$failed"
