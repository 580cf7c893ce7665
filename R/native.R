# The one place that knows the library's entry points, their arguments and storage
# types. Everything above it works with ordinary R objects.

#' Run the native scan on prepared inputs
#'
#' Internal. Lays out the twenty-six `.C` arguments of `R_pmscan_fits` from ordinary R
#' objects and returns its outputs: the five of the scan and how every position ended.
#' No argument is checked here: the user-level functions do that. `NAOK = TRUE` because
#' the native code has defined results for NA, NaN and infinite values (a trait at the
#' point mass may be NA, `tol` may be NaN). The library raises no warning for this scan.
#'
#' @param genoprob numeric array, dim c(n_ind, n_pos, n_gen).
#' @param pheno numeric trait of all individuals.
#' @param mass_flag 0/1 per individual: 1 when the trait lies at the point mass.
#' @param covar numeric matrix n_ind x n_covar (n_covar may be 0), or NULL.
#' @param start binary-part starting coefficients, length n_gen + n_covar.
#' @param maxit,tol EM iteration limit and tolerance on the rise of the log10
#'   likelihood.
#' @return A list with `loglik`, `bin_coef0`, `bin_coef1`, `cont_coef0`, `cont_coef1`,
#'   `outcome`, `iterations`, `fall`, `edge`, `rise` and `rise_prev`, each of length
#'   n_pos, and `par`, a matrix of one column per position. `outcome` is one
#'   of `fit_outcomes`: "converged" (the log10 likelihood may still be -Inf), "fell"
#'   (the fit stopped because the likelihood fell; `loglik` is the lower value and
#'   `fall` the drop), "first_fit_singular", "jacobian_singular" (the logistic step met
#'   a singular information matrix), "xtx_singular" (a continuous refit met a singular
#'   cross-product matrix) or "not_converged" (`maxit` iterations without convergence).
#'   `loglik` is NA where the outcome is neither "converged" nor "fell". `iterations`
#'   counts the EM iterations run; `edge` is the largest absolute binary-part genotype
#'   term at the end of the position (the start's after a singular first fit); `rise`
#'   the last iteration's rise of the log10 likelihood where the fit converged or fell
#'   (negative for a fall), `rise_prev` the rise of the iteration before it (NA where
#'   there was none or the fit failed); `par` the coefficients a converged position
#'   ended with, both parts in the layout of `refit_native()`'s starts (NA elsewhere).
#' @keywords internal
#' @noRd
scan_native <- function(genoprob, pheno, mass_flag, covar, start, maxit, tol) {
  a <- native_data_args(genoprob, pheno, mass_flag, covar, start)
  n_pos <- a$n_pos
  res <- do.call(.C, c(list("R_pmscan_fits"), a, list(
    loglik = double(n_pos),
    bin_coef0 = double(n_pos),
    bin_coef1 = double(n_pos),
    cont_coef0 = double(n_pos),
    cont_coef1 = double(n_pos),
    outcome = integer(n_pos),
    iterations = integer(n_pos),
    fall = double(n_pos),
    edge = double(n_pos),
    rise = double(n_pos),
    rise_prev = double(n_pos),
    par = double((2 * (a$n_gen + a$n_covar) + 1) * n_pos),
    maxit = as.integer(maxit),
    tol = as.double(tol),
    NAOK = TRUE, PACKAGE = "sorvex"
  )))
  out <- res[c("loglik", "bin_coef0", "bin_coef1", "cont_coef0", "cont_coef1",
               "outcome", "iterations", "fall", "edge", "rise", "rise_prev")]
  out$par <- matrix(res$par, ncol = n_pos)
  out$outcome <- fit_outcomes[out$outcome + 1L]
  out
}

#' Run the native per-part scan on prepared inputs
#'
#' Internal. Fits, at every position, the logistic model of being at the point mass
#' alone (all individuals) and the normal model of the trait alone (the individuals off
#' the point mass), each by EM over the genotype, through `R_pmscan_parts`. Arguments
#' as for `scan_native()`; nothing is checked here. The library raises no warning for
#' this scan.
#'
#' @inheritParams scan_native
#' @return A list of two fits, `bin` (the logistic part) and `cont` (the normal part),
#'   each with the per-position outputs of `scan_native()` of the same names: `loglik`
#'   (NA where the fit neither converged nor fell), `outcome` (names from
#'   `fit_outcomes`; "first_fit_singular" is the continuous fit weighted by the priors
#'   meeting a singular cross-product matrix), `iterations`, `fall`, `rise` and
#'   `rise_prev`; `bin` also `edge` (of the binary part's own fit) and `par` (its
#'   coefficients where it converged, one column per position).
#' @keywords internal
#' @noRd
parts_native <- function(genoprob, pheno, mass_flag, covar, start, maxit, tol) {
  a <- native_data_args(genoprob, pheno, mass_flag, covar, start)
  n_pos <- a$n_pos
  res <- do.call(.C, c(list("R_pmscan_parts"), a, list(
    loglik_bin = double(n_pos),
    loglik_cont = double(n_pos),
    status_bin = integer(n_pos),
    status_cont = integer(n_pos),
    iter_bin = integer(n_pos),
    iter_cont = integer(n_pos),
    fall_bin = double(n_pos),
    fall_cont = double(n_pos),
    edge_bin = double(n_pos),
    rise_bin = double(n_pos),
    rise_prev_bin = double(n_pos),
    rise_cont = double(n_pos),
    rise_prev_cont = double(n_pos),
    par_bin = double((a$n_gen + a$n_covar) * n_pos),
    maxit = as.integer(maxit),
    tol = as.double(tol),
    NAOK = TRUE, PACKAGE = "sorvex"
  )))
  list(bin = list(loglik = res$loglik_bin, outcome = fit_outcomes[res$status_bin + 1L],
                  iterations = res$iter_bin, fall = res$fall_bin, edge = res$edge_bin,
                  rise = res$rise_bin, rise_prev = res$rise_prev_bin,
                  par = matrix(res$par_bin, ncol = n_pos)),
       cont = list(loglik = res$loglik_cont, outcome = fit_outcomes[res$status_cont + 1L],
                   iterations = res$iter_cont, fall = res$fall_cont,
                   rise = res$rise_cont, rise_prev = res$rise_prev_cont))
}

# The outcome codes of every native scan, 0 to 5, by name (index = code + 1).
fit_outcomes <- c("converged", "fell", "first_fit_singular", "jacobian_singular",
                  "xtx_singular", "not_converged")

# The data arguments that the scan entry points take first, named, in entry-point order
# and storage type: the counts, the probabilities, both covariate views, both traits,
# the flag and the binary start (which the refit entry takes later, per position).
native_data_args <- function(genoprob, pheno, mass_flag, covar, start) {
  d <- dim(genoprob)
  n_ind <- d[1L]
  if (is.null(covar)) covar <- matrix(0, n_ind, 0L)
  covar <- as.matrix(covar)
  mass_flag <- as.integer(mass_flag)
  cont <- which(mass_flag == 0L)
  list(
    n_ind = as.integer(n_ind),
    n_cont = as.integer(length(cont)),
    n_pos = as.integer(d[2L]),
    n_gen = as.integer(d[3L]),
    genoprob = as_double(genoprob),
    covar = as_double(covar),
    covar_cont = as.double(covar[cont, , drop = FALSE]),
    n_covar = as.integer(ncol(covar)),
    pheno = as.double(pheno),
    pheno_cont = as.double(pheno[cont]),
    mass_flag = mass_flag,
    start = as.double(start)
  )
}

# `x` in double storage. A double array goes to .C as it is: as.double() would copy it
# only to drop its dim, and .C makes the one copy it needs itself.
as_double <- function(x) if (is.double(x)) x else as.double(x)

# --- Genotype probabilities -----------------------------------------------------------
# Like the scan above, the forward-backward pass is reached from here only: this file is
# the one that knows the library's entry points and their storage types.

# Genotype probabilities of one chromosome by R_calc_genoprob: `geno` an integer matrix
# (individuals x markers, NA missing), `marker_col` the 1-based marker column of each
# position (0 for a pseudo-marker), `rf` the n_pos - 1 recombination fractions between
# neighbours, `model` the cross model (native_model()), `sets` the codes' classes
# (code_set_matrix()). Returns the double array dim c(n_ind, n_pos, n_gen);
# calc_genoprob() checks the arguments, the entry point only their storage types and
# ranges.
genoprob_native <- function(geno, marker_col, rf, model, sets, error_prob) {
  .Call("R_calc_genoprob", geno, as.integer(marker_col), as.double(rf), as.integer(model),
        sets, as.double(error_prob), PACKAGE = "sorvex")
}

# Joint posteriors of pairs of positions of one chromosome by R_joint_genoprob: the
# arguments of genoprob_native, then 1-based positions pos1, pos2 (one per pair).
# Returns [n_ind, n_pair, n_gen^2], class g1 + n_gen * g2 (pos1's state first).
joint_native <- function(geno, marker_col, rf, model, sets, error_prob, pos1, pos2) {
  .Call("R_joint_genoprob", geno, as.integer(marker_col), as.double(rf), as.integer(model),
        sets, as.double(error_prob), as.integer(pos1), as.integer(pos2), PACKAGE = "sorvex")
}

# Joint probabilities of pairs on two chromosomes, the product of the marginals, by
# R_joint_product: double arrays prob1, prob2 and 1-based positions of each.
joint_product_native <- function(prob1, pos1, prob2, pos2) {
  .Call("R_joint_product", prob1, as.integer(pos1), prob2, as.integer(pos2), PACKAGE = "sorvex")
}

# A cross model's state frequencies (`prior`), and for each recombination fraction of
# `rf` its transition matrix (`trans[g, h, k]`, from g to h) and two-position
# frequencies (`joint`), by R_cross_model.
cross_model_native <- function(model, rf) {
  .Call("R_cross_model", as.integer(model), as.double(rf), PACKAGE = "sorvex")
}

# One pass over a double array of genotype probabilities (genotypes in its last
# dimension) for the checks before a scan: c(any missing (0/1), min, max, smallest and
# largest sum over genotypes, formed as rowSums() forms them, then per genotype 1 if
# some value is above 0, else 0); NA after the first element when a value is missing.
genoprob_summary_native <- function(prob) {
  .Call("R_genoprob_summary", prob, as.integer(dim(prob)[3L]), PACKAGE = "sorvex")
}


# --- Refits of single positions ---------------------------------------------------------
# The safeguarded one-position fit of fit_mixture(), native, through R_pmscan_refit.

#' Refit single positions natively
#'
#' Internal. Fits the mixture at each of `positions` (1-based) of `genoprob` by EM, then
#' Newton-Raphson on the observed-data log-likelihood, as `fit_mixture()` does, through
#' `R_pmscan_refit`. Nothing is checked here.
#'
#' @inheritParams scan_native
#' @param positions 1-based positions to fit.
#' @param part "joint", "bin" or "cont".
#' @param start matrix with one column per position of 2 (n_gen + n_covar) + 1 rows:
#'   binary terms, binary slopes, continuous terms, continuous slopes, sd (an NA sd
#'   has the continuous part fitted to the priors); a vector is recycled over the
#'   positions.
#' @return A list with `loglik` (log10, NA where the fit failed), `par` (matrix laid
#'   out as `start`: -Inf/Inf for a class at a limit, NA for absent classes, missing
#'   means and parts not fitted), `limit` (n_gen x positions, -1/0/1), `status`
#'   ("converged", "failed" or "not_converged"), `iterations` and `covar_sep`
#'   (logical: a covariate separates the individuals at the point mass).
#' @keywords internal
#' @noRd
refit_native <- function(genoprob, pheno, mass_flag, covar, positions, part, start,
                         maxit = 10000L, tol = 1e-10) {
  d <- dim(genoprob)
  n_covar <- if (is.null(covar)) 0L else ncol(as.matrix(covar))
  n_all <- 2L * (d[3L] + n_covar) + 1L
  n_fit <- length(positions)
  # .C copies every array it is given, and a task refits a few of its positions, often
  # one at a time: only their columns go (when they are at most half of them, so that
  # the subset and its copy together are never more than one copy of the whole). A
  # position's fit reads its own column alone, so the fits are the same.
  if (n_fit <= d[2L] %/% 2L) {
    genoprob <- genoprob[, positions, , drop = FALSE]
    positions <- seq_len(n_fit)
  }
  start <- matrix(as.double(start), n_all, n_fit)
  a <- native_data_args(genoprob, pheno, mass_flag, covar, numeric(0))
  res <- do.call(.C, c(list("R_pmscan_refit"), a[names(a) != "start"], list(
    n_fit = as.integer(n_fit),
    fit_pos = as.integer(positions) - 1L,
    part = match(part, refit_parts) - 1L,
    start = start,
    loglik = double(n_fit),
    par = double(n_all * n_fit),
    limit = integer(a$n_gen * n_fit),
    status = integer(n_fit),
    iterations = integer(n_fit),
    covar_sep = integer(n_fit),
    maxit = as.integer(maxit),
    tol = as.double(tol),
    NAOK = TRUE, PACKAGE = "sorvex"
  )))
  list(loglik = res$loglik, par = matrix(res$par, n_all, n_fit),
       limit = matrix(res$limit, a$n_gen, n_fit),
       status = refit_statuses[res$status + 1L], iterations = res$iterations,
       covar_sep = res$covar_sep == 1L)
}

# The parts of R_pmscan_refit, 0 to 2, and its statuses, 0 to 2, by name.
refit_parts <- c("joint", "bin", "cont")
refit_statuses <- c("converged", "failed", "not_converged")


# --- Fits over class-to-column designs ---------------------------------------------------

#' Fit the mixture over class-to-column designs natively
#'
#' Internal. At every position of `genoprob` (its classes the rows of the designs) fits
#' the mixture in which class c's logit of the point mass is `design_bin[c, ] %*% a`
#' plus the covariates and its mean `design_cont[c, ] %*% mu` plus the covariates, by
#' EM, then Newton-Raphson on the observed-data log-likelihood, through
#' `R_pmscan_design`. Nothing is checked here.
#'
#' @inheritParams scan_native
#' @param start the `ncol(design_bin) + n_covar` logistic starting coefficients, or
#'   `NULL` for the no-locus logistic fit mapped into the design.
#' @param design_bin,design_cont numeric matrices, a row per class (e.g. from
#'   `loci_design()`); one is not read when its part is not fitted.
#' @param part "joint", "bin" (the logistic part alone, all individuals) or "cont" (the
#'   normal part alone, the individuals off the point mass).
#' @return A list with `loglik` (log10; NA unless converged), `outcome` (names from
#'   `fit_outcomes`; "fell" does not occur, a fall never being accepted),
#'   `iterations`, `rise`, `rise_prev` (the last two rises of a converged fit), each of
#'   length n_pos, and `par`, a matrix with a column per position: the logistic design
#'   coefficients and slopes, the normal ones, the sd (NA for a part not fitted, a
#'   column no class with weight uses, a position not converged).
#' @keywords internal
#' @noRd
design_native <- function(genoprob, pheno, mass_flag, covar, start, design_bin, design_cont,
                          part = "joint", maxit = 10000L, tol = 1e-10) {
  n_class <- dim(genoprob)[3L]
  design_bin <- design_matrix(design_bin, n_class)
  design_cont <- design_matrix(design_cont, n_class)
  if (is.null(start)) start <- design_start_coef(mass_flag, covar, design_bin)
  a <- native_data_args(genoprob, pheno, mass_flag, covar, start)
  n_pos <- a$n_pos
  m_bin <- ncol(design_bin)
  m_cont <- ncol(design_cont)
  n_all <- m_bin + m_cont + 2L * a$n_covar + 1L
  res <- do.call(.C, c(list("R_pmscan_design"), a, list(
    m_bin = as.integer(m_bin),
    design_bin = as.double(design_bin),
    m_cont = as.integer(m_cont),
    design_cont = as.double(design_cont),
    part = match(part, refit_parts) - 1L,
    loglik = double(n_pos),
    outcome = integer(n_pos),
    iterations = integer(n_pos),
    rise = double(n_pos),
    rise_prev = double(n_pos),
    par = double(n_all * n_pos),
    maxit = as.integer(maxit),
    tol = as.double(tol),
    NAOK = TRUE, PACKAGE = "sorvex"
  )))
  list(loglik = res$loglik, outcome = fit_outcomes[res$outcome + 1L],
       iterations = res$iterations, rise = res$rise, rise_prev = res$rise_prev,
       par = matrix(res$par, n_all, n_pos))
}

# A design as the entry point reads it: a numeric matrix of n_class rows (no columns for
# a part that is not given).
design_matrix <- function(x, n_class) {
  if (is.null(x)) return(matrix(0, n_class, 0L))
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  x
}

# The no-locus logistic fit of the flag on the covariates, mapped into the design's
# columns: the start the R fit over designs takes too.
design_start_coef <- function(mass_flag, covar, design_bin) {
  z <- if (is.null(covar)) matrix(0, length(mass_flag), 0L) else as.matrix(covar)
  fit <- suppressWarnings(stats::glm.fit(cbind(1, z), as.integer(mass_flag),
                                         family = stats::binomial()))
  design_null_start(design_bin, unname(fit$coefficients))
}
