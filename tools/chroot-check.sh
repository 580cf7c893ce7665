#!/usr/bin/env bash
# Runs the README's two commands on a minimal Debian 12 (no git, no R, no compiler) built
# with debootstrap, and prints for each its wall time, exit status, the Debian packages
# it installed and the disk the chroot then uses. Run by hand, as root; not part of CI.
#
#   bash tools/chroot-check.sh [--clone] [DIR]    # DIR default /var/tmp/sorvex-chroot
#
# The project goes in as an export of its files without .git (an unpacked tarball), or
# with --clone as a git clone in the home of a user, newcomer, owned by that user, while
# the commands run as root, with git installed first (git's "dubious ownership" refusal);
# then that user runs `bash tools/demo.sh` too, which needs root's runs to have left
# nothing of root's in the clone (they chown it back). The bare debootstrap tree is kept
# in /var/tmp/sorvex-bookworm-base.tar (SORVEX_CHROOT_BASE) and reused by later runs;
# delete it to start from the mirror again.
# Everything goes to DIR.log, each command's output also to DIR.<command>.log.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=export
if [ "${1:-}" = --clone ]; then mode=clone; shift; fi
dir=$(realpath -m "${1:-/var/tmp/sorvex-chroot}")
mirror=${SORVEX_MIRROR:-http://deb.debian.org/debian}
log=$dir.log
base=${SORVEX_CHROOT_BASE:-/var/tmp/sorvex-bookworm-base.tar}
user=newcomer
proj=/root/sorvex
[ "$mode" = export ] || proj=/home/$user/sorvex
[ "$(id -u)" -eq 0 ] || { echo "chroot-check: run as root" >&2; exit 1; }

note() { echo "chroot-check: $*" | tee -a "$log"; }
in_chroot() {  # command line, run by bash in the chroot with a clean environment
  chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}
in_chroot_as_user() {  # the same, as $user
  chroot --userspec="$(in_chroot "id -u $user"):$(in_chroot "id -g $user")" "$dir" \
    /usr/bin/env -i HOME="/home/$user" USER="$user" LOGNAME="$user" TERM=dumb \
    LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin /bin/bash -c "$1"
}

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
}
trap unmount_all EXIT
mount_in() {  # mount arguments..., target inside the chroot
  local target=$dir${*: -1}
  mkdir -p "$target"
  mount "${@:1:$#-1}" "$target"
  mounted+=("$target")
}

make_base() {
  if [ ! -f "$base" ]; then
    command -v debootstrap >/dev/null ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
    note "debootstrap --variant=minbase bookworm from $mirror"
    rm -rf "$dir.base"
    debootstrap --variant=minbase bookworm "$dir.base" "$mirror" >>"$log" 2>&1 ||
      { note "debootstrap failed (see $log)"; exit 1; }
    tar -C "$dir.base" -cf "$base" .
    rm -rf "$dir.base"
  fi
  # A run killed before its clean-up leaves /dev bound inside: never delete through it.
  if grep -q " $dir/" /proc/mounts; then
    note "something is still mounted under $dir; unmount it first"
    exit 1
  fi
  rm -rf --one-file-system "$dir"
  mkdir -p "$dir"
  tar -C "$dir" -xf "$base"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
}

copy_project() {
  if [ "$mode" = export ]; then
    bash "$root/tools/export-tree.sh" "$root" "$dir$proj" >>"$log"
  else
    in_chroot 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends git' >>"$log" 2>&1
    in_chroot "useradd -m $user" >>"$log" 2>&1
    git -c safe.directory="$root" -c safe.directory="$root/.git" clone -q "$root" "$dir$proj"
    chown -R "$(in_chroot "id -u $user"):$(in_chroot "id -g $user")" "$dir$proj"
  fi
}

packages() { in_chroot "dpkg -l | grep -c '^ii'"; }
# The whole chroot, and without the .debs apt keeps after installing them.
disk_mb() {
  echo "$(du -sxm "$dir" | cut -f1) MB ($(du -sxm --exclude="$dir/var/cache/apt" "$dir" | cut -f1)"\
" MB without apt's cache)"
}

summary=()
run_step() {  # command line in the project's directory[, "user" to run it as $user]
  local name=$1 who=${2:-root} before after start status=0 disk tag run=in_chroot
  tag=$(basename "${name##* }")
  if [ "$who" = user ]; then run=in_chroot_as_user tag+=-as-$user name+=" (as $user)"; fi
  before=$(packages)
  start=$SECONDS
  note "running: $name"
  $run "cd $proj && ${1}" >"$dir.$tag.log" 2>&1 || status=$?
  local wall=$((SECONDS - start))
  cat "$dir.$tag.log" >>"$log"
  after=$(packages)
  disk=$(disk_mb)
  summary+=("$(printf '%-18s wall %4d s  exit %d  packages %d -> %d (+%d)  chroot %s' \
    "$name" "$wall" "$status" "$before" "$after" "$((after - before))" "$disk")")
}

# All in one function, so bash has read the whole script before it starts (an edit
# during a long run cannot break it).
main() {
  : >"$log"
  note "project $root as $mode into $dir"
  make_base
  mount_in -t proc proc /proc
  mount_in -t sysfs sysfs /sys
  mount_in --bind /dev /dev
  mount_in -t devpts devpts /dev/pts
  mount_in -t tmpfs tmpfs /dev/shm
  copy_project
  local t tools=""
  for t in git R g++; do tools+=", $t $(in_chroot "command -v $t || echo absent")"; done
  note "before: $(packages) packages$tools"
  run_step "bash tools/demo.sh"
  png=$(in_chroot 'Rscript -e "cat(capabilities(\"png\"))"' 2>&1 || true)
  run_step "bash tools/test.sh"
  local left=""
  if [ "$mode" = clone ]; then
    left=$(find "$dir$proj" -uid 0 | wc -l)
    run_step "bash tools/demo.sh" user
  fi
  {
    echo "== summary ($mode, Debian $(cat "$dir/etc/debian_version"), $(date -u '+%F %T') UTC)"
    printf '%s\n' "${summary[@]}"
    echo "capabilities(\"png\") after the demo: $png"
    echo "demo PNGs: $(cd "$dir$proj" && ls -1 demo-out/*.png 2>/dev/null | tr '\n' ' ')"
    echo "PNGs in the package root: $(cd "$dir$proj" && ls -1 ./*.png 2>/dev/null | wc -l)"
    [ -z "$left" ] || echo "files of root's in $user's clone after root's runs: $left"
    echo "last line of tools/test.sh: $(tail -n 1 "$dir.test.sh.log")"
  } | tee -a "$log"
}
main "$@"; exit
