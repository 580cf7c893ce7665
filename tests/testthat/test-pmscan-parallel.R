# Positions are independent and the native library keeps no state: chunks, forked
# workers and cluster workers must give bitwise the same scan.

test_that("chunked, forked and cluster scans are bitwise identical to one native call", {
  x <- sim_cross(n = 120, n_chr = 3, len = 30, step = 5, type = "f2", qtl = 3, seed = 31)
  whole <- strip(pmscan(x$genoprob, x$pheno, x$covar, chunk_size = 1000))
  # the same as one native call on the prepared inputs of a chromosome
  prep <- prepare_scan(x$genoprob, x$pheno, x$covar)
  one <- suppressWarnings(scan_native(prep$chrs[["2"]], prep$pheno, prep$flag, prep$covar,
                                      prep$start, prep$control$maxit, prep$control$tol))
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

test_that("failures in chunks run elsewhere are still counted", {
  x <- sim_cross(n = 80, n_chr = 1, len = 20, seed = 32)
  g <- x$genoprob[[1]]
  g[, c(2, 5), ] <- rep(c(1, 0), each = 160)
  skip_on_os("windows")
  warn <- collect_warnings(scan <- pmscan(g, x$pheno, cores = 2, chunk_size = 1))
  expect_identical(warn, "2 of 5 positions did not converge or met a singular matrix; their LOD is NA.")
  expect_identical(which(is.na(scan$lod)), c(2L, 5L))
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
  expect_identical(conditionMessage(cnd), "A forked worker died before returning its task.")
  expect_identical(run_forked(3L, function(i) i * 2L, 2L, function(i) NULL), list(2L, 4L, 6L))
})
