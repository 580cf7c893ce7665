# Builders for calls of the native scan through .C: simulated data as ordinary R objects,
# the twenty entry-point arguments laid out from them, and the outputs read back.

scan_outputs <- c("loglik", "bin_coef0", "bin_coef1", "cont_coef0", "cont_coef1")

# A simulated cross as ordinary R objects. Genotypes are drawn afresh at every position;
# the trait follows the genotype at position 1 and the covariates, so position 1 carries
# a real effect and the others are null. `hard = TRUE` gives 0/1 probabilities (the
# genotype is known); otherwise each individual's probabilities favour its genotype but
# leave some weight on the others. Every individual's probabilities sum to 1.
sim_scan_data <- function(n_ind, n_pos, n_gen, n_covar, seed, hard = FALSE,
                          mass_rate = 0.4) {
  with_test_seed(seed, {
    geno <- matrix(sample.int(n_gen, n_ind * n_pos, replace = TRUE), n_ind, n_pos)
    genoprob <- array(0, c(n_ind, n_pos, n_gen))
    for (g in seq_len(n_gen)) {
      if (hard) {
        genoprob[, , g] <- geno == g
      } else {
        genoprob[, , g] <- rgamma(n_ind * n_pos, shape = 1) + 4 * (geno == g)
      }
    }
    genoprob <- genoprob / rowSums(matrix(genoprob, ncol = n_gen))
    covar <- matrix(rnorm(n_ind * n_covar), n_ind, n_covar)
    g1 <- if (n_pos > 0) geno[, 1] else rep(1L, n_ind)
    slopes <- seq_len(n_covar) / 2
    eta <- qlogis(mass_rate) + 0.6 * (g1 - (n_gen + 1) / 2) + covar %*% (slopes / 2)
    mass_flag <- as.integer(runif(n_ind) < plogis(as.vector(eta)))
    pheno <- 10 + 1.5 * g1 + as.vector(covar %*% slopes) + rnorm(n_ind)
    pheno[mass_flag == 1L] <- 0
    list(genoprob = genoprob, geno = geno, pheno = pheno, mass_flag = mass_flag,
         covar = covar)
  })
}

# The twenty named arguments of R_pmscan_covar, in entry-point order and storage type,
# laid out from the objects of sim_scan_data(). The five outputs are filled with `fill`
# and carry `extra` elements beyond n_pos, so that a stray write shows.
entry_args <- function(data, start = NULL, maxit = 100L, tol = 1e-6, verbose = 0L,
                       fill = -1234.5, extra = 2L) {
  d <- dim(data$genoprob)
  covar <- data$covar
  cont <- which(data$mass_flag == 0L)
  n_par <- d[3] + ncol(covar)
  if (is.null(start)) start <- rep(0, n_par)
  out <- rep(as.double(fill), length.out = d[2] + extra)
  list(
    n_ind = as.integer(d[1]),
    n_cont = length(cont),
    n_pos = as.integer(d[2]),
    n_gen = as.integer(d[3]),
    genoprob = as.double(data$genoprob),
    covar = as.double(covar),
    covar_cont = as.double(covar[cont, , drop = FALSE]),
    n_covar = ncol(covar),
    pheno = as.double(data$pheno),
    pheno_cont = as.double(data$pheno[cont]),
    mass_flag = as.integer(data$mass_flag),
    start = as.double(start),
    loglik = out,
    bin_coef0 = out,
    bin_coef1 = out,
    cont_coef0 = out,
    cont_coef1 = out,
    maxit = as.integer(maxit),
    tol = as.double(tol),
    verbose = as.integer(verbose)
  )
}

# The twenty-six arguments of R_pmscan_fits from the twenty of R_pmscan_covar: the
# same seventeen first, then its seven records (as long as the other outputs, the
# coefficients 2 n_par + 1 a position, filled with junk), maxit and tol.
fits_args <- function(args) {
  n <- length(args$loglik)
  n_all <- 2L * (args$n_gen + args$n_covar) + 1L
  c(args[1:17], list(outcome = rep(-7L, n), iterations = rep(-7L, n),
                     fall = rep(-7.5, n), edge = rep(-7.5, n), rise = rep(-7.5, n),
                     rise_prev = rep(-7.5, n), par = rep(-7.5, n * n_all),
                     maxit = args$maxit, tol = args$tol))
}

# Calls R_pmscan_fits with a list of its twenty-six arguments, in order; the result
# carries their names.
call_fits <- function(args) {
  res <- do.call(.C, c(list("R_pmscan_fits"), unname(args),
                       list(NAOK = TRUE, PACKAGE = "sorvex")))
  setNames(res, names(args))
}

# The warnings R_pmscan_covar raises for positions ending with the outcome codes `code`
# of R_pmscan_fits, in order.
warnings_of_codes <- function(code) {
  failed <- "Didn't converge or singular matrix. "
  as.character(unlist(lapply(code, function(k) {
    switch(as.character(k),
      "0" = , "1" = character(0),
      "3" = c("Jacobian matrix is singular.", failed),
      "4" = c("X'X matrix is singular.", failed),
      failed)
  })))
}

# Keeps positions `keep` of a data set (for scanning them alone or in chunks).
subset_positions <- function(data, keep) {
  data$genoprob <- data$genoprob[, keep, , drop = FALSE]
  data$geno <- data$geno[, keep, drop = FALSE]
  data
}

# Runs the entry point, capturing warnings and console output. `value` holds the five
# outputs cut to n_pos; `tail` the output elements beyond n_pos.
run_entry <- function(args) {
  run <- run_capturing(call_entry(args))
  res <- setNames(run$value, names(args))[scan_outputs]
  n_pos <- args$n_pos
  run$value <- lapply(res, function(x) x[seq_len(n_pos)])
  run$tail <- lapply(res, function(x) x[-seq_len(n_pos)])
  run
}

# Five outputs of a run, or of several runs over consecutive position chunks, joined.
join_outputs <- function(runs) {
  joined <- lapply(scan_outputs, function(o) {
    unlist(lapply(runs, function(r) r$value[[o]]), use.names = FALSE)
  })
  setNames(joined, scan_outputs)
}

# Sets to 0 the probability of the last genotype for every continuous individual at
# position `pos` (renormalising the rest): that genotype then has no weight in the first
# continuous fit, whose cross-product matrix is singular.
drop_genotype_from_cont <- function(data, pos) {
  n_gen <- dim(data$genoprob)[3]
  cont <- data$mass_flag == 0L
  gp <- data$genoprob[cont, pos, , drop = FALSE]
  gp[, , n_gen] <- 0
  data$genoprob[cont, pos, ] <- gp / rowSums(matrix(gp, ncol = n_gen))
  data
}

# A data set whose first continuous fit succeeds but whose refit in the first EM iteration
# meets a singular cross-product matrix, with the start returned alongside. The one
# covariate is 1 at the point mass and small (0 .. 0.2) elsewhere; the start gives the
# last genotype the logit 100 and the covariate the slope -100. At the point mass that
# genotype's predictor is then 0, so the information matrix stays regular; off it the
# predictor is 80 or more, so the factor 1 / (e + 1) leaves that genotype a posterior
# weight near 1e-35 for every continuous individual.
xtx_singular_case <- function(n_ind = 90, n_pos = 3, n_gen = 3, seed = 11) {
  data <- sim_scan_data(n_ind, n_pos, n_gen, 1, seed)
  cont <- data$mass_flag == 0L
  data$covar[, 1] <- with_test_seed(seed, ifelse(cont, runif(n_ind, 0, 0.2), 1))
  list(data = data, start = c(rep(0, n_gen - 1), 100, -100))
}

# For the rest of the calling test, every refit of a failed position fails too, as the
# fits of data that no model can fit would: what is left NA and how it is reported.
local_failing_refits <- function(env = parent.frame()) {
  ns <- asNamespace("sorvex")
  real <- get("refit_native", ns)
  set <- function(f) {
    unlockBinding("refit_native", ns)
    assign("refit_native", f, envir = ns)
    lockBinding("refit_native", ns)
  }
  set(function(genoprob, pheno, mass_flag, covar, positions, part, start, maxit, tol) {
    n <- length(positions)
    n_gen <- dim(genoprob)[3L]
    list(loglik = rep(NA_real_, n),
         par = matrix(NA_real_, 2L * (n_gen + ncol(covar)) + 1L, n),
         limit = matrix(0L, n_gen, n), status = rep("failed", n), iterations = integer(n),
         covar_sep = logical(n))
  })
  withr::defer(set(real), envir = env)
}

# Inputs of parts_native() at the edges of its shapes: no positions, one individual, one
# genotype, no one (or everyone) off the point mass, more coefficients than individuals.
# Each is a named argument list; the probabilities are soft and sum to 1.
edge_parts_inputs <- function() {
  shapes <- list(
    no_positions = list(n_ind = 5L, n_pos = 0L, n_gen = 2L, n_covar = 1L, n_mass = 2L),
    one_at_mass = list(n_ind = 1L, n_pos = 2L, n_gen = 2L, n_covar = 0L, n_mass = 1L),
    one_off_mass = list(n_ind = 1L, n_pos = 2L, n_gen = 2L, n_covar = 0L, n_mass = 0L),
    one_genotype = list(n_ind = 20L, n_pos = 3L, n_gen = 1L, n_covar = 1L, n_mass = 6L),
    all_at_mass = list(n_ind = 12L, n_pos = 2L, n_gen = 3L, n_covar = 1L, n_mass = 12L),
    none_at_mass = list(n_ind = 12L, n_pos = 2L, n_gen = 3L, n_covar = 1L, n_mass = 0L),
    wide = list(n_ind = 4L, n_pos = 2L, n_gen = 3L, n_covar = 3L, n_mass = 2L)
  )
  lapply(shapes, function(s) {
    with_test_seed(s$n_ind * 100 + s$n_pos, {
      gp <- array(runif(s$n_ind * s$n_pos * s$n_gen) + 0.1, c(s$n_ind, s$n_pos, s$n_gen))
      if (s$n_pos > 0) gp <- gp / as.vector(apply(gp, 1:2, sum))
      flag <- as.integer(seq_len(s$n_ind) <= s$n_mass)
      list(genoprob = gp, pheno = ifelse(flag == 1L, 0, rnorm(s$n_ind)), mass_flag = flag,
           covar = matrix(rnorm(s$n_ind * s$n_covar), s$n_ind, s$n_covar),
           start = rep(0, s$n_gen + s$n_covar), maxit = 200L, tol = 1e-6)
    })
  })
}

# What parts_native() must return on any input: outputs of length n_pos, outcomes among
# the six, a log10 likelihood exactly where the fit converged or fell, a positive fall
# exactly where it fell, and iterations between 0 and maxit. Returns the rules broken
# (character(0) if none).
parts_result_problems <- function(inputs, res) {
  n_pos <- dim(inputs$genoprob)[2]
  known <- c("converged", "fell", "first_fit_singular", "jacobian_singular",
             "xtx_singular", "not_converged")
  bad <- character(0)
  per_position <- c(res$bin[names(res$bin) != "par"], res$cont)
  if (!all(lengths(per_position) == n_pos) || ncol(res$bin$par) != n_pos) {
    bad <- c(bad, "output lengths")
  }
  for (part in c("bin", "cont")) {
    outcome <- res[[part]]$outcome
    loglik <- res[[part]]$loglik
    fall <- res[[part]]$fall
    iter <- res[[part]]$iterations
    if (!all(outcome %in% known)) bad <- c(bad, paste(part, "outcome unknown"))
    if (!identical(is.na(loglik), !outcome %in% c("converged", "fell"))) {
      bad <- c(bad, paste(part, "NA where not converged"))
    }
    if (!identical(!is.na(fall) & fall > 0, outcome == "fell")) {
      bad <- c(bad, paste(part, "fall not positive exactly where it fell"))
    }
    if (!is.null(inputs$maxit) && !all(iter >= 0L & iter <= max(inputs$maxit, 0L))) {
      bad <- c(bad, paste(part, "iterations out of range"))
    }
  }
  bad
}

# The prepared segment of a scan's first region (what its tasks read: the kept
# individuals' centred trait, flag and scaled covariates, the starts, the fit without a
# locus), as pmscan() prepares it from the same arguments.
prepared_scan <- function(genoprob, pheno, ...) {
  plan <- sorvex:::scan_setup(sorvex:::scan_arguments(genoprob, pheno, ...))
  plan$segments[[1L]]
}
