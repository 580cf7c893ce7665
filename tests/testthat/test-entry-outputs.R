test_that("outputs are written at positions 0 .. n_pos - 1 only, whatever they held", {
  soft <- sim_scan_data(60, 3, 3, 2, seed = 31)
  all_mass <- soft
  all_mass$mass_flag[] <- 1L
  xtx <- xtx_singular_case()
  one_par <- sim_scan_data(60, 3, 1, 0, seed = 32)
  no_pos <- subset_positions(soft, integer(0))
  cases <- list(
    # No position: nothing written, printed or raised, even where every position would
    # warn and trace.
    list(name = "n_pos 0", data = no_pos, maxit = 0L),
    list(name = "converged", data = soft),
    list(name = "maxit 0", data = soft, maxit = 0L),
    list(name = "Jacobian singular", data = soft, start = c(50, 0, 0, 0, 0)),
    list(name = "X'X singular", data = xtx$data, start = xtx$start),
    list(name = "first fit singular", data = all_mass),
    list(name = "n_par 1", data = one_par),
    list(name = "n_par 1, first fit singular",
         data = modifyList(one_par, list(mass_flag = rep(1L, 60))))
  )
  for (case in cases) {
    make <- function(fill) {
      entry_args(case$data, start = case$start, maxit = if (is.null(case$maxit)) 100L
                 else case$maxit, verbose = 2L, fill = fill, extra = 3L)
    }
    n_pos <- dim(case$data$genoprob)[2]
    fill_a <- rep(-1234.5, n_pos + 3)
    fill_b <- c(seq_len(n_pos) * 1e300, NaN, NA, -Inf)
    run_a <- run_entry(make(fill_a))
    run_b <- run_entry(make(fill_b))
    # A position left unwritten would differ between the two prefills.
    expect_identical(run_a$value, run_b$value, label = case$name)
    expect_identical(run_a$warnings, run_b$warnings, label = case$name)
    expect_identical(run_a$printed, run_b$printed, label = case$name)
    kept <- function(fill) setNames(rep(list(fill[-seq_len(n_pos)]), 5), scan_outputs)
    expect_identical(run_a$tail, kept(fill_a), label = case$name)
    expect_identical(run_b$tail, kept(fill_b), label = case$name)
    if (n_pos == 0) {
      expect_identical(run_a$printed, "", label = case$name)
      expect_identical(run_a$warnings, character(0), label = case$name)
    }
  }
})

test_that("with one genotype and no covariate coefficient 1 is NA", {
  data <- sim_scan_data(60, 3, 1, 0, seed = 33)
  # The binary part is then an intercept-only logistic regression.
  fitted_logit <- qlogis(mean(data$mass_flag))
  cases <- list(
    list(name = "converged", data = data, maxit = 100L, loglik_na = FALSE,
         bin0 = fitted_logit),
    list(name = "maxit 0", data = data, maxit = 0L, loglik_na = TRUE, bin0 = 0),
    # No continuous individual: the first fit is singular at every position, and the
    # slot after coefficient 0 is the unset residual standard deviation.
    list(name = "first fit singular",
         data = modifyList(data, list(mass_flag = rep(1L, 60))), maxit = 100L,
         loglik_na = TRUE, bin0 = 0)
  )
  for (case in cases) {
    run <- run_entry(entry_args(case$data, maxit = case$maxit))
    expect_identical(is.na(run$value$loglik), rep(case$loglik_na, 3), label = case$name)
    expect_identical(run$value$bin_coef1, rep(NA_real_, 3), label = case$name)
    expect_identical(run$value$cont_coef1, rep(NA_real_, 3), label = case$name)
    # Against the closed form, reached another way: a tolerance.
    expect_equal(run$value$bin_coef0, rep(case$bin0, 3), tolerance = 1e-8,
                 label = case$name)
  }
})

test_that("trait values at the point mass change nothing", {
  data <- drop_genotype_from_cont(sim_scan_data(60, 3, 3, 2, seed = 41), pos = 2)
  base <- run_entry(entry_args(data, verbose = 2L))
  mass <- data$mass_flag == 1L
  for (value in list(NA_real_, NaN, 1e300, -Inf, Inf)) {
    changed <- data
    changed$pheno[mass] <- value
    run <- run_entry(entry_args(changed, verbose = 2L))
    label <- format(value)
    expect_identical(run$value, base$value, label = label)
    expect_identical(run$warnings, base$warnings, label = label)
    expect_identical(run$printed, base$printed, label = label)
  }
})

test_that("a position scanned alone gives the same results as inside a longer scan", {
  # Six positions with different outcomes: a singular first fit at position 3 (which
  # leaves the continuous coefficients as the failed factorisation wrote them) and a
  # maxit at which some positions converge and others do not.
  data <- drop_genotype_from_cont(sim_scan_data(120, 6, 3, 2, seed = 4), pos = 3)
  long <- run_entry(entry_args(data, maxit = 19L))
  converged <- !is.na(long$value$loglik)
  expect_true(any(converged[-3]) && !all(converged[-3]))
  alone <- lapply(1:6, function(pos) {
    run_entry(entry_args(subset_positions(data, pos), maxit = 19L))
  })
  expect_identical(join_outputs(alone), long$value)
  expect_identical(unlist(lapply(alone, `[[`, "warnings")), long$warnings)
})

test_that("a scan without covariates runs through the R layer and the entry point alike", {
  # Zero-length covar and covar_cont, laid out like the stored reference case without
  # covariates.
  data <- sim_scan_data(60, 3, 2, 0, seed = 51)
  args <- entry_args(data, extra = 0L)
  reference <- readRDS(test_path("fixtures", "scan-cases.rds"))$ext_ncovar0_g2$args
  expect_identical(vapply(args, typeof, ""), vapply(reference, typeof, ""))
  expect_identical(lengths(args[c("covar", "covar_cont")]), c(covar = 0L, covar_cont = 0L))
  run <- run_entry(args)
  expect_true(all(is.finite(unlist(run$value))))
  native <- run_capturing(sorvex:::scan_native(data$genoprob, data$pheno, data$mass_flag,
                                               NULL, args$start, args$maxit, args$tol))
  expect_identical(native$value[scan_outputs], run$value)
  expect_identical(native$warnings, run$warnings)
})
