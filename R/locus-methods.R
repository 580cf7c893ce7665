# Methods for one fitted locus ("pmscan_locus"): print, summary, the model-object
# accessors that stats' generics expect (so AIC, BIC and confint work), and the plot.

#' Methods for a fitted locus
#'
#' Printing, summaries, coefficients, covariance, likelihood and confidence intervals
#' of a [fit_locus()] fit. Genotype terms are at the covariate means (see [fit_locus()]).
#' `print()` of a fit and of its summary show the call of [fit_locus()] first, as
#' `print.glm()` does. `print()` and `summary()` say which model was fitted when it is
#' not the plain one of an autosome (the additive or full X model, a split by an
#' interacting covariate, with the interaction LODs) and show its classes. `summary()`
#' gives, for each part, a table of estimates with standard errors, z values and
#' two-sided normal p-values, as [summary.glm()] does; then the residual sd, the
#' genotype contrasts (within each level of a split) and each class's overall trait
#' mean. `logLik()` is on
#' the natural-log scale with the free parameters of the joint fit as `df` and the
#' individuals kept as `nobs`, so [AIC()] and [BIC()] work.
#'
#' @param x,object A `pmscan_locus` object from [fit_locus()].
#' @param digits Significant digits shown: of the estimates and standard errors as
#'   `print.glm()` and [stats::printCoefmat()] show them; the LODs in the header with
#'   `digits - 1` decimals, as [print.pmscan()] shows a scan's.
#' @section Intervals:
#' `confint()` gives by default Wald intervals, estimate plus or minus a normal
#' quantile times the standard error, for any coefficients. For the residual sd they
#' cover too little: the sd is the maximum-likelihood one, which divides by the number
#' off the point mass and not by that less the location parameters of the normal part,
#' so it is biased low (by about a share k / (2 m) for k such parameters and m
#' individuals off the point mass), and its sampling distribution is skewed. The
#' Wald interval on the sd itself ignores both. `method = "profile"` gives the
#' profile-likelihood interval of the sd (every other parameter refitted at each sd
#' tried), which is not symmetric but keeps the bias; `method = "adjusted"` the
#' interval of the profile likelihood adjusted for the k genotype means and slopes of
#' the normal part (it gains k log(sd), as in the adjustment of Cox and Reid), which
#' makes up for the bias: with known genotypes it is the interval of the restricted
#' likelihood of the normal linear model, close to the exact chi-square interval
#' (within 0.5% with 80 individuals off the point mass). Both refit the mixture at
#' every sd tried, which takes tens of milliseconds for a few hundred individuals,
#' and are given for `sigma` only.
#'
#' Coverage of 95% intervals of the sd on simulated F2 crosses (a locus acting on both
#' parts, fitted at its true position between two markers 10 cM apart, a sex
#' covariate, about 40% at the point mass; 5000 crosses per size, Monte Carlo SE
#' 0.003 to 0.004; `bench/coverage-sigma.R`):
#'
#' | individuals | Wald  | Wald on log sd | profile | adjusted |
#' |------------:|------:|---------------:|--------:|---------:|
#' | 150         | 0.904 | 0.920          | 0.928   | 0.946    |
#' | 200         | 0.920 | 0.930          | 0.936   | 0.952    |
#' | 400         | 0.936 | 0.942          | 0.946   | 0.949    |
#'
#' The Wald intervals that miss lie mostly below the true sd (0.090 of them at 150,
#' against 0.006 above it); the adjusted intervals miss about as often on either side
#' (0.031 and 0.024), and are 6% wider than the Wald ones at 150. So for the sd use
#' `confint(fit, method = "adjusted")`.
#'
#' @param parm Coefficients (names or indices) for the intervals; all by default, or
#'   `"sigma"` for the profile methods (the only one they take).
#' @param level Confidence level of the intervals.
#' @param method `"wald"` (the default), `"profile"` or `"adjusted"`: see Intervals.
#' @param ... Passed on to [stats::printCoefmat()] by `print()` of a summary; none
#'   for `summary()`, where any is an error; unused otherwise.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.pmscan_locus` (a list with the tables `bin`, `cont`, `sigma`, `contrasts`
#'   and `trait_means`, `where`, the fit's place, model, size and LODs, and `call`,
#'   the call of [fit_locus()], which both `print()` methods show first); `coef()` the
#'   named coefficients; `vcov()` their covariance matrix; `logLik()` a `logLik`
#'   object; `nobs()` the number of individuals kept; `confint()` a matrix with one
#'   row per coefficient and the lower and upper limits (`NA` where the sd has no
#'   profile, a fit that failed).
#' @seealso [fit_locus()], [plot.pmscan_locus()]
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' fit <- fit_locus(probs, trait, chr = 2, pos = "D2M05")
#' summary(fit)
#' coef(fit)[c("bin_BB", "cont_BB")]
#' sqrt(diag(vcov(fit)))
#' confint(fit, c("cont_AA", "cont_BB"), level = 0.9)
#' # the residual sd: Wald, profile and adjusted profile intervals
#' rbind(confint(fit, "sigma"), confint(fit, method = "profile"),
#'       confint(fit, method = "adjusted"))
#' c(logLik = logLik(fit), AIC = AIC(fit), BIC = BIC(fit))
#' @importFrom stats coef confint logLik nobs vcov
#' @name pmscan_locus-methods
NULL

#' @rdname pmscan_locus-methods
#' @export
print.pmscan_locus <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  print_call(x$call)
  cat(locus_header(x, digits), sep = "\n")
  gen <- x$gen_names
  co <- x$coefficients
  tab <- rbind(`P(at the point mass)` = stats::plogis(co[paste0("bin_", gen)]),
               `mean off the point mass` = co[paste0("cont_", gen)])
  colnames(tab) <- gen
  cat("\nGenotype terms at the covariate means:\n")
  print(tab, digits = digits)
  # paste0() of no covariates would still give "bin_", an NA slope
  if (length(x$covar_names)) {
    slopes <- co[c(paste0("bin_", x$covar_names), paste0("cont_", x$covar_names))]
    cat("\nSlopes (logit and trait scale):\n")
    print(slopes, digits = digits)
  }
  cat(sprintf("\nResidual sd %s.\n", format(co[["sigma"]], digits = digits)))
  notes <- limit_notes(x)
  if (length(notes)) cat(notes, sep = "\n")
  invisible(x)
}

# The lines that say where the fit is, with which model, on how many individuals, with
# what LODs (with the decimals of a printed scan's LODs).
locus_header <- function(x, digits = max(3L, getOption("digits") - 3L)) {
  pos <- format(x$pos, digits = digits)
  where <- if (is.character(x$requested)) "" else if (x$requested == x$pos) ""
           else sprintf("; the nearest position to %s cM", format(x$requested, digits = digits))
  lods <- format_lod(c(x$lod, x$lod_bin, x$lod_cont, x$lod_int, x$lod_int_bin,
                       x$lod_int_cont), digits)
  c(sprintf("Point-mass model at chromosome %s, %s (%s cM%s).", x$chr, x$marker, pos,
            where),
    model_lines(x),
    sprintf("%s: %d at the point mass, %d off it.", count_of(x$n, "individual"),
            x$n_mass, x$n_cont),
    sprintf("LOD %s (logistic part alone %s, continuous part alone %s); %s.",
            lods[1L], lods[2L], lods[3L], count_of(x$df, "free parameter")),
    if (!is.null(x$lod_int)) {
      sprintf("Interaction LOD %s (logistic part alone %s, continuous part alone %s), against %s.",
              lods[4L], lods[5L], lods[6L],
              if (identical(x$model, "x_full")) "the additive X model"
              else "the same locus effect at every level")
    })
}

# What the model of a fit is, in words: nothing for the plain model of an autosome.
model_lines <- function(x) {
  model <- x$model %||% "autosome"
  # the columns the X model adds, by what they are (their names may differ)
  added <- x$x_covar %||% stats::setNames(nm = intersect(c("sex_male", "cross_direction"),
                                                         x$covar_names))
  words <- c(sex_male = "sex", cross_direction = "the cross direction")
  extra <- words[names(added)[added %in% x$covar_names]]
  covars <- if (length(extra)) {
    paste(paste(extra, collapse = " and "),
          if (length(extra) == 1L) "as a covariate" else "as covariates")
  }
  males <- x_male_classes(x$x_pool)
  pooled <- paste(males, "with", x$x_pool[males], collapse = ", ")
  by <- sprintf("Locus effect by level of `%s` (%s) in both parts, classes <genotype>:<level>; the other slopes and the sd shared",
                x$interact, paste(x$levels, collapse = ", "))
  switch(model,
    autosome = NULL,
    interact = paste0(by, "."),
    x_additive = paste0("Additive X model: ",
                        paste(c(if (length(males)) {
                          sprintf("males counted with the females that share their allele (%s)",
                                  pooled)
                        } else "females alone", covars), collapse = ", "), "."),
    x_full = sprintf("Full X model: sex-specific classes (%s)%s; the model without a locus has %s.",
                     paste(x$gen_names, collapse = ", "),
                     if (length(covars)) paste0(", ", covars) else "",
                     null_words(words[names(added)])),
    x_interact = sprintf("%s; on X the additive X model (%s), %s.", by, pooled, covars)
  )
}

# What the X model without a locus adds to `covar`, in words: sex and the direction,
# or what of them `covar` does not already span.
null_words <- function(words) {
  if (!length(words)) return("only the covariates of `covar`, which already span sex")
  paste0(paste(words, collapse = " and "),
         if (length(words) == 1L) " as a covariate" else " as covariates",
         if (!"sex" %in% words) " (`covar` already spans sex)" else "")
}

# A few words on the model for a plot's title; none for the plain model.
model_short <- function(x) {
  switch(x$model %||% "autosome", autosome = NULL, x_additive = "additive X model",
         x_full = "sex-specific classes", sprintf("by level of %s", x$interact))
}

# One line per genotype class whose terms are fixed or absent.
limit_notes <- function(x) {
  gen <- x$gen_names
  # a failed fit has neither (NA)
  at <- which(x$limit != 0L)
  c(sprintf("Genotype %s: probability of the point mass fixed at %d (every individual of the class %s it).",
            gen[at], (x$limit[at] + 1L) %/% 2L, ifelse(x$limit[at] > 0L, "is at", "is off")),
    sprintf("Genotype %s: no weight off the point mass, so no continuous mean.",
            gen[which(x$no_mean & !is.na(x$limit))]),
    separation_note(x))
}

# What covariate separation did to the fit: which logistic terms run off, and which
# standard errors are therefore missing.
separation_note <- function(x) {
  if (!isTRUE(x$covar_separation)) return(NULL)
  run <- x$run_off[x$run_off != 0L]
  by <- intersect(names(run), x$covar_names)
  who <- if (length(by)) {
    sprintf("%s %s %s", if (length(by) == 1L) "Covariate" else "Covariates",
            paste0("`", by, "`", collapse = " and "),
            if (length(by) == 1L) "separates" else "separate")
  } else "The covariates separate"
  sprintf("%s the individuals at the point mass from the others: the logistic terms that run off with %s (%s) are at their limit, the likelihood is their supremum, and the logistic part has no standard errors (its information is singular there), nor have the trait means; the continuous part's are taken with the logistic part at that limit.",
          who, if (length(by) == 1L) "it" else "them", paste(names(run), collapse = ", "))
}

#' @rdname pmscan_locus-methods
#' @export
summary.pmscan_locus <- function(object, ...) {
  check_dots_empty(...)
  co <- object$coefficients
  se <- sqrt(diag(object$vcov))
  names(se) <- names(co)
  table_of <- function(part) {
    idx <- startsWith(names(co), paste0(part, "_"))
    coef_table(co[idx], se[idx], sub("^[a-z]+_", "", names(co)[idx]))
  }
  ct <- object$contrasts
  # what the header says, so that print() can round it to its own digits
  where <- object[intersect(c("chr", "marker", "pos", "requested", "model", "x_pool", "x_covar",
                              "interact", "levels", "gen_names", "covar_names", "n",
                              "n_mass", "n_cont", "lod", "lod_bin", "lod_cont", "lod_int",
                              "lod_int_bin", "lod_int_cont", "df"), names(object))]
  rows <- if (is.null(ct$level)) paste(ct$part, ct$effect, sep = ": ")
          else sprintf("%s, %s: %s", ct$part, ct$level, ct$effect)
  structure(list(where = where, bin = table_of("bin"),
                 cont = table_of("cont"),
                 sigma = c(Estimate = co[["sigma"]], `Std. Error` = se[["sigma"]]),
                 contrasts = coef_table(ct$estimate, ct$se, rows),
                 trait_means = object$trait_means, notes = limit_notes(object),
                 call = object$call),
            class = "summary.pmscan_locus")
}

# A coefficient table as printCoefmat() shows it; one without a finite estimate or
# standard error (every logistic term run off) would show blanks there, so it is
# shown as it is.
print_coefs <- function(tab, digits, ...) {
  if (any(is.finite(tab[, 1:2]))) {
    return(stats::printCoefmat(tab, digits = digits, na.print = "NA", ...))
  }
  print(noquote(format(tab, digits = digits)), right = TRUE)
  invisible(tab)
}

# Estimate, SE, z and two-sided normal p, as summary.glm() lays them out.
coef_table <- function(est, se, rows) {
  z <- est / se
  tab <- cbind(Estimate = unname(est), `Std. Error` = unname(se), `z value` = unname(z),
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(unname(z))))
  rownames(tab) <- rows
  tab
}

#' @rdname pmscan_locus-methods
#' @export
print.summary.pmscan_locus <- function(x, digits = max(3L, getOption("digits") - 3L),
                                       ...) {
  check_digits(digits)
  print_call(x$call)
  cat(locus_header(x$where, digits), sep = "\n")
  cat("\nBeing at the point mass (logit scale; genotype terms at the covariate means):\n")
  print_coefs(x$bin, digits, ...)
  cat("\nTrait off the point mass (genotype means at the covariate means):\n")
  print_coefs(x$cont, digits, ...)
  cat(sprintf("\nResidual sd %s (SE %s).\n", format(x$sigma[[1L]], digits = digits),
              format(x$sigma[[2L]], digits = digits)))
  if (nrow(x$contrasts)) {
    cat("\nGenotype contrasts:\n")
    print_coefs(x$contrasts, digits, ...)
  }
  cat("\nOverall trait mean by genotype:\n")
  tm <- x$trait_means
  print(data.frame(genotype = tm$genotype, `P(mass)` = tm$p_mass, `cont mean` = tm$cont_mean,
                   mean = tm$mean, SE = tm$se, check.names = FALSE),
        row.names = FALSE, digits = digits)
  if (length(x$notes)) cat("", x$notes, sep = "\n")
  invisible(x)
}

#' @rdname pmscan_locus-methods
#' @export
coef.pmscan_locus <- function(object, ...) object$coefficients

#' @rdname pmscan_locus-methods
#' @export
vcov.pmscan_locus <- function(object, ...) object$vcov

#' @rdname pmscan_locus-methods
#' @export
logLik.pmscan_locus <- function(object, ...) {
  structure(object$loglik * log(10), df = object$df, nobs = object$n, class = "logLik")
}

#' @rdname pmscan_locus-methods
#' @export
nobs.pmscan_locus <- function(object, ...) object$n

#' @rdname pmscan_locus-methods
#' @export
confint.pmscan_locus <- function(object, parm, level = 0.95,
                                 method = c("wald", "profile", "adjusted"), ...) {
  co <- object$coefficients
  method <- match_choice(method, c("wald", "profile", "adjusted"), "method")
  if (missing(parm)) parm <- if (method == "wald") names(co) else "sigma"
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
  labels <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                    digits = 3), "%"))
  if (method != "wald") {
    if (!identical(parm, "sigma")) {
      fail_arg("parm", "Profile-likelihood intervals are given for `sigma` only; for the other coefficients use `method = \"wald\"`, not `parm` %s.",
               describe(parm))
    }
    d <- object$fit_data
    if (is.null(d)) {
      fail_arg("object", "`object` holds no data to profile; fit it again with `fit_locus()`.")
    }
    # the location parameters of the normal part: the classes' means and the slopes
    k <- if (method == "adjusted") sum(!d$no_mean) + ncol(d$z) else 0
    se <- sqrt(object$vcov[["sigma", "sigma"]])
    return(matrix(profile_sigma(d, level, se, k), 1L, dimnames = labels))
  }
  se <- sqrt(diag(object$vcov))[match(parm, names(co))]
  q <- stats::qnorm(c(a, 1 - a))
  ci <- cbind(co[parm] + q[1L] * se, co[parm] + q[2L] * se)
  dimnames(ci) <- labels
  ci
}

# The profile-likelihood interval of the residual sd: the sds whose profile
# log-likelihood is within qchisq(level, 1) / 2 of its maximum. With `adjust` k the
# profile gains k log(sd), which is what the information of k location parameters
# scaled by 1 / sd^2 takes away from it (the adjustment of Cox and Reid); with the
# genotype means and slopes as those k it makes up for the ML sd's bias low, and with
# known genotypes it is the interval of the normal linear model's restricted
# likelihood. Each end is bracketed by steps out on log sd (from the Wald width), each
# fit starting from the last one inside, then solved between the bracket's ends from
# the inner one's fit, so that the result does not depend on the search's path.
profile_sigma <- function(d, level, se, adjust = 0) {
  m <- engine_model(d$prob, d$flag, d$y, d$z, "joint")
  st <- list(th = d$theta, limit = d$limit, absent = colSums(m$prior) == 0,
             no_mean = d$no_mean, fixable = rep(FALSE, m$n_gen))
  s_hat <- st$th[m$idx$s]
  top <- engine_terms(m, st$th)$ll
  if (!is.finite(top) || !is.finite(s_hat) || s_hat <= 0) return(c(NA_real_, NA_real_))
  z <- stats::qnorm(1 - (1 - level) / 2)
  step <- if (is.finite(se) && se > 0) z * se / s_hat else 0.1
  curve <- function(u, from) {
    out <- profile_at(m, from, exp(u), d$tol, d$maxit)
    out$ll <- out$ll + adjust * u
    out
  }
  centre <- log(s_hat)
  top <- top + adjust * centre
  if (adjust != 0) {
    # with no more individuals off the point mass than location parameters the
    # adjusted profile rises without end
    if (m$n_cont <= adjust) return(c(NA_real_, NA_real_))
    # the adjusted maximum lies above the ML sd, by log(m / (m - k)) / 2 on log sd in
    # the linear model
    shift <- 0.5 * log(m$n_cont / (m$n_cont - adjust))
    best <- stats::optimize(function(u) curve(u, st)$ll,
                            c(centre, centre + shift + step), maximum = TRUE, tol = 1e-10)
    centre <- best$maximum
    top <- best$objective
    st <- curve(centre, st)$st
  }
  cut <- stats::qchisq(level, 1) / 2
  end_on <- function(side) {
    inner <- list(u = centre, st = st)
    h <- step
    repeat {
      u <- centre + side * h
      out <- curve(u, inner$st)
      if (top - out$ll > cut) break
      inner <- list(u = u, st = out$st)
      h <- 2 * h
      if (h > 50) return(if (side < 0) 0 else Inf)
    }
    f <- function(v) top - curve(v, inner$st)$ll - cut
    exp(stats::uniroot(f, sort(c(inner$u, u)), tol = 1e-10)$root)
  }
  c(end_on(-1), end_on(1))
}

# The joint log-likelihood (natural logs) maximised over every parameter but the sd,
# held at `sigma`, climbing from state `st` as the fit does: EM, then Newton steps over
# the other free parameters, halved until the likelihood does not fall. Classes at a
# limit stay there.
profile_at <- function(m, st, sigma, tol, maxit) {
  st$th[m$idx$s] <- sigma
  free <- engine_free(m, st)
  free[m$idx$s] <- FALSE
  tm <- engine_terms(m, st$th)
  if (!is.finite(tm$ll)) return(list(ll = -Inf, st = st))
  newton <- FALSE
  for (iter in seq_len(maxit)) {
    step <- if (newton) held_newton(m, st, tm, free)
    if (is.null(step)) {
      cand <- em_step(m, st, tm)
      if (is.null(cand)) break
      cand$th[m$idx$s] <- sigma
      new <- engine_terms(m, cand$th)
      if (!(new$ll >= tm$ll)) break
      step <- list(st = cand, tm = new, dec = NA_real_)
    }
    rise <- (step$tm$ll - tm$ll) / log(10)
    st <- step$st
    tm <- step$tm
    small <- is.finite(step$dec) && step$dec / (2 * log(10)) < tol
    # an EM step in the Newton phase means Newton could not step
    if (rise < tol && (small || (newton && is.na(step$dec)))) break
    newton <- newton || rise < em_switch
  }
  list(ll = tm$ll, st = st)
}

# A Newton step over the parameters `free` with step-halving; NULL when the Hessian
# there is not negative definite or no step length gives a rise.
held_newton <- function(m, st, tm, free) {
  d <- engine_derivs(m, st$th, tm)
  grad <- d$grad[free]
  ch <- tryCatch(chol(-d$hess[free, free, drop = FALSE]), error = function(e) NULL)
  if (is.null(ch) || !all(is.finite(grad))) return(NULL)
  dir <- backsolve(ch, forwardsolve(t(ch), grad))
  t <- 1
  repeat {
    th <- st$th
    th[free] <- th[free] + t * dir
    new <- engine_terms(m, th)
    if (new$ll >= tm$ll) break
    t <- t / 2
    if (t < 1e-12) return(NULL)
  }
  st$th <- th
  list(st = st, tm = new, dec = sum(grad * dir))
}

#' Plot a fitted locus
#'
#' Two views of a [fit_locus()] fit, in base graphics. View 1 shows the genotype
#' effects of both parts side by side, with bars of one standard error either way: the
#' probability of being at the point mass (its standard error carried over from the
#' logit scale by the delta method) and the mean of the trait off the point mass, both
#' at the covariate means. View 2 shows the trait of each individual against its most
#' likely genotype at the locus (from the genotype probabilities, before the trait is
#' seen), spread sideways by a fixed pattern, with the individuals at the point mass
#' drawn apart and the point mass marked.
#'
#' @param x A `pmscan_locus` object from [fit_locus()].
#' @param which The views to draw: 1, 2 or both.
#' @param ask Whether to wait before each new page; by default when several views go
#'   to an interactive device.
#' @param col,col_mass Colours of the estimates (and of the individuals off the point
#'   mass) and of the individuals at the point mass.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [fit_locus()]
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' fit <- fit_locus(probs, trait, chr = 2, pos = 50)
#' plot(fit, which = 1)
#' plot(fit, which = 2)
#' @export
plot.pmscan_locus <- function(x, which = 1:2, ask = NULL, col = "darkslateblue",
                              col_mass = "firebrick", ...) {
  if (!is.numeric(which) || !length(which) || anyNA(which) || !all(which %in% 1:2)) {
    fail_arg("which", "`which` must be 1, 2 or both, not %s.", describe(which))
  }
  if (is.null(ask)) ask <- length(which) > 1L && grDevices::dev.interactive()
  check_flag(ask)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  if (1 %in% which) plot_locus_effects(x, col, ...)
  if (2 %in% which) plot_locus_data(x, col, col_mass, ...)
  invisible(x)
}

# View 1: the two parts' genotype terms with +-1 SE, in two panels.
plot_locus_effects <- function(x, col, ...) {
  gen <- x$gen_names
  co <- x$coefficients
  se <- sqrt(diag(x$vcov))
  names(se) <- names(co)
  logit <- co[paste0("bin_", gen)]
  p <- stats::plogis(logit)
  se_p <- p * (1 - p) * se[paste0("bin_", gen)]
  mu <- co[paste0("cont_", gen)]
  se_mu <- se[paste0("cont_", gen)]
  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old), add = TRUE)
  title <- locus_title(x)
  effect_panel(p, se_p, gen, c(0, 1), "P(at the point mass)", title, col, ...)
  effect_panel(mu, se_mu, gen, NULL, "Mean off the point mass", title, col, ...)
  invisible()
}

locus_title <- function(x) {
  paste(c(sprintf("Chromosome %s, %s", x$chr, x$marker), model_short(x)), collapse = ": ")
}

# The classes along the x axis, upright when their names are long (split classes are
# "<genotype>:<level>"), so that the axis does not drop some for want of room.
class_axis <- function(gen) {
  graphics::axis(1, at = seq_along(gen), labels = gen, las = if (max(nchar(gen)) > 3L) 2L else 0L)
}

# Points at 1..G with bars of +-1 SE where the SE is known; ylim from the bars unless
# given.
effect_panel <- function(est, se, gen, ylim, ylab, main, col, ...) {
  lo <- est - se
  hi <- est + se
  if (!is.null(ylim)) {
    lo <- pmax(lo, ylim[1L])
    hi <- pmin(hi, ylim[2L])
  }
  shown <- c(est, lo, hi)
  shown <- shown[is.finite(shown)]
  if (is.null(ylim)) ylim <- if (length(shown)) range(shown) else c(0, 1)
  n <- length(gen)
  graphics::plot(seq_len(n), rep(NA_real_, n), xlim = c(0.5, n + 0.5), ylim = ylim,
                 xaxt = "n", xlab = "Genotype", ylab = ylab, main = main, ...)
  class_axis(gen)
  bar <- is.finite(lo) & is.finite(hi) & hi > lo
  if (any(bar)) {
    graphics::arrows(which(bar), lo[bar], which(bar), hi[bar], angle = 90, code = 3,
                     length = 0.05, col = col)
  }
  graphics::points(seq_len(n), est, pch = 19, col = col)
  invisible()
}

# View 2: the trait against the most likely genotype; the point mass as its own
# colour and a dashed line.
plot_locus_data <- function(x, col, col_mass, ...) {
  gen <- x$gen_names
  prior <- x$prior[x$keep, , drop = FALSE]
  best <- max.col(prior, ties.method = "first")
  spread <- spread_within(best)
  y <- x$pheno
  at <- x$flag == 1L
  graphics::plot(best + spread, y, xlim = c(0.5, length(gen) + 0.5), xaxt = "n",
                 type = "n", xlab = "Most likely genotype", ylab = "Trait",
                 main = locus_title(x), ...)
  class_axis(gen)
  graphics::abline(h = x$mass, col = col_mass, lty = 2)
  graphics::points((best + spread)[!at], y[!at], col = col, pch = 1)
  graphics::points((best + spread)[at], y[at], col = col_mass, pch = 4)
  graphics::legend("topleft", bty = "n", pch = c(1, 4), col = c(col, col_mass),
                   legend = c("off the point mass",
                              sprintf("at the point mass (%s)", format(x$mass))))
  invisible()
}

# Sideways offsets in (-0.3, 0.3) within each class, from the fractional parts of
# multiples of the golden ratio: evenly spread, and the session's random numbers are
# left alone.
spread_within <- function(class) {
  k <- stats::ave(seq_along(class), class, FUN = seq_along)
  ((k * 0.6180339887498949) %% 1 - 0.5) * 0.6
}
