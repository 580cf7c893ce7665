# The scan's LODs against the supremum of the likelihood, found by another route
# (max_lods() in helper-maxlik.R: general-purpose optimisation over every face of the
# parameter space, no code shared with the package's fit). On data where a genotype
# class is (nearly) never at the point mass the EM fit has stopped far below it.

# The maxima of every position of the hard data sets, recorded by tools/make-maxima.R
# (finding them takes a minute); a test below recomputes some of them.
hard_maxima <- readRDS(test_path("fixtures", "hard-maxima.rds"))

# Every LOD by position and column: the scan's and the maximum's, made once per data set.
hard_fits <- local({
  cache <- list()
  function(which) {
    if (is.null(cache[[which]])) {
      x <- hard_data(which)
      # the scan says where its native fit stopped short; nothing else may be raised
      scan <- withCallingHandlers(pmscan(x$genoprob, x$pheno, parts = TRUE),
                                  sorvex_warning_native_fits = function(w) {
                                    invokeRestart("muffleWarning")
                                  })
      cache[[which]] <<- list(x = x, scan = scan, max = hard_maxima[[which]])
    }
    cache[[which]]
  }
})

# The native scan's own LODs, before any refit, from the inputs pmscan() prepares.
native_lods <- function(x) {
  prep <- prepared_scan(x$genoprob, x$pheno, parts = TRUE)
  stopifnot(is.null(prep$keep), !any(prep$renorm))
  args <- list(prep$chrs[[1]], prep$pheno, prep$flag, prep$covar, prep$start,
               pmscan_control()$maxit, pmscan_control()$tol)
  joint <- do.call(sorvex:::scan_native, args)
  parts <- do.call(sorvex:::parts_native, args)
  list(lod = joint$loglik - prep$null[["joint"]],
       lod_bin = parts$bin$loglik - prep$null[["bin"]],
       lod_cont = parts$cont$loglik - prep$null[["cont"]])
}

lod_columns <- c(lod = "refit", lod_bin = "refit_bin", lod_cont = "refit_cont")

# Passes when every position's `got` is within `tol` of `want`; else says how many are
# not and shows the worst, at `pos` cM.
expect_lods_near <- function(got, want, tol, what, pos) {
  gap <- abs(got - want)
  gap[is.na(gap)] <- Inf
  worst <- which.max(gap)
  expect(all(gap <= tol),
         sprintf("%s: %d of %d positions off the maximum by more than %g; worst, at %g cM: %.4f against %.4f.",
                 what, sum(gap > tol), length(gap), tol, pos[worst], got[worst], want[worst]))
}

test_that("the maximum agrees with the scan on ordinary data and is reached on a face", {
  # 40% at the point mass in every class: the EM fit, run to a tight tolerance, reaches
  # the maximum, so the two routes agree far below the EM's default tolerance
  x <- sim_f2_mass(len = 40, covar_eff = 0.5, seed = 5)
  scan <- pmscan(x$genoprob, x$pheno, x$covar, parts = TRUE, tol = 1e-10)
  m <- max_lods(x$genoprob, x$pheno, x$covar)
  for (col in names(lod_columns)) {
    expect_lods_near(scan[[col]], m[[col]], 1e-6, col, scan$pos)
  }
  # at a marker (known genotypes) with only AA at the point mass, the logistic part's
  # maximum has AB and BB at -Inf and AA at its frequency: a binomial likelihood
  s <- hard_data("separated")
  g <- s$geno[, s$locus]
  flag <- s$pheno == 0
  fit <- max_loglik(s$genoprob[, s$locus, ], flag, s$pheno, part = "bin")
  expect_identical(fit$face, c(0, -1, -1))
  k <- sum(flag)
  n_aa <- sum(g == 1L)
  expect_equal(fit$loglik, (k * log(k / n_aa) + (n_aa - k) * log(1 - k / n_aa)) / log(10),
               tolerance = 1e-8)
  expect_equal(fit$bin[1], stats::qlogis(k / n_aa), tolerance = 1e-5)
  expect_identical(fit$bin[2:3], c(-Inf, -Inf))
})

test_that("the recorded maxima are the ones the yardstick finds", {
  # a few positions of each data set: where the scan fell furthest short before it was
  # refit, and the ends
  for (which in names(hard_maxima)) {
    x <- hard_data(which)
    at <- c(1L, 13L, dim(x$genoprob)[2L])
    again <- max_lods(x$genoprob[, at, , drop = FALSE], x$pheno)
    expect_equal(again, hard_maxima[[which]][at, ], tolerance = 1e-6,
                 ignore_attr = TRUE, label = which)
  }
})

test_that("on the hard data the maximum is at least the scan's and joint at least each part", {
  for (which in c("separated", "two", "rare")) {
    f <- hard_fits(which)
    for (col in names(lod_columns)) {
      below <- f$scan[[col]] - f$max[[col]]
      expect_true(all(below <= 1e-8), label = paste(which, col, "maximum below the scan"))
    }
    expect_true(all(f$max$lod >= pmax(f$max$lod_bin, f$max$lod_cont) - 1e-8),
                label = paste(which, "joint maximum below a part's"))
  }
})

test_that("every LOD of the scan is the maximum of the likelihood ratio", {
  for (which in c("separated", "two", "rare")) {
    f <- hard_fits(which)
    for (col in names(lod_columns)) {
      expect_lods_near(f$scan[[col]], f$max[[col]], 1e-4, paste(which, col), f$scan$pos)
    }
  }
})

test_that("every LOD that is not the native scan's own is marked as refit", {
  for (which in c("separated", "two", "rare")) {
    f <- hard_fits(which)
    native <- native_lods(f$x)
    for (col in names(lod_columns)) {
      mark <- lod_columns[[col]]
      moved <- is.na(native[[col]]) | f$scan[[col]] != native[[col]]
      moved[is.na(moved)] <- TRUE
      unmarked <- f$scan$pos[moved & !f$scan[[mark]]]
      expect(!length(unmarked),
             sprintf("%s: `%s` differs from the native scan's at %s cM without `%s`.",
                     which, col, paste(unmarked, collapse = ", "), mark))
    }
  }
})
