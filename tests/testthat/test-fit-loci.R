test_that("with known genotypes the fit is glm and the ML lm over its design", {
  k <- known_loci()
  flag <- as.integer(k$pheno == 0)
  off <- flag == 0L
  cls <- as.integer(k$g1) + 3L * (as.integer(k$g2) - 1L)
  loci <- data.frame(chr = c(1, 2), pos = c(10, 10))
  for (inter in list(NULL, list(c(1, 2)))) {
    fit <- fit_loci(k$probs, k$pheno, k$covar, loci = loci, interactions = inter)
    x <- cbind(fit$design[cls, , drop = FALSE], x = k$x - mean(k$x))
    lg <- stats::glm.fit(x, flag, family = stats::binomial(),
                         control = list(epsilon = 1e-14, maxit = 100))
    ln <- stats::lm.fit(x[off, ], k$pheno[off])
    n_off <- sum(off)
    s <- sqrt(sum(ln$residuals^2) / n_off)
    co <- coef(fit)
    se <- sqrt(diag(vcov(fit)))
    m <- ncol(x)
    bin <- seq_len(m)
    cont <- m + bin
    expect_equal(unname(co[bin]), unname(lg$coefficients), tolerance = 1e-6)
    expect_equal(unname(co[cont]), unname(ln$coefficients), tolerance = 1e-6)
    expect_equal(co[["sigma"]], s, tolerance = 1e-6)
    se_glm <- sqrt(diag(chol2inv(qr.R(lg$qr))))
    expect_equal(unname(se[bin]), se_glm, tolerance = 1e-6)
    expect_equal(unname(se[cont]), s * sqrt(diag(chol2inv(qr.R(ln$qr)))), tolerance = 1e-6)
    expect_equal(se[["sigma"]], s / sqrt(2 * n_off), tolerance = 1e-6)
    # the LOD against the same two regressions without the loci
    ll <- function(lg, ln) {
      p <- lg$fitted.values
      (sum(stats::dbinom(flag, 1L, p, log = TRUE)) +
         sum(stats::dnorm(ln$residuals, 0, sqrt(mean(ln$residuals^2)), log = TRUE))) / log(10)
    }
    x0 <- cbind(1, k$x)
    null <- ll(stats::glm.fit(x0, flag, family = stats::binomial()),
               stats::lm.fit(x0[off, ], k$pheno[off]))
    expect_equal(fit$lod, ll(lg, ln) - null, tolerance = 1e-6)
  }
  expect_identical(colnames(fit$design)[6:9], c("L1:L2=AB:AB", "L1:L2=BB:AB",
                                                 "L1:L2=AB:BB", "L1:L2=BB:BB"))
  expect_identical(fit$drop$df, c(12L, 12L, 8L))
})

test_that("one locus is fit_locus(), two reach each alone, and the SEs are the Hessian's", {
  probs <- calc_genoprob(example_cross, step = 5)
  trait <- stats::setNames(example_cross$pheno$trait, example_cross$pheno$id)
  covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
  one <- fit_loci(probs, trait, covar, loci = list(c(2, 50)))
  ref <- fit_locus(probs, trait, covar, chr = 2, pos = 50)
  expect_equal(one$loglik, ref$loglik, tolerance = 1e-6)
  expect_equal(one$lod, ref$lod, tolerance = 1e-6)
  expect_equal(unname(coef(one)), unname(coef(ref)), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(one)))), unname(sqrt(diag(vcov(ref)))),
               tolerance = 1e-6)

  loci <- data.frame(chr = c(1, 2), pos = c(30, 50))
  two <- fit_loci(probs, trait, covar, loci = loci)
  first <- fit_locus(probs, trait, covar, chr = 1, pos = 30)
  expect_gte(two$loglik, max(first$loglik, ref$loglik) - 1e-8)

  # the observed information against numerical second differences of the mixture's
  # log-likelihood over the same parameters
  s <- two$setup
  prob <- sorvex:::loci_prob(s, two$loci)
  z <- as.matrix(covar[rownames(prob), , drop = FALSE])
  y <- trait[rownames(z)]
  flag <- s$flag
  h <- num_hessian(function(th) loci_loglik(two, prob, flag, y, z, th), coef(two))
  se_num <- sqrt(diag(solve(-h)))
  expect_equal(unname(sqrt(diag(vcov(two)))), se_num, tolerance = 1e-4)
})

test_that("the drop-one LODs are differences of the models fitted apart", {
  probs <- calc_genoprob(example_cross, step = 5)
  trait <- stats::setNames(example_cross$pheno$trait, example_cross$pheno$id)
  loci <- data.frame(chr = c(1, 2, 2), pos = c(30, 20, 50))
  fit <- suppressMessages(fit_loci(probs, trait, loci = loci, interactions = list(c(2, 3))))
  apart <- function(rows, inter = NULL) {
    suppressMessages(fit_loci(probs, trait, loci = loci[rows, ], interactions = inter))
  }
  expect_identical(fit$drop$dropped, c("L1", "L2", "L3", "L2:L3"))
  sub <- list(apart(2:3, list(1:2)), apart(c(1, 3)), apart(1:2), apart(1:3))
  expect_identical(fit$drop$lod, fit$loglik - vapply(sub, `[[`, 1, "loglik"))
  expect_identical(fit$drop$df, fit$df - vapply(sub, `[[`, 1L, "df"))
  expect_true(all(fit$drop$lod >= 0))
  # with no locus left the drop is the whole model's LOD
  single <- apart(1)
  expect_identical(single$drop$lod, single$lod)
})

test_that("loci and interactions are read in each form, and the bound on classes is an error", {
  probs <- calc_genoprob(example_cross, step = 10)
  trait <- stats::setNames(example_cross$pheno$trait, example_cross$pheno$id)
  s <- suppressMessages(sorvex:::loci_setup(probs, trait))
  by_df <- sorvex:::resolve_loci(s, data.frame(chr = c("1", "3"), pos = c(20, 40)))
  by_list <- sorvex:::resolve_loci(s, list(c(1, 20), c(3, 40)))
  by_index <- sorvex:::resolve_loci(s, by_df[c("chr", "index")])
  for (other in list(by_list, by_index)) {
    expect_identical(other[c("chr", "pos", "index")], by_df[c("chr", "pos", "index")])
  }
  expect_message(sorvex:::resolve_loci(s, data.frame(chr = 1, pos = 23)),
                 class = "sorvex_message_nearest_position")
  forms <- list(list(c(1, 2)), list(c("L1", "L2")), matrix(c(2, 1), 1L), "L1:L2",
                list(by_df$marker))
  for (f in forms) {
    expect_identical(sorvex:::resolve_interactions(f, by_df), matrix(1:2, 1L))
  }
  bad <- list(list(c(1, 1)), list(c(1, 3)), list(c("L1", "nowhere")), 1:3)
  for (b in bad) {
    expect_error(sorvex:::resolve_interactions(b, by_df), class = "sorvex_error_argument")
  }
  seven <- data.frame(chr = rep(1:5, length.out = 7), pos = 10)
  expect_error(fit_loci(s, loci = seven), "at most 6 loci .*729", class = "sorvex_error_argument")
  expect_error(sorvex:::profile_locus(s, seven[1:6, ], which = 7), "729",
               class = "sorvex_error_argument")
  expect_error(fit_loci(s, loci = data.frame(chr = "X", pos = 10)), "autosomes only",
               class = "sorvex_error_argument")
  # a fit stopped short says so
  expect_warning(short <- fit_loci(s, loci = list(c(1, 20), c(3, 40)),
                                   control = locus_control(maxit = 2)),
                 class = "sorvex_warning_locus_fit")
  expect_identical(short$status, "not_converged")
})
