# The fit over class-to-column designs against routes that share none of its code:
# glm() and the ML lm() with the loci's factors where genotypes are known, the fit with
# one term per class, and a numerical Hessian of the likelihood written out by hand.

test_that("with known genotypes the fits are glm() and the ML lm() with the loci's factors", {
  cases <- list(
    list(n1 = 3, n2 = 3, k = 1, int = NULL, seed = 3),
    list(n1 = 3, n2 = 3, k = 0, int = NULL, seed = 4),
    list(n1 = 2, n2 = 2, k = 2, int = list(1:2), seed = 5)
  )
  for (cs in cases) {
    d <- known_pair(300, cs$n1, cs$n2, cs$k, cs$seed)
    x <- loci_design(c(cs$n1, cs$n2), interactions = cs$int)
    form <- if (is.null(cs$int)) ~ 0 + f1 + f2 else ~ 0 + f1 + f2 + f1:f2
    mm <- cbind(model.matrix(form, data.frame(f1 = d$f1, f2 = d$f2)), d$z)
    gb <- glm.fit(mm, d$flag, family = binomial(),
                  control = glm.control(epsilon = 1e-14, maxit = 100))
    off <- d$flag == 0
    lc <- lm.fit(mm[off, , drop = FALSE], d$y[off])
    n_c <- sum(off)
    sigma <- sqrt(sum(lc$residuals^2) / n_c)
    ll <- c(bin = (-gb$deviance / 2) / log(10),
            cont = sum(dnorm(lc$residuals, 0, sigma, log = TRUE)) / log(10))
    ll <- c(joint = sum(ll), ll)
    se_bin <- sqrt(diag(chol2inv(qr.R(qr(sqrt(gb$weights) * mm)))))
    se_cont <- c(sigma * sqrt(diag(chol2inv(qr.R(qr(mm[off, , drop = FALSE]))))),
                 sigma / sqrt(2 * n_c))
    coef_bin <- unname(gb$coefficients)
    coef_cont <- c(unname(lc$coefficients), sigma)
    label <- sprintf("%d x %d classes, %d covariates", cs$n1, cs$n2, cs$k)
    p <- ncol(mm)
    arr <- array(d$prob, c(nrow(d$prob), 1L, ncol(d$prob)))
    for (part in c("joint", "bin", "cont")) {
      f <- sorvex:::fit_mixture(d$prob, d$flag, d$y, d$z, part,
                                design = list(bin = x, cont = x))
      nat <- sorvex:::design_native(arr, d$y, d$flag, d$z, NULL, x, x, part)
      expect_identical(c(f$status, nat$outcome), c("converged", "converged"))
      expect_equal(f$loglik, ll[[part]], tolerance = 1e-6, label = label)
      expect_equal(nat$loglik, ll[[part]], tolerance = 1e-6, label = label)
      se <- sqrt(diag(f$vcov))
      if (part != "cont") {
        expect_equal(f$bin, coef_bin, tolerance = 1e-6, label = label)
        expect_equal(nat$par[seq_len(p), 1], coef_bin, tolerance = 1e-6, label = label)
        expect_equal(se[seq_len(p)], se_bin, tolerance = 1e-6, label = label)
      }
      if (part != "bin") {
        expect_equal(c(f$cont, f$sigma), coef_cont, tolerance = 1e-6, label = label)
        expect_equal(nat$par[p + seq_len(p + 1), 1], coef_cont, tolerance = 1e-6,
                     label = label)
        expect_equal(se[length(se) - rev(seq_len(p + 1)) + 1], se_cont, tolerance = 1e-6,
                     label = label)
      }
    }
  }
})

test_that("with one column per class the fit is the fit with one term per class", {
  ex <- example_pair()
  prep <- ex$prep
  id <- diag(9)
  for (part in c("joint", "bin", "cont")) {
    f0 <- sorvex:::fit_mixture(ex$prob, prep$flag, prep$pheno, prep$covar, part)
    f1 <- sorvex:::fit_mixture(ex$prob, prep$flag, prep$pheno, prep$covar, part,
                               design = list(bin = id, cont = id))
    expect_identical(f0$status, "converged")
    expect_identical(f1$status, "converged")
    expect_equal(f1$loglik, f0$loglik, tolerance = 1e-8 / abs(f0$loglik), label = part)
    expect_equal(c(f1$bin, f1$cont, f1$sigma), c(f0$bin, f0$cont, f0$sigma),
                 tolerance = 1e-6, label = part)
    expect_equal(f1$vcov, f0$vcov, tolerance = 1e-6, label = part)
  }
})

test_that("the additive fit reaches each one-locus fit, its SEs those of a numerical Hessian", {
  ex <- example_pair()
  prep <- ex$prep
  x <- loci_design(c(3, 3))
  des <- list(bin = x, cont = x)
  for (part in c("joint", "bin", "cont")) {
    f <- sorvex:::fit_mixture(ex$prob, prep$flag, prep$pheno, prep$covar, part, design = des)
    expect_identical(f$status, "converged")
    for (p1 in list(ex$p1, ex$p2)) {
      one <- sorvex:::fit_mixture(p1, prep$flag, prep$pheno, prep$covar, part)
      expect_gte(f$loglik, one$loglik - 1e-10)
    }
    theta <- c(f$bin, f$cont, f$sigma)
    expect_equal(f$loglik * log(10),
                 design_loglik_by_hand(theta, ex$prob, prep$flag, prep$pheno, prep$covar,
                                       des, part), tolerance = 1e-12)
    h <- stats::optimHess(theta, design_loglik_by_hand, prob = ex$prob, flag = prep$flag,
                          y = prep$pheno, z = prep$covar, design = des, part = part)
    expect_equal(sqrt(diag(f$vcov)), sqrt(diag(solve(-h))), tolerance = 1e-4, label = part)
  }
})

test_that("a column that runs off is not fixed: the fit climbs on and its covariance is NA", {
  d <- known_pair(300, 3, 3, 1, seed = 8)
  # nobody of the first locus's third class at the point mass
  flag <- replace(d$flag, d$f1 == "3", 0L)
  y <- replace(d$y, d$f1 == "3" & d$flag == 1, 0.5)
  x <- loci_design(c(3, 3))
  f <- sorvex:::fit_mixture(d$prob, flag, y, d$z, "bin", design = list(bin = x, cont = x))
  expect_identical(f$status, "converged")
  expect_lt(f$bin[3], -sorvex:::limit_bound)
  expect_identical(f$run_off, c(0L, 0L, -1L, 0L, 0L, 0L))
  expect_identical(f$limit, rep(c(0L, 0L, -1L), 3))
  expect_true(all(is.na(f$vcov[3, ])) && all(is.na(f$vcov[, 3])))
  expect_true(all(is.finite(f$vcov[-3, -3])))
  # the supremum: the other classes' glm, the third class contributing nothing
  keep <- d$f1 != "3"
  gb <- glm(flag[keep] ~ 0 + droplevels(d$f1[keep]) + d$f2[keep] + d$z[keep, ],
            family = binomial(), control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_equal(f$loglik, as.numeric(logLik(gb)) / log(10), tolerance = 1e-8)
  expect_equal(f$bin[-3], unname(coef(gb)), tolerance = 1e-6)
  arr <- array(d$prob, c(nrow(d$prob), 1L, ncol(d$prob)))
  for (part in c("bin", "joint")) {
    nat <- sorvex:::design_native(arr, y, flag, d$z, NULL, x, x, part)
    expect_identical(nat$outcome, "converged")
    expect_lt(nat$par[3, 1], -sorvex:::limit_bound)
    if (part == "bin") expect_equal(nat$loglik, f$loglik, tolerance = 1e-8)
  }
})

test_that("a design column no class with prior weight uses is absent", {
  d <- known_pair(200, 2, 2, 1, seed = 9)
  x <- loci_design(c(2, 2), interactions = list(1:2))
  # nobody in the joint class 2:2, the only one the interaction column touches
  none <- d$f1 == "2" & d$f2 == "2"
  prob <- d$prob[!none, ]
  f <- sorvex:::fit_mixture(prob, d$flag[!none], d$y[!none], d$z[!none, , drop = FALSE],
                            design = list(bin = x, cont = x))
  g <- sorvex:::fit_mixture(prob, d$flag[!none], d$y[!none], d$z[!none, , drop = FALSE],
                            design = list(bin = x[, -4], cont = x[, -4]))
  expect_identical(f$status, "converged")
  expect_true(is.na(f$bin[4]) && is.na(f$cont[4]))
  expect_equal(f$loglik, g$loglik, tolerance = 1e-12)
  expect_identical(f$df, g$df)
  arr <- array(prob, c(nrow(prob), 1L, ncol(prob)))
  nat <- sorvex:::design_native(arr, d$y[!none], d$flag[!none], d$z[!none, , drop = FALSE],
                                NULL, x, x)
  expect_identical(nat$outcome, "converged")
  expect_true(is.na(nat$par[4, 1]) && is.na(nat$par[4 + 4 + 1, 1]))
  expect_equal(nat$loglik, g$loglik, tolerance = 1e-8)
})
