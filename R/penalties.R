# calc_penalties(): the penalties of the penalised LOD that stepwise_loci() searches
# by, from the genome-wide maxima of one- and two-dimensional permutation scans; and
# the penalty of a model under them.

#' Penalties for a search over multiple-locus models
#'
#' Turns the genome-wide maxima of permutation scans into the three penalties of the
#' penalised LOD by which [stepwise_loci()] compares models: a penalty `main` per
#' locus and two penalties per interaction, `light` and `heavy`. The penalised LOD of
#' a model with `p` loci is
#'
#' `LOD - main * p - light * n_light - heavy * n_heavy`,
#'
#' where its interactions are counted as follows. Take the loci as the nodes of a
#' graph and the interactions as its edges; a group of `k` loci that the interactions
#' link together (a connected component) needs `k - 1` interactions to be linked, and
#' those are light, while each further interaction of the group, which links loci
#' already linked, is heavy. So `n_light` is the number of loci less the number of
#' groups (a locus without interactions a group of its own), and `n_heavy` the rest.
#' A pair of interacting loci pays `2 * main + light`; a third locus that interacts
#' with one of them adds `main + light`, and one that interacts with both `main +
#' light + heavy`. The model without a locus has penalised LOD 0.
#'
#' @details
#' Each penalty is set so that one kind of spurious step is taken with chance `alpha`
#' when the data hold nothing for it to find. Write `q(X)` for the `1 - alpha`
#' quantile of the genome-wide maxima `X` over the permutations; permutations make
#' data in which no locus acts.
#'
#' * **A locus where there is none.** Without any locus, the best one-locus model
#'   beats the empty model when its LOD exceeds `main`. Its LOD is the largest LOD of
#'   a one-dimensional scan, so `main = q(lod)` of `perm1` makes that chance `alpha`.
#'   A further locus added to a model whose loci are real gains about the LOD of a
#'   one-dimensional scan of the residual variation, whose maximum under no further
#'   locus behaves as that of the scan itself (the `av1` maxima of `perm2` estimate
#'   the same threshold), so the same penalty controls it.
#' * **A locus that comes with an interaction (light).** A search adds a locus
#'   together with its interaction with a locus of the model. Where the model's locus
#'   is real and the new one is not, the step gains the LOD of the full two-locus
#'   model over the better single locus, whose genome-wide maximum is `fv1`; it pays
#'   `main + light`. Setting `light = q(fv1) - main` makes that chance `alpha`. The
#'   same charge `2 * main + light = q(fv1) + main` is what a spurious pair from
#'   nothing pays: its full LOD is the better single locus's LOD plus its `fv1`, and a
#'   sum passes the sum of two thresholds only if one of its terms passes its own, so
#'   that chance is at most `2 * alpha` (and the pair must also beat the best single
#'   locus, which pays `main` alone).
#' * **An interaction between linked loci (heavy).** An interaction among loci that
#'   already interact with each other, directly or through others, adds no locus: it
#'   gains the interaction LOD (full against additive) and pays `heavy`. Setting
#'   `heavy = q(int)` makes the chance of a spurious one `alpha`.
#'
#' A penalty belongs to the model, not to the way a search reached it, so an
#' interaction that links two loci both already in the model (each real, with effects
#' of its own) pays the light penalty too, where the heavy one would test it at
#' `alpha`: charging it light keeps the power to find an epistatic pair whose loci
#' have weak main effects, at the price of admitting a spurious interaction between
#' two real loci more often than `alpha`. Every other kind of step is tested at about
#' `alpha`.
#'
#' With an X chromosome in `perm1`, `main` comes from the autosome maxima: the
#' two-dimensional permutations are not made within sex and cross direction, so the
#' penalties are those of a search over the autosomes.
#'
#' The chance that [stepwise_loci()] declares any locus in null data is checked by
#' simulation in the script `bench/sim-stepwise.R` of the sources: in F2 crosses of
#' 300 individuals with five chromosomes of 100 cM, under the 5% penalties of 200
#' permutations of each kind, it declared a locus in 7 of 200 null crosses (0.035,
#' standard error 0.013), within Monte Carlo error of 0.05.
#'
#' @param perm1 A one-dimensional permutation run from [pmscan_perm()] of the trait
#'   (its `lod` maxima; per-part or interaction columns are not used).
#' @param perm2 A two-dimensional permutation run from [pmscan2_perm()] of the same
#'   trait (its `full`, `int` and `fv1` maxima).
#' @param alpha The genome-wide level, a single number strictly between 0 and 1.
#' @return A named numeric vector `c(main = , heavy = , light = )` with the attribute
#'   `alpha`. `light` can be below 0 where few permutations make `q(fv1)` smaller than
#'   `main`; it is returned as the formula gives it.
#' @seealso [stepwise_loci()], which searches by these penalties.
#' @examples
#' # maxima of permutations, here made up; use pmscan_perm() and pmscan2_perm()
#' perm1 <- structure(list(A = list(maxima = cbind(lod = c(2.9, 3.4, 3.1, 3.8, 3.0))),
#'                         X = NULL, seed = 1L, x_chr = character(0),
#'                         lengths = c(A = 500, X = 0)),
#'                    class = "pmscan_perm")
#' maxima <- cbind(full = c(6.1, 6.8, 5.9, 7.2, 6.4), add = c(4.8, 5.2, 4.9, 5.6, 5.0),
#'                 int = c(4.2, 4.6, 4.4, 5.1, 4.3), fv1 = c(4.6, 5.0, 4.7, 5.3, 4.8),
#'                 av1 = c(3.0, 3.3, 3.1, 3.7, 3.2))
#' perm2 <- structure(list(maxima = maxima, seed = 1L, n_perm = 5L, n_ind = 300L,
#'                         lod_kinds = colnames(maxima)),
#'                    class = "pmscan2_perm")
#' calc_penalties(perm1, perm2, alpha = 0.2)
#' @export
calc_penalties <- function(perm1, perm2, alpha = 0.05) {
  lod1 <- perm1_maxima(perm1)
  two <- penalty_maxima(perm2)
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha) || alpha <= 0 ||
      alpha >= 1) {
    fail_arg("alpha", "`alpha` must be a single number strictly between 0 and 1, not %s.",
             describe(alpha))
  }
  q <- function(x) stats::quantile(x, 1 - alpha, na.rm = TRUE, names = FALSE)
  main <- q(lod1)
  structure(c(main = main, heavy = q(two[, "int"]), light = q(two[, "fv1"]) - main),
            alpha = alpha)
}

# The genome-wide maxima of the two-part LOD of a one-dimensional permutation run:
# the autosomes', or X's when only X was scanned.
perm1_maxima <- function(perm1) {
  if (!inherits(perm1, "pmscan_perm")) {
    what <- if (inherits(perm1, "pmscan_perm_multi")) {
      "a run of several traits: pick one trait's run, as `perm1[[\"trait\"]]`"
    } else if (inherits(perm1, "pmscan2_perm")) {
      "a two-dimensional run (that is `perm2`)"
    } else {
      describe(perm1)
    }
    fail_arg("perm1", "`perm1` must be a one-dimensional permutation run from `pmscan_perm()`, not %s.",
             what)
  }
  m <- perm_matrix(perm1, "perm1")
  if (!"lod" %in% colnames(m) || !any(is.finite(m[, "lod"]))) {
    fail_arg("perm1", "`perm1` must hold maxima of the LOD column 'lod', as `pmscan_perm()` makes them.")
  }
  m[, "lod"]
}

# The matrix of genome-wide maxima of a two-dimensional permutation run, checked to
# have the kinds the penalties read.
penalty_maxima <- function(perm2) {
  if (!inherits(perm2, "pmscan2_perm")) {
    what <- if (inherits(perm2, "pmscan_perm")) {
      "a one-dimensional run (that is `perm1`)"
    } else {
      describe(perm2)
    }
    fail_arg("perm2", "`perm2` must be a two-dimensional permutation run from `pmscan2_perm()`, not %s.",
             what)
  }
  m <- unclass(perm2)$maxima
  need <- c("full", "int", "fv1")
  ok <- is.matrix(m) && is.numeric(m) && all(need %in% colnames(m)) &&
    all(vapply(need, function(k) any(is.finite(m[, k])), TRUE))
  if (!ok) {
    fail_arg("perm2", "`perm2` must hold a matrix `maxima` with columns %s, each with some finite maxima, as `pmscan2_perm()` makes it.",
             quoted(need))
  }
  m
}

# The penalty of a model of `n_loci` loci with the interactions `pairs` (a two-column
# matrix of locus numbers) under `penalties`: `main` per locus, `light` per
# interaction that links a locus into its group, `heavy` per further one.
model_penalty <- function(n_loci, pairs, penalties) {
  n_int <- nrow(pairs)
  n_light <- n_loci - n_groups(n_loci, pairs)
  penalties[["main"]] * n_loci + penalties[["light"]] * n_light +
    penalties[["heavy"]] * (n_int - n_light)
}

# The number of groups of `n_loci` loci that the interactions `pairs` link (connected
# components, a locus without interactions one of its own), by merging labels.
n_groups <- function(n_loci, pairs) {
  label <- seq_len(n_loci)
  for (r in seq_len(nrow(pairs))) {
    a <- label[pairs[r, 1L]]
    b <- label[pairs[r, 2L]]
    label[label == b] <- a
  }
  length(unique(label))
}
