# The EM scan reaches its fits by its own route (one Newton step per iteration, the
# short-cut residual sum of squares), so these comparisons with R's fitters carry a
# tolerance; at these sizes both agree to about 1e-13.
fit_tolerance <- 1e-8

# The design of one position when the genotypes are known: one term per genotype (no
# common intercept), then the covariates. With one genotype its term is the intercept.
known_genotype_design <- function(data, pos) {
  n_gen <- dim(data$genoprob)[3]
  gen <- factor(data$geno[, pos], levels = seq_len(n_gen))
  terms <- if (n_gen == 1) matrix(1, length(gen), 1) else model.matrix(~ 0 + gen)
  cbind(terms, data$covar)
}

test_that("with known genotypes the scan converges to the glm and lm fits", {
  configs <- list(
    list(n_gen = 3, n_covar = 2),
    list(n_gen = 2, n_covar = 0),
    list(n_gen = 1, n_covar = 2), # coefficient 1 is the first covariate slope
    list(n_gen = 1, n_covar = 0)  # coefficient 1 does not exist
  )
  for (cfg in configs) {
    label <- sprintf("n_gen %d, n_covar %d", cfg$n_gen, cfg$n_covar)
    data <- sim_scan_data(200, 3, cfg$n_gen, cfg$n_covar, seed = 1, hard = TRUE)
    run <- run_entry(entry_args(data, maxit = 1000L, tol = 1e-10))
    expect_identical(run$warnings, character(0), label = label)
    cont <- data$mass_flag == 0L
    for (pos in 1:3) {
      x <- known_genotype_design(data, pos)
      bin <- glm(data$mass_flag ~ 0 + x, family = binomial(),
                 control = glm.control(epsilon = 1e-14, maxit = 100))
      lin <- lm(data$pheno[cont] ~ 0 + x[cont, , drop = FALSE])
      # logLik of lm is the normal likelihood at the ML standard deviation sqrt(RSS / n).
      expected_loglik <- (as.numeric(logLik(bin)) + as.numeric(logLik(lin))) / log(10)
      coef1 <- function(fit) if (ncol(x) >= 2) unname(coef(fit)[2]) else NA_real_
      got <- vapply(run$value, `[`, numeric(1), pos)
      expect_equal(got[["loglik"]], expected_loglik, tolerance = fit_tolerance,
                   label = label)
      expect_equal(got[["bin_coef0"]], unname(coef(bin)[1]), tolerance = fit_tolerance,
                   label = label)
      expect_equal(got[["cont_coef0"]], unname(coef(lin)[1]), tolerance = fit_tolerance,
                   label = label)
      expect_equal(got[["bin_coef1"]], coef1(bin), tolerance = fit_tolerance, label = label)
      expect_equal(got[["cont_coef1"]], coef1(lin), tolerance = fit_tolerance, label = label)
    }
    if (cfg$n_gen + cfg$n_covar == 1) {
      expect_identical(run$value$bin_coef1, rep(NA_real_, 3), label = label)
      expect_identical(run$value$cont_coef1, rep(NA_real_, 3), label = label)
    }
  }
})

test_that("without iterations the continuous part reports the prior-weighted fit", {
  # The first fit is weighted least squares over the data expanded by genotype: each
  # continuous individual once per genotype, weighted by its genotype probability.
  data <- sim_scan_data(80, 2, 3, 2, seed = 5)
  run <- run_entry(entry_args(data, maxit = 0L))
  cont <- which(data$mass_flag == 0L)
  for (pos in 1:2) {
    long <- expand.grid(j = cont, g = 1:3)
    x <- cbind(model.matrix(~ 0 + factor(g), long), data$covar[long$j, ])
    w <- data$genoprob[cbind(long$j, pos, long$g)]
    fit <- lm(data$pheno[long$j] ~ 0 + x, weights = w)
    expect_equal(run$value$cont_coef0[pos], unname(coef(fit)[1]), tolerance = fit_tolerance)
    expect_equal(run$value$cont_coef1[pos], unname(coef(fit)[2]), tolerance = fit_tolerance)
  }
})
