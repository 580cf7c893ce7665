#!/usr/bin/env bash
# Checks of the set-up itself, one PASS or FAIL line each (SKIP where the machine cannot
# show it), for tools/test.sh:
# - an unpacked tree without .git, with build products lying about, exports the files
#   git tracks and nothing else;
# - a clone owned by another user (git's "dubious ownership") still exports through git;
# - a second set-up finds nothing to install;
# - a failed build leaves the installed copy in place and loadable; a good one swaps in;
# - a set-up by root in a clone another user owns leaves that user nothing of root's,
#   so the user's own set-up then works; a .lib the user cannot write stops the set-up
#   with what to do;
# - the demo's figures are neither tracked nor shipped;
# - the README's walkthrough is the demo's script, line for line, and the output it
#   shows is what the walkthrough prints now.
# Run after tools/setup.sh (sorvex in .lib).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

record() {  # name, status (0 = pass, 77 = skip), detail
  case $2 in
    0) echo "PASS  $1" ;;
    77) echo "SKIP  $1: $3" ;;
    *) echo "FAIL  $1${3:+: $3}" ;;
  esac
}
listing() { (cd "$1" && find . -type f | LC_ALL=C sort); }

# The tracked files at HEAD, as git archive ships them; without git, a copy of the tree.
if command -v git >/dev/null && git -c safe.directory="$root" -C "$root" rev-parse 2>/dev/null; then
  mkdir "$work/plain"
  git -c safe.directory="$root" -C "$root" archive HEAD | tar -C "$work/plain" -xf -
else
  bash "$here/export-tree.sh" "$root" "$work/plain" >/dev/null
fi

check_plain_export() {
  local t=$work/plain
  listing "$t" >"$work/want"
  mkdir -p "$t/.lib/sorvex" "$t/tests/native/build" "$t/sorvex.Rcheck" "$t/.git"
  touch "$t/.lib/sorvex/x" "$t/src/x.o" "$t/src/sorvex.so" "$t/tests/native/build/run_tests" \
    "$t/sorvex.Rcheck/00check.log" "$t/sorvex_0.0.1.tar.gz" "$t/.git/HEAD" \
    "$t/sorvex-demo-1.png" "$t/sorvex-demo-2.png"
  mkdir -p "$t/demo-out" && touch "$t/demo-out/sorvex-demo-1.png"
  bash "$here/export-tree.sh" "$t" "$work/out-plain" >/dev/null 2>&1 || return 1
  diff "$work/want" <(listing "$work/out-plain") >"$work/plain.diff"
}
check_plain_export
record "export of a tree without .git: the sources and no build products" $? \
  "$(head -5 "$work/plain.diff" 2>/dev/null)"

check_foreign_clone() {
  [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && [ -d "$root/.git" ] &&
    command -v git >/dev/null || return 77
  # A copy of .git and a checkout of HEAD: git clone would itself refuse a foreign
  # source, whatever safe.directory says on the command line.
  mkdir "$work/clone" && cp -r "$root/.git" "$work/clone/.git" &&
    git -C "$work/clone" reset -q --hard || return 1
  chown -R nobody "$work/clone"
  local out
  out=$(bash "$here/export-tree.sh" "$work/clone" "$work/out-clone" 2>&1) || return 1
  grep -q 'files git tracks' <<<"$out" || return 1
  diff "$work/want" <(listing "$work/out-clone") >/dev/null
}
check_foreign_clone
status=$?
[ "$status" -ne 77 ] || why="needs root, a user nobody and a git checkout with git"
record "export of a clone owned by another user goes through git" "$status" "${why:-}"

out=$(bash "$here/setup.sh" --check test 2>&1)
record "a second set-up installs nothing" $? "$out"

# The install function of tools/setup.sh on a copy of the installed package, with two
# ways a build fails: an import that is not installed (on which R CMD INSTALL alone
# removes the installed copy) and R code that does not parse.
break_import() { sed -i 's/^Imports:/Imports:\n    sorvexNoSuchPackage,/' "$1/DESCRIPTION"; }
break_r_code() { echo 'this is not R (' >>"$1/R/zzz-broken.R"; }
check_failed_build() {  # function that breaks a tree
  [ -d "$root/.lib/sorvex" ] || return 1
  rm -rf "$work/lib" "$work/broken"
  mkdir -p "$work/lib" && cp -a "$root/.lib/sorvex" "$work/lib/"
  local before
  before=$(cd "$work/lib" && find sorvex -type f -exec md5sum {} + | sort)
  bash "$here/export-tree.sh" "$root" "$work/broken" >/dev/null 2>&1 || return 1
  "$1" "$work/broken"
  (SORVEX_SETUP_FUNCTIONS_ONLY=1 source "$here/setup.sh" test &&
    install_sorvex "$work/broken" "$work/lib") >"$work/broken.log" 2>&1 && return 1
  [ "$before" = "$(cd "$work/lib" && find sorvex -type f -exec md5sum {} + | sort)" ] || return 1
  Rscript --vanilla -e 'library(sorvex, lib.loc = commandArgs(TRUE)[1])' "$work/lib" || return 1
  [ -z "$(find "$work/lib" -maxdepth 1 -name '.staging-*')" ]
}
for breakage in break_import break_r_code; do
  check_failed_build "$breakage"
  record "a failed build ($breakage) leaves the installed copy as it was, loadable" $?
done

check_good_build() {
  (SORVEX_SETUP_FUNCTIONS_ONLY=1 source "$here/setup.sh" test &&
    install_sorvex "$work/out-plain" "$work/lib") >"$work/good.log" 2>&1 || return 1
  Rscript --vanilla -e 'library(sorvex, lib.loc = commandArgs(TRUE)[1])' "$work/lib" || return 1
  [ -z "$(find "$work/lib" -maxdepth 1 \( -name '.staging-*' -o -name 'sorvex.old' \))" ]
}
check_good_build
record "a good build replaces the installed copy and leaves nothing behind" $?

# directory, command...: run there, as its owner would (R stops in a directory it
# cannot enter, as this script's may be for nobody)
as_nobody_in() {
  (cd "$1" && shift &&
    runuser -u nobody -- env -u SORVEX_SKIP_SETUP -u SORVEX_SETUP_FUNCTIONS_ONLY "$@")
}
setup_in() { env -u SORVEX_SKIP_SETUP -u SORVEX_SETUP_FUNCTIONS_ONLY bash "$1/tools/setup.sh" demo; }
roots_files() { [ -z "$(find "$1" -uid 0 -print -quit)" ]; }
# Root, then the clone's owner, run the set-up in a clone of nobody's: root's run (a good
# build, then a failed one) must leave nothing of root's behind, and nobody's run must
# then install; a .lib with a file of root's in it must stop nobody's run with a hint.
check_root_then_user() {
  [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null ||
    return 77
  local t=$work/owned/sorvex
  mkdir -p "$work/owned" && chmod 755 "$work" "$work/owned" &&
    cp -a "$work/out-plain" "$t" && chown -R nobody "$t" || return 1
  setup_in "$t" >"$work/owned-root.log" 2>&1 && [ -d "$t/.lib/sorvex" ] || return 1
  roots_files "$t" || { echo "root's files after a good build"; return 1; }
  as_nobody_in "$t" bash tools/setup.sh demo >"$work/owned-user.log" 2>&1 ||
    { tail -3 "$work/owned-user.log"; return 1; }
  break_import "$t" && chown nobody "$t/DESCRIPTION"
  setup_in "$t" >"$work/owned-broken.log" 2>&1 && return 1
  roots_files "$t" || { echo "root's files after a failed build"; return 1; }
  touch "$t/.lib/sorvex/root-was-here"
  local out
  out=$(as_nobody_in "$t" bash tools/setup.sh demo 2>&1) && return 1
  grep -q "not writable by nobody.*sudo chown -R nobody $t/.lib" <<<"$out" ||
    { echo "$out" | tail -2; return 1; }
}
check_root_then_user >"$work/owned.out" 2>&1
status=$?
[ "$status" -ne 77 ] || why="needs root, a user nobody and runuser"
record "a set-up by root in a clone of another user's leaves that user nothing of root's" \
  "$status" "${why:-$(tail -2 "$work/owned.out")}"

# Where the demo puts its figures: git ignores it, and R CMD build leaves it out.
check_demo_out() {
  if command -v git >/dev/null && [ -d "$root/.git" ]; then
    git -c safe.directory="$root" -C "$root" check-ignore -q demo-out/sorvex-demo-1.png ||
      { echo "git does not ignore demo-out/"; return 1; }
  fi
  mkdir "$work/build" && cp -a "$work/out-plain" "$work/build/sorvex" &&
    mkdir "$work/build/sorvex/demo-out" &&
    touch "$work/build/sorvex/demo-out/sorvex-demo-1.png" || return 1
  (cd "$work/build" && R CMD build --no-build-vignettes --no-manual sorvex) \
    >"$work/build.log" 2>&1 || { tail -3 "$work/build.log"; return 1; }
  ! tar -tzf "$work"/build/sorvex_*.tar.gz | grep -q demo-out ||
    { echo "R CMD build ships demo-out/"; return 1; }
}
check_demo_out >"$work/demo-out.out" 2>&1
record "the demo's figures are neither tracked by git nor shipped by R CMD build" $? \
  "$(tail -2 "$work/demo-out.out")"

# The code block after the marker line in README.md, against the script the demo runs.
check_readme_walkthrough() {
  awk '/^<!-- walkthrough: demo\/walkthrough.R -->$/ { marked = 1; next }
       marked && /^```r$/ { inside = 1; next }
       inside && /^```$/ { exit }
       inside { print }' "$root/README.md" >"$work/readme-walkthrough.R"
  [ -s "$work/readme-walkthrough.R" ] || return 1
  diff "$root/demo/walkthrough.R" "$work/readme-walkthrough.R" >"$work/walkthrough.diff"
}
check_readme_walkthrough
record "the README's walkthrough is demo/walkthrough.R" $? \
  "$(head -5 "$work/walkthrough.diff" 2>/dev/null)"

# The outputs the README shows, against what the walkthrough prints now (a run of the
# whole demo, a couple of minutes).
Rscript --vanilla "$here/walkthrough.R" --check "$root/.lib" >"$work/walkthrough-output.log" 2>&1
record "the README's walkthrough output is what the walkthrough prints now" $? \
  "$(grep -m 5 '^[-+][^-+]' "$work/walkthrough-output.log" || tail -3 "$work/walkthrough-output.log")"
