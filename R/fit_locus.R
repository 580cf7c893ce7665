# fit_locus(): the mixture fitted in full at one position (every coefficient with its
# standard error, the genotype contrasts, the per-part LODs), on the data prepared as
# for pmscan(); and locus_covar(), which turns the locus into covariates.

#' Fit the point-mass model at one locus
#'
#' Fits the two-part mixture of [pmscan()] at one position, to a tight tolerance, and
#' reports every coefficient with a standard error: one term per genotype class and one
#' slope per covariate column in each part (the logistic part for being at the point
#' mass, the normal part for the others), and the residual standard deviation. It
#' also fits each part alone at that position, for the per-part LOD scores. The model
#' is the one [pmscan()] fits at that position with the same arguments, so the LODs are
#' the scan's there (to the scan's tolerance).
#'
#' @section The maximum:
#' Each fit climbs the observed-data likelihood until both its rise and what the Newton
#' decrement says is left of it are below `tol` (1e-10 by default): EM, then Newton
#' steps with step-halving, so that the likelihood never falls, and a genotype class
#' whose probability of the point mass runs off to 0 or 1 held at that limit, which
#' reaches the supremum exactly. Nested models are fitted so that their LODs cannot be
#' below 0: where the joint LOD is below a part's, the joint fit runs again from that
#' part's fit (with no locus in the other part), and with a split where the split model
#' is below the model with one effect, it runs again from the latter's fit carried
#' over to the split classes; the higher fit is kept. So every reported LOD is within
#' 1e-4 of the maximum of its likelihood ratio, or `NA` with a warning
#' (`sorvex_warning_locus_fit`), and `lod >= max(lod_bin, lod_cont)` and `lod_int >= 0`
#' (each part's too) hold to rounding. The scan's LODs at the position agree with these
#' to 1e-4 (see the refits in [pmscan()]).
#'
#' @section Coefficients and standard errors:
#' Genotype terms are the values at the covariate means (the means over the
#' individuals kept, as in [pmscan()]): `bin_<class>` on the logit scale of being at
#' the point mass, `cont_<class>` the mean of the continuous trait. Slopes are per
#' unit of the covariate columns as given (factor levels as treatment-contrast
#' indicators). The covariance matrix is the inverse of the observed information of the
#' mixture log-likelihood at the maximum, so it includes the uncertainty about the
#' unobserved genotype; with known genotypes it is that of the logistic regression and
#' of the normal linear model fitted by maximum likelihood. The residual sd is the
#' maximum-likelihood one, biased low, and its Wald interval covers too little: see
#' Intervals in [pmscan_locus-methods] for its profile-likelihood intervals.
#'
#' A genotype class with nobody (or, in the posterior, no weight) at the point mass has
#' its probability of being there fixed at 0, and one with nobody off it at 1 (`limit`
#' -1 and +1, terms `-Inf` and `Inf`): that is where the likelihood reaches its
#' supremum. A class with no weight off the point mass has no continuous mean (`NA`).
#' Such terms, and the contrasts and trait means that involve them, have standard error
#' `NA`.
#'
#' A covariate can separate the individuals at the point mass from the others (every
#' one of them male, say): its logistic slope then runs off, and with it the terms
#' that must move for the likelihood to keep rising, the genotype terms at the
#' covariate means among them. The likelihood is then taken in the limit: every
#' individual whose logit in a class has passed 20 is at probability 0 or 1 there, and a
#' logistic term runs off when the other individuals leave it undetermined (the
#' likelihood at the limit stays flat as it moves). The fit is flagged
#' `covar_separation` when a slope runs off so, or passes 10 per standard deviation of
#' its covariate (an odds ratio of e^10 is no estimate). The terms that run off, and
#' every slope past that bound, are reported as `-Inf` or `Inf`, the way the fit moved
#' them (`run_off`, -1 or 1); the other logistic terms keep their values. Then:
#' * every logistic standard error is `NA`, as are the covariances of the logistic part
#'   and the trait means' standard errors, since the information of the logistic part
#'   is singular;
#' * a logistic contrast whose weights cancel the run-off (the additive and dominance
#'   effects, when all genotype terms run off together) keeps its estimate, with
#'   standard error `NA`; one they do not cancel is `NA`;
#' * the continuous part's standard errors, and the sd's, are given: from the inverse
#'   observed information at the limit, over the continuous parameters and the
#'   logistic directions the data still determine. With known genotypes they are those
#'   of the normal linear model fitted by maximum likelihood.
#'
#' @section The X chromosome and interacting covariates:
#' On an X chromosome (see [pmscan()]) the fit is that of the X model: by default the
#' additive one, whose classes are the female classes with each male counted in the
#' one that shares the allele he has from his mother (AY with AA and BY with BB in an
#' intercross, with AA and AB in a backcross, with AA and BB in lines by sib mating,
#' with AC and BC in a four-way cross, or AD and BD where it has no daughters of
#' direction 0; `model` `"x_additive"`; terms `bin_AA`, ...,
#' and the slopes `sex_male` and, where the direction enters the X model (an
#' intercross or a four-way cross with both directions), `cross_direction`, or
#' `x_sex_male`, `x_cross_direction` where `covar` has a column of that name), against
#' the model without a locus that has sex and direction as covariates (or, as in
#' [pmscan()], the columns of `covar` that span them in their place). With
#' `x_model = "full"`, or `interact` naming a covariate that groups the individuals as
#' sex does, the classes are the sex-specific ones (`"x_full"`: the design's X classes,
#' such as AA, AB, BB, AY, BY of an intercross or AC, AD, BC, BD, AY, BY of a four-way
#' cross, those present), without a sex slope. `covar` columns that sex and direction
#' span are left out on X, with a message. A `start` applies to the autosomes only
#' (giving one for an X position is an error). Classes are in the design's order (AA,
#' AB, BB, or AC, AD, BC, BD, then AY, BY; those present; by level with a split) in
#' every coefficient name and table. A position where every individual's probabilities
#' are its prior carries no genotype information: fitting it is an error (the scan
#' gives LOD 0 there, see [pmscan()]).
#'
#' With `interact`, the locus effect differs between the levels of that covariate in
#' both parts (`"interact"`, or `"x_interact"` on X): each class is split by level, into
#' classes `<genotype>:<level>`, and the interacting covariate leaves the model (its
#' levels are absorbed by the classes) while the other slopes and the sd stay shared.
#' `lod` is then that model against the model without a locus (which has the
#' interacting covariate as an ordinary one), and `lod_int` (`lod_int_bin`,
#' `lod_int_cont`) against the model with the same effect at every level, whose fit is
#' returned as `additive`. On an autosome `x_model` changes nothing.
#'
#' @section Effects:
#' The contrasts of each part are those of the design the classes are of (see
#' [cross-types]), on the logit scale of being at the point mass and on the scale of
#' the continuous trait:
#' * three classes (an intercross, a later generation F_t or BC_sF_t; in the order AA,
#'   AB, BB): the additive effect `a = (BB - AA) / 2` and the dominance effect
#'   `d = AB - (AA + BB) / 2`;
#' * inbred lines (by selfing or sib mating) and doubled haploids: the difference
#'   `BB - AA` and the additive effect `(BB - AA) / 2`;
#' * a four-way cross (AC, AD, BC, BD): `mother`, the mother's allele B against A,
#'   `(BC + BD) / 2 - (AC + AD) / 2`; `father`, the father's D against C,
#'   `(AD + BD) / 2 - (AC + BC) / 2`; and `interaction`, the difference of differences
#'   `(BD - BC) - (AD - AC)`, by how much the mother's B moves the trait more with the
#'   father's D than with his C. With each allele coded -1/2 and 1/2 these are the
#'   coefficients of the two codes and of their product (those of
#'   `lm(y ~ mother * father)` with both factors' contrasts `c(-0.5, 0.5)`);
#' * two other classes: their difference, such as `AB - AA` of a backcross (and of the
#'   BC_s generations) or `B - A` of haploids.
#'
#' With a split these are taken within each level (column `level` of `contrasts`),
#' over the classes present at that level: on X with sex-specific classes, the
#' females' contrasts (those of their classes: with one cross direction or in a
#' backcross, a difference such as `AB - AA`) and the males' `BY - AY`.
#'
#' Each class's effect on the overall mean of the trait is `p * mass + (1 - p) * mean`,
#' with `p` its probability of being at the point mass and `mean` its continuous mean,
#' both at the covariate means; `mass` is
#' the value of the point mass (the argument `mass`, also when the point mass is given by
#' `mass_flag`). Standard errors of contrasts and means come from the covariance matrix,
#' by the delta method.
#'
#' @inheritParams pmscan
#' @param chr The chromosome, by name (a number is taken as its name).
#' @param pos The position: a number in cM, which selects the nearest position of the
#'   chromosome (the lower one of two equally near), or a position (marker) name.
#' @param start Starting values of the logistic part as for [pmscan()], `NULL` for the
#'   no-locus fit; the fit is then also run from the default start and the higher
#'   likelihood kept. Not on X, which starts from its own model without a locus.
#' @param control Settings of the fit, from [locus_control()] (`tol`, `maxit`).
#' @param ... Instead of `control`, the arguments of [locus_control()] by name, as in
#'   `fit_locus(genoprob, pheno, chr = 2, pos = 40, tol = 1e-8)`. Giving both is an
#'   error.
#' @param interact,x_model As for [pmscan()]: a column of `covar` whose levels each get
#'   their own locus effect, and the model of the X chromosome.
#' @return An object of class `pmscan_locus`, a list with
#'   * `chr`, `pos` (the position used, in cM), `marker` (its name) and `requested` (the
#'     `pos` asked for);
#'   * `model`, the model fitted: `"autosome"`, `"interact"`, `"x_additive"`,
#'     `"x_full"` or `"x_interact"` (see above), with `x_pool` (on X: for each class
#'     of `calc_genoprob()`, the class of the additive model it is counted in),
#'     `x_covar` (on X: the covariate columns the X model adds, by their names in the
#'     fit, named `sex_male` and `cross_direction` by what they are),
#'     `interact` (the interacting covariate), `levels` (the levels of a split) and
#'     `class_level` (the level of each class);
#'   * `coefficients` (named `bin_<term>`, `cont_<term>` and `sigma`) and `vcov`, in the
#'     user's units;
#'   * `contrasts` (a data frame with `part`, `effect`, `estimate`, `se`) and
#'     `trait_means` (a data frame with `genotype`, `p_mass`, `cont_mean`, `mean`, `se`);
#'   * `loglik` (log10 likelihood), `lod`, `lod_bin`, `lod_cont`, `loglik_bin`,
#'     `loglik_cont`, `null_loglik`, `null_loglik_bin`, `null_loglik_cont` (of the
#'     model without a locus, and of each part alone), `df` (free parameters of the
#'     joint fit);
#'   * with a split, `lod_int`, `lod_int_bin`, `lod_int_cont` and `additive`, the fit
#'     of the model with one effect: a list with `gen_names`, `covar_names`,
#'     `coefficients`, `vcov`, `run_off`, `loglik`, `loglik_bin`, `loglik_cont`, `lod`, `df`,
#'     `prior` and `status`;
#'   * `limit` and `no_mean` (per genotype: a class whose probability of the point mass
#'     is fixed at 0 (-1) or 1 (+1), and a class without a continuous mean);
#'   * `posterior` (posterior class probabilities of the individuals kept, at the
#'     fit), `prior` (the class probabilities at the position of every individual of
#'     `genoprob`; with a split, `NA` rows for individuals not kept, whose level need not
#'     be known), `keep` (the rows of `prior` that were kept);
#'   * `pheno` and `flag` (trait and point-mass flag of the kept individuals), `mass`,
#'     `n`, `n_mass`, `n_cont`, `gen_names`, `covar_names`, `status` (of the joint, the
#'     logistic and the continuous fit), `covar_separation` (`TRUE` when a covariate
#'     separates the individuals at the point mass, see above), `run_off` (per logistic
#'     term: -1 or 1 for a term that runs off with a separating covariate, 0 otherwise),
#'     `fit_data` (the data as the fit read them, centred and scaled, and its parameters
#'     at the maximum, from which `confint(method = "profile")` climbs) and `call`.
#' @seealso [summary.pmscan_locus()], [plot.pmscan_locus()], [locus_covar()],
#'   [pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' fit <- fit_locus(probs, trait, covar, chr = 2, pos = 50)
#' fit
#' summary(fit)
#' confint(fit)
#' AIC(fit)
#' plot(fit)
#'
#' # the locus effect by sex, in both parts: classes AA:female, ..., BB:male and the
#' # contrasts within each sex, with the interaction LOD
#' sexes <- data.frame(sex = factor(example_cross$pheno$sex, 0:1, c("female", "male")),
#'                     row.names = example_cross$pheno$id)
#' by_sex <- fit_locus(probs, trait, sexes, chr = 2, pos = 50, interact = "sex")
#' by_sex$contrasts
#' c(by_sex$lod, by_sex$lod_int)
#' @export
fit_locus <- function(genoprob, pheno, covar = NULL, chr, pos, mass = 0, mass_flag = NULL,
                      map = NULL, start = NULL, control = locus_control(...), ...,
                      interact = NULL, x_model = c("additive", "full")) {
  control <- control_from(!missing(control), control, ..., make = "locus_control",
                          fun = "fit_locus()")
  x_model <- match_choice(x_model, c("additive", "full"), "x_model")
  trait <- list(pheno = pheno, mass = mass, mass_flag = mass_flag)
  model <- scan_model(start, FALSE, interact, x_model)
  hold_messages({
    seg <- locus_segment(genoprob, map, chr, trait, covar, model)
    at <- locus_position(seg, chr, pos)
  })
  if (isTRUE(seg$prior_pos[[at$chr]][at$idx])) {
    fail_data("At %s of chromosome %s every individual's genotype probabilities are its prior: there is no genotype information, so no locus effect to fit (the scan gives LOD 0 there).",
              at$marker, at$chr, arg = "pos")
  }
  prior <- locus_prior(seg, at)
  models <- locus_models(seg, prior)
  fits <- lapply(models, locus_fits, seg = seg, control = control)
  fits <- nested_locus_fits(fits, models, seg, control)
  if (seg$region == "X") {
    shown <- locus_design_order(seg, models, fits, prior)
    seg <- shown$seg
    models <- shown$models
    fits <- shown$fits
    prior <- shown$prior
  }
  res <- locus_result(seg, at, prior, models, fits, mass)
  res$fit_data <- locus_fit_data(seg, models$main, fits$main$joint, control)
  res$call <- match.call()
  res
}

# The classes of every fitted model in the order they are shown (see design_order()):
# the models, their joint fits, the split and the prior with the classes permuted, the
# fits themselves made in the order the scan makes them.
locus_design_order <- function(seg, models, fits, prior) {
  s <- seg$split
  for (m in names(models)) {
    split <- m == "main" && !is.null(s)
    o <- if (split) design_order(seg$gen_names[s$classes[, "g"]], s$classes[, "l"])
         else design_order(models[[m]]$gen_names)
    models[[m]]$gen_names <- models[[m]]$gen_names[o]
    models[[m]]$prob <- models[[m]]$prob[, o, drop = FALSE]
    fits[[m]]$joint <- permute_fit(fits[[m]]$joint, o)
    if (split) {
      s$classes <- s$classes[o, , drop = FALSE]
      s$gen_names <- s$gen_names[o]
    } else {
      prior <- prior[, o, drop = FALSE]
    }
  }
  seg$split <- s
  list(seg = seg, models = models, fits = fits, prior = prior)
}

# A joint fit of fit_mixture() with its classes in the order `o`: terms, covariance,
# limits, posterior and run-off; slopes and sd stay where they are.
permute_fit <- function(f, o) {
  n_gen <- length(o)
  n_bin <- length(f$bin)
  b <- c(o, n_gen + seq_len(n_bin - n_gen))
  idx <- c(b, n_bin + b, 2L * n_bin + 1L)
  f$bin <- f$bin[b]
  f$cont <- f$cont[b]
  f$vcov <- f$vcov[idx, idx, drop = FALSE]
  f$limit <- f$limit[o]
  f$no_mean <- f$no_mean[o]
  f$posterior <- matrix(f$posterior, ncol = n_gen)[, o, drop = FALSE]
  f$run_off <- f$run_off[b]
  f$drift <- f$drift[b, , drop = FALSE]
  f
}

# What a profile of the joint fit climbs from: the reported model's data as the fit
# read them (centred trait, scaled covariates) and its parameters at the maximum.
locus_fit_data <- function(seg, model, joint, control) {
  th <- c(joint$bin, joint$cont, joint$sigma)
  # absent classes and classes without a mean carry NA terms that are never read
  th[is.na(th)] <- 0
  list(prob = model$prob, flag = seg$flag, y = seg$pheno,
       z = seg$covar[, model$cols, drop = FALSE], theta = th, limit = joint$limit,
       no_mean = joint$no_mean, tol = control$tol, maxit = control$maxit)
}

# The scan's segment that holds chromosome `chr` (see new_segment()), prepared alone:
# the autosomes' model, or the X model, each with its split when there is one.
locus_segment <- function(genoprob, map, chr, trait, covar, model) {
  geno <- prepare_geno(genoprob, map)
  x_chr <- names(geno$x$chrs)
  check_locus_chr(chr, geno$order %||% names(geno$chrs))
  on_x <- as.character(chr) %in% x_chr
  if (on_x && !is.null(model$start)) {
    fail_arg("start", "`start` is in the terms of the autosomes' model; chromosome %s is fitted from its own model without a locus, so leave `start` out there.",
             as.character(chr))
  }
  g <- geno
  if (on_x) g$chrs <- list() else g$x <- NULL
  # a position without genotype information is an error of its own, below
  withCallingHandlers(trait_segments(g, trait, covar, model)[[1L]],
                      sorvex_message_x_no_information = muffle_message)
}

check_locus_chr <- function(chr, chrs) {
  if (!(is.character(chr) || is.numeric(chr)) || length(chr) != 1L || is.na(chr) ||
      !as.character(chr) %in% chrs) {
    fail_arg("chr", "`chr` must be one of the chromosomes of `genoprob` (%s), not %s.",
             name_list(chrs), describe(chr))
  }
  invisible()
}

# The chromosome and the index of the position: `pos` a name of the chromosome's
# positions, or a number in cM, whose nearest grid position is taken.
locus_position <- function(seg, chr, pos) {
  chrs <- names(seg$chrs)
  check_locus_chr(chr, chrs)
  chr <- as.character(chr)
  map <- seg$maps[[chr]]
  markers <- marker_names(seg)[rep(chrs, lengths(seg$maps)) == chr]
  if (is.character(pos) && length(pos) == 1L && !is.na(pos)) {
    idx <- match(pos, markers)
    if (is.na(idx)) {
      fail_arg("pos", "`pos` must name a position of chromosome '%s' (%s), not '%s'.", chr,
               name_list(markers), pos)
    }
  } else {
    if (!is.numeric(pos) || length(pos) != 1L || !is.finite(pos) || pos < map[1L] ||
        pos > map[length(map)]) {
      fail_arg("pos", "`pos` must be a position name or a number of cM from %s to %s on chromosome '%s', not %s.",
               format(map[1L]), format(map[length(map)]), chr, describe(pos))
    }
    # positions are in increasing order, so the first of two equally near is the lower
    idx <- which.min(abs(map - pos))
  }
  list(chr = chr, idx = idx, pos = map[idx], marker = markers[idx], requested = pos)
}

# The genotype probabilities at the position of every individual of `genoprob`, as an
# individuals x genotypes matrix, rescaled as the scan rescales them.
locus_prior <- function(seg, at) {
  x <- seg$chrs[[at$chr]][, at$idx, , drop = FALSE]
  if (seg$renorm[match(at$chr, names(seg$chrs))]) x <- renormalise(x)
  d <- dim(x)
  matrix(as.double(x), d[1L], d[3L], dimnames = list(seg$ids, seg$gen_names))
}

# The models fitted at the position, each with the class probabilities of the kept
# individuals (`prob`), its covariate columns (`cols`, of `seg$covar`), class names
# and start: `main`, the model the scan reports there, and with a split also
# `additive`, the model with one effect at every level, which the split is tested
# against. A user's start belongs to the model with one effect.
locus_models <- function(seg, prior) {
  kept <- unname(if (is.null(seg$keep)) prior else prior[seg$keep, , drop = FALSE])
  all_cols <- seq_len(ncol(seg$covar))
  plain <- list(prob = kept, cols = all_cols, gen_names = seg$gen_names, start = NULL,
                user_start = TRUE, label = "")
  s <- seg$split
  if (is.null(s)) return(list(main = plain))
  plain$label <- " of the model with one effect"
  x <- split_array(array(kept, c(nrow(kept), 1L, ncol(kept))), s$level, s$classes)
  split <- list(prob = matrix(x, nrow(kept)), cols = setdiff(all_cols, s$drop),
                gen_names = s$gen_names, start = s$start, user_start = FALSE,
                label = " of the split model")
  list(main = split, additive = plain)
}

# The joint mixture and each part alone at the position, for one model. With a user's
# start, the joint and logistic fits of the model with one effect also run from the
# default start; the higher likelihood wins.
locus_fits <- function(model, seg, control) {
  covar <- seg$covar[, model$cols, drop = FALSE]
  first <- if (!is.null(model$start)) list(bin = model$start)
  fit <- function(part) {
    best <- fit_mixture(model$prob, seg$flag, seg$pheno, covar, part = part,
                        tol = control$tol, maxit = control$maxit, start = first)
    if (model$user_start && seg$user_start && part != "cont") {
      other <- fit_mixture(model$prob, seg$flag, seg$pheno, covar, part = part,
                           tol = control$tol, maxit = control$maxit,
                           start = list(bin = seg$start))
      if (better_fit(other, best)) best <- other
    }
    best
  }
  fits <- lapply(c(joint = "joint", bin = "bin", cont = "cont"), fit)
  bad <- vapply(fits, function(f) !identical(f$status, "converged"), TRUE)
  if (any(bad)) {
    warn("sorvex_warning_locus_fit", list(parts = names(fits)[bad]),
         "The %s%s at this position %s.",
         paste(c(joint = "joint fit", bin = "logistic fit", cont = "continuous fit")[bad],
               collapse = " and "), model$label,
         paste(vapply(fits[bad], fit_problem, ""), collapse = " and "))
  }
  fits
}

# The fits of the models (see locus_fits()) with every nested LOD at least 0: where
# the split model of a part is below the model with one effect, it is fitted again
# from the latter's fit carried over to the split classes; where a model's joint LOD
# is below a part's, the joint fit again from that part's fit with no locus in the
# other part. Each start has the likelihood of the fit it comes from, so the climb
# from there cannot end below it; the higher fit is kept.
nested_locus_fits <- function(fits, models, seg, control) {
  refit <- function(model, part, start, old) {
    covar <- seg$covar[, model$cols, drop = FALSE]
    new <- fit_mixture(model$prob, seg$flag, seg$pheno, covar, part = part,
                       tol = control$tol, maxit = control$maxit, start = start)
    if (better_fit(new, old)) new else old
  }
  as_start <- function(f, n_bin) {
    bin <- if (is.null(f$bin)) rep(NA_real_, n_bin) else f$bin
    c(bin, if (is.null(f$cont)) rep(NA_real_, n_bin + 1L) else c(f$cont, f$sigma))
  }
  if (!is.null(fits$additive)) {
    s <- seg$split
    add <- models$additive
    n_gen <- ncol(add$prob)
    n_bin <- n_gen + length(add$cols)
    n_split <- ncol(models$main$prob) + length(models$main$cols)
    for (part in c("bin", "cont", "joint")) {
      a <- fits$additive[[part]]
      main <- fits$main[[part]]$loglik
      if (!is.finite(a$loglik) || (is.finite(main) && main >= a$loglik - refit_nested)) next
      st <- split_start(as_start(a, n_bin), n_bin, n_gen, s, seg$covar, s$level)
      start <- list(bin = st[seq_len(n_split)], cont = st[-seq_len(n_split)])
      if (part == "bin") start$cont <- NULL
      fits$main[[part]] <- refit(models$main, part, start, fits$main[[part]])
    }
  }
  for (m in names(fits)) {
    f <- fits[[m]]
    model <- models[[m]]
    lod <- c(joint = f$joint$loglik - seg$null[["joint"]],
             bin = f$bin$loglik - seg$null[["bin"]],
             cont = f$cont$loglik - seg$null[["cont"]])
    best <- if (isTRUE(lod[["bin"]] >= lod[["cont"]]) || is.na(lod[["cont"]])) "bin" else "cont"
    if (!is.finite(lod[[best]]) ||
        isTRUE(lod[["joint"]] >= lod[[best]] - refit_nested)) next
    n_gen <- ncol(model$prob)
    n_bin <- n_gen + length(model$cols)
    default_bin <- model$start %||% seg$default_start
    start <- if (best == "bin") {
      list(bin = finite_terms(f$bin$bin),
           cont = null_cont_start(seg$pheno, seg$flag, seg$covar[, model$cols, drop = FALSE],
                                  n_gen))
    } else {
      cont <- c(f$cont$cont, f$cont$sigma)
      null <- null_cont_start(seg$pheno, seg$flag, seg$covar[, model$cols, drop = FALSE],
                              n_gen)
      cont[is.na(cont)] <- null[is.na(cont)]
      list(bin = default_bin, cont = cont)
    }
    fits[[m]]$joint <- refit(model, "joint", start, f$joint)
  }
  fits
}

# Whether fit `a` reached a higher likelihood than fit `b` (a failed fit never does).
better_fit <- function(a, b) {
  is.finite(a$loglik) && (!is.finite(b$loglik) || a$loglik > b$loglik)
}

fit_problem <- function(f) {
  if (identical(f$status, "not_converged")) "did not converge"
  else paste0("failed (", f$message %||% "no reason given", ")")
}

# The result in the user's units: coefficients and covariance, effects, LODs, the
# posterior and prior probabilities and what the plot needs; with a split, also the
# model with one effect and the interaction LODs.
locus_result <- function(seg, at, prior, models, fits, mass) {
  main <- models$main
  joint <- fits$main$joint
  gen <- main$gen_names
  est <- user_units(joint, seg, main)
  ll <- fit_logliks(fits$main)
  flag <- seg$flag
  pheno <- ifelse(flag == 1L, mass, seg$pheno + seg$centre$pheno)
  kept_ids <- if (is.null(seg$keep)) seg$ids else seg$ids[seg$keep]
  groups <- class_groups(seg, main)
  res <- list(
    chr = at$chr, pos = at$pos, marker = at$marker, requested = at$requested,
    model = seg$model, coefficients = est$coef, vcov = est$vcov,
    contrasts = genotype_contrasts(est, gen, groups),
    trait_means = trait_means(est, gen, mass, joint$limit),
    loglik = ll[["joint"]], lod = ll[["joint"]] - seg$null[["joint"]],
    lod_bin = ll[["bin"]] - seg$null[["bin"]],
    lod_cont = ll[["cont"]] - seg$null[["cont"]],
    loglik_bin = ll[["bin"]], loglik_cont = ll[["cont"]], null_loglik = seg$null[["joint"]],
    null_loglik_bin = seg$null[["bin"]], null_loglik_cont = seg$null[["cont"]],
    df = joint$df, limit = stats::setNames(joint$limit, gen),
    no_mean = stats::setNames(joint$no_mean, gen),
    posterior = matrix(joint$posterior, ncol = length(gen), dimnames = list(kept_ids, gen)),
    prior = split_prior(seg, main, prior), keep = unname(seg$keep) %||% seq_len(seg$n_ind),
    pheno = stats::setNames(pheno, kept_ids), flag = flag, mass = mass,
    n = length(flag), n_mass = seg$n_mass, n_cont = seg$n_cont, gen_names = gen,
    covar_names = seg$covar_names[main$cols], x_pool = seg$x_pool, x_covar = seg$added,
    interact = seg$interact, levels = seg$split$levels, class_level = groups$level,
    status = vapply(fits$main, function(f) f$status, ""),
    covar_separation = isTRUE(joint$covar_separation), run_off = est$run_off
  )
  if (!is.null(models$additive)) {
    res <- c(res, additive_fields(seg, models, fits, ll, prior))
  }
  structure(res, class = "pmscan_locus")
}

# The log10 likelihoods of the joint fit and of each part alone.
fit_logliks <- function(fits) {
  c(joint = fits$joint$loglik, bin = fits$bin$loglik, cont = fits$cont$loglik)
}

# With a split: the interaction LODs (the split model against the model with one
# effect at every level, joint and per part) and that model's fit, `additive`.
additive_fields <- function(seg, models, fits, ll, prior) {
  add <- models$additive
  ll_add <- fit_logliks(fits$additive)
  est <- user_units(fits$additive$joint, seg, add)
  list(lod_int = ll[["joint"]] - ll_add[["joint"]], lod_int_bin = ll[["bin"]] - ll_add[["bin"]],
       lod_int_cont = ll[["cont"]] - ll_add[["cont"]],
       additive = list(gen_names = add$gen_names, covar_names = seg$covar_names,
                       coefficients = est$coef, vcov = est$vcov, run_off = est$run_off,
                       loglik = ll_add[["joint"]],
                       loglik_bin = ll_add[["bin"]], loglik_cont = ll_add[["cont"]],
                       lod = ll_add[["joint"]] - seg$null[["joint"]],
                       df = fits$additive$joint$df, prior = prior,
                       status = vapply(fits$additive, function(f) f$status, "")))
}

# The reported model's class probabilities of every individual of `genoprob`. A split
# needs each individual's level, known for the kept individuals only: the others' rows
# are NA.
split_prior <- function(seg, model, prior) {
  if (is.null(seg$split)) return(prior)
  out <- matrix(NA_real_, nrow(prior), length(model$gen_names),
                dimnames = list(rownames(prior), model$gen_names))
  out[seg$keep %||% seq_len(nrow(prior)), ] <- model$prob
  out
}

# The classes of the reported model grouped for the contrasts: by level with a split
# (`level`, one per class), each class with the genotype it stands for (`base`).
class_groups <- function(seg, model) {
  s <- seg$split
  if (is.null(s)) return(list(level = NULL, base = model$gen_names))
  base <- if (identical(seg$model, "x_full")) s$gen_names
          else seg$gen_names[s$classes[, "g"]]
  list(level = s$levels[s$classes[, "l"]], base = base)
}

# The joint fit's coefficients and covariance in the user's units. Genotype terms are
# already at the covariate means; slopes are per unit of the scaled covariates, so they
# and their covariances are divided by the scales; the continuous means get the
# trait's centre back, which leaves their covariances as they are.
# Under covariate separation the logistic coefficients that run off are reported at
# their limit; `reached` keeps the values the climb reached and `drift` (rows named as
# the logistic coefficients) the directions they run off along, for the contrasts that
# the run-off leaves determined.
user_units <- function(fit, seg, model) {
  n_gen <- length(model$gen_names)
  gen <- seq_len(n_gen)
  scale <- seg$centre$covar_scale[model$cols]
  per <- c(rep(1, n_gen), 1 / scale)
  bin <- fit$bin * per
  cont <- fit$cont * per
  cont[gen] <- cont[gen] + seg$centre$pheno
  terms <- c(model$gen_names, seg$covar_names[model$cols])
  bin_names <- paste0("bin_", terms)
  run_off <- fit$run_off %||% integer(length(bin))
  reached <- stats::setNames(bin, bin_names)
  bin[run_off != 0L] <- Inf * run_off[run_off != 0L]
  coef <- c(stats::setNames(bin, bin_names),
            stats::setNames(cont, paste0("cont_", terms)), sigma = fit$sigma)
  d <- c(per, per, 1)
  v <- fit$vcov * outer(d, d)
  dimnames(v) <- list(names(coef), names(coef))
  drift <- fit$drift %||% matrix(0, length(bin), 0L)
  drift <- drift * per
  rownames(drift) <- bin_names
  list(coef = coef, vcov = v, n_gen = n_gen, n_par = length(terms),
       run_off = stats::setNames(as.integer(run_off), terms), reached = reached,
       drift = drift)
}

# Genotype contrasts of each part, within each level of a split: those of the design
# the classes are of (class_contrasts()).
genotype_contrasts <- function(est, gen, groups) {
  level <- groups$level %||% rep(NA_character_, length(gen))
  rows <- list()
  for (part in c("bin", "cont")) {
    for (l in unique(level)) {
      at <- which(level %in% l)
      w <- class_contrasts(groups$base[at])
      if (is.null(w)) next
      idx <- match(paste0(part, "_", gen[at]), names(est$coef))
      one <- lapply(seq_len(nrow(w)), function(j) linear_effect(w[j, ], idx, est))
      rows[[length(rows) + 1L]] <- data.frame(
        part = part, level = l, effect = rownames(w),
        estimate = vapply(one, `[[`, 1, "estimate"),
        se = vapply(one, `[[`, 1, "se"), stringsAsFactors = FALSE)
    }
  }
  res <- if (length(rows)) do.call(rbind, rows) else {
    data.frame(part = character(0), level = character(0), effect = character(0),
               estimate = numeric(0), se = numeric(0), stringsAsFactors = FALSE)
  }
  if (is.null(groups$level)) res$level <- NULL
  res
}

# sum(w * coef[idx]) and its standard error; terms with weight 0 are left out, so that
# an infinite term the contrast does not use cannot make it NaN. Where its terms run
# off with a separating covariate, a contrast whose weights cancel their drift is still
# determined, and takes the values the fit reached; one they do not cancel has no
# value.
linear_effect <- function(w, idx, est) {
  on <- w != 0
  w <- w[on]
  idx <- idx[on]
  value <- sum(w * est$coef[idx])
  names_at <- names(est$coef)[idx]
  if (any(names_at %in% names(est$reached)[est$run_off != 0L])) {
    dr <- est$drift[names_at, , drop = FALSE]
    moves <- drop(crossprod(dr, w))
    value <- if (all(abs(moves) <= 1e-8 * max(abs(dr), 1))) sum(w * est$reached[names_at])
             else NA_real_
  }
  v <- est$vcov[idx, idx, drop = FALSE]
  se <- sqrt(sum(w * (v %*% w)))
  if (is.nan(value)) value <- NA_real_
  if (!is.finite(value)) se <- NA_real_
  list(estimate = value, se = se)
}

# Each genotype's effect on the overall trait mean, p * mass + (1 - p) * mean at the
# covariate means, with its delta-method standard error (NA for a class at a limit).
trait_means <- function(est, gen, mass, limit) {
  coef <- est$coef
  ib <- match(paste0("bin_", gen), names(coef))
  ic <- match(paste0("cont_", gen), names(coef))
  p <- stats::plogis(coef[ib])
  mu <- coef[ic]
  # a class always at the point mass has no continuous mean to weigh
  value <- ifelse(p == 1, mass, p * mass + (1 - p) * mu)
  se <- vapply(seq_along(gen), function(g) {
    # a failed fit has no limits, and no standard errors either
    if (is.na(limit[g]) || limit[g] != 0L) return(NA_real_)
    grad <- c(p[g] * (1 - p[g]) * (mass - mu[g]), 1 - p[g])
    i <- c(ib[g], ic[g])
    sqrt(sum(grad * (est$vcov[i, i] %*% grad)))
  }, 1)
  data.frame(genotype = gen, p_mass = unname(p), cont_mean = unname(mu),
             mean = unname(value), se = se, stringsAsFactors = FALSE)
}

#' Genotype probabilities at a locus as covariates
#'
#' Turns the genotype probabilities at a fitted locus into covariate columns, so that a
#' scan conditional on that locus is one line. The first genotype is left out: the
#' genotype terms of the scan already span an intercept.
#'
#' The columns are those of the model with one locus effect: on an X chromosome the
#' classes of the additive X model (AA, AB, BB, each male counted in the female class
#' that shares his allele), which `covar` should accompany with sex (and the cross
#' direction) so that the sexes are not compared through the locus; after a fit with
#' `interact` or `x_model = "full"` still those classes, since the split classes would
#' repeat the interacting covariate. The interaction itself is not carried over.
#'
#' @param fit A `pmscan_locus` object from [fit_locus()].
#' @param covar Other covariates to keep beside the locus: `NULL`, a data frame or a
#'   matrix (or a single vector, as for [pmscan()]), with one row per individual of the
#'   `genoprob` of `fit`, matched by row names when both have them, else in its order.
#' @return A data frame with one row per individual of the `genoprob` of `fit` (row
#'   names its individual names, when it has them): the columns of `covar`, then one
#'   column `<marker>_<genotype>` per genotype but the first.
#' @seealso [fit_locus()], [pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' fit <- fit_locus(probs, trait, covar, chr = 2, pos = 50)
#' head(locus_covar(fit, covar))
#' # a scan conditional on the locus
#' second <- pmscan(probs, trait, locus_covar(fit, covar))
#' summary(second)
#' @export
locus_covar <- function(fit, covar = NULL) {
  if (!inherits(fit, "pmscan_locus")) {
    fail_arg("fit", "`fit` must be a `pmscan_locus` object from `fit_locus()`, not %s.",
             describe(fit))
  }
  # the locus as the model with one effect has it, which `covar` (holding any
  # interacting covariate, and on X the sex) cannot make singular
  prior <- fit$additive$prior %||% fit$prior
  locus <- as.data.frame(prior[, -1L, drop = FALSE])
  names(locus) <- paste0(fit$marker, "_", colnames(prior)[-1L])
  if (!is.null(rownames(prior))) rownames(locus) <- rownames(prior)
  if (is.null(covar)) return(locus)
  covar <- check_covar_type(covar)
  covar <- as.data.frame(align_rows(covar, rownames(prior), nrow(prior), "covar",
                                    "`fit`"))
  clash <- intersect(names(covar), names(locus))
  if (length(clash)) {
    fail_arg("covar", "`covar` already has %s named like the locus columns: %s.",
             if (length(clash) == 1L) "a column" else "columns", name_list(clash))
  }
  res <- cbind(covar, locus)
  if (!is.null(rownames(prior))) rownames(res) <- rownames(prior)
  res
}
