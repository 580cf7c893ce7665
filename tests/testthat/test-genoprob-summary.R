# The one-pass summary behind the checks of genotype probabilities must agree exactly
# with what R computes: the sums decide whether a chromosome is rescaled, so a sum
# formed in another precision could change a result.
test_that("the summary of a probability array is R's extremes and row sums, bit for bit", {
  local_test_seed(5)
  cases <- list(c(1, 1, 1), c(7, 3, 2), c(40, 11, 3), c(9, 2, 8), c(300, 4, 5))
  for (d in cases) {
    x <- array(runif(prod(d)), d)
    x <- x / as.vector(.rowSums(x, d[1] * d[2], d[3]))
    x <- x * (1 + runif(1, -1e-3, 1e-3)) # sums off 1 within rounding and beyond
    x[x > 1] <- 1
    if (d[3] > 1) x[, , 2] <- 0 # a class nobody has
    sums <- .rowSums(x, d[1] * d[2], d[3])
    held <- as.double(.colSums(x, d[1] * d[2], d[3]) != 0)
    expect_identical(sorvex:::genoprob_summary_native(x),
                     c(0, min(x), max(x), min(sums), max(sums), held), info = toString(d))
  }
  x[2, 3, 4] <- NA
  expect_identical(sorvex:::genoprob_summary_native(x), c(1, rep(NA_real_, 4 + 5)))
  x[2, 3, 4] <- NaN
  expect_identical(sorvex:::genoprob_summary_native(x), c(1, rep(NA_real_, 4 + 5)))
})
