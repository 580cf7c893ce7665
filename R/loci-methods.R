# Methods for a multiple-locus fit ("pmloci"): print, summary, the model-object
# accessors that stats' generics expect (so AIC, BIC and confint work), and the plot
# of the loci's profiles.

#' Methods for a multiple-locus fit
#'
#' Printing, summaries, coefficients, covariance, likelihood and Wald intervals of a
#' [fit_loci()] fit. `print()` shows the loci, the LOD of the model and the drop-one
#' table; `summary()` adds, for each part, the table of estimates with standard
#' errors, z values and two-sided normal p-values, as [summary.glm()] does. `logLik()`
#' is on the natural-log scale with the free parameters of the fit as `df` and the
#' individuals kept as `nobs`, so [AIC()] and [BIC()] work.
#'
#' @param x,object A `pmloci` object from [fit_loci()] or [refine_loci()].
#' @param digits Significant digits shown.
#' @param parm Coefficients (names or indices) for the intervals; all by default.
#' @param level Confidence level of the intervals.
#' @param ... Passed on to [stats::printCoefmat()] by `print()` of a summary; unused
#'   otherwise.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.pmloci` (a list with `loci`, `drop`, the tables `bin` and `cont`,
#'   `sigma`, `lod`, `df`, `n`, `n_mass`, `n_cont` and `call`); `coef()` the named
#'   coefficients; `vcov()` their covariance; `logLik()` a `logLik` object; `nobs()` the
#'   number of individuals kept; `confint()` a matrix of lower and upper limits.
#' @seealso [fit_loci()], [plot.pmloci()]
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' fit <- fit_loci(probs, trait, loci = data.frame(chr = c(1, 2), pos = c(30, 50)))
#' summary(fit)
#' confint(fit, c("cont_L2=AB", "cont_L2=BB"))
#' c(AIC = AIC(fit), BIC = BIC(fit))
#' @name pmloci-methods
NULL

#' @rdname pmloci-methods
#' @export
print.pmloci <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  print_call(x$call)
  cat(loci_header(x, digits), sep = "\n")
  cat("\nLoci:\n")
  print(loci_table(x), row.names = FALSE, digits = digits)
  cat("\nDropping one term at a time:\n")
  print_drop(x$drop, digits)
  cat(sprintf("\nResidual sd %s.\n", format(x$coefficients[["sigma"]], digits = digits)))
  invisible(x)
}

loci_header <- function(x, digits) {
  inter <- x$interactions
  n_int <- if (is.null(inter)) 0L else nrow(inter)
  c(sprintf("Point-mass model of %s%s.", count_of(nrow(x$loci), "locus", "loci"),
            if (n_int) sprintf(" with %s (%s)", count_of(n_int, "interaction"),
                               paste(x$drop$dropped[x$drop$type == "interaction"],
                                     collapse = ", ")) else ""),
    sprintf("%s: %d at the point mass, %d off it.", count_of(x$n, "individual"),
            x$n_mass, x$n_cont),
    sprintf("LOD %s against no locus; %s.", format_lod(x$lod, digits),
            count_of(x$df, "free parameter")))
}

loci_table <- function(x) {
  l <- x$loci
  data.frame(locus = l$name, chr = l$chr, pos = l$pos, marker = l$marker,
             stringsAsFactors = FALSE)
}

print_drop <- function(drop, digits) {
  print(data.frame(dropped = drop$dropped, type = drop$type, df = drop$df,
                   LOD = format_lod(drop$lod, digits), stringsAsFactors = FALSE),
        row.names = FALSE, right = TRUE)
}

#' @rdname pmloci-methods
#' @export
summary.pmloci <- function(object, ...) {
  check_dots_empty(...)
  tab <- object$terms
  part_table <- function(part) {
    at <- tab$part == part
    coef_table(tab$estimate[at], tab$se[at], tab$term[at])
  }
  structure(list(loci = loci_table(object), drop = object$drop, bin = part_table("bin"),
                 cont = part_table("cont"),
                 sigma = c(Estimate = object$coefficients[["sigma"]],
                           `Std. Error` = tab$se[tab$part == "sigma"]),
                 lod = object$lod, df = object$df, n = object$n, n_mass = object$n_mass,
                 n_cont = object$n_cont, interactions = object$interactions,
                 call = object$call),
            class = "summary.pmloci")
}

#' @rdname pmloci-methods
#' @export
print.summary.pmloci <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  print_call(x$call)
  x$loci$name <- x$loci$locus
  cat(loci_header(list(loci = x$loci, interactions = x$interactions, drop = x$drop,
                       n = x$n, n_mass = x$n_mass, n_cont = x$n_cont, lod = x$lod,
                       df = x$df), digits), sep = "\n")
  cat("\nLoci:\n")
  print(x$loci[c("locus", "chr", "pos", "marker")], row.names = FALSE, digits = digits)
  cat("\nBeing at the point mass (logit scale; the first locus's terms at the covariate",
      "means, the other loci's effects against their first class):\n")
  print_coefs(x$bin, digits, ...)
  cat("\nTrait off the point mass (the same terms on the trait's scale):\n")
  print_coefs(x$cont, digits, ...)
  cat(sprintf("\nResidual sd %s (SE %s).\n", format(x$sigma[[1L]], digits = digits),
              format(x$sigma[[2L]], digits = digits)))
  cat("\nDropping one term at a time:\n")
  print_drop(x$drop, digits)
  invisible(x)
}

#' @rdname pmloci-methods
#' @export
coef.pmloci <- function(object, ...) object$coefficients

#' @rdname pmloci-methods
#' @export
vcov.pmloci <- function(object, ...) object$vcov

#' @rdname pmloci-methods
#' @export
logLik.pmloci <- function(object, ...) {
  structure(object$loglik * log(10), df = object$df, nobs = object$n, class = "logLik")
}

#' @rdname pmloci-methods
#' @export
nobs.pmloci <- function(object, ...) object$n

#' @rdname pmloci-methods
#' @export
confint.pmloci <- function(object, parm, level = 0.95, ...) {
  co <- object$coefficients
  if (missing(parm)) parm <- names(co)
  ok <- (is.character(parm) && all(parm %in% names(co))) ||
    (is.numeric(parm) && all(parm %in% seq_along(co)))
  if (!ok) {
    fail_arg("parm", "`parm` must be names or indices of the coefficients (%s), not %s.",
             name_list(names(co)), describe(parm))
  }
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    fail_arg("level", "`level` must be a single number strictly between 0 and 1, not %s.",
             describe(level))
  }
  if (is.numeric(parm)) parm <- names(co)[parm]
  a <- (1 - level) / 2
  se <- sqrt(diag(object$vcov))[match(parm, names(co))]
  q <- stats::qnorm(c(a, 1 - a))
  ci <- cbind(co[parm] + q[1L] * se, co[parm] + q[2L] * se)
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                          scientific = FALSE, digits = 3), "%"))
  ci
}
