#!/usr/bin/env bash
# Installs whatever is missing and installs sorvex into .lib/ inside this checkout.
# Idempotent: a second run installs no system or R package.
#
#   bash tools/setup.sh [demo|test]     # default: test
#   bash tools/setup.sh --check [demo|test]   # list what is missing; exit 1 if anything
#
# tools/demo.sh sources it with "demo" (R, a C++ compiler, make, the R packages sorvex
# imports), tools/test.sh and tools/check.sh with "test" (also what every test suite
# uses). System packages come from apt without recommends. R packages are looked for
# from R itself, so an R that is not Debian's counts too; the missing ones come from
# Debian's r-cran-* when R is Debian's, otherwise from CRAN into .lib/. When sourced, it
# exports R_LIBS with .lib/ first, so every later R process finds both. Run by root in a
# clone another user owns, it gives the files root made there back to that user at
# exit; a .lib this user cannot write stops it with what to do.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export SORVEX_ROOT=$root
sorvex_lib=$root/.lib
export R_LIBS="$sorvex_lib${R_LIBS:+:$R_LIBS}"

setup_check_only=0
if [ "${1:-}" = --check ]; then setup_check_only=1; shift; fi
setup_set=${1:-test}
case $setup_set in demo | test) ;; *) echo "setup.sh: unknown set '$setup_set'" >&2; exit 2 ;; esac

# R packages the package imports (DESCRIPTION) and, for "test", what the suites use.
r_pkgs_demo=(cli)
r_pkgs_test=(cli testthat callr processx future withr)
# System packages beyond R and a compiler that the test suites need: googletest for the
# native suite, clang-14 and valgrind for the sanitizer and memcheck suites, pandoc for
# R CMD check's look at the top-level markdown files.
sys_pkgs_test=(libgtest-dev googletest clang-14 clang-format-14 binutils valgrind pandoc)

say() { echo "setup: $*"; }

as_root() {  # runs a command as root: directly, or through sudo
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup: need root to run: $*; run as root or install sudo" >&2
    return 1
  fi
}

apt_updated=0
apt_install() {  # package...: installs them, refreshing the lists once per run
  command -v apt-get >/dev/null || {
    echo "setup: no apt-get here; install these yourself: $*" >&2
    return 1
  }
  say "installing system packages: $*"
  if [ "$apt_updated" -eq 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    apt_updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

deb_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Debian's R: the r-base-core package is installed and is the R on the PATH.
r_is_debian() {
  command -v dpkg-query >/dev/null && deb_installed r-base-core &&
    [ "$(R RHOME 2>/dev/null)" = /usr/lib/R ]
}

missing_sys_pkgs() {  # prints the system packages to install, one a line
  if ! command -v R >/dev/null; then
    # No R at all: Debian's, with what building a package needs.
    if [ "$setup_set" = test ]; then echo r-base-dev; else printf '%s\n' r-base-core g++ make; fi
  elif r_is_debian && [ "$setup_set" = test ]; then
    deb_installed r-base-dev || echo r-base-dev
  else
    command -v g++ >/dev/null || echo g++
    command -v make >/dev/null || echo make
  fi
  if [ "$setup_set" = test ]; then
    local p
    for p in "${sys_pkgs_test[@]}"; do
      deb_installed "$p" || echo "$p"
    done
  fi
}

missing_r_pkgs() {  # package...: prints those R cannot load, one a line
  Rscript --vanilla -e 'for (p in commandArgs(TRUE))
    if (!requireNamespace(p, quietly = TRUE)) cat(p, "\n", sep = "")' "$@"
}

# package...: from Debian's r-cran-* where R is Debian's and apt has them, the rest
# from CRAN into .lib/.
install_r_pkgs() {
  local p rest=() debs=()
  for p in "$@"; do
    local deb="r-cran-${p,,}"
    if r_is_debian && command -v apt-cache >/dev/null &&
      apt-cache show "$deb" >/dev/null 2>&1; then
      debs+=("$deb")
    else
      rest+=("$p")
    fi
  done
  [ ${#debs[@]} -eq 0 ] || apt_install "${debs[@]}"
  [ ${#debs[@]} -eq 0 ] || mapfile -t rest < <(missing_r_pkgs "$@")
  [ ${#rest[@]} -gt 0 ] || return 0
  say "installing R packages from CRAN into $sorvex_lib: ${rest[*]}"
  mkdir -p "$sorvex_lib"
  Rscript --vanilla -e 'a <- commandArgs(TRUE)
    install.packages(a[-1], lib = a[1], repos = "https://cloud.r-project.org")
    bad <- a[-1][!vapply(a[-1], requireNamespace, NA, quietly = TRUE)]
    if (length(bad)) stop("could not install: ", paste(bad, collapse = ", "))' \
    "$sorvex_lib" "${rest[@]}"
}

# library: fails with what to do when this user cannot write it all, as after a set-up
# by root (mktemp or mv would fail later with a bare "Permission denied").
check_lib_writable() {
  local lib=$1 bad me
  me=$(id -un)
  if [ ! -e "$lib" ]; then
    [ -w "$(dirname "$lib")" ] && return 0
    echo "setup: cannot create $lib: $(dirname "$lib") is not writable by $me" >&2
    return 1
  fi
  bad=$(find "$lib" ! -writable -print -quit 2>/dev/null || echo "$lib")
  [ -n "$bad" ] || return 0
  echo "setup: $lib is not writable by $me ($bad is owned by $(stat -c %U "$bad"));" \
    "run \`sudo chown -R $me $lib\` or remove it (\`sudo rm -rf $lib\`), then run this again" >&2
  return 1
}

# Run as root in a clone someone else owns, whatever this run (and the script that
# sourced it) creates there would be root's, and that user's next set-up could not
# replace it: at exit, on failure too, every root-owned file in the clone goes back to
# the clone's owner. A caller that sets an EXIT trap of its own calls this in it.
setup_chown_back() {
  local top=$SORVEX_ROOT
  [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u "$top")" -ne 0 ] || return 0
  find "$top" -xdev -uid 0 -print0 | xargs -0 -r chown -h --reference="$top" || true
}

# source directory, library: installs sorvex into a fresh library beside the target and
# only then swaps it in, so a failed build leaves the installed copy as it was.
install_sorvex() {
  local src=$1 lib=$2 stage status=0
  check_lib_writable "$lib" || return 1
  mkdir -p "$lib"
  stage=$(mktemp -d "$lib/.staging-XXXXXX")
  R CMD INSTALL --preclean --no-multiarch -l "$stage" "$src" >"$stage/install.log" 2>&1 ||
    status=$?
  # R CMD INSTALL leaves object files in the source tree; they are build products only.
  find "$src/src" \( -name '*.o' -o -name '*.so' \) -delete
  cp "$stage/install.log" "$lib/install.log"
  if [ "$status" -ne 0 ] || [ ! -d "$stage/sorvex" ]; then
    cat "$stage/install.log"
    rm -rf "$stage"
    echo "setup: installing sorvex failed; $lib/sorvex is left as it was" >&2
    return 1
  fi
  rm -rf "$lib/sorvex.old"
  if [ -d "$lib/sorvex" ]; then mv "$lib/sorvex" "$lib/sorvex.old"; fi
  mv "$stage/sorvex" "$lib/sorvex"
  rm -rf "$lib/sorvex.old" "$stage"
}

setup_main() {
  local sys r_pkgs=("${r_pkgs_demo[@]}")
  [ "$setup_set" = demo ] || r_pkgs=("${r_pkgs_test[@]}")
  mapfile -t sys < <(missing_sys_pkgs)
  if [ "$setup_check_only" = 1 ]; then
    local r=()
    if command -v Rscript >/dev/null; then mapfile -t r < <(missing_r_pkgs "${r_pkgs[@]}"); fi
    if [ ${#sys[@]} -eq 0 ] && [ ${#r[@]} -eq 0 ]; then say "nothing to install"; return 0; fi
    say "missing: ${sys[*]} ${r[*]}"
    return 1
  fi
  # before anything is installed, so a run that cannot finish changes nothing
  check_lib_writable "$sorvex_lib" || return 1
  [ ${#sys[@]} -eq 0 ] || apt_install "${sys[@]}"
  mapfile -t r_pkgs < <(missing_r_pkgs "${r_pkgs[@]}")
  [ ${#r_pkgs[@]} -eq 0 ] || install_r_pkgs "${r_pkgs[@]}"
  say "installing sorvex into $sorvex_lib"
  install_sorvex "$root" "$sorvex_lib"
}

if [ "${SORVEX_SKIP_SETUP:-0}" = 1 ] || [ "${SORVEX_SETUP_FUNCTIONS_ONLY:-0}" = 1 ]; then
  return 0 2>/dev/null || exit 0
fi
# An interrupt exits through the EXIT trap too.
trap setup_chown_back EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
setup_main
