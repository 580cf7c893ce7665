# Refits by the safeguarded one-position fit, wherever the native scan may have ended
# short of the maximum of the likelihood: the native fit takes full Newton steps and
# stops on any fall, so a LOD it reports can be far below the maximum with nothing in
# its outcome to show it. Each rule below is a witness of such a shortfall; a position
# that any rule flags is refit, and the refit is kept where it reaches a higher
# likelihood (or the native fit failed).
#
# The rules, by the bit each sets in a position's `refit_why` field:
# - failed: the native fit met a singular matrix, did not converge, or its likelihood is
#   not finite;
# - fall: it stopped on a fall of the log10 likelihood larger than `refit_fall`;
# - edge: it ended with a genotype class's term past `refit_edge` on the logit scale,
#   where EM creeps towards probability 0 or 1 of the point mass by less than `tol` an
#   iteration while the likelihood still has some way to rise;
# - slow: its last two rises say that EM was converging so slowly that what is left of
#   the rise, r q / (1 - q) for the last rise r and the ratio q of the last two (EM
#   converges linearly), is more than `refit_slow`;
# - low: its LOD is below -`tol` (the locus model contains the model without a locus);
# - nested: the joint LOD is below the LOD of a part alone by more than
#   `refit_nested` (the joint model contains each part's locus model with no locus in
#   the other part), refit from that part's fit;
# - interaction: the model whose locus effect differs by level is below the model with
#   one effect by more than `refit_nested`, refit from the latter's fit.
# The thresholds come from the counts of bench/bench-refit-rules.R.

refit_rules <- c("failed", "fall", "edge", "slow", "low", "nested", "interaction")

# A fall of the log10 likelihood past rounding: a fit that falls by more has taken an
# overshooting step and may be anywhere below the maximum.
refit_fall <- 1e-9

# |logit| of a class's binary term (at the covariate means): probability of the point
# mass within 3.4e-4 of 0 or 1.
refit_edge <- 8

# What may be left of the rise of a converged fit (log10), a fifth of the accuracy the
# scan promises.
refit_slow <- 2e-5

# A nested LOD below 0 by more than this is a fit that fell short, not rounding.
refit_nested <- 1e-8

# Convergence of the safeguarded fit: on the rise of the log10 likelihood and on what
# the Newton decrement says is left of it.
refit_tol <- 1e-10
refit_maxit <- 10000L

# The bits of the rules flagged in the logical vectors of `flags` (named by rule).
rule_bits <- function(flags) {
  bits <- integer(length(flags[[1L]]))
  for (rule in names(flags)) {
    on <- flags[[rule]] %in% TRUE
    bits[on] <- bitwOr(bits[on], bitwShiftL(1L, match(rule, refit_rules) - 1L))
  }
  bits
}

# Per rule, the number of positions whose `refit_why` bits flag it.
rule_counts <- function(why) {
  vapply(seq_along(refit_rules), function(k) {
    sum(bitwAnd(why, bitwShiftL(1L, k - 1L)) != 0L)
  }, 1L)
}

# The fits `out` of a task's positions (by kind, see run_task()) with every position
# that a rule flags refit, for every kind of LOD fitted: its log10 likelihood (and for
# the joint fit its terms) from the refit where that is higher, `refit` TRUE there,
# `refit_why` the rules that flagged it, and `loglik` NA wherever no fit succeeded.
refit_positions <- function(out, task) {
  for (kind in task$kinds) {
    fit <- out[[kind]]
    why <- refit_reasons(fit, kind, task)
    fit$loglik_native <- fit$loglik
    fit$loglik[bitwAnd(why, 1L) != 0L] <- NA_real_
    fit$refit <- logical(length(why))
    fit$refit_why <- why
    out[[kind]] <- fit
    at <- which(why != 0L)
    out <- refit_kind(out, kind, at, task, native_starts(fit, at, task))
  }
  if (length(task$kinds) > 1L) {
    # counted where the native fits show it; refit wherever the refits left it
    short <- nested_short(out, task, "loglik_native")
    out$joint$refit_why[short] <- bitwOr(out$joint$refit_why[short], rule_bit("nested"))
    out <- refit_nested_joint(out, task)
  }
  # the native fits' coefficients served as starts; they go no further
  for (kind in names(out)) out[[kind]]$par <- NULL
  out
}

# Start columns of the refits of `fit` at positions `at`: where the native fit
# converged (a class creeping to its limit, a slow EM), from the coefficients it
# ended with, which are near the maximum, so that the refit has little left to climb;
# elsewhere (it failed or fell) from the start of the scan without a locus.
native_starts <- function(fit, at, task) {
  default <- task$seg$default_start
  start <- matrix(refit_start(default), ncol = length(at), nrow = 2L * length(default) + 1L)
  par <- fit$par
  if (is.null(par) || !length(at)) return(start)
  par <- par[, at, drop = FALSE]
  warm <- !is.na(par[1L, ]) & colSums(!is.finite(par)) == 0L
  start[seq_len(nrow(par)), warm] <- par[, warm]
  start
}

# The bit of rule `rule` in `refit_why`.
rule_bit <- function(rule) bitwShiftL(1L, match(rule, refit_rules) - 1L)

# Where the joint LOD (from the fits' `field`, "loglik" or "loglik_native") is below a
# part's by more than rounding, or failed where a part did not.
nested_short <- function(out, task, field) {
  null <- task$seg$null
  joint <- out$joint[[field]] - null[["joint"]]
  part <- pmax(out$bin[[field]] - null[["bin"]], out$cont[[field]] - null[["cont"]],
               na.rm = TRUE)
  is.finite(part) & (!is.finite(joint) | joint < part - refit_nested)
}

# The rules that flag each position's native fit `fit` of `kind`, as bits.
refit_reasons <- function(fit, kind, task) {
  failed <- !(fit$outcome %in% c("converged", "fell")) | !is.finite(fit$loglik)
  flags <- list(failed = failed,
                fall = fit$outcome == "fell" & fit$fall > refit_fall,
                low = !failed & fit$loglik - task$seg$null[[kind]] < -task$tol)
  if (kind != "cont") flags$edge <- fit$edge > refit_edge
  flags$slow <- fit$outcome == "converged" & slow_convergence(fit$rise, fit$rise_prev)
  rule_bits(flags)
}

# Whether a fit that ended with the rise `rise` after the rise `prev` may have more than
# `refit_slow` left to rise: EM converges linearly, each rise about q times the one
# before, so what is left is about rise q / (1 - q). Rises that do not shrink (q >= 1)
# say nothing of what is left, and are flagged too. A first iteration (no `prev`) and
# a rise of 0 are not.
slow_convergence <- function(rise, prev) {
  q <- rise / prev
  left <- rise * q / (1 - q)
  rise > 0 & !is.na(prev) & (prev <= 0 | q >= 1 | left > refit_slow)
}

# The safeguarded fits of `kind` at positions `at` of the task from the starts `start`
# (columns, see refit_start(); by default the no-locus start), each kept where it beats
# the fit in `out`. `rule`, when given, is set in `refit_why` of the positions refit.
refit_kind <- function(out, kind, at, task, start = NULL, rule = NULL) {
  if (!length(at)) return(out)
  s <- task$seg
  fit <- refit_native(task$genoprob, s$pheno, s$flag, s$covar, at, kind,
                      start %||% refit_start(s$default_start), refit_maxit, refit_tol)
  r <- out[[kind]]
  better <- is.finite(fit$loglik) & (is.na(r$loglik[at]) | fit$loglik > r$loglik[at])
  take <- at[better]
  r$loglik[take] <- fit$loglik[better]
  r$refit[take] <- TRUE
  if (!is.null(rule)) r$refit_why[at] <- bitwOr(r$refit_why[at], rule_bit(rule))
  if (kind == "joint" && length(take)) {
    n_bin <- dim(task$genoprob)[3L] + ncol(s$covar)
    par <- fit$par[, better, drop = FALSE]
    k <- s$term_classes %||% 1:2
    r$bin_coef0[take] <- par[k[1L], ]
    r$bin_coef1[take] <- par[k[2L], ]
    r$cont_coef0[take] <- par[n_bin + k[1L], ]
    r$cont_coef1[take] <- par[n_bin + k[2L], ]
  }
  out[[kind]] <- r
  out
}

# Start columns of the safeguarded fit: the binary part's terms and slopes `bin`, then
# the continuous part's terms, slopes and sd `cont`, or NA there (the continuous part
# then starts from its fit to the priors).
refit_start <- function(bin, cont = NULL) {
  n_bin <- length(bin)
  c(bin, if (is.null(cont)) rep(NA_real_, n_bin + 1L) else cont)
}

# Where the joint LOD is below that of a part alone (or the joint fit failed while a
# part did not): the joint fit again, from that part's fit with no locus in the other
# part, whose likelihood is the part's plus the other part's without a locus, so that
# the climb from there cannot end below it.
refit_nested_joint <- function(out, task) {
  short <- which(nested_short(out, task, "loglik"))
  if (!length(short)) return(out)
  s <- task$seg
  bin <- out$bin$loglik - s$null[["bin"]]
  cont <- out$cont$loglik - s$null[["cont"]]
  n_gen <- dim(task$genoprob)[3L]
  n_bin <- n_gen + ncol(s$covar)
  null_cont <- null_cont_start(s$pheno, s$flag, s$covar, n_gen)
  for (j in short) {
    from <- if (is.finite(bin[j]) && (!is.finite(cont[j]) || bin[j] >= cont[j])) "bin"
            else "cont"
    fit <- refit_native(task$genoprob, s$pheno, s$flag, s$covar, j, from,
                        refit_start(s$default_start), refit_maxit, refit_tol)
    if (!is.finite(fit$loglik)) next
    par <- fit$par[, 1L]
    start <- if (from == "bin") {
      refit_start(finite_terms(par[seq_len(n_bin)]), null_cont)
    } else {
      cont_par <- par[n_bin + seq_len(n_bin + 1L)]
      cont_par[is.na(cont_par)] <- null_cont[is.na(cont_par)]
      refit_start(s$default_start, cont_par)
    }
    out <- refit_kind(out, "joint", j, task, start, rule = "nested")
  }
  out
}

# Binary terms at a limit as a start: just past the bound at which the safeguarded fit
# fixes a class at its limit, so that it is fixed there again on its first iteration.
finite_terms <- function(b) {
  b[b == Inf] <- 30
  b[b == -Inf] <- -30
  b[is.na(b)] <- 0
  b
}

# The continuous part without a locus as a start: its intercept for every genotype, its
# slopes and its ML sd, from the least-squares fit of the trait off the point mass.
null_cont_start <- function(pheno, flag, covar, n_gen) {
  cont <- flag == 0L
  y <- pheno[cont]
  fit <- if (ncol(covar)) stats::lm.fit(cbind(1, covar[cont, , drop = FALSE]), y)
         else stats::lm.fit(matrix(1, length(y), 1L), y)
  b <- unname(fit$coefficients)
  b[is.na(b)] <- 0
  sd <- sqrt(sum(fit$residuals^2) / length(y))
  c(rep(b[1L], n_gen), b[-1L], sd)
}

# Where the split model (`fits$split`, of the task `split`) is below the model with one
# effect (`fits$plain`, of the task `plain`): the split model again, from the
# one-effect model's fit carried over to the split classes (class (g, l) takes genotype
# g's term plus the slopes of the covariates that the levels span at level l), whose
# likelihood is the one-effect model's. The one-effect fit comes from the safeguarded
# fit and replaces its native value where it is higher.
refit_interaction <- function(fits, plain, split) {
  s <- plain$seg
  n_gen <- dim(plain$genoprob)[3L]
  n_bin <- n_gen + ncol(s$covar)
  add <- fits$plain
  full <- fits$split
  for (kind in plain$kinds) {
    # counted where the native fits show it; refit wherever the refits left it
    na <- add[[kind]]$loglik_native
    nf <- full[[kind]]$loglik_native
    counted <- is.finite(na) & is.finite(nf) & nf - na < -refit_nested
    full[[kind]]$refit_why[counted] <-
      bitwOr(full[[kind]]$refit_why[counted], rule_bit("interaction"))
    lf <- full[[kind]]$loglik
    la <- add[[kind]]$loglik
    short <- which(is.finite(la) & (!is.finite(lf) | lf - la < -refit_nested))
    for (j in short) {
      fit <- refit_native(plain$genoprob, s$pheno, s$flag, s$covar, j, kind,
                          refit_start(s$default_start), refit_maxit, refit_tol)
      if (!is.finite(fit$loglik)) next
      if (fit$loglik > la[j]) {
        add[[kind]]$loglik[j] <- fit$loglik
        add[[kind]]$refit[j] <- TRUE
      }
      start <- split_start(fit$par[, 1L], n_bin, n_gen, s$split, s$covar, s$split$level)
      full <- refit_kind(full, kind, j, split, start, rule = "interaction")
    }
  }
  if (length(plain$kinds) > 1L) full <- refit_nested_joint(full, split)
  list(plain = add, split = full)
}

# The one-effect model's coefficients `par` (see refit_start()) as a start of the split
# model of split `s`: for each split class (g, l), genotype g's term plus the spanned
# covariates' slopes times their value at level l, in both parts; the other slopes and
# the sd as they are.
split_start <- function(par, n_bin, n_gen, s, covar, level) {
  n_covar <- n_bin - n_gen
  keep <- setdiff(seq_len(n_covar), s$drop)
  at_level <- vapply(seq_along(s$levels), function(l) match(l, level), 1L)
  # columns the levels span alone are constant within each level; those that need the
  # kept columns too (s$carry) move the kept slopes as well
  plain <- setdiff(s$drop, s$carry$cols)
  shift <- function(slopes) {
    if (!length(s$drop)) return(numeric(length(s$levels)))
    out <- drop(covar[at_level, plain, drop = FALSE] %*% slopes[plain])
    if (!is.null(s$carry)) out <- out + drop(s$carry$levels %*% slopes[s$carry$cols])
    out
  }
  kept_slopes <- function(slopes) {
    if (is.null(s$carry)) return(slopes[keep])
    slopes[keep] + drop(s$carry$slopes %*% slopes[s$carry$cols])
  }
  carry <- function(terms, slopes) {
    terms[s$classes[, "g"]] + shift(slopes)[s$classes[, "l"]]
  }
  bin_terms <- finite_terms(par[seq_len(n_gen)])
  bin_slopes <- par[n_gen + seq_len(n_covar)]
  cont <- par[n_bin + seq_len(n_bin + 1L)]
  cont_terms <- cont[seq_len(n_gen)]
  cont_terms[is.na(cont_terms)] <- mean(cont_terms, na.rm = TRUE)
  cont_slopes <- cont[n_gen + seq_len(n_covar)]
  c(carry(bin_terms, bin_slopes), kept_slopes(bin_slopes),
    carry(cont_terms, cont_slopes), kept_slopes(cont_slopes), cont[n_bin + 1L])
}
