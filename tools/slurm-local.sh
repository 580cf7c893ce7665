#!/usr/bin/env bash
# Runs permutations through a real scheduler on this one machine: a one-node Slurm
# cluster on localhost, jobs submitted by future.batchtools, the result compared with a
# serial run by identical(). Outside CI: setting up the cluster needs root (or sudo)
# and Debian's slurm-wlm and munge.
#
#   bash tools/slurm-local.sh [n_perm]                     # a quick check, 40 by default
#   bash tools/slurm-local.sh --bench [n_perm [workers]]   # bench/bench-slurm.R
#   bash tools/slurm-local.sh --start                      # only bring the cluster up
#
# When `sinfo` already shows an idle node, that cluster is used as it is; otherwise
# whatever of slurm-wlm, munge and future.batchtools is missing is installed,
# /etc/slurm/slurm.conf is written for a single node named after this host with all its
# CPUs, and the daemons are started (without systemd, as in a container). After a
# restart of the machine, `--start` brings the same cluster up again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=check
case ${1:-} in
  --bench) mode=bench; shift ;;
  --start) mode=start; shift ;;
  -*) echo "slurm-local.sh: unknown option '$1'" >&2; exit 2 ;;
esac
n_perm=${1:-}
n_workers=${2:-}
# batchtools finds a user's jobs in squeue by $USER: unset, every running job would look
# as if it had died
export USER=${USER:-$(id -un)}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

have_cluster() { sinfo -h -o '%t' 2>/dev/null | grep -Eq '^(idle|mix|alloc)'; }

set_up_cluster() {
  echo "Configuring a one-node Slurm cluster on $(hostname -s)"
  if [ ! -x /usr/sbin/slurmctld ] || [ ! -x /usr/sbin/munged ] ||
    ! Rscript --vanilla -e 'quit(status = !requireNamespace("future.batchtools", quietly = TRUE))' \
      >/dev/null 2>&1; then
    echo "Installing slurm-wlm, munge and future.batchtools"
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq slurm-wlm munge \
      r-cran-future.batchtools >/dev/null
  fi
  local host mem
  host=$(hostname -s)
  # a little below the free memory, so that the node never counts as short of it
  mem=$(awk '/MemTotal/ {print int($2 / 1024 * 0.9)}' /proc/meminfo)
  $sudo mkdir -p /etc/slurm /var/spool/slurmd /var/spool/slurmctld /var/log/slurm
  $sudo chown slurm: /var/spool/slurmctld /var/log/slurm
  $sudo tee /etc/slurm/slurm.conf >/dev/null <<CONF
ClusterName=local
SlurmctldHost=$host
AuthType=auth/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
ReturnToService=2
SlurmctldPidFile=/run/slurmctld.pid
SlurmdPidFile=/run/slurmd.pid
SlurmdSpoolDir=/var/spool/slurmd
StateSaveLocation=/var/spool/slurmctld
SlurmUser=slurm
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
# schedule a batch job as soon as it is submitted, not up to 3 s later
SchedulerParameters=batch_sched_delay=0
SlurmctldLogFile=/var/log/slurm/slurmctld.log
SlurmdLogFile=/var/log/slurm/slurmd.log
NodeName=$host CPUs=$(nproc) RealMemory=$mem State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
  if [ ! -s /etc/munge/munge.key ]; then
    $sudo mungekey --create 2>/dev/null ||
      $sudo dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 status=none
    $sudo chown munge: /etc/munge/munge.key
    $sudo chmod 400 /etc/munge/munge.key
  fi
  $sudo mkdir -p /run/munge
  $sudo chown munge: /run/munge
  # a daemon that survived (only the node went down, say) is left running
  if ! pidof munged >/dev/null; then
    if [ -z "$sudo" ]; then su -s /bin/sh munge -c /usr/sbin/munged; else sudo -u munge /usr/sbin/munged; fi
  fi
  pidof slurmctld >/dev/null || $sudo /usr/sbin/slurmctld
  pidof slurmd >/dev/null || $sudo /usr/sbin/slurmd
  for _ in $(seq 30); do have_cluster && return 0; sleep 1; done
  echo "The Slurm node did not come up; see /var/log/slurm/." >&2
  exit 1
}

have_cluster || set_up_cluster
sinfo
[ "$mode" != start ] || exit 0
# sorvex into .lib/ of this checkout, as for the tests; setup.sh reads its own
# positional arguments (a set name), so it must not see this script's
set --
source "$root/tools/setup.sh" test
cd "$root"
if [ "$mode" = bench ]; then
  Rscript bench/bench-slurm.R "$root/.lib" ${n_perm:+"$n_perm"} ${n_workers:+"$n_workers"}
else
  Rscript tools/slurm-perm.R "$root/.lib" "${n_perm:-40}"
fi
