# Consistent but extreme inputs through the raw entry point, each in a child process:
# no crash, no sanitizer report, and only results that the scan can legitimately give.
# tools/fuzz.sh runs the same with many more seeds.

test_that("the entry point survives consistent but extreme inputs", {
  skip_fuzz()
  n <- as.integer(Sys.getenv("SORVEX_FUZZ_N", "400"))
  res <- fuzz_entry(n, seed0 = as.integer(Sys.getenv("SORVEX_FUZZ_SEED", "20240601")))
  expect_identical(res$problems, character(0))
  expect_identical(sum(res$counts), n)
})

test_that("the recording entry point survives extreme inputs and agrees with the other", {
  skip_fuzz()
  n <- as.integer(Sys.getenv("SORVEX_FUZZ_N", "400"))
  res <- fuzz_fits(n, seed0 = as.integer(Sys.getenv("SORVEX_FUZZ_SEED", "20240601")))
  expect_identical(res$problems, character(0))
  expect_identical(sum(res$counts), n)
})

test_that("the per-part entry point survives consistent but extreme inputs", {
  skip_fuzz()
  n <- as.integer(Sys.getenv("SORVEX_FUZZ_N", "400"))
  res <- fuzz_parts(n, seed0 = as.integer(Sys.getenv("SORVEX_FUZZ_SEED", "20240601")))
  expect_identical(res$problems, character(0))
  expect_identical(sum(res$counts), n)
})

test_that("the refit entry point survives consistent but extreme inputs", {
  skip_fuzz()
  n <- as.integer(Sys.getenv("SORVEX_FUZZ_N", "400"))
  res <- fuzz_refit(n, seed0 = as.integer(Sys.getenv("SORVEX_FUZZ_SEED", "20240601")))
  expect_identical(res$problems, character(0))
  expect_identical(sum(res$counts), n)
})

test_that("scratch too large for the memory limit gives an R error, not a crash", {
  skip_if_not_installed("processx")
  # the limit on the address space comes from bash's ulimit -v, reliable on Linux only
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "not on Linux")
  # AddressSanitizer reserves terabytes of address space and cannot start under a
  # limit on virtual memory.
  skip_if(nzchar(Sys.getenv("SORVEX_SANITIZED")), "not under AddressSanitizer")
  # One individual and 50 000 covariates: the two n_par x n_par matrices of the scan
  # would need 2 x 20 GB. Never run this without the limit on a shared machine.
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(sorvex)",
    "set.seed(1)",
    "n_covar <- 50000L",
    "args <- list(1L, 1L, 1L, 2L, c(0.5, 0.5), rnorm(n_covar), rnorm(n_covar), n_covar,",
    "  1, 1, 0L, rep(0, n_covar + 2L), 0, 0, 0, 0, 0, 10L, 1e-4, 0L)",
    "msg <- tryCatch({",
    "  do.call(.C, c(list('R_pmscan_covar'), args, list(NAOK = TRUE, PACKAGE = 'sorvex')))",
    "  'no error'",
    "}, error = function(e) conditionMessage(e))",
    "cat('RESULT:', msg, '\\n')",
    # The session goes on: a small scan still works after the failed allocation.
    "small <- sorvex:::scan_native(array(c(1, 0, 0, 1), c(2, 1, 2)), c(1, 2), c(0L, 0L),",
    "  cbind(c(1, 1)), rep(0, 3), maxit = 5L, tol = 1e-4)",
    "cat('AFTER:', length(small$loglik), '\\n')"
  ), script)
  res <- run_rscript(script, mem_kb = 3e6, timeout = 120)
  expect_identical(res$status, 0L, info = res$stderr)
  expect_match(res$stdout, "RESULT: cannot allocate", fixed = TRUE)
  expect_match(res$stdout, "AFTER: 1", fixed = TRUE)
})
