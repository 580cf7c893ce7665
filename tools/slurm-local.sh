#!/usr/bin/env bash
# Runs permutations through a real scheduler on this one machine: a one-node Slurm
# cluster on localhost, jobs submitted by future.batchtools, the result compared with a
# serial run by identical(). Outside CI: setting up the cluster needs root (or sudo)
# and Debian's slurm-wlm and munge.
#
#   bash tools/slurm-local.sh [n_perm]
#
# When `sinfo` already shows an idle node, that cluster is used as it is; otherwise
# slurm-wlm, munge and future.batchtools are installed, /etc/slurm/slurm.conf is
# written for a single node named after this host with all its CPUs, and the daemons
# are started (without systemd, as in a container).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
n_perm=${1:-40}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

have_cluster() { sinfo -h -o '%t' 2>/dev/null | grep -Eq '^(idle|mix|alloc)'; }

set_up_cluster() {
  echo "Installing and configuring a one-node Slurm cluster on $(hostname -s)"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq slurm-wlm munge \
    r-cran-future.batchtools >/dev/null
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
  if [ -z "$sudo" ]; then su -s /bin/sh munge -c /usr/sbin/munged; else sudo -u munge /usr/sbin/munged; fi
  $sudo /usr/sbin/slurmctld
  $sudo /usr/sbin/slurmd
  for _ in $(seq 30); do have_cluster && return 0; sleep 1; done
  echo "The Slurm node did not come up; see /var/log/slurm/." >&2
  exit 1
}

have_cluster || set_up_cluster
sinfo
# sorvex into .lib/ of this checkout, as for the tests; setup.sh reads its own
# positional arguments (a set name), so it must not see this script's n_perm
set --
source "$root/tools/setup.sh" test
cd "$root"
Rscript tools/slurm-perm.R "$root/.lib" "$n_perm"
