# pmscan(): the user's scan. Its arguments make one scan plan (R/plan.R), the plan's
# tasks run on the chosen back end (R/parallel.R), and their outputs become the scan
# (R/assemble.R).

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
#'   run through the plan set with [future::plan()] (needs the future package).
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
#'   used), `start` (the starting values used, in the user's units), `control` (a
#'   `pmscan_control` object with the `maxit` and `tol` used; `chunk_size` and
#'   `progress`, which never change a result, are left `NULL` there) and `call`.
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
  plan <- hold_messages(scan_setup(environment()))
  tasks <- scan_tasks(plan)
  out <- run_tasks(tasks, plan, "Scanning positions")
  scans <- assemble_scans(plan, tasks, out)
  call <- match.call()
  traits <- plan$data$traits
  for (t in seq_along(scans)) {
    attr(scans[[t]], "call") <- call
    for_trait(traits[t], warn_fits(scans[[t]], nrow(scans[[t]]), "position",
                                   "their LOD is NA"))
  }
  if (is.null(traits)) return(scans[[1L]])
  structure(stats::setNames(scans, traits), call = call, n_ind = plan$data$genome$n_ind,
            class = "pmscan_multi")
}

# pmscan()'s arguments bound as pmscan() binds them, defaults and `...` included: the
# frame that scan_setup() reads, for pmscan_perm(), whose `...` are pmscan()'s.
scan_arguments <- function() environment()
formals(scan_arguments) <- formals(pmscan)

