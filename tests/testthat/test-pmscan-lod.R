test_that("the LOD of a strong simulated locus peaks at the true position", {
  for (type in c("bc", "f2")) {
    x <- sim_cross(n = 250, n_chr = 2, len = 50, step = 5, type = type, qtl = 6,
                   bin_eff = 1.5, cont_eff = 1.5, seed = 11)
    scan <- pmscan(x$genoprob, x$pheno, x$covar)
    on1 <- scan[scan$chr == "1", ]
    expect_equal(which.max(on1$lod), x$qtl, label = type)
    expect_gt(max(on1$lod), 5)
    expect_lt(max(scan$lod[scan$chr == "2"]), 3)
  }
})

# With genotypes known (probabilities 0/1) the posterior weights are the genotypes, so
# the fit is a logistic regression plus a linear model with genotype terms.
glm_lm_lod <- function(g, flag, y, covar) {
  cont <- flag == 0
  gf <- factor(g)
  if (is.null(covar)) {
    full <- logLik(glm(flag ~ gf, family = binomial())) + logLik(lm(y[cont] ~ gf[cont]))
    null <- logLik(glm(flag ~ 1, family = binomial())) + logLik(lm(y[cont] ~ 1))
  } else {
    full <- logLik(glm(flag ~ gf + covar, family = binomial())) +
      logLik(lm(y[cont] ~ gf[cont] + covar[cont, ]))
    null <- logLik(glm(flag ~ covar, family = binomial())) + logLik(lm(y[cont] ~ covar[cont, ]))
  }
  as.numeric(full - null) / log(10)
}

test_that("with known genotypes the LOD is the glm + lm log10 likelihood ratio", {
  x <- sim_cross(n = 150, n_chr = 1, len = 30, step = 10, type = "f2", qtl = 2, seed = 5)
  g <- x$geno[[1]]
  known <- array(0, c(150, ncol(g), 3), dimnames = list(x$ids, NULL, c("AA", "AB", "BB")))
  for (k in 1:3) known[, , k] <- g == k
  flag <- as.numeric(x$pheno == 0)
  male <- as.numeric(x$covar$sex == "M")
  # the routes differ by the EM's stopping rule, hence a tolerance far below tol
  for (with_covar in c(FALSE, TRUE)) {
    covar <- if (with_covar) x$covar else NULL
    scan <- suppressMessages(pmscan(known, x$pheno, covar, tol = 1e-10))
    ref <- vapply(seq_len(ncol(g)), function(p) {
      glm_lm_lod(g[, p], flag, x$pheno, if (with_covar) cbind(male) else NULL)
    }, 1)
    expect_equal(scan$lod, ref, tolerance = 1e-7)
  }
  # the reported terms are genotype terms at the covariate means
  p <- 2
  mc <- male - mean(male)
  gf <- factor(g[, p])
  bin <- coef(glm(flag ~ 0 + gf + mc, family = binomial()))
  cont <- flag == 0
  lin <- coef(lm(x$pheno[cont] ~ 0 + gf[cont] + mc[cont]))
  got <- unlist(scan[p, c("bin_AA", "bin_AB", "cont_AA", "cont_AB")])
  expect_equal(unname(got), unname(c(bin[1:2], lin[1:2])), tolerance = 1e-6)
})

test_that("factor and character covariates become treatment-contrast indicators", {
  x <- sim_cross(n = 120, n_chr = 1, len = 20, seed = 7)
  local_test_seed(7)
  grp <- factor(sample(c("a", "b", "c"), 120, replace = TRUE), levels = c("c", "a", "b"))
  by_factor <- pmscan(x$genoprob, x$pheno, data.frame(sex = x$covar$sex, grp = grp))
  by_char <- pmscan(x$genoprob, x$pheno, data.frame(sex = as.character(x$covar$sex),
                                                     grp = grp))
  ind <- cbind(sexM = as.numeric(x$covar$sex == "M"), grpa = as.numeric(grp == "a"),
               grpb = as.numeric(grp == "b"))
  by_matrix <- pmscan(x$genoprob, x$pheno, ind)
  expect_identical(strip(by_factor), strip(by_matrix))
  expect_identical(strip(by_char), strip(by_matrix))
  # a level that only a dropped individual had adds no column
  k <- which(x$pheno != 0)[1]
  pheno <- replace(x$pheno, k, NA)
  grp2 <- replace(as.character(x$covar$sex), k, "z")
  expect_message(s <- pmscan(x$genoprob, pheno, data.frame(g = grp2)), "Dropping 1 of 120",
                 fixed = TRUE)
  ref <- pmscan(x$genoprob[[1]][-k, , ], pheno[-k], cbind(gM = ind[-k, "sexM"]),
                map = attr(x$genoprob[[1]], "map"))
  expect_identical(strip(s), strip(ref))
})

test_that("the default start is the no-locus logistic fit, in the user's units", {
  x <- sim_cross(n = 120, n_chr = 1, len = 20, seed = 8)
  local_test_seed(8)
  w <- stats::rnorm(120, 50, 10)
  covar <- data.frame(sex = x$covar$sex, w = w)
  scan <- pmscan(x$genoprob, x$pheno, covar)
  b <- coef(glm(I(x$pheno == 0) ~ sex + w, family = binomial(), data = covar))
  expect_equal(attr(scan, "start"), unname(c(b[1], b[1], b[2], b[3])), tolerance = 1e-8)
  # giving that start back reproduces the scan up to the rounding of the round trip
  again <- pmscan(x$genoprob, x$pheno, covar, start = attr(scan, "start"))
  expect_equal(again$lod, scan$lod, tolerance = 1e-8)
})

test_that("failed positions are refit, and those that still fail get NA, with one warning", {
  x <- sim_cross(n = 100, n_chr = 1, len = 20, seed = 9)
  g <- x$genoprob[[1]]
  g[, 2, ] <- rep(c(1, 0), each = 100)  # only AA: the native fit is singular
  warn <- collect_warnings(scan <- pmscan(g, x$pheno, x$covar))
  expect_identical(warn, "The native fit stopped short of a maximum at some of 5 positions (1 at a singular matrix); the safeguarded refit reached it at every one of them.")
  # everybody AA: the locus model is the no-locus model, its LOD 0
  expect_equal(scan$lod[2], 0, tolerance = 1e-6)
  expect_identical(scan$refit, 1:5 == 2)
  expect_identical(attr(scan, "n_refit"), c(lod = 1L))
  # no convergence within maxit counts alike
  w <- expect_warning(short <- pmscan(x$genoprob, x$pheno, x$covar, maxit = 1),
                      class = "sorvex_warning_native_fits")
  expect_identical(w$outcomes["not_converged", "lod"], nrow(short))
  expect_false(anyNA(short$lod))
  expect_gt(sum(short$refit), 0)
  local_failing_refits()
  warn <- collect_warnings(scan <- pmscan(g, x$pheno, x$covar))
  expect_identical(warn, "The native fit stopped short of a maximum at some of 5 positions (1 at a singular matrix); 1 could not be fit, not even when refit: their LOD is NA.")
  expect_true(all(is.na(unlist(scan[2, c("lod", "loglik", "bin_AA", "bin_AB", "cont_AA", "cont_AB")]))))
  expect_false(anyNA(scan$lod[-2]))
  expect_identical(attr(scan, "n_failed"), c(lod = 1L))
  warn <- collect_warnings(scan <- pmscan(g, x$pheno, x$covar, parts = TRUE))
  expect_identical(warn, "The native fit stopped short of a maximum at some of 5 positions (at a singular matrix: 1 (`lod`), 1 (`lod_bin`) and 1 (`lod_cont`)); 1 (`lod`), 1 (`lod_bin`) and 1 (`lod_cont`) could not be fit, not even when refit: their LOD is NA.")
})

test_that("genotype probabilities in a list keep their chromosomes, maps and names", {
  x <- sim_cross(n = 80, n_chr = 2, len = 10, step = 5, qtl = 2, seed = 10)
  scan <- pmscan(x$genoprob, x$pheno)
  expect_identical(scan$chr, rep(c("1", "2"), each = 3))
  expect_identical(scan$pos, rep(c(0, 5, 10), 2))
  expect_identical(scan$marker, c("c1.0", "c1.5", "c1.10", "c2.0", "c2.5", "c2.10"))
  one <- pmscan(x$genoprob[["2"]], x$pheno)
  expect_identical(one$lod, scan$lod[4:6])
  bare <- unname(x$genoprob[["1"]])
  attr(bare, "map") <- NULL
  s <- pmscan(bare, unname(x$pheno), map = c(1, 2.5, 4))
  expect_identical(s$pos, c(1, 2.5, 4))
  expect_identical(s$marker, c("1_1", "1_2", "1_3"))
  expect_identical(names(s)[6:9], c("bin_g1", "bin_g2", "cont_g1", "cont_g2"))
})

test_that("a poor start cannot lower a LOD: every position is also fitted from the default start", {
  x <- sim_cross(n = 200, n_chr = 1, len = 40, type = "f2", bin_eff = 2, cont_eff = 1.5,
                 seed = 10)
  poor <- c(-2, -2, -2, 0)
  plain <- pmscan(x$genoprob, x$pheno, x$covar)
  # from this start alone the native fit stops on a fall far below the no-locus model
  prep <- prepared_scan(x$genoprob, x$pheno, x$covar, start = poor)
  alone <- sorvex:::scan_native(prep$chrs[[1]], prep$pheno, prep$flag, prep$covar,
                                prep$start, 4000L, 1e-4)
  peak <- which.max(plain$lod)
  expect_lt(alone$loglik[peak] - prep$null[["joint"]], -100)
  given <- pmscan(x$genoprob, x$pheno, x$covar, start = poor)
  expect_identical(given$lod[peak], plain$lod[peak])
  expect_true(all(given$lod >= plain$lod))
  expect_equal(attr(given, "start"), poor)
})
