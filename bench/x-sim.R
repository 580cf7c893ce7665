# Simulated crosses with an X chromosome, for bench-x-null.R and bench-x-power.R: true
# X genotypes by X transmission, marker calls with missing values and typing errors,
# and genotype probabilities from a forward-backward pass of each individual's
# one-meiosis chain, written here so that the benchmarks do not rest on
# calc_genoprob(). Sourced after bench/setup.R.

# Markers every 10 cM on an 80 cM X; probabilities on a 2 cM grid that holds them.
x_markers <- stats::setNames(seq(0, 80, by = 10), sprintf("DXM%02d", seq(0, 80, by = 10)))
x_grid <- local({
  pos <- seq(0, 80, by = 2)
  nm <- sprintf("cX.loc%d", pos)
  at <- match(pos, x_markers)
  nm[!is.na(at)] <- names(x_markers)[at[!is.na(at)]]
  stats::setNames(pos, nm)
})

# Haldane recombination fraction between neighbouring positions (cM).
haldane <- function(pos) 0.5 * (1 - exp(-2 * diff(pos) / 100))

# The F1 mother's gametes at `pos`, one row per individual: 0 where the X she passes
# on is of strain A, 1 where it is of strain B (one meiosis, no interference).
maternal_gametes <- function(n, pos) {
  r <- haldane(pos)
  first <- stats::rbinom(n, 1L, 0.5)
  switches <- matrix(stats::runif(n * length(r)) < r, n)
  (first + t(apply(cbind(0L, switches), 1L, cumsum))) %% 2L
}

# Posterior probabilities of the maternal allele on the grid given the marker calls
# (n x markers, 0/1 for A/B from the mother, NA missing), with typing error rate `err`:
# a forward-backward pass over the grid, vectorised over individuals. Returns an
# n x grid x 2 array (state 0, state 1).
maternal_probs <- function(calls, err) {
  n <- nrow(calls)
  n_pos <- length(x_grid)
  r <- haldane(x_grid)
  mk <- match(x_markers, x_grid)
  emit <- array(1, c(n, n_pos, 2L))
  for (m in seq_along(mk)) {
    obs <- calls[, m]
    seen <- !is.na(obs)
    emit[seen, mk[m], 1L] <- ifelse(obs[seen] == 0L, 1 - err, err)
    emit[seen, mk[m], 2L] <- ifelse(obs[seen] == 1L, 1 - err, err)
  }
  fwd <- bwd <- array(1, c(n, n_pos, 2L))
  step <- function(v, k) cbind((1 - r[k]) * v[, 1L] + r[k] * v[, 2L],
                               r[k] * v[, 1L] + (1 - r[k]) * v[, 2L])
  v <- 0.5 * emit[, 1L, ]
  fwd[, 1L, ] <- v / rowSums(v)
  for (k in seq_len(n_pos - 1L)) {
    v <- step(fwd[, k, ], k) * emit[, k + 1L, ]
    fwd[, k + 1L, ] <- v / rowSums(v)
  }
  for (k in rev(seq_len(n_pos - 1L))) {
    v <- step(bwd[, k + 1L, ] * emit[, k + 1L, ], k)
    bwd[, k, ] <- v / rowSums(v)
  }
  post <- fwd * bwd
  post / as.vector(post[, , 1L] + post[, , 2L])
}

# One cross: an intercross ("f2", both cross directions) or a backcross to A whose F1
# parent is the mother ("bc"), n individuals of random sex. Every individual's X state
# is its maternal allele; a daughter's paternal X is pure A in direction 0 (and in the
# backcross) and pure B in direction 1, a son has none. The trait: the logit of being at
# the point mass 0 is `base_bin` + `sex_bin` in males + `locus_bin` in carriers of the
# maternal B allele at position `locus` (cM, on the grid), times `female_share` in
# daughters; off the point mass a normal mean 5 + `sex_cont` in males + `locus_cont`
# likewise, sd 1. Returns the genoprob object (X alone), the trait and the sexes.
sim_x_cross <- function(n = 300, type = "f2", sex_bin = 1.5, sex_cont = 1, base_bin = -0.75,
                        locus = 40, locus_bin = 0, locus_cont = 0, female_share = 0,
                        missing = 0.05, err = 0.002) {
  sex <- ifelse(stats::runif(n) < 0.5, "female", "male")
  direction <- if (type == "f2") stats::rbinom(n, 1L, 0.5) else integer(n)
  gam <- maternal_gametes(n, x_grid)
  calls <- gam[, match(x_markers, x_grid), drop = FALSE]
  flip <- matrix(stats::runif(length(calls)) < err, n)
  calls[flip] <- 1L - calls[flip]
  calls[matrix(stats::runif(length(calls)) < missing, n)] <- NA_integer_
  post <- maternal_probs(calls, err)
  x <- x_array(post, sex, direction, type)
  male <- sex == "male"
  carrier <- gam[, match(locus, x_grid)] * ifelse(male, 1, female_share)
  at_mass <- stats::runif(n) < stats::plogis(base_bin + sex_bin * male + locus_bin * carrier)
  y <- ifelse(at_mass, 0, stats::rnorm(n, 5 + sex_cont * male + locus_cont * carrier))
  ids <- dimnames(x)[[1L]]
  probs <- structure(list(X = x), map = list(X = x_grid), is_x = c(X = TRUE),
                     sex = stats::setNames(sex, ids),
                     cross_direction = stats::setNames(direction, ids), cross_type = type,
                     class = "genoprob")
  list(probs = probs, pheno = stats::setNames(y, ids), sex = sex, direction = direction)
}

# The X array with the classes each individual can have: the maternal state 0/1 is
# AA/AB in a daughter of direction 0 (and in the backcross), AB/BB in direction 1, and
# AY/BY in a son.
x_array <- function(post, sex, direction, type) {
  classes <- if (type == "bc") c("AA", "AB", "AY", "BY") else c("AA", "AB", "BB", "AY", "BY")
  n <- dim(post)[1L]
  x <- array(0, c(n, dim(post)[2L], length(classes)),
             dimnames = list(sprintf("i%03d", seq_len(n)), names(x_grid), classes))
  pair <- ifelse(sex == "male", "AY", ifelse(direction == 1L, "AB", "AA"))
  second <- ifelse(sex == "male", "BY", ifelse(direction == 1L, "BB", "AB"))
  for (cl in classes) {
    x[, , cl] <- post[, , 1L] * (pair == cl) + post[, , 2L] * (second == cl)
  }
  x
}

# X read as an autosome: the classes pooled as the additive X model pools them (a male
# counted with the female who shares his allele), as a plain array without sex.
x_as_autosome <- function(cross) {
  x <- cross$probs$X
  pool <- if (identical(attr(cross$probs, "cross_type"), "bc")) {
    list(AA = c("AA", "AY"), AB = c("AB", "BY"))
  } else {
    list(AA = c("AA", "AY"), AB = "AB", BB = c("BB", "BY"))
  }
  out <- array(0, c(dim(x)[1:2], length(pool)),
               dimnames = list(dimnames(x)[[1L]], dimnames(x)[[2L]], names(pool)))
  for (g in names(pool)) out[, , g] <- apply(x[, , pool[[g]], drop = FALSE], 1:2, sum)
  list(X = out)
}

# The males alone, their X as the two male classes, as a plain array.
x_males_only <- function(cross) {
  male <- cross$sex == "male"
  list(X = cross$probs$X[male, , c("AY", "BY"), drop = FALSE])
}

# The 1 - alpha quantile of permutation maxima, NA-free.
perm_threshold <- function(maxima, alpha) {
  unname(stats::quantile(maxima, 1 - alpha, na.rm = TRUE, type = 7))
}

# The share of `hit` (logical) that is TRUE, as "share (k/N)".
share_text <- function(hit) sprintf("%.3f (%d/%d)", mean(hit), sum(hit), length(hit))

# Results of `f(i)` for the crosses i in `seq_len(n)` over `cores` processes, each cross
# drawn from its own seed so that the figures do not depend on the number of cores.
over_crosses <- function(n, cores, seed, f) {
  out <- parallel::mclapply(seq_len(n), function(i) {
    set.seed(seed + i)
    f(i)
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(out, inherits, TRUE, "try-error")
  if (any(failed)) stop("a cross failed: ", out[failed][[1]], call. = FALSE)
  do.call(rbind, out)
}

uptime_text <- function() trimws(system("uptime", intern = TRUE))

# Argument k of the benchmark's command line, else `default`.
x_bench_arg <- function(k, default) if (length(bench_args) >= k) bench_args[[k]] else default

# Workers from argument k: at most 8, on a shared machine.
x_bench_cores <- function(k) min(as.integer(x_bench_arg(k, 8L)), 8L, parallel::detectCores())
