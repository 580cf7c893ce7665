# A trait with a large mean and a covariate on a large scale (a date in seconds) must
# give the same LODs: pmscan() centres and scales them before the native fit.

scale_case <- function() {
  x <- sim_cross(n = 200, n_chr = 1, len = 40, step = 5, qtl = 4, seed = 21)
  local_test_seed(21)
  w <- stats::rnorm(200)
  covar <- data.frame(sex = x$covar$sex, w = w, row.names = x$ids)
  big <- covar
  big$w <- big$w * 1e7 + 1e5
  list(x = x, covar = covar, big = big)
}

test_that("shifting the trait and rescaling a covariate leaves every LOD within tol", {
  d <- scale_case()
  x <- d$x
  base <- pmscan(x$genoprob, x$pheno, d$covar)
  moved <- pmscan(x$genoprob, x$pheno + 1e8, d$big, mass = 1e8)
  expect_false(anyNA(base$lod))
  expect_lt(max(abs(moved$lod - base$lod)), 1e-4)
  # genotype terms are at the covariate means: the trait's shift comes back, nothing else
  expect_equal(moved$cont_AA - 1e8, base$cont_AA, tolerance = 1e-8)
  expect_equal(moved$cont_AB - 1e8, base$cont_AB, tolerance = 1e-8)
  expect_equal(moved$bin_AA, base$bin_AA, tolerance = 1e-6)
  expect_equal(moved$bin_AB, base$bin_AB, tolerance = 1e-6)
  # the start is reported in the user's units: w' = 1e7 w + 1e5
  s0 <- attr(base, "start")
  s1 <- attr(moved, "start")
  expect_equal(s1, c(s0[1:2] - s0[4] * 1e5 / 1e7, s0[3], s0[4] / 1e7), tolerance = 1e-8)
  # and a start given in the user's units is mapped in
  again <- pmscan(x$genoprob, x$pheno + 1e8, d$big, mass = 1e8, start = s1)
  expect_lt(max(abs(again$lod - base$lod)), 1e-4)
})

test_that("the same data passed straight to the native scan fail", {
  d <- scale_case()
  x <- d$x
  g <- unname(x$genoprob[[1]])
  y <- unname(x$pheno) + 1e8
  flag <- as.integer(x$pheno == 0)
  raw <- cbind(as.numeric(d$big$sex == "M"), d$big$w)
  native <- function(covar, start) {
    suppressWarnings(scan_native(g, y, flag, covar, start, 4000L, 1e-4)$loglik)
  }
  # starts are in the user's units, which are the native call's here
  both <- pmscan(x$genoprob, y, d$big, mass = 1e8)
  sex <- pmscan(x$genoprob, y, d$big["sex"], mass = 1e8)
  expect_false(anyNA(both$lod) || anyNA(sex$lod))
  # the covariate in seconds makes the cross-product matrix look singular everywhere
  expect_true(all(is.na(native(raw, attr(both, "start")))))
  # the large trait mean ruins the residual variance: no LOD comes out right
  lod <- native(raw[, 1, drop = FALSE], attr(sex, "start")) - attr(sex, "null_loglik")
  expect_true(all(is.na(lod) | abs(lod - sex$lod) > 0.1))
})
