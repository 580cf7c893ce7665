# pmscan2() and pmscan2_perm(): the scan of every pair of positions. The trait and
# covariates are prepared by the plan code of pmscan() (over the positions kept by
# `step`), the one-locus fits at those positions run as scan tasks, then the pairs run
# as tasks of their own (R/pairs.R) on the same back ends.

#' Two-dimensional genome scan for a trait with a point mass
#'
#' Fits, at every pair of positions (two on one chromosome, the first before the
#' second, or one on each of two chromosomes), two models of two loci, each in both
#' parts of the mixture of [pmscan()]: the **full** model, with one term per joint
#' genotype class of the two loci in each part (4 classes in a backcross, 9 in an
#' intercross), and the **additive** model, in which the two loci's effects add on the
#' logit scale of being at the point mass and on the mean of the others. Joint genotype
#' probabilities of two positions on one chromosome are exact given all markers (they
#' come from [calc_genoprob()]'s records), those on two chromosomes the products of the
#' marginals.
#'
#' @section LOD scores:
#' Per pair, against the model without a locus: `full` and `add`; `int = full - add`,
#' the evidence of an interaction; `fv1` and `av1`, the full and the additive model
#' against the better of the two one-locus models at the pair's positions (the
#' one-locus fits are those of the attribute `one_locus`). With `parts = TRUE` the same
#' five for the logistic part alone (`bin_`, all individuals) and the normal part
#' alone (`cont_`, the individuals off the point mass). Each nested LOD (`int`, `fv1`,
#' `av1`) is a difference of log10 likelihoods of models that contain one another, so
#' it is not below 0 beyond rounding where the fits reached their maxima: wherever a
#' fit falls short of a model it contains, it is refit (by the safeguarded fit of
#' [pmscan()], from the smaller model's fit for the full model).
#'
#' @section The X chromosome:
#' Pairs with a position on X use the sex-specific X classes of `genoprob` (AA, AB, BB,
#' AY, BY in an intercross), the joint classes that none of the individuals can have by
#' sex and cross direction left out, and the covariates of the X scan of [pmscan()]
#' with `x_model = "full"` (the cross direction where it enters; the classes span sex).
#' Their LODs are against the model without a locus on X (attribute
#' `null_loglik_x`), and the one-locus models they are compared with in `fv1`, `av1`
#' are those nested in them: the full X model on X, and at an autosome position the
#' one-locus model with the X covariates (sex among them). Since the X classes are
#' sex-specific, the full model of an autosome with X lets the autosome's effect differ
#' between the sexes, and `int` there includes such differences. Pairs with X need
#' both sexes.
#'
#' @inheritParams pmscan
#' @param chr The chromosomes whose pairs are scanned (all pairs within and between
#'   them): names, or numbers into `names(genoprob)`; `NULL` for all.
#' @param step `NULL` to keep every position of `genoprob`, or a distance in cM: on each
#'   chromosome, from its first position on, the next position kept is the first at
#'   least `step` beyond the last kept.
#' @param pheno Numeric trait, one value per individual (a single trait: a matrix or
#'   data frame of several is an error; scan them one at a time).
#' @param ... Instead of `control`, the arguments of [pmscan_control()] by name. Its
#'   `chunk_size` is then the number of pairs (and of one-locus positions) per task.
#' @return An object of class `pmscan2`: a data frame with one row per pair, columns
#'   `chr1`, `pos1` (cM), `marker1`, `chr2`, `pos2`, `marker2`, the LOD columns `full`,
#'   `add`, `int`, `fv1`, `av1` (and with `parts = TRUE` the same prefixed `bin_` and
#'   `cont_`), and `loglik_full`, `loglik_add` (log10 likelihoods of the two models of
#'   both parts). Attributes: `one_locus` (data frame `chr`, `pos`, `marker`, `lod`,
#'   and `lod_bin`, `lod_cont` with `parts`, of the one-locus fits at the positions
#'   scanned), `lod_kinds` (the LOD column names), `null_loglik` (and with X
#'   `null_loglik_x`), `n_ind` (individuals fitted), `classes` (the genotype classes of
#'   each chromosome), `cross_type`, `n_failed` (pairs whose LOD stayed `NA`, by LOD
#'   column, with a warning of class `sorvex_warning_failed_positions` when there are
#'   any), `n_refit` (pairs whose full or additive fit of each kind came from a refit)
#'   and `call`.
#' @seealso [pmscan2_perm()] for genome-wide thresholds, [pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' scan2 <- pmscan2(probs, trait, chr = c("1", "2"), step = 10)
#' head(scan2[order(-scan2$full), ])
#'
#' # the one-locus LODs at the same positions are those of pmscan()
#' one <- attr(scan2, "one_locus")
#' head(one)
#' @export
pmscan2 <- function(genoprob, pheno, covar = NULL, chr = NULL, step = NULL, mass = 0,
                    mass_flag = NULL, map = NULL, cores = 1, cl = NULL,
                    control = pmscan_control(...), ..., parts = FALSE) {
  control <- eval(control_of_call)
  plan <- hold_messages(scan2_setup(genoprob, pheno, covar, chr, step, mass, mass_flag,
                                    map, cores, cl, control, parts))
  one_tasks <- scan_tasks(plan)
  one_out <- run_tasks(one_tasks, plan, "Scanning positions")
  singles <- single_fits(plan, one_tasks, one_out)
  plan$pairs$singles <- singles$loglik
  tasks <- pair_tasks(plan)
  out <- run_tasks(tasks, plan, "Scanning pairs")
  res <- assemble_pairs(plan, tasks, out, singles)
  attr(res, "call") <- match.call()
  n_failed <- attr(res, "n_failed")
  if (any(n_failed > 0)) {
    warn("sorvex_warning_failed_positions", list(n_failed = n_failed),
         "Some pairs could not be fit, not even when refit: %s of %s; their LODs are NA.",
         failed_counts(n_failed[n_failed > 0], TRUE), count_of(nrow(res), "pair"))
  }
  res
}

#' Permutation thresholds for the two-dimensional scan
#'
#' Runs [pmscan2()] `n_perm` times with the individuals' phenotype side (trait,
#' point-mass flag and covariates, together) permuted against their genotype
#' probabilities, and keeps, per permutation, the genome-wide maximum of each LOD kind
#' (`full`, `add`, `int`, `fv1`, `av1`, and with `parts = TRUE` those of each part).
#' The one-locus fits that `fv1` and `av1` compare with are those of the same
#' permutation.
#'
#' Permutation `i` is drawn from the `i`-th L'Ecuyer-CMRG stream after `seed`, as
#' [pmscan_perm()] draws them, so the maxima depend only on `seed` and `i`, whatever
#' `cores`, `cl` or `chunk_size`. When X is among the chromosomes scanned, every
#' permutation moves individuals only within their sex and cross direction (so that
#' the sex effects of the model without a locus on X hold in each), and one maximum is
#' taken over all pairs, those with X included.
#'
#' @param ... Arguments of [pmscan2()]: `genoprob`, `pheno`, `covar`, `chr`, `step`
#'   and any other.
#' @param n_perm Number of permutations.
#' @param seed A whole number that fixes the permutations; `NULL` draws one from the
#'   session's random number generator.
#' @return An object of class `pmscan2_perm`: a list with `maxima` (a numeric matrix,
#'   one row per permutation and one column per LOD kind), `seed`, `n_perm`, `n_ind`,
#'   `lod_kinds` and `call`.
#' @seealso [pmscan2()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' perm <- pmscan2_perm(probs, trait, chr = c("1", "2"), step = 20, n_perm = 3, seed = 1)
#' perm$maxima
#' @export
pmscan2_perm <- function(..., n_perm = 1000, seed = NULL) {
  n_perm <- check_count(n_perm)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  seed <- check_seed(seed)
  a <- scan2_arguments(...)
  control <- eval(control_of_call, a)
  plan <- hold_messages(scan2_setup(a$genoprob, a$pheno, a$covar, a$chr, a$step, a$mass,
                                    a$mass_flag, a$map, a$cores, a$cl, control, a$parts))
  segs <- plan$segments
  pool <- segs[[1L]]$pool
  n <- if (is.null(pool)) segs[[1L]]$n_ind else length(pool)
  x <- plan$pairs$x_seg
  strata <- if (!is.null(x)) {
    if (is.null(pool)) segs[[x]]$strata else segs[[x]]$strata[pool]
  }
  perms <- draw_perms(n, n_perm, seed, strata)
  one_tasks <- perm_fit_tasks(plan, perms)
  one_out <- run_tasks(one_tasks, plan, "Permutation scans of positions")
  plan$pairs$singles <- perm_singles(plan, one_tasks, one_out, n_perm)
  tasks <- perm_pair_tasks(plan, perms)
  out <- run_tasks(tasks, plan, "Permutation scans of pairs")
  cols <- plan$pairs$lod_kinds
  maxima <- matrix(-Inf, n_perm, length(cols), dimnames = list(NULL, cols))
  for (i in seq_along(tasks)) {
    b <- tasks[[i]]$cols
    maxima[b, ] <- pmax(maxima[b, , drop = FALSE], out[[i]], na.rm = TRUE)
  }
  maxima[!is.finite(maxima)] <- NA_real_
  structure(list(maxima = maxima, seed = seed, n_perm = n_perm,
                 n_ind = length(segs[[1L]]$flag), lod_kinds = cols, call = match.call()),
            class = "pmscan2_perm")
}

# pmscan2()'s arguments bound as pmscan2() binds them, for pmscan2_perm().
scan2_arguments <- function() environment()
formals(scan2_arguments) <- formals(pmscan2)

# The plan of a two-dimensional scan: the plan of pmscan() over the positions that
# `step` keeps (X by its full model), one more segment where autosomes pair with X
# (the autosome positions fitted with X's covariates, the one-locus models nested in
# those pairs), and in `pairs` what the pair tasks need (see pair_setup()).
scan2_setup <- function(genoprob, pheno, covar, chr, step, mass, mass_flag, map, cores,
                        cl, control, parts) {
  if (!is.null(split_traits(pheno, mass, mass_flag))) {
    fail_arg("pheno", "`pheno` must be a single trait for `pmscan2()`, not %s; scan the traits one at a time.",
             describe(pheno))
  }
  if (!is.list(genoprob) || is.null(names(genoprob))) {
    fail_arg("genoprob", "`genoprob` must be the named list of one array per chromosome that `calc_genoprob()` returns, not %s.",
             describe(genoprob))
  }
  chr <- check_pair_chr(chr, names(genoprob))
  if (!is.null(step)) check_positive(step, "step")
  check_flag(parts, "parts")
  genoprob <- chromosomes_of(genoprob, chr)
  geno <- prepare_geno(genoprob, map)
  maps <- c(geno$maps, geno$x$maps)[names(genoprob)]
  grid <- lapply(maps, thin_positions, step)
  check_pair_markers(genoprob, grid)
  thin <- thin_genoprob(genoprob, grid, maps)
  a <- scan_arguments(genoprob = thin, pheno = pheno, covar = covar, mass = mass,
                      mass_flag = mass_flag, cores = cores, cl = cl, control = control,
                      parts = parts, x_model = "full")
  plan <- scan_setup(a)
  pair_setup(plan, genoprob, grid, maps)
}

# `chr` as chromosome names of `have`, in the order of `have`; NULL for all.
check_pair_chr <- function(chr, have) {
  if (is.null(chr)) return(have)
  ok <- (is.character(chr) || is.numeric(chr)) && length(chr) >= 1L && !anyNA(chr)
  if (ok && is.numeric(chr)) {
    ok <- all(chr == round(chr) & chr >= 1 & chr <= length(have))
    if (ok) chr <- have[chr]
  }
  if (!ok) {
    fail_arg("chr", "`chr` must be chromosome names or numbers of `genoprob` (%s), not %s.",
             quoted(have), describe(chr))
  }
  bad <- setdiff(chr, have)
  if (length(bad)) {
    fail_arg("chr", "`chr` names %s that `genoprob` does not have: %s; it has %s.",
             if (length(bad) == 1L) "a chromosome" else "chromosomes", quoted(bad),
             quoted(have))
  }
  if (anyDuplicated(chr)) {
    fail_arg("chr", "`chr` names chromosome %s more than once.", quoted(chr[duplicated(chr)][1L]))
  }
  have[have %in% chr]
}

# The chromosomes `chr` of `genoprob`, its attributes kept: `[` of a genoprob keeps
# them itself, a list made by hand would lose its map.
chromosomes_of <- function(genoprob, chr) {
  if (identical(chr, names(genoprob))) return(genoprob)
  if (inherits(genoprob, "genoprob")) return(genoprob[chr])
  at <- attributes(genoprob)
  out <- unclass(genoprob)[chr]
  at$names <- chr
  if (is.list(at$map)) at$map <- at$map[chr]
  attributes(out) <- at
  out
}

# The positions (indices) of a chromosome at `map` kept by `step`: the first, then
# each first one at least `step` beyond the last kept.
thin_positions <- function(map, step) {
  if (is.null(step)) return(seq_along(map))
  keep <- 1L
  last <- map[1L]
  for (j in seq_along(map)[-1L]) {
    if (map[j] >= last + step) {
      keep <- c(keep, j)
      last <- map[j]
    }
  }
  keep
}

# Pairs on one chromosome need the records of calc_genoprob() for their joint
# probabilities: a genoprob made by hand (or by an older version) has only marginals.
check_pair_markers <- function(genoprob, grid) {
  within <- any(lengths(grid) >= 2L)
  if (within && is.null(attr(genoprob, "markers"))) {
    fail_arg("genoprob", "`genoprob` has no record of the markers (attribute \"markers\"), which the joint probabilities of two positions on one chromosome need; make it with `calc_genoprob()`.")
  }
  invisible()
}

# `genoprob` with only the positions `grid` of each chromosome, its map with them: the
# input of the one-locus fits at the grid positions. Its marker records would not fit
# the positions kept, so they go.
thin_genoprob <- function(genoprob, grid, maps) {
  at <- attributes(genoprob)
  out <- lapply(names(genoprob), function(c) {
    x <- genoprob[[c]]
    if (length(grid[[c]]) == dim(x)[2L]) return(x)
    y <- x[, grid[[c]], , drop = FALSE]
    if (!is.null(attr(x, "map"))) attr(y, "map") <- attr(x, "map")[grid[[c]]]
    y
  })
  at$names <- names(genoprob)
  at$markers <- NULL
  at$map <- lapply(stats::setNames(nm = names(genoprob)), function(c) {
    stats::setNames(maps[[c]][grid[[c]]], dimnames(genoprob[[c]])[[2L]][grid[[c]]])
  })
  attributes(out) <- at
  out
}
