#!/usr/bin/env bash
# Copies the package sources of a checkout into a new directory, without build products
# or scratch files: the files git tracks when the checkout is a git work tree and git
# works there (a clone owned by another user included), otherwise the whole tree minus
# .git and what builds and checks leave behind (an unpacked tarball, a machine without
# git), the demo's figures included. R CMD build applies .Rbuildignore to the
# copy afterwards.
#
#   bash tools/export-tree.sh SOURCE DEST     # DEST must not exist yet
set -euo pipefail
src=$(cd "$1" && pwd)
dest=$2
[ ! -e "$dest" ] || { echo "export-tree: $dest exists already" >&2; exit 1; }
mkdir -p "$dest"

git_files() {  # the tracked files, NUL-separated; fails unless SOURCE is a work tree's top
  command -v git >/dev/null || return 1
  # safe.directory: git refuses a repository owned by another user without it.
  local g=(git -c safe.directory="$src" -C "$src")
  [ "$("${g[@]}" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] || return 1
  "${g[@]}" ls-files -z
}

list=$(mktemp)
trap 'rm -f "$list"' EXIT
if git_files >"$list" && [ -s "$list" ]; then
  echo "export-tree: the files git tracks in $src"
  # a tracked file deleted in the work tree (not yet committed) is not there to copy
  (cd "$src" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done <"$list" |
    xargs -0 cp --parents -t "$dest")
else
  echo "export-tree: no usable git work tree at $src; copying the tree minus build products"
  tar -C "$src" --exclude=./.git --exclude='./.lib' --exclude='./.lib-*' \
    --exclude='./tests/native/build*' --exclude='*.o' --exclude='*.so' \
    --exclude='*.Rcheck' --exclude='./sorvex_*.tar.gz' --exclude='00LOCK-*' \
    --exclude='.Rhistory' --exclude='.RData' --exclude='./sorvex-demo*.png' \
    --exclude='./demo-out' \
    -cf - . | tar -C "$dest" -xf -
fi
