# The one place that knows the twenty arguments of the native scan and their storage
# types. Everything above it works with ordinary R objects.

#' Run the native scan on prepared inputs
#'
#' Internal. Lays out the twenty `.C` arguments of `R_pmscan_covar` from ordinary R
#' objects and returns its five outputs. No argument is checked here: the user-level
#' functions do that. `NAOK = TRUE` because the native code has defined results for NA,
#' NaN and infinite values (a trait at the point mass may be NA, `tol` may be NaN).
#'
#' @param genoprob numeric array, dim c(n_ind, n_pos, n_gen).
#' @param pheno numeric trait of all individuals.
#' @param mass_flag 0/1 per individual: 1 when the trait lies at the point mass.
#' @param covar numeric matrix n_ind x n_covar (n_covar may be 0), or NULL.
#' @param start binary-part starting coefficients, length n_gen + n_covar.
#' @param maxit,tol,verbose EM iteration limit, tolerance on the rise of the log10
#'   likelihood, trace level.
#' @return A list with `loglik`, `bin_coef0`, `bin_coef1`, `cont_coef0`, `cont_coef1`,
#'   each of length n_pos.
#' @keywords internal
#' @noRd
scan_native <- function(genoprob, pheno, mass_flag, covar, start, maxit, tol,
                        verbose = 0L) {
  d <- dim(genoprob)
  n_ind <- d[1L]
  n_pos <- d[2L]
  n_gen <- d[3L]
  if (is.null(covar)) covar <- matrix(0, n_ind, 0L)
  covar <- as.matrix(covar)
  mass_flag <- as.integer(mass_flag)
  cont <- which(mass_flag == 0L)
  res <- .C("R_pmscan_covar",
    n_ind = as.integer(n_ind),
    n_cont = as.integer(length(cont)),
    n_pos = as.integer(n_pos),
    n_gen = as.integer(n_gen),
    genoprob = as.double(genoprob),
    covar = as.double(covar),
    covar_cont = as.double(covar[cont, , drop = FALSE]),
    n_covar = as.integer(ncol(covar)),
    pheno = as.double(pheno),
    pheno_cont = as.double(pheno[cont]),
    mass_flag = mass_flag,
    start = as.double(start),
    loglik = double(n_pos),
    bin_coef0 = double(n_pos),
    bin_coef1 = double(n_pos),
    cont_coef0 = double(n_pos),
    cont_coef1 = double(n_pos),
    maxit = as.integer(maxit),
    tol = as.double(tol),
    verbose = as.integer(verbose),
    NAOK = TRUE, PACKAGE = "sorvex"
  )
  res[c("loglik", "bin_coef0", "bin_coef1", "cont_coef0", "cont_coef1")]
}

# --- Genotype probabilities -----------------------------------------------------------
# Like the scan above, the forward-backward pass is reached from here only: this file is
# the one that knows the library's entry points and their storage types.

# Genotype probabilities of one chromosome by R_calc_genoprob: `geno` an integer matrix
# (individuals x markers, NA missing), `marker_col` the 1-based marker column of each
# position (0 for a pseudo-marker), `rf` the n_pos - 1 recombination fractions between
# neighbours. Returns the double array dim c(n_ind, n_pos, n_gen); calc_genoprob()
# checks the arguments, the entry point only their storage types and ranges.
genoprob_native <- function(geno, marker_col, rf, n_gen, error_prob) {
  .Call("R_calc_genoprob", geno, as.integer(marker_col), as.double(rf),
        as.integer(n_gen), as.double(error_prob), PACKAGE = "sorvex")
}
