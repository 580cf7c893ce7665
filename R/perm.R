# pmscan_perm(): the distribution of the genome-wide maximum LOD under permutations of
# the individuals, for genome-wide significance thresholds.

#' Permutation thresholds for a point-mass genome scan
#'
#' Scans the genome `n_perm` times, each time with the individuals' phenotype side
#' (trait, point-mass flag and covariates, moved together) permuted against their
#' genotype probabilities, and keeps the largest LOD of each scan. The quantiles of
#' these maxima are genome-wide LOD thresholds.
#'
#' Permutation `i` is drawn from its own L'Ecuyer-CMRG random-number stream, the
#' `i`-th stream after `seed`, so the result depends only on `seed` and `i`: the same
#' `seed` gives identical results whatever `cores`, `cl` (a cluster, or `"future"` for
#' any [future::plan()], see [sorvex-parallel]) or `chunk_size`, and the first
#' 100 permutations of a run of 1000 are those of a run of 100. The caller's random
#' number generator is left as it was. The null model does not depend on the genotypes,
#' so it is fitted once.
#'
#' Each permutation's scan is the scan [pmscan()] makes: positions whose native fit
#' fails (or stops on a fall of the likelihood) are refit, so every maximum is taken over
#' all positions; positions that cannot be fit even then are left out of it and counted.
#' With `parts = TRUE` the maximum of every LOD column is kept, so each gets its own
#' thresholds.
#'
#' The permutations are drawn over the individuals of `genoprob` that `pheno` names
#' (all of them when it is unnamed or names them all; the others take no part, so a
#' `pheno` naming a subset permutes as the subset of `genoprob` would): permutation `o`
#' pairs the genotype probabilities of the `j`-th of them with the phenotype side of
#' the `o[j]`-th. When individuals are dropped (a missing trait, flag or
#' covariate), the pairs whose phenotype side belongs to a dropped individual are left
#' out of that permutation's scans, so each scan has as many individuals as the
#' observed one. With several traits (a matrix or data frame `pheno`, as in [pmscan()])
#' every trait is scanned under the same permutations of the individuals, so that
#' correlated traits stay correlated in each permutation, and each drops its own
#' missing values: a trait's maxima are identical to those of `pmscan_perm()` of that
#' trait alone with the same `seed`.
#'
#' @section The X chromosome:
#' With an X chromosome (see [pmscan()]) the autosomes and X get separate maxima, and
#' so separate thresholds, since their LODs come from different models. The autosomes
#' are permuted as without X, `n_perm` times; X is permuted `n_perm_x` times, each
#' individual only among those of its sex and cross direction (the strata sex x
#' direction), so that the sex and direction effects that its model has without a
#' locus are kept in every permutation. Each X maximum is that of a scan of X on the
#' permuted data, where positions without genotype information have LOD 0 as in the
#' scan.
#'
#' For a genome-wide level `alpha`, the autosomes are tested at `alpha_A = 1 - (1 -
#' alpha)^(L_A / L)` and X at `alpha_X = 1 - (1 - alpha)^(L_X / L)`, where `L_A`, `L_X`
#' and `L = L_A + L_X` are lengths in cM (the field `lengths`), so that `(1 -
#' alpha_A) (1 - alpha_X) = 1 - alpha`: the chance of no false peak anywhere is that of
#' none on the autosomes times that of none on X. `alpha_X` is small, about `alpha L_X /
#' L`: a mouse X is about 1/17 of the genome, so at `alpha = 0.05` it is tested at about
#' 0.003. To have as many X maxima beyond its threshold as autosome maxima beyond
#' theirs, and so a threshold as precise, X needs about `L / L_X` times the
#' permutations: the default `n_perm_x` is `ceiling(n_perm * L / L_X)` (17000 for a
#' mouse X with `n_perm = 1000`), at most `20 * n_perm`. The cap leaves a mouse or a
#' human X (about 1/17 to 1/20 of the genome) its full count and stops a short X from
#' asking for millions (X markers at 10 and 10.05 cM beside 105 cM of autosomes would
#' ask for 4202 per autosome permutation); a capped X threshold is less precise than
#' the autosomes'. Whenever the default exceeds `n_perm` a message
#' (`sorvex_message_x_perms`) gives the count and whether the cap cut it; a
#' `n_perm_x` given is used as it is. The X permutations use streams of their own
#' (substreams of the same `seed`), so they are as reproducible as the others.
#'
#' An X chromosome of length 0 (a single position) beside autosomes has the share
#' `L_X / L = 0` of the level, so `alpha_X = 0`: no X threshold exists, and X is not
#' permuted (`n_perm_x` is then unused). The autosomes take the whole level; the
#' thresholds have X rows of `NA`, [summary.pmscan()] gives X peaks no p-value and
#' [find_peaks()] finds none on X, each with the message
#' `sorvex_message_x_no_threshold`. X scanned alone takes the whole level whatever its
#' length.
#'
#' The permutations' indices take 4 bytes per individual and permutation; a run
#' whose permutations need more memory than the machine has (with its swap, where the
#' system says) is refused before anything is drawn, with a `sorvex_error_memory` that
#' gives the size (see [sorvex-conditions]).
#'
#' Thresholds of the interaction LOD (`lod_int`, with `interact` or `x_model = "full"`)
#' come from the same whole-data permutations and are approximate: permuting the
#' individuals makes "no locus" true, not "the same effect at every level", which is
#' what `lod_int` tests, so they are thresholds for `lod_int` where no locus acts.
#'
#' @param ... Arguments of [pmscan()]: `genoprob`, `pheno`, `covar`, and any other,
#'   `control` or the arguments of [pmscan_control()] included.
#' @param n_perm Number of permutations.
#' @param seed A whole number that fixes the permutations; `NULL` draws one from the
#'   session's random number generator (so `set.seed()` before the call works too).
#' @param n_perm_x Number of permutations of the X chromosomes; `NULL` for
#'   `ceiling(n_perm * L / L_X)`, at most `20 * n_perm` (see the section on the X
#'   chromosome). Unused without an X chromosome, or with one of a single position
#'   beside autosomes.
#' @return An object of class `pmscan_perm`: a list with one record per region of the
#'   genome, `A` (the autosomes) and `X` (the X chromosomes), each `NULL` when the scan
#'   had none of that region, and the fields `seed`, `x_chr` (the X chromosomes, none
#'   without X) and `lengths` (`c(A = L_A, X = L_X)`, in cM, summed over chromosomes
#'   from first to last position). A region's record is a list of
#'   * `maxima`: a numeric matrix of that region's maximum LOD scores, one row per
#'     permutation and one column per LOD column of the scans (`lod`, and `lod_bin`
#'     and `lod_cont` with `parts = TRUE`, `lod_int`, ... with interacting covariates;
#'     with both regions, both have every column);
#'   * `n_positions`: the positions of each of its scans;
#'   * `n_failed` and `n_refit`, named by column: position scans left out of the maxima
#'     and position scans refit, over all its permutations;
#'   * `refit_rules` and `outcomes`: as in [pmscan()], summed over all its
#'     permutations.
#'
#'   An X run of a single position beside autosomes has an `X` record with no
#'   permutations. `summary()` gives thresholds. With several traits, an object of
#'   class `pmscan_perm_multi` (see [pmscan_multi]): a list of such objects named by
#'   trait, with the attribute `seed`, whose `summary()` gives thresholds per trait
#'   and per LOD column.
#' @seealso [summary.pmscan_perm()] for thresholds, [pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' # a few permutations of chromosome 2 only, to keep the example fast;
#' # thresholds need the whole genome and 1000 or more permutations
#' perm <- pmscan_perm(probs["2"], trait, covar, n_perm = 10, seed = 1)
#' perm
#' summary(perm, alpha = c(0.05, 0.2))
#'
#' # a maximum, and so a threshold, for each LOD column
#' parts <- pmscan_perm(probs["2"], trait, covar, parts = TRUE, n_perm = 10, seed = 1)
#' summary(parts)
#'
#' # with sex interacting: thresholds of the split model's LOD and (approximate ones)
#' # of the interaction LOD
#' sexes <- data.frame(sex = factor(example_cross$pheno$sex, 0:1, c("female", "male")),
#'                     row.names = example_cross$pheno$id)
#' by_sex <- pmscan_perm(probs["2"], trait, sexes, interact = "sex", n_perm = 10, seed = 1)
#' summary(by_sex)
#'
#' # the X chromosome alone: its permutations are made within sex and direction
#' x_perm <- pmscan_perm(probs["X"], trait, x_model = "full", n_perm = 10, n_perm_x = 20,
#'                       seed = 1)
#' summary(x_perm)
#'
#' # two traits under the same permutations: thresholds per trait
#' traits <- cbind(trait = trait, log = log1p(trait))
#' both <- pmscan_perm(probs["2"], traits, covar, n_perm = 10, seed = 1)
#' summary(both)
#' @export
pmscan_perm <- function(..., n_perm = 1000, seed = NULL, n_perm_x = NULL) {
  n_perm <- check_count(n_perm)
  if (!is.null(n_perm_x)) n_perm_x <- check_count(n_perm_x, "n_perm_x")
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  seed <- check_seed(seed)
  # R's own out-of-memory errors, wherever they arise, as the package's
  withCallingHandlers(run_perms(..., n_perm = n_perm, seed = seed, n_perm_x = n_perm_x),
                      error = function(e) if (is_memory_error(e)) fail_memory(NA_real_, cnd = e))
}

# The run of pmscan_perm(), its arguments checked: the plan as pmscan() makes it, one
# draw of permutations over the individuals that `pheno` names (all of `genoprob`
# unless it names a subset) shared by all traits, X permuted within sex and direction.
run_perms <- function(..., n_perm, seed, n_perm_x) {
  plan <- hold_messages(scan_setup(scan_arguments(...)))
  segs <- plan$segments
  region <- vapply(segs, `[[`, "", "region")
  pool <- segs[[1L]]$pool
  n <- if (is.null(pool)) segs[[1L]]$n_ind else length(pool)
  lengths <- region_lengths(segs[plan$trait_of == 1L])
  x <- if (any(region == "X")) segs[[match("X", region)]]
  if (!is.null(x)) {
    if (any(region == "A") && !(lengths[["X"]] > 0)) {
      # its permutations could judge nothing
      note_x_without_share(names(x$chrs), "it is not permuted")
      n_perm_x <- 0L
    } else if (is.null(n_perm_x)) {
      n_perm_x <- default_x_perms(n_perm, lengths)
    }
  }
  check_perm_memory(n, plan, n_perm, n_perm_x)
  perms <- if (any(region == "A")) draw_perms(n, n_perm, seed)
  perms_x <- if (!is.null(x)) {
    draw_perms(n, n_perm_x, seed, if (is.null(pool)) x$strata else x$strata[pool])
  }
  tasks <- perm_tasks(plan, perms, perms_x)
  out <- run_tasks(tasks, plan, "Permutation scans")
  seg_of <- vapply(tasks, `[[`, 1L, "segment")
  traits <- plan$data$traits
  res <- lapply(seq_len(max(plan$trait_of)), function(t) {
    mine <- which(plan$trait_of == t)
    for_trait(traits[t], {
      one <- lapply(mine, function(s) {
        perm_result(tasks[seg_of == s], out[seg_of == s], segs[[s]], plan$model$kinds,
                    if (region[s] == "X") n_perm_x else n_perm)
      })
      warn_perm_fits(one)
      join_regions(one, segs[mine], lengths, seed)
    })
  })
  if (is.null(traits)) return(res[[1L]])
  structure(stats::setNames(res, traits), seed = seed, class = "pmscan_perm_multi")
}

# The autosomes' and the X chromosomes' records (from perm_result()) of one trait as
# one `pmscan_perm` object: a region that was not scanned has no record at all, so an
# X-only run holds no autosome maxima.
join_regions <- function(one, segs, lengths, seed) {
  region <- vapply(segs, `[[`, "", "region")
  a <- if (any(region == "A")) one[[match("A", region)]]
  x <- if (any(region == "X")) one[[match("X", region)]]
  x_chr <- if (!is.null(x)) names(segs[[match("X", region)]]$chrs) else character(0)
  if (!is.null(x) && !nrow(x$maxima) && !is.null(a)) {
    # X was not permuted: its counts are those of no position scan
    x$refit_rules <- a$refit_rules * 0L
    x$outcomes <- a$outcomes * 0L
  }
  if (!is.null(a) && !is.null(x)) {
    # both regions get every LOD column (an interaction LOD may be X's only)
    have <- c(colnames(a$maxima), colnames(x$maxima))
    cols <- unname(lod_names[lod_names %in% have])
    a$maxima <- pad_columns(a$maxima, cols)
    x$maxima <- pad_columns(x$maxima, cols)
  }
  structure(list(A = a, X = x, seed = seed, x_chr = x_chr, lengths = lengths),
            class = "pmscan_perm")
}

# The matrix of maxima `x` with the columns `cols`, those it lacks NA.
pad_columns <- function(x, cols) {
  if (identical(colnames(x), cols)) return(x)
  out <- matrix(NA_real_, nrow(x), length(cols), dimnames = list(NULL, cols))
  out[, colnames(x)] <- x[, colnames(x), drop = FALSE]
  out
}

# Total lengths (last minus first position, summed over chromosomes) of the autosomes
# ("A") and the X chromosomes ("X") of a trait's segments `segs`.
region_lengths <- function(segs) {
  len <- function(maps) sum(vapply(maps, function(m) max(m) - min(m), 1))
  out <- c(A = 0, X = 0)
  for (s in segs) out[[s$region]] <- len(s$maps)
  out
}

# X permutations for thresholds as precise as the autosomes': X is tested at the level
# 1 - (1 - alpha)^(L_X / L), about L_X / L times alpha, so it needs about L / L_X times
# as many permutations for as many maxima beyond its threshold. That ratio is about 17
# to 20 for a mouse or a human X; a short X (two close markers, say) would ask for
# millions, so the count stops at max_x_perm_ratio times `n_perm`, and a message gives
# it whenever it is above `n_perm`.
default_x_perms <- function(n_perm, lengths) {
  total <- sum(lengths)
  if (!(lengths[["X"]] > 0)) return(n_perm)
  wanted <- ceiling(n_perm * total / lengths[["X"]])
  n_perm_x <- as.integer(min(wanted, max_x_perm_ratio * n_perm, .Machine$integer.max))
  if (n_perm_x > n_perm) {
    capped <- n_perm_x < wanted
    ratio <- sprintf("L / L_X = %s (L_A = %s cM, L_X = %s cM)",
                     format(signif(total / lengths[["X"]], 3)), format(lengths[["A"]]),
                     format(lengths[["X"]]))
    inform("sorvex_message_x_perms",
           list(n_perm_x = n_perm_x, n_perm = n_perm, wanted = wanted, capped = capped),
           "X is permuted %.0f times besides the %s of the autosomes: %s. Give `n_perm_x` to choose another count.",
           n_perm_x, count_of(n_perm, "permutation"),
           if (capped) {
             sprintf("n_perm * L / L_X would be %.0f, as %s, so it is capped at %d * n_perm and its thresholds are less precise than the autosomes'",
                     wanted, ratio, max_x_perm_ratio)
           } else {
             sprintf("n_perm * L / L_X, as %s makes its share of the level that much smaller",
                     ratio)
           })
  }
  n_perm_x
}

# The most X permutations by default, as a multiple of `n_perm`.
max_x_perm_ratio <- 20L

# The note, as a classed message, that X chromosomes `chr` of length 0 (one position)
# get no share of the genome-wide level beside autosomes, so there is no X threshold;
# `what` says what follows from it where it is raised.
note_x_without_share <- function(chr, what) {
  inform("sorvex_message_x_no_threshold", list(chr = chr),
         "%s %s of 0 cM (a single position): its share L_X / L of the genome-wide level is 0, so there is no X threshold and %s.",
         if (length(chr) == 1L) "X chromosome" else "X chromosomes", quoted(chr), what)
}

# Refuses, before anything is drawn, a run whose permutations (n individuals' indices
# and the maxima of every LOD column, per region) need more memory than the machine
# has; R would otherwise fail deep inside, or a system that overcommits would start on
# it.
check_perm_memory <- function(n, plan, n_perm, n_perm_x) {
  region <- vapply(plan$segments, `[[`, "", "region")
  n_x <- if (any(region == "X")) n_perm_x else 0
  n_a <- if (any(region == "A")) n_perm else 0
  maxima <- sum(vapply(plan$segments, function(seg) {
    (if (seg$region == "X") n_x else n_a) * length(segment_columns(seg, plan$model$kinds))
  }, 1))
  size <- 4 * n * (n_a + n_x) + 8 * maxima
  limit <- memory_limit()
  if (size > limit || (n_a + n_x) * n > 2^52) {
    fail_memory(size, sprintf("the permutations of %s need %s (4 bytes per individual and permutation, 8 per maximum), more than %s",
                              count_of(n, "individual"), format_bytes(size),
                              if (is.finite(limit)) sprintf("the %s this machine has", format_bytes(limit))
                              else "R can hold"))
  }
  invisible(size)
}

# The memory of the machine in bytes, with its swap, where the system says (Linux);
# elsewhere Inf, and only a failed allocation stops a run.
memory_limit <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 20L)),
                   error = function(e) character(0))
  kb <- function(key) {
    line <- grep(paste0("^", key, ":"), info, value = TRUE)
    if (length(line) != 1L) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  total <- kb("MemTotal") + kb("SwapTotal")
  if (is.na(total) || total <= 0) Inf else total
}

# One trait's permutations of segment `seg`: a list of `maxima` (one row per
# permutation, one column per LOD column), `n_positions` (positions per scan) and the
# counts of join_maxima().
perm_result <- function(tasks, out, seg, kinds, n_perm) {
  res <- join_maxima(tasks, out, seg, kinds, n_perm)
  n_pos <- sum(vapply(seg$chrs, function(a) dim(a)[2L], 1))
  c(res[1L], list(n_positions = n_pos), res[-1L])
}

# One warning for the position scans of all regions of a trait's permutations (`one`,
# from perm_result()) where the native fit stopped short (see warn_fits()); a region
# that was not permuted has nothing to say.
warn_perm_fits <- function(one) {
  one <- Filter(function(r) nrow(r$maxima) > 0L, one)
  cols <- unique(unlist(lapply(one, function(r) colnames(r$refit_rules))))
  n_failed <- NULL
  for (f in lapply(one, `[[`, "n_failed")) {
    n_failed[setdiff(names(f), names(n_failed))] <- 0
    n_failed[names(f)] <- n_failed[names(f)] + f
  }
  all <- structure(list(),
                   refit_rules = sum_columns(lapply(one, `[[`, "refit_rules"), cols),
                   outcomes = sum_columns(lapply(one, `[[`, "outcomes"), cols),
                   n_failed = n_failed)
  n_total <- sum(vapply(one, function(r) nrow(r$maxima) * r$n_positions, 1))
  warn_fits(all, n_total, "position scan", "they are left out of the maxima",
            " in the permutations")
}

# The permutation maxima of the tasks, one row per permutation and one column per LOD
# column, with the counts of refit and failed position scans summed over the tasks:
# a list of `maxima`, `n_failed`, `n_refit`, `refit_rules` and `outcomes`.
join_maxima <- function(tasks, out, seg, kinds, n_perm) {
  cols <- segment_columns(seg, kinds)
  best <- matrix(-Inf, n_perm, length(cols), dimnames = list(NULL, cols))
  n_failed <- n_refit <- stats::setNames(numeric(length(kinds)), kinds)
  rules <- outcomes <- 0L
  for (i in seq_along(tasks)) {
    b <- tasks[[i]]$cols
    best[b, ] <- pmax(best[b, , drop = FALSE], out[[i]]$best, na.rm = TRUE)
    n_failed <- n_failed + out[[i]]$n_failed
    n_refit <- n_refit + out[[i]]$n_refit
    rules <- rules + out[[i]]$refit_rules
    outcomes <- outcomes + out[[i]]$outcomes
  }
  best[!is.finite(best)] <- NA_real_
  fitted <- unname(lod_kinds[kinds])
  list(maxima = best, n_failed = stats::setNames(n_failed, fitted),
       n_refit = stats::setNames(n_refit, fitted), refit_rules = rules, outcomes = outcomes)
}

# Column i: the permutation of n individuals drawn from the i-th L'Ecuyer-CMRG stream
# after `seed`. With `strata` (one label per individual) each individual is moved only
# within its stratum, from the first substream of that stream, so the X permutations
# are as reproducible as the others and never the same numbers. The session's
# generator and its state are restored on exit.
draw_perms <- function(n, n_perm, seed, strata = NULL) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(seed)
  stream <- get(".Random.seed", envir = globalenv())
  perms <- matrix(0L, n, n_perm)
  groups <- if (!is.null(strata)) split(seq_len(n), strata)
  for (i in seq_len(n_perm)) {
    stream <- parallel::nextRNGStream(stream)
    if (is.null(strata)) {
      assign(".Random.seed", stream, envir = globalenv())
      perms[, i] <- sample.int(n)
    } else {
      assign(".Random.seed", parallel::nextRNGSubStream(stream), envir = globalenv())
      o <- seq_len(n)
      for (g in groups) o[g] <- g[sample.int(length(g))]
      perms[, i] <- o
    }
  }
  perms
}
