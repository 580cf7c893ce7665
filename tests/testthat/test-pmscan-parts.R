# The per-part LOD columns of pmscan() and pmscan_perm(), and the refits of positions
# whose native fit failed, seen from the user's side.

test_that("with known genotypes the part LODs are the glm and lm likelihood ratios", {
  x <- sim_cross(n = 160, n_chr = 1, len = 20, type = "f2", seed = 41)
  g <- x$genoprob[[1]]
  call <- apply(g, c(1, 2), which.max)
  hard <- g
  for (k in 1:3) hard[, , k] <- call == k
  scan <- pmscan(hard, x$pheno, x$covar, parts = TRUE, tol = 1e-12, maxit = 1e5)
  mass <- x$pheno == 0
  sex <- x$covar$sex
  off <- !mass
  for (p in seq_len(dim(g)[2])) {
    geno <- factor(call[, p], levels = 1:3)
    ratio <- function(full, null) as.numeric(logLik(full) - logLik(null)) / log(10)
    bin <- ratio(glm(mass ~ geno + sex, family = binomial()),
                 glm(mass ~ sex, family = binomial()))
    cont <- ratio(lm(x$pheno[off] ~ geno[off] + sex[off]), lm(x$pheno[off] ~ sex[off]))
    expect_equal(scan$lod_bin[p], bin, tolerance = 1e-6)
    expect_equal(scan$lod_cont[p], cont, tolerance = 1e-6)
  }
  # the genotype known, the model factorises into its parts
  expect_equal(scan$lod, scan$lod_bin + scan$lod_cont, tolerance = 1e-6)
})

test_that("a permutation's maxima are those of the scan of the permuted data", {
  x <- sim_cross(n = 90, n_chr = 2, len = 20, seed = 42)
  perm <- pmscan_perm(x$genoprob, x$pheno, x$covar, n_perm = 3, seed = 7, parts = TRUE)
  expect_identical(colnames(perm$A$maxima), c("lod", "lod_bin", "lod_cont"))
  o <- sorvex:::draw_perms(90L, 3L, 7L)[, 2]
  covar <- x$covar[o, , drop = FALSE]
  rownames(covar) <- NULL
  scan <- pmscan(lapply(x$genoprob, unname), unname(x$pheno[o]), covar, parts = TRUE)
  # the no-locus fits of the permuted data differ from the unpermuted ones in the last
  # bits, as glm() and lm() sum the individuals in another order
  expect_equal(perm$A$maxima[2, ], vapply(c("lod", "lod_bin", "lod_cont"), function(k) max(scan[[k]]), 1),
               tolerance = 1e-9)
})

test_that("positions whose native fit fails or falls are refit to the safeguarded fit's value", {
  # few individuals at the point mass (three females, two males)
  x <- sim_cross(n = 200, n_chr = 1, len = 60, step = 2, type = "f2", seed = 71)
  y <- x$pheno
  sex <- x$covar$sex
  mass <- which(y == 0)
  keep <- c(head(mass[sex[mass] == "F"], 3), head(mass[sex[mass] == "M"], 2))
  drop <- setdiff(mass, keep)
  y[drop] <- with_test_seed(1, rnorm(length(drop), 10))
  g <- x$genoprob[[1]]
  g[, 4, ] <- rep(c(1, 0, 0), each = 200)  # nobody AB or BB: the native fit is singular
  w <- expect_warning(scan <- pmscan(g, y, x$covar, parts = TRUE),
                      class = "sorvex_warning_native_fits")
  expect_gt(sum(w$outcomes[c("first_fit_singular", "jacobian_singular", "xtx_singular"), ]), 0)
  expect_false(anyNA(scan[c("lod", "lod_bin", "lod_cont")]))
  expect_true(all(scan[c("lod", "lod_bin", "lod_cont")] > -1e-4))
  expect_true(scan$refit[4] && scan$refit_bin[4] && scan$refit_cont[4])
  expect_gt(sum(scan$refit_bin[-4]), 0)
  prep <- prepared_scan(g, y, x$covar)
  for (kind in c("joint", "bin")) {
    col <- if (kind == "joint") "refit" else "refit_bin"
    for (p in which(scan[[col]])) {
      fit <- sorvex:::fit_mixture(prep$chrs[[1]][, p, ], prep$flag, prep$pheno, prep$covar,
                                  part = kind, start = list(bin = prep$start))
      null <- if (kind == "joint") prep$null[["joint"]] else prep$null[["bin"]]
      # the native refit against the R engine: two climbs to the same maximum
      expect_equal(scan[[sub("refit", "lod", col)]][p], fit$loglik - null,
                   tolerance = 1e-8 / max(1, abs(fit$loglik - null)))
    }
  }
})
