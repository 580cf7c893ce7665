not_converged <- "Didn't converge or singular matrix. "
jacobian_singular <- "Jacobian matrix is singular."
xtx_singular <- "X'X matrix is singular."

test_that("each outcome raises its warnings in order and reports its coefficients", {
  soft <- sim_scan_data(100, 3, 3, 2, seed = 7)
  xtx <- xtx_singular_case()
  all_mass <- soft
  all_mass$mass_flag[] <- 1L
  const_cont <- soft
  const_cont$covar[soft$mass_flag == 0L, 2] <- 0.5
  known <- sim_scan_data(150, 3, 3, 2, seed = 3, hard = TRUE)
  # Expected coefficients: "start" = start[1:2]; "first" = the first continuous fit,
  # as a run without iterations reports it; "steps" = the coefficients after `maxit`
  # iterations, as a run that cannot converge (tol -Inf) reports them; "step1" = the
  # same after one iteration; "finite" = finite, from a step the next test pins; NULL =
  # not pinned (left by a failed factorisation).
  # `na_trace`: whether verbose 2 prints "    %3d NA" before each position's blank lines
  # (after a singular continuous fit only).
  cases <- list(
    list(name = "converged", args = entry_args(soft),
         warn = character(0), loglik = "finite", bin = "finite", cont = "finite",
         na_trace = FALSE),
    list(name = "maxit 0", args = entry_args(soft, maxit = 0L),
         warn = not_converged, loglik = "NA", bin = "start", cont = "first",
         na_trace = FALSE),
    list(name = "maxit negative", args = entry_args(soft, maxit = -3L),
         warn = not_converged, loglik = "NA", bin = "start", cont = "first",
         na_trace = FALSE),
    list(name = "not converged in 2", args = entry_args(soft, maxit = 2L),
         warn = not_converged, loglik = "NA", bin = "steps", cont = "steps",
         na_trace = FALSE),
    list(name = "tol NaN", args = entry_args(soft, maxit = 7L, tol = NaN),
         warn = not_converged, loglik = "NA", bin = "steps", cont = "steps",
         na_trace = FALSE),
    # Logit 50: p rounds to 1, so the information of genotype 0 is exactly 0.
    list(name = "Jacobian singular", args = entry_args(soft, start = c(50, 0, 0, 0, 0)),
         warn = c(jacobian_singular, not_converged), loglik = "NA", bin = "start",
         cont = "first", na_trace = FALSE),
    list(name = "X'X singular", args = entry_args(xtx$data, start = xtx$start),
         warn = c(xtx_singular, not_converged), loglik = "NA", bin = "start",
         cont = NULL, na_trace = TRUE),
    list(name = "first fit singular (n_cont 0)", args = entry_args(all_mass),
         warn = not_converged, loglik = "NA", bin = "start", cont = NULL,
         na_trace = TRUE),
    list(name = "first fit singular (covariate constant off the mass)",
         args = entry_args(const_cont),
         warn = not_converged, loglik = "NA", bin = "start", cont = NULL,
         na_trace = TRUE),
    # From logit 10 the full Newton step overshoots so far that exp() underflows at the
    # point mass: those individuals' totals are 0, the log10 likelihood -Inf, and a
    # difference of -Inf passes the convergence test in the first iteration.
    list(name = "-Inf converges", args = entry_args(known, start = c(10, 10, 10, 0, 0)),
         warn = character(0), loglik = "-Inf", bin = "step1", cont = "step1",
         na_trace = FALSE)
  )
  for (case in cases) {
    args <- case$args
    run <- run_entry(args)
    expect_identical(run$warnings, rep(case$warn, args$n_pos), label = case$name)
    loglik <- run$value$loglik
    switch(case$loglik,
      "NA" = expect_identical(loglik, rep(NA_real_, args$n_pos), label = case$name),
      "-Inf" = expect_identical(loglik, rep(-Inf, args$n_pos), label = case$name),
      finite = expect_true(all(is.finite(loglik)), label = case$name)
    )
    reference <- function(kind) {
      switch(kind,
        first = run_entry(modifyList(args, list(maxit = 0L)))$value,
        steps = run_entry(modifyList(args, list(tol = -Inf)))$value,
        step1 = run_entry(modifyList(args, list(maxit = 1L, tol = -Inf)))$value
      )
    }
    finite_coefs <- function(part) {
      expect_true(all(is.finite(unlist(run$value[paste0(part, c("_coef0", "_coef1"))]))),
                  label = case$name)
    }
    if (identical(case$bin, "finite")) {
      finite_coefs("bin")
    } else if (identical(case$bin, "start")) {
      expect_identical(run$value$bin_coef0, rep(args$start[1], args$n_pos),
                       label = case$name)
      expect_identical(run$value$bin_coef1, rep(args$start[2], args$n_pos),
                       label = case$name)
    } else {
      ref <- reference(case$bin)
      expect_identical(run$value[c("bin_coef0", "bin_coef1")],
                       ref[c("bin_coef0", "bin_coef1")], label = case$name)
    }
    if (identical(case$cont, "finite")) {
      finite_coefs("cont")
    } else if (!is.null(case$cont)) {
      ref <- reference(case$cont)
      expect_identical(run$value[c("cont_coef0", "cont_coef1")],
                       ref[c("cont_coef0", "cont_coef1")], label = case$name)
    }
    traced <- run_entry(modifyList(args, list(verbose = 2L)))
    na_lines <- if (case$na_trace) sprintf("    %3d NA", seq_len(args$n_pos)) else ""
    expected_trace <- paste0(rep_len(na_lines, args$n_pos), "\n\n", collapse = "")
    expect_identical(traced$printed, expected_trace, label = case$name)
    expect_identical(traced$warnings, run$warnings, label = case$name)
    expect_identical(traced$value, run$value, label = case$name)
  }
})

test_that("a converged position reports the coefficients of its last step", {
  # The iteration at which each position converges: the smallest maxit that gives a
  # log10 likelihood. Converged at iteration k, the coefficients are those after k
  # steps, which differ from those after k - 1.
  data <- sim_scan_data(100, 3, 3, 2, seed = 7)
  converged <- run_entry(entry_args(data))
  first_converged <- rep(NA_integer_, 3)
  for (maxit in 1:40) {
    run <- run_entry(entry_args(data, maxit = maxit))
    first_converged[is.na(first_converged) & !is.na(run$value$loglik)] <- maxit
  }
  expect_false(anyNA(first_converged))
  expect_true(all(first_converged >= 2))
  coef_names <- scan_outputs[-1]
  for (pos in 1:3) {
    k <- first_converged[pos]
    at_k <- run_entry(entry_args(data, maxit = k))$value
    steps_k <- run_entry(entry_args(data, maxit = k, tol = -Inf))$value
    steps_before <- run_entry(entry_args(data, maxit = k - 1L, tol = -Inf))$value
    pick <- function(v) vapply(v, `[`, numeric(1), pos)
    expect_identical(pick(at_k), pick(converged$value))
    expect_identical(pick(steps_k)[coef_names], pick(converged$value)[coef_names])
    expect_false(identical(pick(steps_before)[coef_names], pick(converged$value)[coef_names]))
  }
})

test_that("a fall of the likelihood ends the fit at once with the lower value", {
  # Known genotypes, so the starting log10 likelihood can be worked out in R: the
  # binary part at the start coefficients plus the continuous part at its lm fit (the
  # first fit, which the EM never changes when the weights are 0/1). From logit 3 the
  # full Newton step overshoots and the likelihood falls by tens of log10 units.
  data <- sim_scan_data(150, 3, 3, 2, seed = 3, hard = TRUE)
  start <- c(3, 3, 3, 0, 0)
  run <- run_entry(entry_args(data, start = start))
  once <- run_entry(entry_args(data, start = start, maxit = 1L))
  expect_identical(run$warnings, character(0))
  expect_identical(run$value, once$value)
  cont <- data$mass_flag == 0L
  for (pos in 1:3) {
    gen <- factor(data$geno[, pos], levels = 1:3)
    x <- cbind(model.matrix(~ 0 + gen), data$covar)
    bin <- sum(dbinom(data$mass_flag, 1, plogis(as.vector(x %*% start)), log = TRUE))
    lin <- as.numeric(logLik(lm(data$pheno[cont] ~ 0 + x[cont, ])))
    start_loglik <- (bin + lin) / log(10)
    expect_lt(run$value$loglik[pos], start_loglik - 10)
  }
})
