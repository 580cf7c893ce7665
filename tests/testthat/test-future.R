# Tasks run through a future plan carry everything they need, permutations included, so
# any plan gives bitwise the same scan and the same permutation maxima as a serial run.

test_that("scans and permutations through a future plan are identical to serial ones", {
  skip_if_not_installed("future")
  x <- sim_cross(n = 80, n_chr = 2, len = 20, step = 5, seed = 35)
  scan <- strip(pmscan(x$genoprob, x$pheno, x$covar))
  perm <- pmscan_perm(x$genoprob, x$pheno, x$covar, n_perm = 6, seed = 7)
  through <- function(strategy) {
    local_future_plan(strategy, 2L)
    expect_identical(strip(pmscan(x$genoprob, x$pheno, x$covar, cl = "future",
                                  chunk_size = 2)),
                     scan, label = strategy)
    expect_identical(pmscan_perm(x$genoprob, x$pheno, x$covar, cl = "future",
                                 n_perm = 6, seed = 7),
                     perm, label = strategy)
  }
  through("multisession")
  through("cluster")
})

test_that("`cl = \"future\"` leaves the workers to the plan", {
  skip_if_not_installed("future")
  x <- sim_cross(n = 40, n_chr = 1, len = 20, seed = 36)
  expect_sorvex_error(pmscan(x$genoprob, x$pheno, cores = 2, cl = "future"), "argument",
                      "cl")
  expect_sorvex_error(pmscan(x$genoprob, x$pheno, cl = "futures"), "argument", "cl")
  old <- future::plan("sequential")
  withr::defer(future::plan(old))
  expect_identical(run_settings(1, "future", pmscan_control())$workers, 1L)
})
