# pmscan(): checks the user's data, fits the no-locus model, runs the native scan over
# chunks of positions and turns log10 likelihoods into LOD scores. The preparation is
# shared with pmscan_perm().

#' Genome scan for a trait with a point mass
#'
#' At every genome position, fits by EM a two-part mixture model over the unobserved
#' genotype: a logistic regression for "the trait is at the point mass" and, for the
#' other individuals, a normal linear model, both with one term per genotype and one
#' slope per covariate. The LOD score of a position is its log10 likelihood minus that
#' of the model without a locus.
#'
#' @section Individuals:
#' When the rows of `genoprob` (its first `dimnames`), `pheno`, `mass_flag` and `covar`
#' carry names (row names), they are matched by name and any mismatch is an error;
#' unnamed inputs must be in the order of `genoprob`. When `genoprob` has no individual
#' names, the first of `pheno`, `mass_flag` and `covar` that has them stands for its
#' order and the other named inputs are matched to it. Individuals with a missing
#' covariate, a missing `mass_flag`, or a missing trait while off the point mass are
#' dropped, with one message saying how many.
#'
#' A named `pheno` may name only some individuals of `genoprob` (but none it lacks):
#' the others are left out with one message, and a named `covar` or `mass_flag` then
#' needs rows for those individuals only (more are fine); unnamed ones still need one
#' per individual of `genoprob`. To subset `genoprob` itself see [genoprob-subset].
#'
#' @section Scaling and reported terms:
#' Before the native fit, the continuous trait is centred over the individuals off the
#' point mass and each covariate is centred and scaled over all individuals. This
#' changes no likelihood (hence no LOD) in exact arithmetic, but keeps the fit accurate
#' when the trait has a large mean relative to its spread or a covariate has a large
#' scale (a date in seconds). The reported genotype terms are therefore the values at
#' the covariate means: `bin_*` on the logit scale of being at the point mass and
#' `cont_*` the mean of the continuous trait (the trait's centre added back). With a
#' single genotype the second term is the slope of the first covariate, in the user's
#' units. The centring used is stored in the attribute `"centre"`.
#'
#' @section Starting values, convergence and refits:
#' Every position starts from `start`, by default the coefficients of the no-locus
#' logistic fit (its intercept for every genotype term, its slopes). The native fit
#' takes full, undamped Newton steps and stops on any fall of the likelihood: from a
#' sensible start realistic data converge in 3 to 6 iterations, while a poor start can
#' stop on a fall and report too low a likelihood. So when `start` is given, every
#' position is also fitted from the default start and the higher likelihood is kept.
#'
#' The native fit stops on any fall of the likelihood, and near a genotype class whose
#' probability of being at the point mass runs off to 0 or 1 its full Newton step can
#' overshoot, so it may end well below the maximum while its likelihood looks
#' converged. Every position of every LOD column, in scans and in permutations, whose
#' native fit shows one of these witnesses of a shortfall is therefore refit:
#'
#' * it failed: a singular matrix (typically a genotype class with nobody, or almost
#'   nobody, at the point mass, or nobody off it), no convergence within `maxit`
#'   iterations, or a likelihood that is not finite;
#' * it stopped on a fall of the log10 likelihood larger than 1e-9 (rounding);
#' * it ended with a genotype class's logistic term (at the covariate means) beyond
#'   ±8, a probability of the point mass within 3.4e-4 of 0 or 1, where EM creeps
#'   towards the limit by less than `tol` per iteration;
#' * its LOD is below `-tol` (the locus model contains the model without a locus);
#' * with `parts = TRUE`, its joint LOD is below `max(lod_bin, lod_cont)` by more than
#'   1e-8 (the joint model contains each part's model with no locus in the other part),
#'   refit from that part's fit;
#' * with a split (`interact`, `x_model = "full"`), the split model is below the model
#'   with one effect by more than 1e-8 (`lod_int` below 0), refit from the latter's
#'   fit carried over to the split classes.
#'
#' The refit is the native safeguarded fit: EM, then Newton steps on the observed-data
#' likelihood with step-halving, so that the likelihood never falls, a class whose
#' probability of the point mass runs off to 0 or 1 held at that limit, which reaches
#' the supremum of the likelihood exactly, and convergence on both the rise and the
#' Newton decrement to 1e-10. Its result is kept where it is higher than the native
#' fit's (or the native fit failed): the LOD is then marked `TRUE` in the column `refit`
#' (`refit_bin`, `refit_cont` for the parts), its terms come from the refit (a
#' separated class's logit term is `-Inf` or `Inf`), and only positions that cannot be
#' fit even so stay `NA`. The attribute `refit_rules` counts, per LOD column, the
#' positions each rule flagged, and `outcomes` how each native fit ended. Where the
#' native fit stopped short at some position (a failure or a fall), the scan raises one
#' warning of class `sorvex_warning_native_fits` with those counts, which says whether
#' the refits fit every position; where some stayed `NA` it is also of class
#' `sorvex_warning_failed_positions`.
#'
#' So every reported LOD is within 1e-4 of the maximum of its likelihood ratio, or `NA`
#' with a warning; nested LODs (joint against a part, the split model against the one
#' with one effect) are never below 0 by more than rounding.
#'
#' @section The X chromosome:
#' Chromosomes that [calc_genoprob()] marks as X (the attribute `is_x` of `genoprob`,
#' with `sex`, `cross_direction` and `cross_type`) are scanned with models of their
#' own, since along X an individual's genotype classes depend on its sex and, in an
#' intercross, on the cross direction; an X chromosome without the sexes is an error.
#' The autosomes are scanned exactly as without an X.
#'
#' * The model without a locus on X has sex (column `sex_male`) and, in an intercross
#'   where both directions occur, the direction (`cross_direction`) as covariates
#'   beside those of `covar`; its log10 likelihood is the attribute `null_loglik_x`.
#'   Without them a sex effect on the trait alone would show as linkage on X.
#' * The additive X model (the default, `x_model = "additive"`) counts each male with
#'   the female class that shares his allele (in an intercross AY with AA and BY with
#'   BB; in a backcross AY with AA and BY with AB) and has the same covariates.
#' * The full X model (`x_model = "full"`) has one class per sex-specific genotype (AA,
#'   AB, BB, AY, BY, those present) and no sex covariate, which the classes span.
#'
#' `lod` on X is the additive model against the model without a locus; with `x_model
#' = "full"` it is the full model against it, and `lod_int` the full model against the
#' additive one. Per part (each of `lod_bin` and `lod_cont`) the degrees of freedom are:
#' in an intercross with both directions, full against no locus 3, additive against
#' no locus 2 (so `lod_int` 1); in a backcross, 2 and 1. The joint LOD has twice as
#' many.
#'
#' Columns of `covar` that sex and direction (with an intercept) span, such as sex
#' itself, are left out on X, with a message, since with them the fit would be
#' singular; on the autosomes they stay. Where instead the columns of `covar` span
#' sex, as a covariate that refines it does (female, male of batch 1, male of batch
#' 2), no sex column is added: the model without a locus on X and the additive X
#' model have that covariate in its place, so they compare its groups, and with them
#' the sexes (the direction likewise). The full X model's classes span sex, so of
#' such a covariate's columns it leaves out those that the classes and the columns
#' before them span (here the last batch column): those left compare the groups
#' within a sex. A column that the X models add is named `sex_male` or
#' `cross_direction` unless `covar` has a column of that name; it is then
#' `x_sex_male` or `x_cross_direction`, and the column of `covar` keeps its name.
#'
#' Genotype classes that none of the individuals kept can have by sex and direction
#' (AY and BY when only females are scanned) leave the X models, whether the others
#' were left out of `genoprob` itself (`genoprob[ind, ]`) or by `pheno`: both give the
#' same scan. The full X model needs both sexes. Every individual needs the sex
#' `"female"` or `"male"` and the direction 0 or 1, and no probability on an X class
#' that its sex and direction rule out; otherwise an error names it.
#'
#' A `start` applies to the autosomes only: X starts from its own model without a
#' locus. The reported terms on X are those of the additive X model's first two
#' classes in the order AA, AB, BB (those present), in the columns named after the
#' autosomes'. Attributes: `x_chr` (the X chromosomes), `null_loglik_x`, `x_covar` (the
#' covariate columns of the X models) and `x_classes` (the classes of the model `lod`
#' is of, in the order AA, AB, BB, AY, BY, by level with a split). For thresholds see
#' the X chromosome in [pmscan_perm()].
#'
#' A position of X where every individual's probabilities are its prior, 1/2 on each
#' of its two classes (as [calc_genoprob()] gives on an X chromosome whose calls are
#' all missing), carries no genotype information, yet the locus model would beat the
#' model without a locus there: the priors of the
#' additive model's classes differ by sex and direction (a female of direction 0 is AA
#' or AB, one of direction 1 AB or BB, a male AA or BB), so in an intercross of both
#' directions the class terms beside the sex and direction slopes fit a
#' sex-by-direction difference that the model without a locus lacks, and the mixture
#' then fits the trait's shape within those groups. Such positions are not fitted:
#' every LOD there is 0, `loglik` that of the model without a locus and the terms its
#' terms; they count under no refit rule and no outcome, and a message of class
#' `sorvex_message_x_no_information` says how many there are. Where the genotypes say
#' little, part of such a difference can still show as LOD on X; a covariate that is 1
#' for the males of direction 1 and 0 for everyone else puts it into the model without
#' a locus.
#'
#' @section Interacting covariates:
#' `interact` names a categorical column of `covar` (a factor, or a character or
#' logical column, whose distinct values are taken as levels; a numeric column is an
#' error, as each of its values would become a level) whose levels may each have their
#' own locus effect, in both parts. Each genotype class is split by level: the class (g, l)
#' has the probability of genotype g for an individual at level l and 0 for the
#' others, so each part gets one term per genotype and level, while the other
#' covariate slopes and the sd stay shared. The interacting covariate itself leaves
#' that model (the split classes span it); the model without a locus has it as an
#' ordinary covariate. A level with nobody at, or nobody off, the point mass among the
#' individuals kept is an error naming the level.
#'
#' `lod` (and `loglik`) is then the split model against the model without a locus,
#' with (n_gen - 1) L degrees of freedom per part for n_gen genotypes and L levels,
#' and `lod_int` (`lod_int_bin`, `lod_int_cont` with `parts = TRUE`) the split model
#' against the model with one effect at every level, with (n_gen - 1)(L - 1). The
#' reported terms stay those of the model with one effect. On X, a covariate that
#' groups the individuals as sex does interacts through the full X model (its classes
#' are the sex-specific ones, named as such); any other splits the additive X model's
#' classes, and `x_model = "full"` beside it is an error. The attribute `interact`,
#' named by region (`A` the autosomes, `X`), says what splits the classes there.
#'
#' @section Several traits:
#' `pheno` may be a numeric matrix or a data frame of numeric columns, one trait per
#' column, named by the column names (else `trait1`, `trait2`, ...), its rows the
#' individuals (matched by row names as a vector's names are); a single column is a
#' single trait. `mass` is then one value for all traits or one per trait (in column
#' order, or named by trait), and `mass_flag`, if given, a logical (or 0/1) matrix or
#' data frame of the shape of `pheno`.
#'
#' Given several traits, `pmscan()` checks and prepares `genoprob` once and then scans
#' each trait as a single-trait call would: each trait's scan is identical (but for its
#' `call`) to `pmscan()` of that column with its `mass` and its column of `mass_flag`,
#' with its own dropped individuals (those missing that trait) and its own no-locus
#' fit. `covar` and every other argument are shared. All traits' positions run as one
#' set of tasks on the same workers. An error about one trait, and a message such as
#' the individuals dropped, names the trait. The result is of class `pmscan_multi`
#' (see [pmscan_multi]).
#'
#' @section Parallel and multi-machine runs:
#' Positions are independent, so they are split into chunks (see [pmscan_control()])
#' that run on `cores` forked workers (not on Windows), on the workers of any cluster
#' `cl` made with the parallel package (a PSOCK cluster can span several machines), or,
#' with `cl = "future"`, through whatever [future::plan()] is set: multisession
#' workers, a cluster, or a batch scheduler such as Slurm through future.batchtools.
#' Results are bitwise identical whichever way and however many workers;
#' [sorvex-parallel] has the details and a Slurm example.
#'
#' @param genoprob Genotype probabilities: a numeric array with dim c(individuals,
#'   positions, genotypes), or a named list of such arrays, one per chromosome (as
#'   returned by `calc_genoprob()`; a `cross` or a data frame is an error that says to
#'   call it). Position names come from the second `dimnames`, genotype names from the
#'   third. Probabilities must sum to 1 over genotypes within `max(1e-3, n_gen * 5e-4)`
#'   plus a few ulps, which takes any file rounded to 3 decimals; sums off by more than
#'   1e-8 and within that are rescaled with a message (see the section on
#'   probabilities from elsewhere in [calc_genoprob()]).
#' @param pheno Numeric trait, one value per individual. The trait of an individual
#'   at the point mass is never used.
#' @param covar Additive covariates: `NULL`, a numeric matrix, or a data frame whose
#'   factor or character columns become treatment-contrast indicators (first level
#'   dropped). A single covariate may also be a vector (numeric, logical, factor or
#'   character), taken as a one-column data frame with the column `covar`.
#' @param mass The point mass: an individual is at the point mass when its trait
#'   equals `mass`.
#' @param mass_flag Instead of `mass`: a logical (or 0/1) vector, `TRUE` for the
#'   individuals at the point mass, whose trait may then be `NA`.
#' @param start Starting values of the logistic part, `NULL` for the no-locus fit, or
#'   a vector of one term per genotype followed by one slope per covariate column, in
#'   the user's units: the coefficients of a logistic regression on the raw covariates
#'   (genotype terms are intercepts at covariate value 0).
#' @param parts `TRUE` to scan also each part of the model alone: `lod_bin`, the LOD of
#'   the logistic model of being at the point mass (fitted over the genotype to all
#'   individuals, against the no-locus logistic fit), and `lod_cont`, the LOD of the
#'   normal model fitted to the individuals off the point mass (against the no-locus
#'   linear model), both with the same covariates. Together they tell whether a locus
#'   acts on being at the point mass, on the level of the others, or on both. They
#'   take about as long again as the joint scan, hence off by default.
#' @param map Positions, when `genoprob` carries none: a numeric vector (one array) or
#'   a list of numeric vectors named by chromosome, each in increasing order. By
#'   default the `"map"` attribute of each array (or a list in the `"map"` attribute of
#'   `genoprob`), else 1, 2, ... on each chromosome, with a message saying so.
#' @param cores Number of forked worker processes.
#' @param cl Instead of `cores`: a cluster from the parallel package, or `"future"` to
#'   run through the plan set with [future::plan()] (needs the future.apply package).
#' @param control Settings of the fit and of the run, from [pmscan_control()].
#' @param ... Instead of `control`, the arguments of [pmscan_control()] by name
#'   (`maxit`, `tol`, `chunk_size`, `progress`), as in `pmscan(genoprob, pheno, maxit =
#'   100)`. Giving both is an error.
#' @param interact `NULL`, or the name of a categorical column of `covar` whose levels
#'   each get their own locus effect (see the section on interacting covariates).
#' @param x_model The model of the X chromosome: `"additive"` (males counted with the
#'   female class that shares their allele, sex and direction as covariates) or
#'   `"full"` (sex-specific classes, with `lod_int` against the additive model). It
#'   changes nothing when there is no X chromosome.
#' @return An object of class `pmscan`: a data frame with one row per position and the
#'   columns `chr`, `pos`, `marker`, `lod` (and `lod_bin`, `lod_cont` with `parts =
#'   TRUE`), `loglik` (log10 likelihood of the joint model), four terms, `bin_<g1>`,
#'   `bin_<g2>`, `cont_<g1>`, `cont_<g2>` for the first two genotypes, and the refit
#'   marks `refit` (and `refit_bin`, `refit_cont`). Attributes: `null_loglik` (log10
#'   likelihood of the no-locus model), `n_mass` and `n_cont` (individuals at and off
#'   the point mass), `n_refit` and `n_failed` (positions refit and still `NA`, named
#'   by LOD column), `refit_rules` and `outcomes` (integer matrices, one column per LOD
#'   column: the positions each refit rule flagged, rows `failed`, `fall`, `edge`,
#'   `slow`, `low`, `nested` and `interaction`, and how each native fit ended, rows
#'   `converged`, `fell`, `first_fit_singular`, `jacobian_singular`, `xtx_singular` and
#'   `not_converged`; see the section on refits), `centre` (the centring and scaling
#'   used), `start` (the starting values used, in the user's units), `maxit` and `tol`
#'   (those of `control`),
#'   `control` (a `pmscan_control` object with the `maxit` and `tol` used; `chunk_size`
#'   and `progress`, which never change a result, are left `NULL` there) and `call`.
#'   With an interacting covariate or `x_model = "full"`, also the columns `lod_int`
#'   (and `lod_int_bin`, `lod_int_cont`), `NA` where no split is made; with an X
#'   chromosome, the attributes `x_chr`, `null_loglik_x`, `x_covar` and `x_classes`;
#'   with a split, `interact` (see the sections above).
#'   With several traits, an object of class `pmscan_multi` (see [pmscan_multi]): a list
#'   of such scans named by trait.
#' @seealso [pmscan_control()], [sorvex-parallel] for workers, clusters and schedulers,
#'   [pmscan_perm()] for genome-wide thresholds,
#'   [find_peaks()] and [lod_interval()], [plot.pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' scan
#' summary(scan)
#'
#' # the LOD of each part alone beside the joint one: here the locus on chromosome 2
#' # acts mostly on the level of the trait off the point mass
#' both <- pmscan(probs, trait, covar, parts = TRUE)
#' summary(both, lodcolumn = "cont")
#' plot(both, lodcolumn = c("joint", "bin", "cont"))
#'
#' # a tighter tolerance, given either way
#' tight <- pmscan(probs, trait, covar, tol = 1e-8)
#' identical(tight$lod, pmscan(probs, trait, covar, control = pmscan_control(tol = 1e-8))$lod)
#'
#' # two traits at once: each scan is that of the trait alone
#' traits <- cbind(trait = trait, log = log1p(trait))
#' scans <- pmscan(probs["2"], traits, covar)
#' scans
#' identical(scans$log$lod, pmscan(probs["2"], log1p(trait), covar)$lod)
#'
#' # the locus effect allowed to differ between the sexes, in both parts: `lod` is the
#' # split model against no locus, `lod_int` against the same effect in both sexes
#' sexes <- data.frame(sex = factor(example_cross$pheno$sex, 0:1, c("female", "male")),
#'                     row.names = example_cross$pheno$id)
#' by_sex <- pmscan(probs["2"], trait, sexes, interact = "sex")
#' peak <- which.max(by_sex$lod)
#' c(pos = by_sex$pos[peak], lod = by_sex$lod[peak], lod_int = by_sex$lod_int[peak])
#'
#' # chromosome X: the example's locus acts in males only, so the full X model, with
#' # sex-specific classes, finds it where the additive one barely does
#' x_add <- pmscan(probs["X"], trait)
#' x_full <- pmscan(probs["X"], trait, x_model = "full")
#' c(additive = max(x_add$lod), full = max(x_full$lod))
#'
#' # the same scan on two forked workers (not on Windows) gives identical numbers
#' if (.Platform$OS.type == "unix") {
#'   identical(pmscan(probs, trait, covar, cores = 2)$lod, scan$lod)
#' }
#' @export
pmscan <- function(genoprob, pheno, covar = NULL, mass = 0, mass_flag = NULL, start = NULL,
                   map = NULL, cores = 1, cl = NULL, control = pmscan_control(...), ...,
                   parts = FALSE, interact = NULL, x_model = c("additive", "full")) {
  control <- control_from(!missing(control), control, ...)
  x_model <- match_choice(x_model, c("additive", "full"), "x_model")
  traits <- split_traits(pheno, mass, mass_flag)
  if (!is.null(traits)) {
    return(scan_traits(genoprob, traits, covar, start, map, cores, cl, control, parts,
                       match.call(), interact, x_model))
  }
  plan <- hold_messages(prepare_scan_plan(genoprob, pheno, covar, mass, mass_flag, start,
                                          map, cores, cl, control, parts, interact, x_model))
  res <- run_plans(list(plan))[[1L]]
  attr(res, "call") <- match.call()
  warn_fits(res, nrow(res), "position", "their LOD is NA")
  res
}

# One warning for a scan (or a permutation run, `x` its maxima) where the native fit
# stopped short of a maximum at some positions, with the counts by how it ended, per
# LOD column: on a fall of the likelihood, at a singular matrix, without converging.
# Those positions were refit; the warning says whether every refit succeeded or how
# many stayed NA (`na_text` says what became of those), and is then also of class
# `sorvex_warning_failed_positions`. Its fields: `outcomes` and `refit_rules` (the
# counts, see fit_counts()), `n_failed` (named by LOD column) and `n_total`.
warn_fits <- function(x, n_total, unit, na_text, where = "") {
  rules <- attr(x, "refit_rules")
  outcomes <- attr(x, "outcomes")
  n_failed <- attr(x, "n_failed")
  named <- ncol(rules) > 1L
  bad <- n_failed[n_failed > 0]
  if (all(rules[c("failed", "fall"), ] == 0) && !length(bad)) return(invisible())
  singular <- c("first_fit_singular", "jacobian_singular", "xtx_singular")
  how <- rbind(rules["fall", ], colSums(outcomes[singular, , drop = FALSE]),
               outcomes["not_converged", ])
  what <- c("on a fall of the likelihood", "at a singular matrix", "without converging")
  ways <- vapply(seq_along(what), function(k) {
    n <- how[k, how[k, ] > 0, drop = TRUE]
    if (!length(n)) return("")
    if (named) sprintf("%s: %s", what[k], failed_counts(n, TRUE))
    else sprintf("%s %s", format(n, scientific = FALSE), what[k])
  }, "")
  ways <- ways[nzchar(ways)]
  total <- paste0(count_of(n_total, unit), where)
  msg <- if (length(ways)) {
    sprintf("The native fit stopped short of a maximum at some of %s (%s)", total,
            paste(ways, collapse = "; "))
  } else sprintf("Some of %s were refit", total)
  tail <- if (!length(bad)) "; the safeguarded refit reached it at every one of them."
          else sprintf("; %s could not be fit, not even when refit: %s.",
                       failed_counts(bad, length(n_failed) > 1L), na_text)
  class <- c("sorvex_warning_native_fits",
             if (length(bad)) "sorvex_warning_failed_positions")
  cnd <- warningCondition(paste0(msg, tail), class = c(class, "sorvex_warning"), call = NULL)
  cnd[c("outcomes", "refit_rules", "n_failed", "n_total")] <-
    list(outcomes, rules, n_failed, n_total)
  warning(cnd)
}

# "3", or "3 (`lod`) and 1 (`lod_bin`)": counts named by LOD column, in words.
failed_counts <- function(n, named) {
  counts <- format(n, scientific = FALSE, trim = TRUE)
  if (!named) return(counts)
  counts <- sprintf("%s (`%s`)", counts, names(n))
  if (length(counts) == 1L) return(counts)
  paste(paste(counts[-length(counts)], collapse = ", "), "and", counts[length(counts)])
}

#' Settings of a point-mass genome scan
#'
#' The settings of [pmscan()] and [pmscan_perm()] that are neither data nor workers:
#' how long each position's EM fit may run, and how the run is cut into tasks and
#' shown. They may be given to [pmscan()] as `control = pmscan_control(...)` or as
#' arguments of their own, as in `pmscan(genoprob, pheno, maxit = 100)`.
#'
#' @param maxit Maximum number of EM iterations per position.
#' @param tol Convergence tolerance on the rise of the log10 likelihood.
#' @param chunk_size Largest number of positions per native call; `NULL` chooses it
#'   from the number of workers and the size of the data. It never changes a result.
#' @param progress `TRUE` for a progress bar, `FALSE` for none; `NULL` shows one in
#'   interactive sessions when the run takes more than a couple of seconds.
#' @return A list of class `pmscan_control` with the elements `maxit` (an integer),
#'   `tol`, `chunk_size` (an integer or `NULL`) and `progress`, each checked.
#' @seealso [pmscan()]
#' @examples
#' pmscan_control()
#' pmscan_control(maxit = 100, tol = 1e-8)$tol
#' @export
pmscan_control <- function(maxit = 4000, tol = 1e-4, chunk_size = NULL, progress = NULL) {
  maxit <- check_count(maxit)
  check_positive(tol)
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size)
  check_flag(progress, null_ok = TRUE)
  structure(list(maxit = maxit, tol = tol, chunk_size = chunk_size, progress = progress),
            class = "pmscan_control")
}

#' @export
print.pmscan_control <- function(x, ...) {
  show <- function(v) if (is.null(v)) "NULL (chosen for the run)" else format(v)
  cat(sprintf("Point-mass scan settings: maxit %s, tol %s, chunk_size %s, progress %s.\n",
              show(x$maxit), show(x$tol), show(x$chunk_size),
              if (is.null(x$progress)) "NULL (in interactive sessions)" else x$progress))
  invisible(x)
}

# The control object of a call: `control` when it was given (`given`), else one made
# from the named arguments in `...`. Each name must be an argument of
# pmscan_control(), and not given beside `control`.
control_from <- function(given, control, ...) {
  dots <- list(...)
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(nm == ""))) {
    fail_arg("...", "Arguments after `control` must be named (`maxit`, `tol`, `chunk_size` or `progress`), not given by position.")
  }
  unknown <- setdiff(nm, names(formals(pmscan_control)))
  if (length(unknown)) {
    fail_arg(unknown[1L], "`%s` is not an argument of `pmscan()` or `pmscan_control()`.",
             unknown[1L])
  }
  twice <- unique(nm[duplicated(nm)])
  if (length(twice)) fail_arg(twice[1L], "`%s` is given more than once.", twice[1L])
  if (given && length(dots)) {
    fail_arg(nm, "Give %s either in `control` or as %s, not both.",
             paste0("`", nm, "`", collapse = " and "),
             if (length(nm) == 1L) "an argument" else "arguments")
  }
  if (!inherits(control, "pmscan_control")) {
    fail_arg("control", "`control` must be a `pmscan_control` object from `pmscan_control()`, not %s.",
             describe(control))
  }
  # an edited object is checked again, by the same function
  settings <- unclass(control)
  do.call(pmscan_control, settings[intersect(names(settings), names(formals(pmscan_control)))])
}

# Everything a scan needs, checked and in the native form: the chromosomes, the kept
# individuals, the centred trait, the scaled covariates, the start, the null fit, the
# workers and the chunk size.
prepare_scan <- function(genoprob, pheno, covar = NULL, mass = 0, mass_flag = NULL,
                         start = NULL, map = NULL, cores = 1, cl = NULL,
                         control = pmscan_control(), parts = FALSE) {
  check_flag(parts)
  run <- check_workers(cores, cl)
  geno <- prepare_geno(genoprob, map)
  prepare_trait(geno, pheno, covar, mass, mass_flag, start, run, control, parts)
}

# As prepare_scan(), the segments of the scan (see prepare_plan()).
prepare_scan_plan <- function(genoprob, pheno, covar = NULL, mass = 0, mass_flag = NULL,
                              start = NULL, map = NULL, cores = 1, cl = NULL,
                              control = pmscan_control(), parts = FALSE, interact = NULL,
                              x_model = "additive") {
  check_flag(parts)
  run <- check_workers(cores, cl)
  geno <- prepare_geno(genoprob, map)
  structure(prepare_plan(geno, pheno, covar, mass, mass_flag, start, run, control, parts,
                         interact, x_model), order = geno$order)
}

# The scans of `plans` (one per trait, from prepare_plan()): every segment's positions
# run as one set of tasks on the same workers, then each trait's scan is assembled.
run_plans <- function(plans) {
  flat <- plan_segments(plans)
  segs <- flat$segs
  tasks <- unlist(lapply(seq_along(segs), function(s) {
    lapply(scan_tasks(segs[[s]]), function(task) c(task, trait = s))
  }), recursive = FALSE)
  out <- run_tasks(tasks, segs[[1L]], "Scanning positions",
                   lengths(lapply(tasks, `[[`, "idx")), segs)
  seg_of <- vapply(tasks, `[[`, 1L, "trait")
  lapply(seq_along(plans), function(t) {
    mine <- which(flat$trait == t)
    outs <- lapply(mine, function(s) join_scans(out[seg_of == s]))
    assemble_plan(segs[mine], outs, attr(plans[[t]], "order"))
  })
}

# The genotype side of a scan, checked once however many traits are scanned: the
# chromosomes (see check_genoprob()) and their positions (`maps`).
prepare_geno <- function(genoprob, map = NULL) {
  x_chr <- genoprob_x_chr(genoprob)
  if (!length(x_chr)) {
    geno <- check_genoprob(genoprob)
    geno$maps <- position_maps(genoprob, geno$chrs, map)
    return(geno)
  }
  # the X chromosomes have classes of their own, so they are checked apart
  auto <- setdiff(names(genoprob), x_chr)
  geno <- if (length(auto)) check_genoprob(unclass(genoprob)[auto])
  first <- geno %||% check_genoprob(unclass(genoprob)[x_chr], need_classes = FALSE)
  gx <- prepare_geno_x(genoprob, x_chr, first$n_ind, first$ids)
  if (is.null(geno)) {
    geno <- list(chrs = list(), ids = first$ids, renorm = logical(0), n_ind = first$n_ind,
                 n_gen = gx$n_gen, gen_names = gx$gen_names)
  }
  maps <- position_maps(genoprob, c(geno$chrs, gx$real$chrs)[names(genoprob)], map)
  geno$maps <- maps[auto]
  gx$maps <- maps[x_chr]
  geno$x <- gx
  geno$order <- names(genoprob)
  geno
}

# The scan of one trait on the prepared genotypes `geno` (from prepare_geno()), with
# the workers `run` (from check_workers()).
# `extra` (a matrix, one row per individual of `genoprob`) holds covariate columns that
# the model of these chromosomes adds to the user's (see add_covariates()), `where`
# names those chromosomes in messages.
prepare_trait <- function(geno, pheno, covar, mass, mass_flag, start, run, control,
                          parts, extra = NULL, where = NULL) {
  inputs <- aligned_inputs(geno, pheno, mass, mass_flag, covar)
  inputs$maps <- geno$maps
  kept <- drop_missing(inputs)
  who <- check_counts(kept, inputs)
  design <- scan_design(kept, inputs, who, extra, where)
  null <- null_fit(kept$flag, design$pheno, design$covar, kept$cont, inputs$geno$n_gen)
  if (!is.finite(null$loglik)) {
    y <- kept$pheno[kept$cont]
    fail_data("The model without a locus has a log10 likelihood of %s: `pheno` off the point mass (from %s to %s) or `covar` is too extreme to fit.",
              format(null$loglik), format(min(y)), format(max(y)))
  }
  if (!is.null(null$separation)) {
    warn_separation(list(list(columns = design$covar_names[null$separation],
                              where = where)))
  }
  user <- if (!is.null(start)) {
    start_in(start, inputs$geno$n_gen, design$centre$covar, design$centre$covar_scale,
             design$covar_names)
  }
  prep <- scan_prep(inputs, kept, design, null, user %||% null$start, control, run)
  prep$default_start <- null$start
  prep$user_start <- !is.null(user)
  prep$kinds <- if (parts) names(lod_kinds) else "joint"
  prep$covar_in <- inputs$covar
  prep$added <- design$added
  prep
}

# The prepared scan as the tasks and the assembly read it.
scan_prep <- function(inputs, kept, design, null, start, control, run) {
  geno <- inputs$geno
  chunk_size <- control$chunk_size %||%
    default_chunk_size(vapply(geno$chrs, function(a) dim(a)[2L], 1L), length(kept$keep),
                       geno$n_gen, run$workers)
  n_ind <- geno$n_ind
  list(chrs = geno$chrs, renorm = geno$renorm, maps = inputs$maps, ids = inputs$ids,
       n_ind = n_ind, pool = kept$pool,
       keep = if (length(kept$keep) == n_ind) NULL else kept$keep,
       pheno = design$pheno, flag = kept$flag, covar = design$covar, start = start,
       control = control, null_loglik = null$loglik,
       null_loglik_bin = null$loglik_bin, null_loglik_cont = null$loglik_cont,
       n_mass = sum(kept$flag),
       n_cont = length(kept$cont), n_gen = geno$n_gen,
       gen_names = geno$gen_names %||% paste0("g", seq_len(geno$n_gen)),
       covar_names = design$covar_names, centre = design$centre, cores = run$cores,
       cl = run$cl, chunk_size = chunk_size)
}

# The inputs checked and in the order of the individuals of `genoprob` (checked, in
# `geno`), or of the first named input when `genoprob` has no individual names: such an
# input stands for the order and the other named inputs are matched to it, never
# silently taken in their own order. `flag` is 1 at the point mass. A named `pheno`
# may name only some individuals of `genoprob`: `present` (NULL when it names all)
# marks them, and the other inputs need cover only those.
aligned_inputs <- function(geno, pheno, mass, mass_flag, covar) {
  n_ind <- geno$n_ind
  ids <- geno$ids
  pheno <- check_pheno(pheno)
  if (!is.null(mass_flag)) mass_flag <- check_mass_flag(mass_flag)
  covar <- check_covar_type(covar)
  ref <- "`genoprob`"
  if (is.null(ids)) {
    named <- list(pheno = pheno, mass_flag = mass_flag, covar = covar)
    for (arg in names(named)) {
      nm <- if (is.null(named[[arg]])) NULL else row_ids(named[[arg]])
      if (!is.null(nm) && length(nm) == n_ind) {
        ids <- nm
        ref <- sprintf("`%s`", arg)
        break
      }
    }
  }
  present <- named_subset(pheno, geno$ids)
  pheno <- align_rows(pheno, ids, n_ind, "pheno", ref, present)
  if (is.null(mass_flag)) {
    check_number(mass)
    flag <- as.integer(pheno == mass)
  } else {
    flag <- align_rows(mass_flag, ids, n_ind, "mass_flag", ref, present)
  }
  if (!is.null(covar)) covar <- align_rows(covar, ids, n_ind, "covar", ref, present)
  list(geno = geno, ids = ids, pheno = pheno, flag = flag, covar = covar, mass = mass,
       by_flag = !is.null(mass_flag), present = present)
}

# Leaves out the individuals of `genoprob` that `pheno` does not name, with a message
# of their own; then, with one message, the individuals with a missing point-mass flag,
# a missing covariate, or a missing trait while off the point mass. The counts of the
# second message are counts of the individuals `pheno` names.
drop_missing <- function(inputs) {
  n_ind <- inputs$geno$n_ind
  absent <- if (is.null(inputs$present)) logical(n_ind) else !inputs$present
  if (any(absent)) {
    inform("sorvex_message_absent", list(n_absent = sum(absent), n_total = n_ind),
           "Leaving out %d of %s of `genoprob` that `pheno` does not name.", sum(absent),
           count_of(n_ind, "individual"))
  }
  flag <- inputs$flag
  drop <- is.na(flag) | (flag == 0L & is.na(inputs$pheno)) |
    covar_missing(inputs$covar, n_ind)
  drop[is.na(drop)] <- TRUE
  drop <- drop & !absent
  if (any(drop)) {
    who <- if (is.null(inputs$ids)) which(drop) else inputs$ids[drop]
    inform("sorvex_message_dropped",
           list(n_dropped = sum(drop), n_total = sum(!absent), ids = who),
           "Dropping %d of %s with a missing trait (off the point mass), point-mass flag or covariate: %s.",
           sum(drop), count_of(sum(!absent), "individual"), some_individuals(who))
  }
  keep <- which(!drop & !absent)
  flag <- flag[keep]
  list(keep = keep, flag = flag, pheno = unname(inputs$pheno[keep]),
       cont = which(flag == 0L), n_dropped = sum(drop),
       pool = if (any(absent)) which(!absent))
}

# The first few of the individuals `who` (names, or row numbers), as a message names
# them: "'a', 'b' and 3 more", or "rows 4, 9".
some_individuals <- function(who, n = 5L) {
  shown <- if (is.character(who)) paste0("'", utils::head(who, n), "'")
           else utils::head(who, n)
  txt <- paste(shown, collapse = ", ")
  if (!is.character(who)) txt <- paste(if (length(who) == 1L) "row" else "rows", txt)
  if (length(who) > n) txt <- sprintf("%s and %d more", txt, length(who) - n)
  txt
}

# Stops when the individuals left give either part of the model nothing to fit.
# Returns what the errors about the point mass say: by what it is decided (`by`), who
# was dropped (`dropped`) and the argument to blame (`blame`).
check_counts <- function(kept, inputs) {
  if (length(kept$keep) == 0L) {
    fail_data("No individual is left once those with a missing `pheno` (off the point mass), `mass_flag` or `covar` are dropped.")
  }
  blame <- if (inputs$by_flag) "mass_flag" else "pheno"
  by <- if (inputs$by_flag) "`mass_flag`"
        else sprintf("`pheno` against `mass` = %s", format(inputs$mass))
  # the dropped individuals may be the ones that were missing, so say where they went
  dropped <- if (kept$n_dropped) {
    sprintf(", once %d with a missing `pheno`, `mass_flag` or `covar` are dropped",
            kept$n_dropped)
  } else ""
  if (sum(kept$flag) == 0L) {
    fail_data("No individual is at the point mass%s%s; there is nothing for the logistic part to fit.",
              if (inputs$by_flag) " (`mass_flag` is never TRUE)"
              else sprintf(" (`pheno` never equals `mass` = %s)", format(inputs$mass)),
              dropped, arg = blame)
  }
  if (length(kept$cont) == 0L) {
    fail_data("Every individual is at the point mass (by %s)%s; there is nothing for the continuous part to fit.",
              by, dropped, arg = blame)
  }
  if (!all(is.finite(kept$pheno[kept$cont]))) {
    fail_arg("pheno", "`pheno` must be finite for the individuals off the point mass.")
  }
  list(by = by, dropped = dropped, blame = blame)
}

# The trait centred over the individuals off the point mass and the covariates as a
# matrix, centred and scaled, after checking that they leave the continuous part
# estimable and the trait some spread.
scan_design <- function(kept, inputs, who, extra = NULL, where = NULL) {
  # after the counts, so that a factor left with one level by the dropped individuals
  # is not blamed on `covar` alone
  x <- if (is.null(inputs$covar)) matrix(0, length(kept$keep), 0L)
       else covar_matrix(inputs$covar, kept$keep)
  if (!is.null(extra)) x <- add_covariates(x, extra[kept$keep, , drop = FALSE], where)
  added <- attr(x, "added")
  attr(x, "added") <- NULL
  check_coefficients(ncol(x), inputs$geno$n_gen, length(kept$cont), who)
  cont <- kept$cont
  check_covar_rank(x, "all individuals")
  check_covar_rank(x[cont, , drop = FALSE], "the individuals off the point mass")
  pheno <- kept$pheno
  y_centre <- mean(pheno[cont])
  y <- numeric(length(pheno))
  y[cont] <- pheno[cont] - y_centre
  # a constant trait has an infinite likelihood, a spread near the largest double an
  # overflowing one: neither gives a LOD
  if (!all(is.finite(y)) || all(y[cont] == 0)) {
    fail_data("`pheno` must vary over the individuals off the point mass, by less than the largest double; it runs from %s to %s.",
              format(min(pheno[cont])), format(max(pheno[cont])), arg = "pheno")
  }
  x_centre <- colMeans(x)
  x_scale <- if (ncol(x)) apply(x, 2L, stats::sd) else numeric(0)
  z <- sweep(sweep(x, 2L, x_centre), 2L, x_scale, "/")
  dimnames(z) <- NULL
  list(pheno = y, covar = z, covar_names = colnames(x), added = added,
       centre = list(pheno = y_centre, covar = x_centre, covar_scale = x_scale))
}

# Stops when the genotype terms and covariate columns are none to scan, more than the
# native fit can index, or not fewer than the individuals off the point mass.
check_coefficients <- function(n_covar, n_gen, n_cont, who) {
  n_par <- n_gen + n_covar
  if (n_par < 2L) {
    fail_data("`genoprob` has a single genotype and there is no covariate: there is nothing to scan.",
              arg = "genoprob")
  }
  # The native fit factorises an n_par x n_par matrix indexed in 32-bit integers, with
  # two such matrices of scratch; beyond this no machine could hold them anyway.
  if (n_par > max_coefficients) {
    fail_arg("covar", "`covar` and `genoprob` give %s (%s, %s); the fit handles at most %d.",
             count_of(n_par, "coefficient"), count_of(n_gen, "genotype"), count_of(n_covar, "covariate column"),
             max_coefficients)
  }
  if (n_cont <= n_par) {
    fail_data("Only %s off the point mass (by %s)%s: the continuous part needs more than its %s (%s of `genoprob`, %s from `covar`).",
              paste(count_of(n_cont, "individual"), if (n_cont == 1) "is" else "are"),
              who$by, who$dropped, count_of(n_par, "coefficient"),
              count_of(n_gen, "genotype"), count_of(n_covar, "column"), arg = who$blame)
  }
  invisible()
}

# Largest n_gen + n_covar: n_par * n_par must stay below 2^31.
max_coefficients <- 46340L

# No-locus model: a logistic regression of the point-mass flag on an intercept and the
# covariates, and a linear model of the continuous trait with the ML standard deviation.
# Returns its log10 likelihood (also of each part alone) and the default start of the
# native fit.
# Where the covariates separate the point mass, glm() warns (did not converge,
# fitted probabilities of 0 or 1) or quietly stops with slopes that ran off part of
# the way. When it warned, or left an individual's logit past `suspect_logit`, the
# logistic part is fitted again by the one-position fit, which follows the run-off to
# its limit: `separation` then holds the covariate columns whose slope runs off there
# (none when no slope can be blamed but glm() warned), for one classed warning of the
# scan. Without separation any warning of the two fits is passed on as it came.
null_fit <- function(flag, y, z, cont, n_gen) {
  n_covar <- ncol(z)
  heard <- list()
  hold <- function(w) {
    heard[[length(heard) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }
  bin <- withCallingHandlers(
    if (n_covar) stats::glm(flag ~ z, family = stats::binomial())
    else stats::glm(flag ~ 1, family = stats::binomial()),
    warning = hold)
  by_glm <- length(heard) > 0L
  yc <- y[cont]
  lin <- withCallingHandlers(
    if (n_covar) stats::lm(yc ~ z[cont, , drop = FALSE]) else stats::lm(yc ~ 1),
    warning = hold)
  ll_bin <- as.numeric(stats::logLik(bin))
  ll_cont <- as.numeric(stats::logLik(lin, REML = FALSE))
  b <- unname(stats::coef(bin))
  past <- integer(0)
  if (n_covar && (by_glm || any(abs(bin$linear.predictors) > suspect_logit))) {
    probe <- fit_mixture(matrix(1, length(flag), 1L), flag, y, z, part = "bin")
    if (isTRUE(probe$covar_separation)) past <- which(probe$run_off[-1L] != 0L)
  }
  separated <- by_glm || length(past) > 0L
  if (!separated) for (w in heard) warning(w)
  # the joint value as a sum of natural logs first, as the scan has always formed it
  list(loglik = (ll_bin + ll_cont) / log(10), loglik_bin = ll_bin / log(10),
       loglik_cont = ll_cont / log(10),
       start = c(rep(b[1L], n_gen), b[-1L]),
       separation = if (separated) past)
}

# |logit| of the no-locus logistic fit past which separation is looked for: glm()
# stops a separating slope with the separated individuals' logits near 20.
suspect_logit <- 10

# A user's start, in the units of the raw covariates, as coefficients on the centred and
# scaled ones: the linear predictor b_g + sum s_k x_k is unchanged.
start_in <- function(start, n_gen, x_centre, x_scale, covar_names) {
  n_par <- n_gen + length(x_centre)
  if (!is.numeric(start) || length(start) != n_par || !all(is.finite(start))) {
    fail_arg("start", "`start` must be %d finite numbers (%s, then one slope per covariate column%s), not %s.",
             n_par, count_of(n_gen, "genotype term"),
             if (length(covar_names)) paste0(": ", paste(covar_names, collapse = ", ")) else "",
             describe(start))
  }
  start <- unname(as.double(start))
  slopes <- start[-seq_len(n_gen)]
  shift <- sum(slopes * x_centre)
  c(start[seq_len(n_gen)] + shift, slopes * x_scale)
}

# The inverse of start_in(), to report the start in the user's units.
start_out <- function(start, n_gen, x_centre, x_scale) {
  slopes <- start[-seq_len(n_gen)] / x_scale
  unname(c(start[seq_len(n_gen)] - sum(slopes * x_centre), slopes))
}

# The results of "scan" tasks, in task order, as one set of native outputs.
join_scans <- function(results) {
  lapply(stats::setNames(nm = names(results[[1L]])),
         function(name) unlist(lapply(results, `[[`, name), use.names = FALSE))
}

# The scan's data frame from the outputs of its tasks (refits included), one row per
# position in chromosome order: the LOD columns of every kind, the joint fit's log10
# likelihood and terms, then the refit marks.
assemble_scan <- function(prep, out) {
  failed <- !is.finite(out$loglik)
  res <- data.frame(chr = rep(names(prep$chrs), lengths(prep$maps)),
                    pos = unlist(prep$maps, use.names = FALSE), marker = marker_names(prep),
                    stringsAsFactors = FALSE)
  lods <- segment_lods(out, prep)
  for (col in names(lods)) res[[col]] <- lods[[col]]
  # with a split, `lod` and `loglik` are those of the model whose effects differ by
  # level; the terms stay those of the model with one effect
  top <- if (is.null(prep$split)) "" else "full_"
  ll <- out[[paste0(top, "loglik")]]
  res$loglik <- ifelse(!is.finite(ll), NA_real_, ll)
  terms <- scan_terms(prep, out, failed)
  for (k in names(terms)) res[[k]] <- terms[[k]]
  for (kind in prep$kinds) {
    res[[refit_column(lod_kinds[[kind]])]] <- out[[paste0(top, kind_field("refit", kind))]]
  }
  class(res) <- c("pmscan", "data.frame")
  cols <- names(lods)
  fitted <- lod_kinds[prep$kinds]
  counts <- fit_counts(out, prep)
  structure(res, null_loglik = prep$null_loglik, n_mass = prep$n_mass,
            n_cont = prep$n_cont,
            n_failed = stats::setNames(as.integer(colSums(is.na(res[cols]))), cols),
            n_refit = stats::setNames(as.integer(colSums(res[refit_column(fitted)])),
                                      fitted),
            centre = prep$centre,
            start = start_out(prep$start, prep$n_gen, prep$centre$covar,
                              prep$centre$covar_scale),
            maxit = prep$control$maxit, tol = prep$control$tol,
            control = pmscan_control(maxit = prep$control$maxit, tol = prep$control$tol),
            refit_rules = counts$rules, outcomes = counts$outcomes)
}

marker_names <- function(prep) {
  unlist(lapply(names(prep$chrs), function(c) {
    nm <- dimnames(prep$chrs[[c]])[[2L]]
    if (is.null(nm)) paste0(c, "_", seq_along(prep$maps[[c]])) else nm
  }), use.names = FALSE)
}

# The four reported terms, in the user's units, NA at failed positions: the first two
# genotypes' terms of each part, or with a single genotype its term and the slope of
# the first covariate.
scan_terms <- function(prep, out, failed) {
  coef <- cbind(out$bin_coef0, out$bin_coef1, out$cont_coef0, out$cont_coef1)
  coef[failed, ] <- NA_real_
  centre <- prep$centre
  coef[, 3L] <- coef[, 3L] + centre$pheno
  if (prep$n_gen >= 2L) {
    coef[, 4L] <- coef[, 4L] + centre$pheno
    terms <- prep$gen_names[prep$term_classes %||% 1:2]
  } else {
    coef[, c(2L, 4L)] <- coef[, c(2L, 4L)] / centre$covar_scale[1L]
    terms <- c(prep$gen_names[1L], prep$covar_names[1L])
  }
  stats::setNames(lapply(1:4, function(k) coef[, k]),
                  c(paste0("bin_", terms), paste0("cont_", terms)))
}
