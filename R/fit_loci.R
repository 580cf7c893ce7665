# Models of several loci at once: fit_loci() fits one, profile_locus() moves one of
# its loci along the genome with the others held, refine_loci() climbs those profiles.
# The data are prepared once (loci_setup()) as for fit_locus(), so that a model search
# that fits many models reads them once.

# Joint classes of more loci than this make the per-class work of every fit, and the
# joint probabilities, grow past what a search can afford: 3^6, six intercross loci.
loci_max_classes <- 729L
loci_max_loci <- 6L

#' Fit a model of several loci
#'
#' Fits the two-part mixture of [fit_locus()] with several loci at once: the classes
#' are the joint genotypes of the loci (with the exact joint probabilities of loci on
#' one chromosome, and the product of the marginal ones across chromosomes), and each
#' part (the logistic part for being at the point mass, the normal part for the
#' others) has the loci's effects added on its own scale, plus the pairwise
#' interactions named in `interactions`, in both parts.
#'
#' @section Terms:
#' Each part has the same columns: the class terms of the first locus (`L1=AA`,
#' `L1=AB`, ..., at the covariate means, on the logit scale of being at the point mass
#' and in the units of the trait), each further locus's effects of its classes but the
#' first against the first (`L2=AB`, `L2=BB`), each interaction's products of the two
#' loci's non-first classes (`L1:L2=AB:BB`), then one slope per covariate column; and
#' the residual sd. Coefficients are named `bin_<term>`, `cont_<term>` and `sigma`.
#' The covariance matrix is the inverse of the observed information of the mixture, as
#' in [fit_locus()]: with known genotypes it is that of the logistic regression and of
#' the normal linear model fitted by maximum likelihood with the same design.
#'
#' @section LODs:
#' `lod` is the whole model against the model without a locus. The drop-one table
#' (`drop`) has a row per locus, the model without that locus and without the
#' interactions it is in, and a row per interaction, the model without that
#' interaction; its `lod` is the log10 likelihood ratio of the full model against that
#' model, with `df` the difference of their free parameters. Where the full fit climbs
#' to a lower likelihood than a model it contains, it is fitted again from that model's
#' fit, so that the drop-one LODs are not below 0.
#'
#' Only autosomes take loci: the X chromosome's classes and covariates differ from the
#' autosomes' (see [fit_locus()]). At most six loci and 729 joint classes (3^6) are
#' fitted; more is an error.
#'
#' @inheritParams fit_locus
#' @param genoprob Genotype probabilities from [calc_genoprob()], or the prepared data
#'   of an earlier fit (its element `setup`), when `pheno`, `covar`, `mass`,
#'   `mass_flag` and `map` are not read (and `control` only when given).
#' @param loci The loci: a data frame with columns `chr` and `pos` (cM, the nearest
#'   position of the chromosome is used and a message says so when it differs; or a
#'   position name), or a list of `c(chr, pos)`. Loci are numbered in this order.
#' @param interactions Pairwise interactions, in both parts: `NULL`, a list of pairs
#'   of loci (by number, or by name `"L1"`, `"L2"`, ... or by position name), a
#'   two-column matrix of locus numbers, or strings like `"L1:L2"`.
#' @return An object of class `pmloci`, a list with `loci` (a data frame: `name`,
#'   `chr`, `pos`, `marker`, `index`, `requested`), `interactions` (a two-column matrix
#'   of locus numbers), `coefficients`, `vcov`, `terms` (a data frame with `part`,
#'   `term`, `effect` (the locus, interaction or covariate it belongs to), `estimate`,
#'   `se`), `loglik` (log10), `lod`, `null_loglik`, `df`, `drop`
#'   (data frame `dropped`, `type`, `df`, `lod`, `loglik`), `classes` (the joint class
#'   names), `design`, `posterior` (kept individuals x joint classes), `n`, `n_mass`,
#'   `n_cont`, `covar_names`, `status`, `covar_separation`, `mass`, `call`, `setup`
#'   (the prepared data, which [refine_loci()] and the profiles read) and, after
#'   [refine_loci()], `profiles`.
#' @seealso [refine_loci()], [plot.pmloci()], [fit_locus()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' fit <- fit_loci(probs, trait, loci = data.frame(chr = c(1, 2), pos = c(30, 50)))
#' fit
#' summary(fit)
#' @export
fit_loci <- function(genoprob, pheno, covar = NULL, loci, interactions = NULL, mass = 0,
                     mass_flag = NULL, map = NULL, control = locus_control(...), ...) {
  given <- !missing(control) || ...length() > 0L
  control <- control_from(!missing(control), control, ..., make = "locus_control",
                          fun = "fit_loci()")
  setup <- if (inherits(genoprob, "sorvex_loci_setup")) genoprob else {
    loci_setup(genoprob, pheno, covar, mass, mass_flag, map = map, control = control)
  }
  # prepared data keep their settings unless others are given
  if (given) setup$control <- control
  at <- resolve_loci(setup, loci)
  inter <- resolve_interactions(interactions, at)
  fit <- loci_fit(setup, at, inter)
  fit$call <- match.call()
  fit
}

#' Prepare the data of multiple-locus fits
#'
#' Internal. The trait, point-mass flag and covariates checked, aligned and prepared
#' as for [fit_locus()] on the autosomes, with the kept individuals and the fit without
#' a locus, once for any number of fits over the same data.
#' @return A list of class `sorvex_loci_setup`: `genoprob`, `seg` (the autosomes'
#'   segment of the scan), `chrs`, `maps`, `markers` (per chromosome), `keep`, `flag`,
#'   `pheno` (centred), `covar` (scaled), `null` (log10 likelihoods without a locus,
#'   joint and per part), `null_df`, `n_gen`, `gen_names`, `mass`, `control`.
#' @keywords internal
#' @noRd
loci_setup <- function(genoprob, pheno, covar = NULL, mass = 0, mass_flag = NULL,
                       map = NULL, control = locus_control()) {
  trait <- list(pheno = pheno, mass = mass, mass_flag = mass_flag)
  model <- scan_model(NULL, FALSE, NULL, "additive")
  seg <- hold_messages({
    geno <- prepare_geno(genoprob, map)
    if (!length(geno$chrs)) {
      fail_arg("genoprob", "`genoprob` has no autosomes; loci are fitted on autosomes only.")
    }
    x_chr <- names(geno$x$chrs)
    geno$x <- NULL
    trait_segments(geno, trait, covar, model)[["A"]]
  })
  chrs <- names(seg$chrs)
  all_markers <- marker_names(seg)
  markers <- split(all_markers, factor(rep(chrs, lengths(seg$maps)), levels = chrs))
  structure(list(genoprob = genoprob, seg = seg, chrs = chrs, x_chrs = x_chr,
                 maps = seg$maps, markers = markers, keep = seg$keep, flag = seg$flag,
                 pheno = seg$pheno, covar = seg$covar, covar_names = seg$covar_names,
                 centre = seg$centre, null = seg$null,
                 null_df = 2L * (1L + ncol(seg$covar)) + 1L, n_gen = seg$n_gen,
                 gen_names = seg$gen_names, mass = mass, n_mass = seg$n_mass,
                 n_cont = seg$n_cont, control = control),
            class = "sorvex_loci_setup")
}

# The loci as a data frame of `chr`, `index`, `pos`, `marker`, `requested` and `name`,
# from a data frame of chr and pos (or chr and index, as resolved before) or a list
# of c(chr, pos); a message names the loci moved to their nearest grid position.
resolve_loci <- function(setup, loci) {
  if (is.data.frame(loci) && all(c("chr", "index") %in% names(loci))) {
    return(indexed_loci(setup, loci))
  }
  if (is.data.frame(loci)) {
    if (!all(c("chr", "pos") %in% names(loci))) {
      fail_arg("loci", "`loci` must have columns `chr` and `pos`, not %s.",
               name_list(names(loci)))
    }
    chr <- as.character(loci$chr)
    pos <- if (is.factor(loci$pos)) as.character(loci$pos) else loci$pos
    pos <- as.list(pos)
  } else if (is.list(loci) && length(loci) &&
             all(vapply(loci, function(l) is.atomic(l) && length(l) == 2L, NA))) {
    chr <- vapply(loci, function(l) as.character(l[[1L]]), "")
    pos <- lapply(loci, function(l) {
      v <- l[[2L]]
      num <- suppressWarnings(as.numeric(v))
      if (is.character(v) && is.na(num)) v else num
    })
  } else {
    fail_arg("loci", "`loci` must be a data frame with columns `chr` and `pos` or a list of c(chr, pos), not %s.",
             describe(loci))
  }
  k <- length(chr)
  if (!k) fail_arg("loci", "`loci` must hold at least one locus.")
  if (k > loci_max_loci) {
    fail_arg("loci", "A model has at most %d loci (and %d joint genotype classes, 3^6), not %d.",
             loci_max_loci, loci_max_classes, k)
  }
  on_x <- chr %in% setup$x_chrs
  if (any(on_x)) {
    fail_arg("loci", "Loci are fitted on autosomes only; chromosome %s is an X chromosome, whose classes and covariates are its own (use `fit_locus()` there).",
             chr[on_x][1L])
  }
  rows <- lapply(seq_len(k), function(j) {
    if (!chr[j] %in% setup$chrs) {
      fail_arg("loci", "Locus %d: `chr` must be one of the chromosomes of `genoprob` (%s), not %s.",
               j, name_list(setup$chrs), describe(chr[j]))
    }
    at <- locus_position(setup$seg, chr[j], pos[[j]])
    data.frame(chr = at$chr, index = at$idx, pos = unname(at$pos), marker = at$marker,
               requested = if (is.numeric(pos[[j]])) pos[[j]] else NA_real_,
               stringsAsFactors = FALSE)
  })
  at <- do.call(rbind, rows)
  at$name <- paste0("L", seq_len(k))
  at <- at[c("name", "chr", "pos", "marker", "index", "requested")]
  moved <- which(!is.na(at$requested) & at$requested != at$pos)
  if (length(moved)) {
    inform("sorvex_message_nearest_position", list(loci = moved),
           "Taken at the nearest grid position: %s.",
           paste(sprintf("%s at %s cM of chromosome %s, at %s (%s cM)", at$name[moved],
                         format(at$requested[moved]), at$chr[moved], at$marker[moved],
                         format(at$pos[moved])), collapse = "; "))
  }
  check_class_bound(setup, nrow(at))
  at
}

# Loci given by chromosome and index into its positions (as resolve_loci() gives
# them, and as a search holds them).
indexed_loci <- function(setup, loci) {
  chr <- as.character(loci$chr)
  idx <- loci$index
  k <- length(chr)
  if (!k) fail_arg("loci", "`loci` must hold at least one locus.")
  ok <- chr %in% setup$chrs
  if (!all(ok)) {
    fail_arg("loci", "Locus %d: `chr` must be one of the autosomes of `genoprob` (%s), not %s.",
             which(!ok)[1L], name_list(setup$chrs), describe(chr[!ok][1L]))
  }
  n_pos <- lengths(setup$maps)[chr]
  if (!is.numeric(idx) || anyNA(idx) || any(idx < 1 | idx > n_pos | idx != round(idx))) {
    fail_arg("loci", "`loci$index` must hold indices of positions of each locus's chromosome, not %s.",
             describe(idx))
  }
  idx <- as.integer(idx)
  at <- data.frame(name = paste0("L", seq_len(k)), chr = chr,
                   pos = vapply(seq_len(k), function(j) unname(setup$maps[[chr[j]]][idx[j]]), 1),
                   marker = vapply(seq_len(k), function(j) setup$markers[[chr[j]]][idx[j]], ""),
                   index = idx, requested = NA_real_, stringsAsFactors = FALSE)
  check_class_bound(setup, k)
  at
}

check_class_bound <- function(setup, k) {
  n_class <- setup$n_gen^k
  if (k > loci_max_loci || n_class > loci_max_classes) {
    fail_arg("loci", "A model has at most %d loci and %d joint genotype classes (3^6); %d loci of %d classes each make %.0f.",
             loci_max_loci, loci_max_classes, k, setup$n_gen, n_class)
  }
  invisible()
}

# The interactions as a two-column integer matrix of locus numbers, each pair in
# increasing order, in the order given, each pair once; NULL for none.
resolve_interactions <- function(interactions, at) {
  if (is.null(interactions) || !length(interactions)) return(NULL)
  k <- nrow(at)
  pairs <- if (is.matrix(interactions)) {
    if (ncol(interactions) != 2L) {
      fail_arg("interactions", "`interactions` as a matrix must have two columns, not %d.",
               ncol(interactions))
    }
    lapply(seq_len(nrow(interactions)), function(r) interactions[r, ])
  } else if (is.character(interactions) && all(grepl(":", interactions, fixed = TRUE))) {
    strsplit(interactions, ":", fixed = TRUE)
  } else if (is.list(interactions)) {
    interactions
  } else if (length(interactions) == 2L) {
    list(interactions)
  } else {
    fail_arg("interactions", "`interactions` must be a list of pairs of loci, a two-column matrix or strings like \"L1:L2\", not %s.",
             describe(interactions))
  }
  one <- function(x) {
    if (is.numeric(x) && length(x) == 1L && x %in% seq_len(k)) return(as.integer(x))
    if (is.character(x) && length(x) == 1L) {
      j <- match(x, at$name)
      if (is.na(j)) j <- match(x, at$marker)
      if (is.na(j) && grepl("^[0-9]+$", x)) j <- match(as.integer(x), seq_len(k))
      if (!is.na(j)) return(j)
    }
    fail_arg("interactions", "Each locus of `interactions` must be a locus number (1 to %d) or name (%s), not %s.",
             k, name_list(c(at$name, at$marker)), describe(x))
  }
  m <- t(vapply(pairs, function(p) {
    if (length(p) != 2L) {
      fail_arg("interactions", "Each interaction must be a pair of loci, not %s.", describe(p))
    }
    sort(c(one(p[[1L]]), one(p[[2L]])))
  }, integer(2L)))
  if (any(m[, 1L] == m[, 2L])) {
    fail_arg("interactions", "An interaction must be of two different loci, not of locus %d with itself.",
             m[m[, 1L] == m[, 2L], 1L][1L])
  }
  m <- m[!duplicated(m), , drop = FALSE]
  dimnames(m) <- NULL
  m
}

# The joint class probabilities of the loci `at` (chr, index) for the kept
# individuals, rescaled where a chromosome's sums are off as the scan rescales them.
loci_prob <- function(setup, at) {
  p <- loci_genoprob(setup$genoprob, at$chr, at$index)
  if (!is.null(setup$keep)) p <- p[setup$keep, , drop = FALSE]
  if (any(setup$seg$renorm[match(at$chr, setup$chrs)])) {
    s <- rowSums(p)
    off <- abs(s - 1) > renorm_threshold
    p[off, ] <- p[off, , drop = FALSE] / s[off]
  }
  p
}

# The design of a model of k loci, NULL interactions for none.
model_design <- function(setup, k, inter) {
  loci_design(rep(list(setup$gen_names), k), interactions = inter)
}

# The joint fit of the loci `at` with interactions `inter`, from `start` (NULL for the
# default), with its design and class probabilities.
loci_model_fit <- function(setup, at, inter, start = NULL) {
  prob <- loci_prob(setup, at)
  d <- model_design(setup, nrow(at), inter)
  fit <- fit_mixture(prob, setup$flag, setup$pheno, setup$covar, "joint",
                     tol = setup$control$tol, maxit = setup$control$maxit, start = start,
                     design = list(bin = d, cont = d))
  list(fit = fit, design = d, prob = prob)
}

# The submodel without locus `j` (and its interactions), or without interaction row
# `r`: its loci and interactions renumbered. `without` is list(locus = j) or
# list(interaction = r).
sub_model <- function(at, inter, without) {
  if (!is.null(without$interaction)) {
    rest <- inter[-without$interaction, , drop = FALSE]
    return(list(at = at, inter = if (nrow(rest)) rest))
  }
  j <- without$locus
  keep <- seq_len(nrow(at))[-j]
  sub <- at[keep, , drop = FALSE]
  sub$name <- sprintf("L%d", seq_along(keep))
  rest <- NULL
  if (!is.null(inter)) {
    r <- inter[inter[, 1L] != j & inter[, 2L] != j, , drop = FALSE]
    if (nrow(r)) rest <- matrix(match(r, keep), ncol = 2L)
  }
  list(at = sub, inter = rest, keep = keep)
}

# A start for the model of `k` loci with design `d` from the fit `sub` of a model it
# contains, whose loci are `keep` of the k (all of them when it only lacks an
# interaction): each joint class's predictors under the submodel, solved for the
# design's coefficients (exact, since the submodel's columns are spanned by the
# design's). NULL where the submodel's fit has no finite coefficients to carry.
carried_start <- function(setup, sub, d_sub, keep, d, k) {
  f <- sub$fit
  if (!is.finite(f$loglik)) return(NULL)
  K <- ncol(setup$covar)
  m_sub <- ncol(d_sub)
  a <- f$bin[seq_len(m_sub)]
  mu <- f$cont[seq_len(m_sub)]
  if (!all(is.finite(c(a, mu, f$bin, f$cont, f$sigma)))) return(NULL)
  if (m_sub == 0L) return(NULL)
  classes <- as.matrix(expand.grid(rep(list(seq_len(setup$n_gen)), k)))
  # the submodel's joint class of each class of the model, first locus fastest
  sub_classes <- classes[, keep, drop = FALSE]
  row <- 1L + drop((sub_classes - 1L) %*% setup$n_gen^(seq_along(keep) - 1L))
  solve_for <- function(v) {
    x <- qr.solve(d, drop(d_sub[row, , drop = FALSE] %*% v))
    unname(x)
  }
  list(bin = c(solve_for(a), f$bin[m_sub + seq_len(K)]),
       cont = c(solve_for(mu), f$cont[m_sub + seq_len(K)], f$sigma))
}

# The fit of the loci `at` with interactions `inter` as a `pmloci` object: the full
# model, the drop-one models, the full model refitted from a submodel it fell below.
loci_fit <- function(setup, at, inter) {
  k <- nrow(at)
  full <- loci_model_fit(setup, at, inter)
  drops <- c(lapply(seq_len(k), function(j) list(locus = j)),
             lapply(seq_len(if (is.null(inter)) 0L else nrow(inter)),
                    function(r) list(interaction = r)))
  subs <- lapply(drops, function(w) {
    s <- sub_model(at, inter, w)
    fit <- if (nrow(s$at)) loci_model_fit(setup, s$at, s$inter)
    c(s, list(model = fit))
  })
  for (s in subs) {
    if (is.null(s$model)) next
    ll_sub <- s$model$fit$loglik
    if (!is.finite(ll_sub) || isTRUE(full$fit$loglik >= ll_sub - refit_nested)) next
    start <- carried_start(setup, s$model, s$model$design, s$keep %||% seq_len(k),
                           full$design, k)
    if (is.null(start)) next
    again <- loci_model_fit(setup, at, inter, start)
    if (better_fit(again$fit, full$fit)) full <- again
  }
  ok <- c(full = identical(full$fit$status, "converged"),
          stats::setNames(vapply(subs, function(s) {
            is.null(s$model) || identical(s$model$fit$status, "converged")
          }, NA), paste("the model without", labels_of(at, inter))))
  names(ok)[1L] <- "the model"
  if (!all(ok)) {
    warn("sorvex_warning_locus_fit", list(parts = "joint", models = names(ok)[!ok]),
         "The fit of %s did not converge or failed: the LODs from it may be short of the maximum, or NA.",
         paste(names(ok)[!ok], collapse = ", of "))
  }
  sub_ll <- vapply(subs, function(s) if (is.null(s$model)) setup$null[["joint"]]
                                     else s$model$fit$loglik, 1)
  sub_df <- vapply(subs, function(s) if (is.null(s$model)) setup$null_df
                                     else s$model$fit$df, 1)
  labels <- labels_of(at, inter)
  drop <- data.frame(dropped = labels,
                     type = rep(c("locus", "interaction"), c(k, length(labels) - k)),
                     df = as.integer(full$fit$df - sub_df), lod = full$fit$loglik - sub_ll,
                     loglik = sub_ll, stringsAsFactors = FALSE)
  loci_result(setup, at, inter, full, drop)
}

# The terms a drop-one table drops: each locus, then each interaction ("L1:L2").
labels_of <- function(at, inter) {
  c(at$name, if (!is.null(inter)) paste0(at$name[inter[, 1L]], ":", at$name[inter[, 2L]]))
}

# The result in the user's units: slopes per unit of the covariates as given, the
# first locus's continuous terms with the trait's centre back.
loci_result <- function(setup, at, inter, full, drop) {
  f <- full$fit
  d <- full$design
  m <- ncol(d)
  scale <- setup$centre$covar_scale
  per <- c(rep(1, m), 1 / scale)
  term <- attr(d, "term")
  bin <- f$bin * per
  cont <- f$cont * per
  base <- which(term == term[1L])
  cont[base] <- cont[base] + setup$centre$pheno
  terms <- c(colnames(d), setup$covar_names)
  run_off <- f$run_off %||% integer(length(bin))
  bin[run_off != 0L] <- Inf * run_off[run_off != 0L]
  coef <- c(stats::setNames(bin, paste0("bin_", terms)),
            stats::setNames(cont, paste0("cont_", terms)), sigma = f$sigma)
  dd <- c(per, per, 1)
  v <- f$vcov * outer(dd, dd)
  dimnames(v) <- list(names(coef), names(coef))
  se <- sqrt(diag(v))
  n_t <- length(terms)
  tab <- data.frame(part = rep(c("bin", "cont", "sigma"), c(n_t, n_t, 1L)),
                    term = c(terms, terms, "sigma"),
                    effect = c(rep(c(term, rep("(covariate)", length(setup$covar_names))), 2L),
                               "sigma"),
                    estimate = unname(coef), se = unname(se), stringsAsFactors = FALSE)
  kept_ids <- if (is.null(setup$keep)) setup$seg$ids else setup$seg$ids[setup$keep]
  structure(list(
    loci = at, interactions = inter, coefficients = coef, vcov = v, terms = tab,
    loglik = f$loglik, lod = f$loglik - setup$null[["joint"]],
    null_loglik = setup$null[["joint"]], df = f$df, drop = drop,
    classes = colnames(full$prob), design = d,
    posterior = if (!is.null(f$posterior)) {
      matrix(f$posterior, ncol = ncol(full$prob), dimnames = list(kept_ids, colnames(full$prob)))
    },
    n = length(setup$flag), n_mass = setup$n_mass, n_cont = setup$n_cont,
    covar_names = setup$covar_names, status = f$status,
    covar_separation = isTRUE(f$covar_separation), mass = setup$mass, setup = setup
  ), class = "pmloci")
}
