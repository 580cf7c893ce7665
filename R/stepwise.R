# stepwise_loci(): a forward then backward search over multiple-locus models by the
# penalised LOD of calc_penalties(), and its print and summary methods.

#' Search for the loci of a trait with a point mass
#'
#' Searches over models of several loci, each with the two parts of [fit_loci()], for
#' the one of highest penalised LOD (see [calc_penalties()] for the penalties and the
#' rule that counts interactions). The search goes in two directions:
#'
#' * **Forward**, from the model without a locus, one locus per step up to `max_loci`:
#'   each step tries a new locus at every grid position of `genoprob`, added to the
#'   model as it stands, and with `interactions = TRUE` also the new locus together
#'   with an interaction with each of the model's loci in turn; the candidate of
#'   highest penalised LOD is added, whether or not it raises the penalised LOD (the
#'   path records every model, and the best is chosen at the end). With `refine =
#'   TRUE` every locus then moves to the maximum of its profile given the others
#'   ([refine_loci()]).
#' * **Backward**, from the largest model, one term per step until one locus is left:
#'   each step drops the interaction, or the locus with its interactions, whose
#'   removal leaves the highest penalised LOD (changes it least), then refines as
#'   above.
#'
#' The chosen model is the one of highest penalised LOD on the whole path, the model
#' without a locus (penalised LOD 0) included; of models with equal penalised LODs the
#' one with the fewest terms, and of those the first reached. A forward step with no
#' candidate (every position already taken) ends the forward search.
#'
#' Candidates at each forward step are the positions of `genoprob`, so the search is
#' over the chromosomes it has: give a subset such as `genoprob[c("2", "5")]` to search
#' those alone (the autosomes: loci are not fitted on X). Their LODs are fitted in
#' chunks of positions on the task runner (`cores` forks, or a cluster `cl`, or
#' `"future"` for a [future::plan()]; see [sorvex-parallel]) and are identical
#' whatever the chunking, as are the profiles of [refine_loci()], so the whole search is:
#' the same data give the same path and the same chosen model whatever `cores` or
#' `cl`. Ties between candidates go to the first: the additive candidate before those
#' with an interaction, the interactions by locus, positions in the order of
#' `genoprob`.
#'
#' @inheritParams pmscan
#' @param penalties The penalties, a named numeric vector `c(main = , heavy = , light =
#'   )` such as [calc_penalties()] returns.
#' @param max_loci The most loci of a model in the forward search, a whole number of
#'   at least 1 and within the bound of [fit_loci()] (6 loci, 729 joint classes).
#' @param interactions `TRUE` to try, at each forward step, the new locus with an
#'   interaction with each locus of the model; `FALSE` for additive models only.
#' @param refine `TRUE` to move the loci to their profile maxima after every step.
#' @param cores,cl The parallel workers of the candidate scans, as for [pmscan()].
#' @param ... Further arguments of [fit_loci()] (`mass`, `mass_flag`, `map`, `control`
#'   or the arguments of [locus_control()]), used in every fit of the search.
#' @return An object of class `pmstepwise`, a list with
#'   * `path`: a data frame with a row per model visited: `step` (0 for the model
#'     without a locus), `action` (`"start"`, `"add"` or `"drop"`), `model` (a label
#'     of its loci as `chr@pos` and its interactions as `locus:locus`), `n_loci`,
#'     `n_int`, `lod` (against no locus) and `plod` (penalised);
#'   * `models`: per row of `path`, the model's `loci` (a data frame `chr`, `index`
#'     (of the position on its chromosome), `pos`) and `interactions` (a two-column
#'     matrix of locus numbers);
#'   * `best`: the row of `path` chosen;
#'   * `chosen`: the chosen model's [fit_loci()] fit, or, when the model without a
#'     locus wins, an object of class `pmloci_none` that says so (with `lod` 0);
#'   * `penalties`, `max_loci`, `interactions`, `refine`, `n_candidates` (positions
#'     per forward scan) and `call`.
#' @seealso [calc_penalties()], [fit_loci()], [refine_loci()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' # penalties of the size calc_penalties() gives for this cross; make them from
#' # pmscan_perm() and pmscan2_perm() of your own data
#' pen <- c(main = 3.6, heavy = 4.5, light = 2.4)
#' search <- stepwise_loci(probs[c("2", "3")], trait, penalties = pen, max_loci = 2)
#' search
#' summary(search)
#' @export
stepwise_loci <- function(genoprob, pheno, covar = NULL, penalties, max_loci = 5,
                          interactions = TRUE, refine = TRUE, cores = 1, cl = NULL, ...) {
  call <- match.call()
  penalties <- check_penalties(penalties)
  max_loci <- check_count(max_loci)
  check_flag(interactions, "interactions")
  check_flag(refine, "refine")
  setup <- search_setup(genoprob, pheno, covar, ...)
  check_search_size(setup, max_loci)
  fit_model <- function(m) {
    if (!nrow(m$loci)) return(NULL)
    fit <- fit_loci(setup, loci = m$loci[c("chr", "index")],
                    interactions = if (nrow(m$pairs)) m$pairs)
    if (refine) fit <- refine_loci(fit, cores = cores, cl = cl)
    fit
  }
  search <- new_search(penalties)
  model <- empty_model()
  search <- visit(search, 0L, "start", model, NULL)
  n_cand <- NA_integer_
  for (k in seq_len(max_loci) - 1L) {
    step <- best_addition(setup, model, penalties, interactions, cores, cl)
    if (is.null(step)) break
    n_cand <- step$n_candidates
    fit <- fit_model(step$model)
    model <- model_of(fit)
    search <- visit(search, length(search$models), "add", model, fit)
  }
  while (nrow(model$loci) > 1L) {
    fits <- lapply(reductions(model), fit_model)
    reduced <- lapply(fits, model_of)
    pick <- first_max(vapply(reduced, penalised_lod, 1, penalties = penalties))
    model <- reduced[[pick]]
    search <- visit(search, length(search$models), "drop", model, fits[[pick]])
  }
  best <- chosen_row(search$path)
  # the model without a locus has no fit, and the fits end at the last model fitted
  chosen <- if (best <= length(search$fits)) search$fits[[best]]
  # the search made it, not the internal call that refined it last
  if (!is.null(chosen)) chosen$call <- call
  structure(list(path = search$path,
                 models = lapply(search$models, function(m) {
                   list(loci = m$loci, interactions = m$pairs)
                 }),
                 best = best, chosen = chosen %||% no_locus(),
                 penalties = penalties, max_loci = max_loci, interactions = interactions,
                 refine = refine, n_candidates = n_cand, call = call),
            class = "pmstepwise")
}

# The data of every fit of the search, prepared once, from the arguments of
# fit_loci() that `...` of stepwise_loci() holds.
search_setup <- function(genoprob, pheno, covar, mass = 0, mass_flag = NULL, map = NULL,
                         control = locus_control(...), ...) {
  control <- control_from(!missing(control), control, ..., make = "locus_control",
                          fun = "stepwise_loci()")
  loci_setup(genoprob, pheno, covar, mass, mass_flag, map = map, control = control)
}

# A forward search to `max_loci` must stay within the bound of multiple-locus fits.
check_search_size <- function(setup, max_loci) {
  if (max_loci > loci_max_loci || setup$n_gen^max_loci > loci_max_classes) {
    fail_arg("max_loci", "`max_loci` must be at most %d: a model has at most %d loci and %d joint genotype classes (3^6), and %d loci of %d classes each make %.0f.",
             max_search_loci(setup), loci_max_loci, loci_max_classes, max_loci, setup$n_gen,
             setup$n_gen^max_loci)
  }
  invisible()
}

max_search_loci <- function(setup) {
  k <- loci_max_loci
  while (k > 1L && setup$n_gen^k > loci_max_classes) k <- k - 1L
  k
}

check_penalties <- function(penalties) {
  ok <- is.numeric(penalties) && all(c("main", "heavy", "light") %in% names(penalties)) &&
    all(is.finite(penalties[c("main", "heavy", "light")]))
  if (!ok) {
    fail_arg("penalties", "`penalties` must be a named numeric vector c(main = , heavy = , light = ) of finite numbers, as `calc_penalties()` makes it, not %s.",
             describe(penalties))
  }
  penalties[c("main", "heavy", "light")]
}

# A model of the search: its loci (chr, index of the position on it, pos in cM),
# interactions (a two-column matrix of locus numbers) and LOD against no locus.
empty_model <- function() {
  list(loci = data.frame(chr = character(0), index = integer(0), pos = numeric(0),
                         stringsAsFactors = FALSE),
       pairs = matrix(0L, 0L, 2L), lod = 0)
}

penalised_lod <- function(model, penalties) {
  model$lod - model_penalty(nrow(model$loci), model$pairs, penalties)
}

# The model as its fit says it is (the loci where refining left them, the fitted
# LOD); no fit is the model without a locus.
model_of <- function(fit) {
  if (is.null(fit)) return(empty_model())
  loci <- data.frame(chr = as.character(fit$loci$chr), index = as.integer(fit$loci$index),
                     pos = as.double(fit$loci$pos), stringsAsFactors = FALSE)
  pairs <- fit$interactions
  pairs <- if (is.null(pairs)) matrix(0L, 0L, 2L) else matrix(as.integer(pairs), ncol = 2L)
  list(loci = loci, pairs = pairs, lod = fit$lod)
}

# The first of the largest of `x` (NA never wins).
first_max <- function(x) {
  x[is.na(x)] <- -Inf
  which(x == max(x))[1L]
}

# The best model with one more locus than `model`: a new locus at any position, alone
# or interacting with one of the model's loci, by penalised LOD. NULL when no
# candidate has a LOD.
best_addition <- function(setup, model, penalties, interactions, cores, cl) {
  k <- nrow(model$loci)
  links <- if (interactions) seq_len(k) else integer(0)
  options <- c(list(model$pairs),
               lapply(links, function(j) rbind(model$pairs, c(j, k + 1L))))
  best <- NULL
  n_cand <- NA_integer_
  for (pairs in options) {
    prof <- candidate_scan(setup, model$loci, pairs, cores, cl)
    n_cand <- nrow(prof)
    plod <- prof$lod - model_penalty(k + 1L, pairs, penalties)
    if (!any(is.finite(plod))) next
    at <- first_max(plod)
    if (is.null(best) || plod[at] > best$plod) {
      loci <- rbind(model$loci, data.frame(chr = as.character(prof$chr[at]),
                                           index = as.integer(prof$index[at]),
                                           pos = prof$pos[at], stringsAsFactors = FALSE))
      best <- list(plod = plod[at], model = list(loci = loci, pairs = pairs, lod = prof$lod[at]))
    }
  }
  if (is.null(best)) return(NULL)
  c(best, list(n_candidates = n_cand))
}

# The LOD of the model of `loci` and `pairs` with a new locus at each position of the
# autosomes. Without a locus yet, it is the profile of a one-locus model over every
# chromosome, whose locus (put anywhere) is the one moved.
candidate_scan <- function(setup, loci, pairs, cores, cl) {
  inter <- if (nrow(pairs)) pairs
  if (!nrow(loci)) {
    anywhere <- data.frame(chr = setup$chrs[1L], index = 1L, stringsAsFactors = FALSE)
    return(profile_locus(setup, anywhere, inter, which = 1L, chr = setup$chrs,
                         cores = cores, cl = cl))
  }
  profile_locus(setup, loci[c("chr", "index")], inter, which = nrow(loci) + 1L,
                chr = setup$chrs, cores = cores, cl = cl)
}

# The models one term smaller than `model`: without each interaction, then without
# each locus and its interactions (the others renumbered).
reductions <- function(model) {
  k <- nrow(model$loci)
  pairs <- model$pairs
  no_int <- lapply(seq_len(nrow(pairs)), function(r) {
    list(loci = model$loci, pairs = pairs[-r, , drop = FALSE])
  })
  no_locus <- lapply(seq_len(k), function(j) {
    keep <- pairs[, 1L] != j & pairs[, 2L] != j
    p <- pairs[keep, , drop = FALSE]
    p[p > j] <- p[p > j] - 1L
    list(loci = model$loci[-j, , drop = FALSE], pairs = p)
  })
  c(no_int, no_locus)
}

new_search <- function(penalties) {
  list(penalties = penalties, models = list(), fits = list(), path = NULL)
}

# The search with `model` (reached by `action` at `step`, fitted as `fit`) on its path.
visit <- function(search, step, action, model, fit) {
  i <- length(search$models) + 1L
  search$models[[i]] <- model
  if (!is.null(fit)) search$fits[[i]] <- fit
  row <- data.frame(step = as.integer(step), action = action, model = model_label(model),
                    n_loci = nrow(model$loci), n_int = nrow(model$pairs), lod = model$lod,
                    plod = penalised_lod(model, search$penalties), stringsAsFactors = FALSE)
  search$path <- rbind(search$path, row)
  search
}

# "2@41.0 + 5@20.0 + 2@41.0:5@20.0"; "(no locus)".
model_label <- function(model) {
  if (!nrow(model$loci)) return("(no locus)")
  at <- sprintf("%s@%.1f", model$loci$chr, model$loci$pos)
  ints <- if (nrow(model$pairs)) paste0(at[model$pairs[, 1L]], ":", at[model$pairs[, 2L]])
  paste(c(at, ints), collapse = " + ")
}

# The row of the path chosen: the highest penalised LOD; of equals the fewest terms,
# then the first.
chosen_row <- function(path) {
  plod <- path$plod
  plod[is.na(plod)] <- -Inf
  top <- which(plod == max(plod))
  terms <- path$n_loci[top] + path$n_int[top]
  top[terms == min(terms)][1L]
}

no_locus <- function() {
  structure(list(loci = empty_model()$loci, interactions = matrix(0L, 0L, 2L), lod = 0),
            class = "pmloci_none")
}

#' @rdname stepwise_loci
#' @param x,object A `pmstepwise` object.
#' @param digits Significant digits of the LODs shown.
#' @export
print.pmstepwise <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  pen <- x$penalties
  cat(sprintf("Stepwise search over %s, up to %s%s; penalties main %s, heavy %s, light %s.\n",
              count_of(x$n_candidates, "position"), count_of(x$max_loci, "locus", "loci"),
              if (x$interactions) " with interactions" else ", additive",
              fmt_lod(pen[["main"]], digits), fmt_lod(pen[["heavy"]], digits),
              fmt_lod(pen[["light"]], digits)))
  path <- x$path
  path$chosen <- ifelse(seq_len(nrow(path)) == x$best, "*", "")
  path$lod <- round(path$lod, digits - 1L)
  path$plod <- round(path$plod, digits - 1L)
  # the labels grow with the model, so they come last, where they do not wrap the rest
  path$model <- format(path$model, justify = "left")
  print(path[c("step", "action", "n_loci", "n_int", "lod", "plod", "chosen", "model")],
        row.names = FALSE, ...)
  row <- x$path[x$best, ]
  cat(sprintf("Chosen: %s (LOD %s, penalised %s).\n", row$model, fmt_lod(row$lod, digits),
              fmt_lod(row$plod, digits)))
  invisible(x)
}

fmt_lod <- function(v, digits) formatC(v, format = "f", digits = digits - 1L)

#' @rdname stepwise_loci
#' @export
summary.pmstepwise <- function(object, ...) {
  check_dots_empty(...)
  row <- object$path[object$best, ]
  m <- object$models[[object$best]]
  structure(list(model = row$model, loci = m$loci, interactions = m$interactions, lod = row$lod,
                 plod = row$plod, penalties = object$penalties, path = object$path,
                 chosen = object$chosen),
            class = "summary.pmstepwise")
}

#' @rdname stepwise_loci
#' @export
print.summary.pmstepwise <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!nrow(x$loci)) {
    cat(sprintf("No locus: every model's penalised LOD is at most 0 (the best with loci: %s).\n",
                fmt_lod(max(x$path$plod[-1L], -Inf), digits)))
  } else {
    cat(sprintf("Chosen model: %s\nLOD %s, penalised LOD %s.\n", x$model,
                fmt_lod(x$lod, digits), fmt_lod(x$plod, digits)))
    print(x$chosen, digits = digits, ...)
  }
  invisible(x)
}

#' @export
print.pmloci_none <- function(x, ...) {
  cat("No locus: the model without a locus has the highest penalised LOD.\n")
  invisible(x)
}
