# Exact multi-locus genotype frequencies of the mating systems, by enumerating them in
# R (the haplotypes of a few loci, followed through every generation), and a
# brute-force posterior over all state paths: routes to the cross models' numbers that
# share nothing with the native code. Also sourced by bench/bench-cross-types.R.
#
# A haplotype of L loci is an integer 0 .. 2^L - 1, bit l - 1 set when locus l carries
# the second strain's allele (B, or D from a four-way cross's father).

# Allele (0/1) of haplotypes `h` at locus l.
hap_bit <- function(h, l) bitwAnd(bitwShiftR(h, l - 1L), 1L)

# Gamete distribution (over 2^L haplotypes) of a diploid with haplotypes h1, h2, for
# recombination fractions `r` between neighbouring loci (no interference): the gamete
# starts on either haplotype with 1/2 and changes at each interval with its r.
gamete_dist <- function(h1, h2, r) {
  n_loci <- length(r) + 1L
  out <- numeric(2^n_loci)
  for (path in 0:(2^n_loci - 1L)) {
    # bit l - 1 of path: the gamete's locus l comes from h2
    src <- hap_bit(path, seq_len(n_loci))
    p <- 0.5
    for (l in seq_len(n_loci - 1L)) p <- p * (if (src[l] != src[l + 1L]) r[l] else 1 - r[l])
    g <- 0L
    for (l in seq_len(n_loci)) {
      g <- g + bitwShiftL(hap_bit(if (src[l] == 1L) h2 else h1, l), l - 1L)
    }
    out[g + 1L] <- out[g + 1L] + p
  }
  out
}

# Gamete table: gam[h1 + 1, h2 + 1, ] the gamete distribution of (h1, h2).
gamete_table <- function(r) {
  n_hap <- 2^(length(r) + 1L)
  gam <- array(0, c(n_hap, n_hap, n_hap))
  for (a in seq_len(n_hap)) for (b in seq_len(n_hap)) gam[a, b, ] <- gamete_dist(a - 1L, b - 1L, r)
  gam
}

# Genotype frequencies over classes at every locus (array k x k x ... ) from a
# distribution `p` over ordered haplotype pairs (matrix): the class at a locus is the
# number of second-strain alleles, plus 1.
pair_to_classes <- function(p, n_loci, k) {
  n_hap <- nrow(p)
  out <- array(0, rep(k, n_loci))
  for (a in seq_len(n_hap)) for (b in seq_len(n_hap)) {
    if (p[a, b] == 0) next
    cls <- hap_bit(a - 1L, seq_len(n_loci)) + hap_bit(b - 1L, seq_len(n_loci)) + 1L
    out[matrix(cls, 1L)] <- out[matrix(cls, 1L)] + p[a, b]
  }
  out
}

# The F1 (haplotypes all-A and all-B), `backcrosses` backcrosses to A, then `selfings`
# selfings: exact genotype frequencies at the loci of `r` (k = 2 classes without a
# selfing, 3 with).
generations_exact <- function(r, backcrosses, selfings) {
  n_loci <- length(r) + 1L
  n_hap <- 2^n_loci
  gam <- gamete_table(r)
  p <- matrix(0, n_hap, n_hap)
  p[1L, n_hap] <- 1
  for (k in seq_len(backcrosses)) {
    q <- matrix(0, n_hap, n_hap)
    for (a in seq_len(n_hap)) for (b in seq_len(n_hap)) {
      if (p[a, b] > 0) q[, 1L] <- q[, 1L] + p[a, b] * gam[a, b, ]
    }
    p <- q
  }
  for (k in seq_len(selfings)) {
    q <- matrix(0, n_hap, n_hap)
    for (a in seq_len(n_hap)) for (b in seq_len(n_hap)) {
      if (p[a, b] > 0) q <- q + p[a, b] * outer(gam[a, b, ], gam[a, b, ])
    }
    p <- q
  }
  pair_to_classes(p, n_loci, if (selfings > 0L) 3L else 2L)
}

# Probabilities of absorption from state `start` of a chain with transition matrix
# `trans` (rows from), into its absorbing states `absorbing`: (I - Q)^-1 R.
absorption <- function(trans, start, absorbing) {
  transient <- setdiff(seq_len(nrow(trans)), absorbing)
  q <- trans[transient, transient]
  b <- solve(diag(length(transient)) - q, trans[transient, absorbing])
  if (start %in% absorbing) return(as.numeric(absorbing == start))
  b[match(start, transient), ]
}

# Two-locus frequencies (2 x 2, AA/BB) of lines by selfing the F1 until fixed: the
# chain on ordered haplotype pairs, absorbed in the four homozygotes.
ril_self_exact <- function(r) {
  gam <- gamete_table(r)
  idx <- function(a, b) a * 4L + b + 1L
  trans <- matrix(0, 16L, 16L)
  for (a in 0:3) for (b in 0:3) {
    trans[idx(a, b), ] <- as.vector(t(outer(gam[a + 1L, b + 1L, ], gam[a + 1L, b + 1L, ])))
  }
  fixed_haplotypes_to_joint(absorption(trans, idx(0L, 3L), idx(0:3, 0:3)))
}

# Frequencies of the fixed two-locus haplotypes 0..3 as a 2 x 2 table of the two loci.
fixed_haplotypes_to_joint <- function(f) matrix(f, 2L, 2L)

# Two-locus frequencies of lines by brother-sister mating from an F1 pair (autosome):
# the chain on the sister's and brother's ordered pairs (256 states), absorbed where
# all four haplotypes are one.
ril_sib_exact <- function(r) {
  gam <- gamete_table(r)
  idx <- function(f1, f2, m1, m2) ((f1 * 4L + f2) * 4L + m1) * 4L + m2 + 1L
  trans <- matrix(0, 256L, 256L)
  for (f1 in 0:3) for (f2 in 0:3) for (m1 in 0:3) for (m2 in 0:3) {
    gf <- gam[f1 + 1L, f2 + 1L, ]
    gm <- gam[m1 + 1L, m2 + 1L, ]
    one <- outer(gf, gm)  # a child's (maternal, paternal) pair
    # next state (daughter's pair, son's pair); index order f1, f2, m1, m2
    both <- outer(as.vector(t(one)), as.vector(t(one)))
    trans[idx(f1, f2, m1, m2), ] <- as.vector(t(both))
  }
  fixed_haplotypes_to_joint(absorption(trans, idx(0L, 3L, 0L, 3L), idx(0:3, 0:3, 0:3, 0:3)))
}

# Two-locus frequencies of the X of lines by sib mating: the sister's ordered X pair
# and the brother's one X (64 states); a daughter gets a gamete of her mother and her
# father's X, a son a gamete of his mother. Direction 0 starts from the F1 sister's X
# (A from the A mother, B from the B father) and the brother's A; direction 1 the
# reverse. Rows and columns: A, B.
ril_sib_x_exact <- function(r, direction = 0L) {
  gam <- gamete_table(r)
  idx <- function(f1, f2, m) (f1 * 4L + f2) * 4L + m + 1L
  trans <- matrix(0, 64L, 64L)
  for (f1 in 0:3) for (f2 in 0:3) for (m in 0:3) {
    gf <- gam[f1 + 1L, f2 + 1L, ]
    for (d in 0:3) for (s in 0:3) {
      to <- idx(d, m, s)
      trans[idx(f1, f2, m), to] <- trans[idx(f1, f2, m), to] + gf[d + 1L] * gf[s + 1L]
    }
  }
  start <- if (direction == 0L) idx(0L, 3L, 0L) else idx(3L, 0L, 3L)
  fixed_haplotypes_to_joint(absorption(trans, start, idx(0:3, 0:3, 0:3)))
}

# Two-locus frequencies of one meiosis of the F1 (backcross, doubled haploids,
# haploids, the X from an F1 mother): 2 x 2.
one_meiosis_exact <- function(r) {
  g <- gamete_dist(0L, 3L, r)
  matrix(g, 2L, 2L)
}

# Four-way cross: the mother's (A, B) and father's (C, D) gametes are independent;
# classes AC, AD, BC, BD are 2 * mother's + father's allele + 1.
fourway_exact <- function(r) {
  g <- one_meiosis_exact(r)
  out <- matrix(0, 4L, 4L)
  for (a1 in 0:1) for (a2 in 0:1) for (c1 in 0:1) for (c2 in 0:1) {
    out[2L * a1 + c1 + 1L, 2L * a2 + c2 + 1L] <- g[a1 + 1L, a2 + 1L] * g[c1 + 1L, c2 + 1L]
  }
  out
}

# The exact two-locus frequencies of a design's autosomes at recombination fraction r,
# by its breeding entry.
exact_joint <- function(info, r) {
  b <- info$breeding
  switch(b$system,
         generations = generations_exact(r, b$backcrosses, b$selfings),
         dh = , haploid = one_meiosis_exact(r),
         ril_self = ril_self_exact(r),
         ril_sib = ril_sib_exact(r),
         fourway = fourway_exact(r))
}

# The exact two-locus frequencies of the strains (A, B) of the X that a design's
# individuals get from their mother's side: sib-mated lines of `direction` by
# enumeration, the others one meiosis of the F1 mother.
exact_x_joint <- function(info, r, direction = 0L) {
  if (info$breeding$system == "ril_sib") ril_sib_x_exact(r, direction) else one_meiosis_exact(r)
}

# Posterior state probabilities of one chain by summing over all state paths: `emit`
# is a list (one per position) of n_ind x k matrices of each individual's chance of its
# reading in each state; prior (k), trans (list of k x k, one per interval). Returns
# n_ind x n_pos x k.
brute_posterior <- function(emit, prior, trans) {
  k <- length(prior)
  n_pos <- length(emit)
  n_ind <- nrow(emit[[1L]])
  paths <- as.matrix(expand.grid(rep(list(seq_len(k)), n_pos)))
  weight <- prior[paths[, 1L]]
  for (p in seq_len(n_pos - 1L)) weight <- weight * trans[[p]][cbind(paths[, p], paths[, p + 1L])]
  like <- matrix(weight, n_ind, nrow(paths), byrow = TRUE)
  for (p in seq_len(n_pos)) like <- like * emit[[p]][, paths[, p], drop = FALSE]
  total <- rowSums(like)
  out <- array(0, c(n_ind, n_pos, k))
  for (p in seq_len(n_pos)) {
    for (s in seq_len(k)) out[, p, s] <- rowSums(like[, paths[, p] == s, drop = FALSE]) / total
  }
  out
}

# Haldane's recombination fraction of a distance in cM.
haldane_rf <- function(d) 0.5 * (1 - exp(-2 * d / 100))

# Pearson's statistic and its p-value for observed class-pair counts against expected
# frequencies (cells of expected frequency 0 must be empty).
pair_chisq <- function(observed, expected) {
  n <- sum(observed)
  keep <- expected > 0
  stopifnot(all(observed[!keep] == 0))
  stat <- sum((observed[keep] - n * expected[keep])^2 / (n * expected[keep]))
  df <- sum(keep) - 1L
  c(stat = stat, df = df, p = stats::pchisq(stat, df, lower.tail = FALSE))
}

# Two-marker class-pair counts of simulated true classes (`a`, `b` character vectors)
# over the class list `classes`.
pair_counts <- function(a, b, classes) {
  table(factor(a, classes), factor(b, classes))
}
