# The native fit over class-to-column designs against the R fit over the same designs,
# the native scan (one column per class) and itself, position by position.

pairs_data <- function() {
  example_pair("1", seq(2, 38, 4), "3", seq(41, 5, -4))
}

test_that("with one column per class the native fit is the native scan where that converges", {
  ex <- pairs_data()
  prep <- ex$prep
  id <- diag(9)
  start <- sorvex:::design_start_coef(prep$flag, prep$covar, id)
  scan <- sorvex:::scan_native(ex$array, prep$pheno, prep$flag, prep$covar, start, 1e5L,
                               1e-12)
  fit <- sorvex:::design_native(ex$array, prep$pheno, prep$flag, prep$covar, NULL, id, id)
  ok <- scan$outcome == "converged"
  expect_gte(sum(ok), 5)
  expect_true(all(fit$outcome == "converged"))
  expect_lt(max(abs(fit$loglik[ok] - scan$loglik[ok])), 1e-8)
})

test_that("soft probabilities: the native and the R fit reach one likelihood, above each locus alone", {
  ex <- pairs_data()
  prep <- ex$prep
  x <- loci_design(c(3, 3))
  n_pair <- dim(ex$array)[2]
  for (part in c("joint", "bin", "cont")) {
    nat <- sorvex:::design_native(ex$array, prep$pheno, prep$flag, prep$covar, NULL, x, x,
                                  part)
    expect_true(all(nat$outcome == "converged"), label = part)
    for (k in seq_len(n_pair)) {
      f <- sorvex:::fit_mixture(ex$array[, k, ], prep$flag, prep$pheno, prep$covar, part,
                                design = list(bin = x, cont = x))
      expect_lt(abs(nat$loglik[k] - f$loglik), 1e-6)
      for (one in list(ex$m1[, k, ], ex$m2[, k, ])) {
        alone <- sorvex:::fit_mixture(one, prep$flag, prep$pheno, prep$covar, part)
        expect_gte(nat$loglik[k], alone$loglik - 1e-8)
      }
    }
  }
})

test_that("one call over many positions is the calls position by position, bit for bit", {
  ex <- pairs_data()
  prep <- ex$prep
  x <- loci_design(c(3, 3))
  xi <- loci_design(c(3, 3), interactions = list(1:2))
  for (part in c("joint", "cont")) {
    all <- sorvex:::design_native(ex$array, prep$pheno, prep$flag, prep$covar, NULL, x, xi,
                                  part)
    one <- lapply(seq_len(dim(ex$array)[2]), function(k) {
      sorvex:::design_native(ex$array[, k, , drop = FALSE], prep$pheno, prep$flag,
                             prep$covar, NULL, x, xi, part)
    })
    for (field in c("loglik", "outcome", "iterations", "rise", "rise_prev")) {
      expect_identical(all[[field]], unlist(lapply(one, `[[`, field)), label = field)
    }
    expect_identical(all$par, do.call(cbind, lapply(one, `[[`, "par")))
  }
})

test_that("a pair at one position cannot tell the loci apart: the outcome says which fit failed", {
  ex <- example_pair("2", c(10, 10), "3", c(10, 30))
  prep <- ex$prep
  # the first pair's joint probabilities at one position: the classes AA:AA, AB:AB, BB:BB
  ex$array[, 1, ] <- 0
  ex$array[, 1, c(1, 5, 9)] <- ex$m1[, 1, ]
  x <- loci_design(c(3, 3))
  cases <- list(joint = "first_fit_singular", bin = "jacobian_singular",
                cont = "first_fit_singular")
  for (part in names(cases)) {
    nat <- sorvex:::design_native(ex$array, prep$pheno, prep$flag, prep$covar, NULL, x, x,
                                  part)
    expect_identical(nat$outcome, c(cases[[part]], "converged"), label = part)
    expect_true(is.na(nat$loglik[1]) && all(is.na(nat$par[, 1])), label = part)
  }
})
