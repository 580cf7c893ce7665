# Penalties from permutation maxima, and the penalty a model pays under them.

fake_perm1 <- function(lod, x = NULL) {
  maxima <- cbind(lod = lod, lod_bin = lod - 1, lod_cont = lod - 2)
  structure(list(A = list(maxima = maxima),
                 X = if (!is.null(x)) list(maxima = cbind(lod = x, lod_bin = x, lod_cont = x)),
                 seed = 1L, x_chr = if (is.null(x)) character(0) else "X",
                 lengths = c(A = 400, X = if (is.null(x)) 0 else 80)),
            class = "pmscan_perm")
}

fake_perm2 <- function(n, seed) {
  withr::local_seed(seed)
  full <- 6 + stats::rexp(n)
  add <- full - stats::runif(n)
  fv1 <- full - 2 + stats::rnorm(n, sd = 0.3)
  m <- cbind(full = full, add = add, int = full - add, fv1 = fv1, av1 = add - 2)
  structure(list(maxima = m, seed = seed, n_perm = n, n_ind = 300L,
                 lod_kinds = colnames(m), call = quote(pmscan2_perm())),
            class = "pmscan2_perm")
}

test_that("the penalties are the quantiles of the maxima the formulas name", {
  withr::local_seed(3)
  lod <- 3 + stats::rexp(200, 2)
  perm1 <- fake_perm1(lod)
  perm2 <- fake_perm2(150, 4)
  m <- perm2$maxima
  for (alpha in c(0.05, 0.1, 0.37)) {
    q <- function(x) stats::quantile(x, 1 - alpha, names = FALSE)
    pen <- calc_penalties(perm1, perm2, alpha)
    expect_identical(pen, structure(c(main = q(lod), heavy = q(m[, "int"]),
                                      light = q(m[, "fv1"]) - q(lod)), alpha = alpha))
  }
  # the X maxima of the 1D run are not read; missing maxima are left out
  m[2, "int"] <- NA
  perm2$maxima <- m
  with_x <- fake_perm1(lod, x = lod + 5)
  pen <- calc_penalties(with_x, perm2)
  expect_identical(pen[["main"]], stats::quantile(lod, 0.95, names = FALSE))
  expect_identical(pen[["heavy"]], stats::quantile(m[-2, "int"], 0.95, names = FALSE))
})

test_that("a model pays main per locus, light per interaction linking a locus in, heavy per further one", {
  pen <- c(main = 3, heavy = 5, light = 2)
  pairs <- function(...) matrix(as.integer(c(...)), ncol = 2L, byrow = TRUE)
  cases <- list(
    list(0L, pairs(), 0),
    list(1L, pairs(), 3),
    list(2L, pairs(), 6),
    list(2L, pairs(1, 2), 8),
    list(3L, pairs(1, 3), 11),                       # locus 2 alone
    list(3L, pairs(1, 2, 1, 3), 13),                 # a chain: both light
    list(3L, pairs(1, 2, 1, 3, 2, 3), 18),           # the cycle's third is heavy
    list(4L, pairs(1, 2, 3, 4), 16),                 # two groups, each light
    list(4L, pairs(3, 4, 1, 2, 2, 3), 18),           # joined groups: one group of four
    list(4L, pairs(1, 2, 1, 3, 1, 4, 2, 3, 2, 4, 3, 4), 12 + 6 + 15)
  )
  for (cs in cases) {
    expect_identical(sorvex:::model_penalty(cs[[1]], cs[[2]], pen), cs[[3]],
                     info = paste(cs[[1]], "loci,", nrow(cs[[2]]), "interactions"))
  }
})

test_that("bad permutation runs and levels are errors naming the argument", {
  perm1 <- fake_perm1(3 + (1:20) / 10)
  perm2 <- fake_perm2(20, 1)
  no_int <- perm2
  no_int$maxima <- no_int$maxima[, c("full", "add", "fv1")]
  all_na <- perm2
  all_na$maxima[, "fv1"] <- NA
  multi <- structure(list(trait = perm1), seed = 1L, class = "pmscan_perm_multi")
  no_lod <- perm1
  no_lod$A$maxima <- no_lod$A$maxima[, "lod_bin", drop = FALSE]
  bad <- list(
    list("perm1", list(perm2, perm2)), list("perm1", list(NULL, perm2)),
    list("perm1", list(multi, perm2)), list("perm1", list(no_lod, perm2)),
    list("perm1", list(unclass(perm1), perm2)),
    list("perm2", list(perm1, perm1)), list("perm2", list(perm1, perm2$maxima)),
    list("perm2", list(perm1, no_int)), list("perm2", list(perm1, all_na)),
    list("alpha", list(perm1, perm2, 0)), list("alpha", list(perm1, perm2, 1)),
    list("alpha", list(perm1, perm2, c(0.05, 0.1))), list("alpha", list(perm1, perm2, NA)),
    list("alpha", list(perm1, perm2, "0.05"))
  )
  for (b in bad) {
    err <- expect_error(do.call(calc_penalties, b[[2]]), class = "sorvex_error_argument")
    expect_identical(err$arg, b[[1]])
    expect_match(conditionMessage(err), paste0("`", b[[1]], "`"), fixed = TRUE)
  }
})
