# A task of a whole chromosome gets the caller's array itself, and an integer array is
# converted only once: neither may change a result, nor the caller's data.

test_that("whole-chromosome tasks scan as single positions do, and leave the caller's arrays alone", {
  x <- sim_cross(n = 100, n_chr = 2, len = 20, step = 5, type = "f2", qtl = 2, seed = 51)
  g <- x$genoprob
  g[["1"]][, , 2] <- round(g[["1"]][, , 2], 3)  # chromosome 1 is rescaled, 2 is not
  saved <- lapply(g, function(a) a + 0)  # copies of their own
  dropped <- x$pheno
  dropped[c(4, 30)] <- NA
  for (case in list(list(pheno = x$pheno, what = "all kept"),
                    list(pheno = dropped, what = "two dropped"))) {
    scan <- function(size) {
      strip(suppressMessages(pmscan(g, case$pheno, x$covar, chunk_size = size)))
    }
    perm <- function(size) {
      suppressMessages(pmscan_perm(g, case$pheno, x$covar, n_perm = 3, seed = 5,
                                   chunk_size = size))
    }
    expect_identical(scan(1000), scan(1), label = case$what)
    expect_identical(perm(1000), perm(1), label = case$what)
  }
  expect_identical(g, saved)
})

test_that("an integer array scans as the same probabilities in double storage", {
  x <- sim_cross(n = 80, n_chr = 1, len = 20, step = 5, type = "f2", qtl = 2, seed = 52)
  p <- x$genoprob[[1]]
  best <- apply(p, 1:2, which.max)
  hard <- array(0L, dim(p), dimnames(p))
  for (k in 1:3) hard[, , k] <- as.integer(best == k)
  expect_identical(strip(suppressMessages(pmscan(hard, x$pheno, x$covar))),
                   strip(suppressMessages(pmscan(hard + 0, x$pheno, x$covar))))
})
