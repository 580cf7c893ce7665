# Positions are independent and the native library keeps no state: chunks, forked
# workers and cluster workers must give bitwise the same scan.

test_that("chunked, forked and cluster scans are bitwise identical to one native call", {
  x <- sim_cross(n = 120, n_chr = 3, len = 30, step = 5, type = "f2", qtl = 3, seed = 31)
  whole <- strip(pmscan(x$genoprob, x$pheno, x$covar, chunk_size = 1000))
  # the same as one native call on the prepared inputs of a chromosome
  prep <- prepared_scan(x$genoprob, x$pheno, x$covar)
  one <- suppressWarnings(scan_native(prep$chrs[["2"]], prep$pheno, prep$flag, prep$covar,
                                      prep$start, pmscan_control()$maxit, pmscan_control()$tol))
  expect_identical(whole$loglik[whole$chr == "2"], one$loglik)
  for (size in c(1, 2, 4)) {
    expect_identical(strip(pmscan(x$genoprob, x$pheno, x$covar, chunk_size = size)), whole,
                     label = sprintf("chunk_size %d", size))
  }
  skip_on_os("windows")
  expect_identical(strip(pmscan(x$genoprob, x$pheno, x$covar, cores = 2, chunk_size = 3)),
                   whole)
  cl <- local_psock(2L)
  expect_identical(strip(pmscan(x$genoprob, x$pheno, x$covar, cl = cl, chunk_size = 2)),
                   whole)
})

test_that("failures in chunks run elsewhere are refit there as in a serial run", {
  x <- sim_cross(n = 80, n_chr = 1, len = 20, seed = 32)
  g <- x$genoprob[[1]]
  g[, c(2, 5), ] <- rep(c(1, 0), each = 160)  # only AA: the native fit is singular
  expect_warning(serial <- pmscan(g, x$pheno, parts = TRUE),
                 class = "sorvex_warning_native_fits")
  expect_identical(which(serial$refit), c(2L, 5L))
  skip_on_os("windows")
  expect_warning(forked <- pmscan(g, x$pheno, cores = 2, chunk_size = 1, parts = TRUE),
                 class = "sorvex_warning_native_fits")
  expect_identical(strip(forked), strip(serial))
})

test_that("the progress bar is silent unless asked for", {
  x <- sim_cross(n = 60, n_chr = 1, len = 20, seed = 33)
  out <- capture.output(s <- pmscan(x$genoprob, x$pheno, chunk_size = 1), type = "message")
  expect_identical(out, character(0))
  withr::local_options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  shown <- capture.output(s <- pmscan(x$genoprob, x$pheno, chunk_size = 1, progress = TRUE),
                          type = "message")
  expect_match(paste(shown, collapse = "\n"), "Scanning positions")
  quiet <- capture.output(s <- pmscan(x$genoprob, x$pheno, chunk_size = 1, progress = FALSE),
                          type = "message")
  expect_identical(quiet, character(0))
})

test_that("a forked worker that dies is a worker error, not a missing result", {
  skip_on_os("windows")
  fun <- function(i) {
    if (i == 2L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    i
  }
  # parallel itself warns that the job delivered nothing
  cnd <- suppressWarnings(expect_sorvex_error(run_forked(3L, fun, 2L, function(i) NULL),
                                              "worker"))
  expect_match(conditionMessage(cnd), "^A forked worker \\(process [0-9]+\\) died before returning its tasks\\.$")
  expect_identical(run_forked(3L, function(i) i * 2L, 2L, function(i) NULL), list(2L, 4L, 6L))
  # far more tasks than a pipe holds numbers: the queue is refilled as tasks finish, and
  # workers that all die at once are still a worker error
  die <- function(i) tools::pskill(Sys.getpid(), tools::SIGKILL)
  suppressWarnings(expect_sorvex_error(run_forked(40000L, die, 2L, function(i) NULL),
                                       "worker"))
  many <- run_forked(3000L, function(i) i, 3L, function(i) NULL)
  expect_identical(unlist(many), seq_len(3000L))
})

test_that("a forked worker's death stops the run at once, with every worker stopped", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  for (signal in c(tools::SIGKILL, tools::SIGTERM)) {
    unlink(file.path(dir, "*"))
    # each task leaves its number and its worker; the second kills its own worker
    fun <- function(i) {
      writeLines(format(Sys.getpid()), file.path(dir, i))
      if (i == 2L) tools::pskill(Sys.getpid(), signal)
      Sys.sleep(0.2)
      i
    }
    cnd <- suppressWarnings(expect_sorvex_error(run_forked(30L, fun, 2L, function(i) NULL),
                                                "worker"))
    # the other worker is stopped within its task, not after the 28 left
    started <- list.files(dir)
    expect_lt(length(started), 20L)
    expect_true("2" %in% started)
    pids <- unique(vapply(file.path(dir, started), readLines, ""))
    expect_true(cnd$pid %in% pids)
    expect_false(any(vapply(as.integer(pids), tools::pskill, NA, signal = 0L)))
  }
})

test_that("forked workers tick every task once, and return results in task order", {
  skip_on_os("windows")
  ticks <- integer(0)
  out <- run_forked(7L, function(i) i * 10L, 3L, function(i) ticks <<- c(ticks, i),
                    weight = c(5, 1, 1, 1, 1, 1, 1))
  expect_identical(out, as.list(seq_len(7L) * 10L))
  expect_identical(sort(ticks), seq_len(7L))
  # more workers than tasks: each task on a worker of its own
  expect_identical(run_forked(2L, function(i) -i, 8L, function(i) NULL), list(-1L, -2L))
})

test_that("a forked worker's error is raised as it was, and no worker outlives it", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat"), "no /proc to list child processes")
  fun <- function(i) {
    if (i == 3L) fail_data("Task %d went wrong.", i, arg = "pheno")
    Sys.sleep(if (i > 3L) 30 else 0)
    i
  }
  cnd <- expect_sorvex_error(run_forked(6L, fun, 3L, function(i) NULL), "data", "pheno")
  expect_identical(conditionMessage(cnd), "Task 3 went wrong.")
  # the others would sleep for 30 s
  expect_identical(children_left(), 0L)
})

test_that("a forked worker busy with a long task leaves the others to the rest", {
  skip_on_os("windows")
  fun <- function(i) {
    if (i == 1L) Sys.sleep(1)
    Sys.getpid()
  }
  # the long task is also the heaviest, so it goes out first
  pid <- unlist(run_forked(6L, fun, 2L, function(i) NULL, weight = c(2, 1, 1, 1, 1, 1)))
  expect_false(any(pid[-1L] == pid[1L]))
})

test_that("serial runs take whole chromosomes, parallel runs a few chunks a worker", {
  expect_identical(default_chunk_size(c(400, 250), 2000L, 3L, 1L), 400L)
  # 8 chunks a worker, but no .C copy beyond 2^24 values
  expect_identical(default_chunk_size(c(400, 400), 100L, 3L, 4L), 25L)
  expect_identical(default_chunk_size(c(400, 400), 2^20, 4L, 4L), 4L)
  x <- sim_cross(n = 60, n_chr = 3, len = 30, step = 5, seed = 34)
  plan <- scan_setup(scan_arguments(x$genoprob, x$pheno))
  batches <- perm_batches(plan$segments[[1L]], plan$run, 50L)
  expect_identical(attr(batches, "chunk_size"), 7L)
  expect_identical(sort(unlist(batches)), seq_len(50L))
  expect_true(length(batches) * 3L >= 20L)
})
