# A PSOCK cluster for the tests that compare scans run on cluster workers, and a count of
# the forked workers a run left behind.

# Makes a PSOCK cluster of n workers on this machine that load sorvex from the library
# this process uses, and stops it when the calling test ends. Skips on CRAN (the
# cluster opens sockets and starts processes) and when the cluster cannot be made.
local_psock <- function(n = 2L, env = parent.frame()) {
  skip_on_cran()
  cl <- tryCatch(parallel::makePSOCKcluster(n), error = function(e) e)
  if (inherits(cl, "error")) skip(paste("no PSOCK cluster:", conditionMessage(cl)))
  withr::defer(parallel::stopCluster(cl), envir = env)
  parallel::clusterCall(cl, function(lib) .libPaths(lib), .libPaths())
  cl
}

# Sets the future plan `strategy` ("multisession" or "cluster") with n workers on this
# machine, whose R sessions load sorvex from the library this process uses, and restores
# the plan (stopping the workers) when the calling function ends. Skips on CRAN and
# without the future package.
local_future_plan <- function(strategy, n = 2L, env = parent.frame()) {
  skip_on_cran()
  skip_if_not_installed("future")
  old <- future::plan(strategy, workers = n, rscript_libs = .libPaths())
  withr::defer(future::plan(old), envir = env)
  invisible(old)
}

# How many child processes this R process has, zombies included, after waiting up to
# about 5 s for them to go: killed workers may take a moment to be reaped on a loaded
# machine. Needs /proc.
children_left <- function() {
  children <- function() {
    stats <- Sys.glob("/proc/[0-9]*/stat")
    ppid <- vapply(stats, function(f) {
      # a process may end between the listing and the reading
      fields <- tryCatch(strsplit(sub(".*\\) ", "", readLines(f, warn = FALSE)), " ")[[1]],
                         error = function(e) NA_character_,
                         warning = function(w) NA_character_)
      as.integer(fields[2L])
    }, 1L)
    sum(ppid == Sys.getpid(), na.rm = TRUE)
  }
  left <- children()
  for (k in seq_len(50L)) {
    if (left == 0L) break
    Sys.sleep(0.1)
    left <- children()
  }
  left
}
