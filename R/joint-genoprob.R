# Joint genotype probabilities of several positions: the classes of two- and
# multiple-locus models. Joint classes run with the first locus fastest and are named by
# their loci's classes joined by ":". Positions are a chromosome name and an index into
# that chromosome's positions.

# Joint probabilities of the pairs (chr1[p], pos1[p]), (chr2[p], pos2[p]): an array
# [n_ind, n_pair, n1 * n2] with dimnames (ids, "pos1name:pos2name", joint classes). On
# one chromosome the exact joint posterior given all the individual's markers (pos1 ==
# pos2 gives the marginal on the diagonal); on two, the product of the marginals, which
# is exact there since chromosomes are independent given the markers. chr1 and chr2
# have one name or one per pair; every pair must have the same joint classes.
joint_genoprob <- function(genoprob, chr1, pos1, chr2, pos2) {
  chrs <- genoprob_list(genoprob)
  n_pair <- length(pos1)
  if (n_pair < 1L) fail_arg("pos1", "`pos1` must give at least one pair.")
  if (length(pos2) != n_pair) {
    fail_arg("pos2", "`pos1` and `pos2` must have one length (one element per pair), not %d and %d.",
             n_pair, length(pos2))
  }
  chr1 <- pair_chromosomes(chr1, n_pair, names(chrs), "chr1")
  chr2 <- pair_chromosomes(chr2, n_pair, names(chrs), "chr2")
  pos1 <- check_position_index(pos1, chr1, chrs, "pos1")
  pos2 <- check_position_index(pos2, chr2, chrs, "pos2")
  first <- chrs[[chr1[1L]]]
  n_ind <- dim(first)[1L]
  classes <- NULL
  groups <- split(seq_len(n_pair), paste(chr1, chr2, sep = "\r"), drop = TRUE)
  out <- NULL
  for (g in groups) {
    a <- chr1[g[1L]]
    b <- chr2[g[1L]]
    here <- joint_class_names(genoprob_class_names(chrs[[a]]), genoprob_class_names(chrs[[b]]))
    if (!is.null(classes) && !identical(here, classes)) {
      fail_arg("chr2", "Every pair must have the same joint classes: chromosomes %s and %s have %s, chromosomes %s and %s %s.",
               chr1[1L], chr2[1L], name_list(classes), a, b, name_list(here))
    }
    classes <- here
    part <- if (identical(a, b)) {
      joint_one_chromosome(genoprob, chrs[[a]], a, pos1[g], pos2[g])
    } else {
      joint_product(chrs[[a]], pos1[g], chrs[[b]], pos2[g])
    }
    # one pair of chromosomes (the usual call) is the result as it is, without a copy
    if (length(groups) == 1L) {
      out <- part
      # dropped, so that naming `out` below does not copy it
      rm(part)
    } else {
      if (is.null(out)) out <- array(0, c(n_ind, n_pair, length(classes)))
      out[, g, ] <- part
    }
  }
  pair_names <- paste(position_names(chrs, chr1, pos1), position_names(chrs, chr2, pos2),
                      sep = ":")
  dimnames(out) <- list(dimnames(first)[[1L]], pair_names, classes)
  out
}

# Joint probabilities of k loci (chromosome chr[j], position index pos[j]) as a matrix
# [n_ind, prod(n_classes)], first locus fastest, columns named by the joint classes.
# Along a chromosome the posterior given the markers is a Markov chain, so loci on one
# chromosome are chained from the joints of neighbours in position order:
# P(g1..gm) = P(g1, g2) * prod_j P(g_j, g_j+1) / P(g_j) (0 where P(g_j) is 0);
# chromosomes multiply. Loci may share a position.
loci_genoprob <- function(genoprob, chr, pos) {
  chrs <- genoprob_list(genoprob)
  k <- length(pos)
  if (k < 1L) fail_arg("pos", "`pos` must give at least one locus.")
  chr <- pair_chromosomes(chr, k, names(chrs), "chr")
  pos <- check_position_index(pos, chr, chrs, "pos")
  n_ind <- dim(chrs[[chr[1L]]])[1L]
  n_class <- vapply(chr, function(c) dim(chrs[[c]])[3L], integer(1))
  loci_order <- integer(0)
  prob <- matrix(1, n_ind, 1L)
  for (c in unique(chr)) {
    on <- which(chr == c)
    on <- on[order(pos[on])]
    part <- chain_loci(genoprob, chrs[[c]], c, pos[on])
    # loci of different chromosomes are independent: an outer product per individual
    width <- ncol(prob)
    prob <- prob[, rep(seq_len(width), ncol(part)), drop = FALSE] *
      part[, rep(seq_len(ncol(part)), each = width), drop = FALSE]
    loci_order <- c(loci_order, on)
  }
  if (k > 1L) {
    arr <- array(prob, c(n_ind, n_class[loci_order]))
    prob <- matrix(aperm(arr, c(1L, 1L + match(seq_len(k), loci_order))), n_ind)
  }
  names_list <- lapply(chr, function(c) genoprob_class_names(chrs[[c]]))
  grid <- expand.grid(names_list, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  dimnames(prob) <- list(dimnames(chrs[[chr[1L]]])[[1L]], do.call(paste, c(grid, sep = ":")))
  prob
}

# The joint of loci at the sorted positions `pos` of one chromosome, [n_ind, prod], the
# first locus fastest.
chain_loci <- function(genoprob, x, chr, pos) {
  m <- length(pos)
  n_ind <- dim(x)[1L]
  n_gen <- dim(x)[3L]
  if (m == 1L) return(matrix(x[, pos, ], n_ind))
  pairs <- joint_one_chromosome(genoprob, x, chr, pos[-m], pos[-1L])
  pairs <- array(pairs, c(n_ind, m - 1L, n_gen, n_gen))
  prob <- matrix(pairs[, 1L, , ], n_ind)
  for (j in seq_len(m - 2L) + 1L) {
    marg <- matrix(x[, pos[j], ], n_ind)
    width <- ncol(prob) / n_gen
    nxt <- vector("list", n_gen)
    for (h in seq_len(n_gen)) {
      cond <- matrix(pairs[, j, , h], n_ind) / marg
      cond[marg == 0] <- 0
      nxt[[h]] <- prob * cond[, rep(seq_len(n_gen), each = width), drop = FALSE]
    }
    prob <- do.call(cbind, nxt)
  }
  prob
}

# Joint posteriors of pairs on one chromosome from the chain that calc_genoprob() kept in
# attribute "markers"; on X the two-state chain's joints mapped onto the X classes.
joint_one_chromosome <- function(genoprob, x, chr, pos1, pos2) {
  chain <- attr(genoprob, "markers")[[chr]]
  d <- dim(x)
  if (is.null(chain) || nrow(chain$geno) != d[1L] || length(chain$marker_col) != d[2L]) {
    fail_arg("genoprob", paste0("`genoprob` does not carry the markers of chromosome %s, which ",
                                "joint probabilities of two positions on one chromosome need; ",
                                "compute it with calc_genoprob()."), chr)
  }
  joint <- joint_native(chain$geno, chain$marker_col, chain$rf, chain$model, chain$sets,
                        chain$error_prob, pos1, pos2)
  if (!is.null(chain$first)) joint <- x_joint_classes(joint, chain)
  joint
}

# The two-state chain's joints (n_ind x n_pair x 4, states s1 + 2 s2) as joints of the X
# classes: individual i in states (s1, s2) is in classes (its class of s1, of s2).
x_joint_classes <- function(two, chain) {
  d <- dim(two)
  n_cls <- length(chain$classes)
  out <- array(0, c(d[1:2], n_cls * n_cls))
  state_class <- cbind(match(chain$first, chain$classes), match(chain$second, chain$classes))
  ind <- rep(seq_len(d[1L]), d[2L])
  pair <- rep(seq_len(d[2L]), each = d[1L])
  for (s2 in 1:2) {
    for (s1 in 1:2) {
      cls <- state_class[, s1] + n_cls * (state_class[, s2] - 1L)
      out[cbind(ind, pair, cls[ind])] <- two[, , s1 + 2L * (s2 - 1L)]
    }
  }
  out
}

# Pairs on two chromosomes: the product of the marginals, pos1's class fastest.
joint_product <- function(x1, pos1, x2, pos2) {
  if (!is.double(x1)) storage.mode(x1) <- "double"
  if (!is.double(x2)) storage.mode(x2) <- "double"
  joint_product_native(x1, pos1, x2, pos2)
}

genoprob_class_names <- function(x) dimnames(x)[[3L]] %||% as.character(seq_len(dim(x)[3L]))

joint_class_names <- function(a, b) paste(rep(a, length(b)), rep(b, each = length(a)), sep = ":")

position_names <- function(chrs, chr, pos) {
  out <- character(length(pos))
  for (c in unique(chr)) {
    on <- chr == c
    nm <- dimnames(chrs[[c]])[[2L]] %||% as.character(seq_len(dim(chrs[[c]])[2L]))
    out[on] <- nm[pos[on]]
  }
  out
}

# Chromosome names of the pairs (or loci): one name or one per element, each a
# chromosome of the probabilities.
pair_chromosomes <- function(chr, n, known, arg) {
  if (is.numeric(chr)) chr <- as.character(chr)
  if (!is.character(chr) || anyNA(chr) || !(length(chr) %in% c(1L, n))) {
    fail_arg(arg, "`%s` must be one chromosome name or one per position (%d), not %s.", arg,
             n, describe(chr))
  }
  unknown <- setdiff(chr, known)
  if (length(unknown)) {
    fail_arg(arg, "`%s` names %s that `genoprob` does not have: %s.", arg,
             count_of(length(unknown), "chromosome"), name_list(unknown))
  }
  rep_len(chr, n)
}

# Whole-number indices into each chromosome's positions, as integers.
check_position_index <- function(pos, chr, chrs, arg) {
  n_pos <- vapply(chr, function(c) dim(chrs[[c]])[2L], integer(1), USE.NAMES = FALSE)
  ok <- is.numeric(pos) && !anyNA(pos) && all(pos == round(pos)) && all(pos >= 1) &&
    all(pos <= n_pos)
  if (!ok) {
    fail_arg(arg, "`%s` must hold whole-number indices of positions of their chromosomes (1 to the number of positions), not %s.",
             arg, describe(pos))
  }
  as.integer(pos)
}
