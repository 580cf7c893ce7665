# Called by tools/slurm-local.sh: permutations of the example cross run as Slurm jobs
# through future.batchtools, against the same permutations run serially.
#
#   Rscript tools/slurm-perm.R <library with sorvex> <n_perm>
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[[1]])
n_perm <- as.integer(args[[2]])
.libPaths(c(lib, .libPaths()))
# the jobs' R sessions find sorvex through the environment sbatch passes on
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))
# batchtools finds its jobs in squeue by $USER; unset, a running job looks dead
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])
suppressPackageStartupMessages({
  library(sorvex)
  library(future.batchtools)
})

probs <- calc_genoprob(example_cross, step = 2)
trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)

serial_time <- system.time(
  serial <- pmscan_perm(probs, trait, covar, n_perm = n_perm, seed = 1)
)[["elapsed"]]

# batchtools keeps its registries under the working directory; the jobs must see it
work <- tempfile("sorvex-slurm-", tmpdir = getwd())
dir.create(work)
owd <- setwd(work)
template <- file.path(work, "slurm.tmpl")
writeLines(c(
  "#!/bin/bash",
  "#SBATCH --job-name=<%= job.name %>",
  "#SBATCH --output=<%= log.file %>",
  "#SBATCH --error=<%= log.file %>",
  "#SBATCH --time=<%= resources$walltime %>",
  "#SBATCH --ntasks=1",
  "#SBATCH --cpus-per-task=1",
  "Rscript -e 'batchtools::doJobCollection(\"<%= uri %>\")'"
), template)

# Slurm lists a job as soon as sbatch returns, so batchtools need not pause after each
# submission (its default is 1 s)
old <- future::plan(batchtools_slurm, template = template, workers = 4L,
                    resources = list(walltime = "00:30:00"), scheduler.latency = 0)
slurm_time <- system.time(
  slurm <- pmscan_perm(probs, trait, covar, n_perm = n_perm, seed = 1, cl = "future")
)[["elapsed"]]

future::plan(old)
setwd(owd)
unlink(work, recursive = TRUE)
cat(sprintf("%d permutations: serial %.1f s, as Slurm jobs (4 at a time) %.1f s\n",
            n_perm, serial_time, slurm_time))
cat("identical to the serial run:", identical(slurm, serial), "\n")
if (!identical(slurm, serial)) quit(status = 1L)
