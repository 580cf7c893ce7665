# The pairs of a two-dimensional scan: which chromosome pairs, their joint classes and
# designs, the pair tasks and their fits, and the scan assembled from them.
#
# plan$pairs (see pair_setup()) holds
#   genoprob   the genotype probabilities of the chromosomes scanned, as given (their
#              joint probabilities come from it)
#   grid       per chromosome the positions scanned: `col` (columns of `genoprob`),
#              `pos` (cM), `name`
#   segs       the data of each kind of pair ("AA", "AX", "XX"): a segment of the
#              one-locus plan with the covariates of the pair models
#   chrpairs   one record per pair of chromosomes (see chr_pair())
#   x_seg      the number of the X segment of the plan, NULL without X
#   kinds, lod_kinds   the kinds of fit, and the LOD column names
#   singles    the one-locus log10 likelihoods at the grid positions, by source
#              segment, kind and chromosome (per permutation in a matrix, in runs of
#              pmscan2_perm())

# The plan with what the pair tasks need, for `genoprob` (the chromosomes scanned),
# `grid` (per chromosome the positions kept) and `maps` (all positions).
pair_setup <- function(plan, genoprob, grid, maps) {
  segs <- plan$segments
  region <- vapply(segs, `[[`, "", "region")
  a <- match("A", region)
  x <- match("X", region)
  pair_segs <- list()
  if (!is.na(a)) pair_segs$AA <- pair_segment(segs[[a]])
  if (!is.na(x)) pair_segs$AX <- pair_segs$XX <- pair_segment(segs[[x]])
  if (!is.na(a) && !is.na(x)) {
    # the autosome positions with the covariates of X: the one-locus models nested in
    # the pairs of an autosome with X
    segs[[length(segs) + 1L]] <- autosome_with_x(segs[[a]], segs[[x]])
    plan$trait_of <- c(plan$trait_of, 1L)
    plan$segments <- segs
  }
  chrs <- names(genoprob)
  is_x <- chrs %in% genoprob_x_chr(genoprob)
  grid <- lapply(stats::setNames(nm = chrs), function(c) {
    list(col = grid[[c]], pos = unname(maps[[c]][grid[[c]]]),
         name = dimnames(genoprob[[c]])[[2L]][grid[[c]]] %||%
           paste0(c, "_", grid[[c]]))
  })
  # the one-locus source of each chromosome, by kind of pair
  source <- list(AA = if (!is.na(a)) a, AX = c(A = length(segs), X = x), XX = x)
  allowed <- lapply(stats::setNames(nm = chrs), function(c) {
    class_allowed(genoprob, c, if (c %in% chrs[is_x]) segs[[x]] else NULL,
                  plan$data$genome$x)
  })
  renorm <- unlist(lapply(segs[stats::na.omit(c(a, x))], function(s) {
    stats::setNames(s$renorm, names(s$chrs))
  }))
  chrpairs <- list()
  for (i in seq_along(chrs)) {
    for (j in i:length(chrs)) {
      group <- c("AA", "AX", "XX")[1L + is_x[i] + is_x[j]]
      src <- source[[group]]
      if (group == "AX") src <- unname(src[c(if (is_x[i]) "X" else "A", if (is_x[j]) "X" else "A")])
      else src <- c(src, src)
      cp <- chr_pair(chrs[i], chrs[j], grid, group, src, allowed, pair_segs[[group]],
                     segs[[x %|na|% 1L]])
      cp$renorm <- any(renorm[c(chrs[i], chrs[j])] %in% TRUE)
      if (length(cp$i1)) chrpairs[[length(chrpairs) + 1L]] <- cp
    }
  }
  kinds <- plan$model$kinds
  plan$pairs <- list(genoprob = genoprob, grid = grid, segs = pair_segs,
                     chrpairs = chrpairs, x_seg = if (!is.na(x)) x, kinds = kinds,
                     lod_kinds = pair_lod_names(kinds), singles = NULL)
  plan
}

`%|na|%` <- function(a, b) if (is.na(a)) b else a

# The LOD columns of a two-dimensional scan with the kinds `kinds`.
pair_lod_names <- function(kinds) {
  base <- c("full", "add", "int", "fv1", "av1")
  unlist(lapply(kinds, function(k) if (k == "joint") base else paste0(k, "_", base)),
         use.names = FALSE)
}

# The data of the pair models from a segment of the one-locus plan: on X the covariates
# of its full model (those the sex classes span left out), and the logistic terms of
# its no-locus start by sex, which start the joint classes of each sex.
pair_segment <- function(seg) {
  out <- seg[c("region", "ids", "n_ind", "pool", "keep", "pheno", "flag", "covar",
               "covar_names", "null", "n_mass", "n_cont", "strata")]
  out$user_start <- FALSE
  out$term_classes <- NULL
  out$split <- NULL
  s <- seg$split
  if (is.null(s)) {
    out$terms <- seg$default_start[1L]
    out$slopes <- seg$default_start[-seq_len(seg$n_gen)]
    out$male <- NA_integer_
  } else {
    kept <- setdiff(seq_len(ncol(seg$covar)), s$drop)
    out$covar <- seg$covar[, kept, drop = FALSE]
    out$covar_names <- seg$covar_names[kept]
    n_split <- nrow(s$classes)
    out$terms <- s$start[match(seq_along(s$levels), s$classes[, "l"])]
    out$slopes <- s$start[-seq_len(n_split)]
    out$male <- match("male", s$levels)
  }
  out
}

# The autosomes' one-locus segment `a` with the data and covariates of the X segment
# `x` (its additive model's, without a split): at an autosome position the one-locus
# model nested in the pairs of that position with X.
autosome_with_x <- function(a, x) {
  seg <- x
  seg[c("chrs", "renorm", "maps", "n_gen", "gen_names")] <-
    a[c("chrs", "renorm", "maps", "n_gen", "gen_names")]
  n_x <- x$n_gen
  start <- c(rep(x$default_start[1L], a$n_gen), x$default_start[-seq_len(n_x)])
  seg$start <- seg$default_start <- start
  seg$user_start <- FALSE
  seg$split <- NULL
  seg$term_classes <- NULL
  seg$region <- "A"
  seg$model <- "x_additive"
  seg$prior_pos <- NULL
  seg
}

# Per individual of `genoprob` (rows) and class of chromosome `chr` (columns), whether
# the individual can have the class: every class on an autosome, by sex and direction
# on X. `seg` is the X segment (NULL on autosomes), `gx` the X genotypes of the plan.
class_allowed <- function(genoprob, chr, seg, gx) {
  classes <- dimnames(genoprob[[chr]])[[3L]]
  n <- dim(genoprob[[chr]])[1L]
  if (is.null(seg)) return(matrix(TRUE, n, length(classes), dimnames = list(NULL, classes)))
  x_allowed_classes(gx$sex, gx$direction, gx$design, classes)
}

# The record of the pairs of chromosomes `c1` and `c2`: the grid indices of each pair
# (`i1`, `i2`; on one chromosome i1 < i2), in the order pos1 then pos2 ascending, the
# order in which joint probabilities are best made; the joint classes that some kept
# individual can have (`cls`, the others carry no probability), the additive design
# over them, and the binary start of the full model: the no-locus logistic fit in
# every class (by the sex of the class on X).
chr_pair <- function(c1, c2, grid, group, src, allowed, seg, xseg) {
  n1 <- length(grid[[c1]]$col)
  n2 <- length(grid[[c2]]$col)
  if (c1 == c2) {
    ij <- which(upper.tri(matrix(0, n1, n1)), arr.ind = TRUE)
    ij <- ij[order(ij[, 1L], ij[, 2L]), , drop = FALSE]
    i1 <- unname(ij[, 1L])
    i2 <- unname(ij[, 2L])
  } else {
    i1 <- rep(seq_len(n1), each = n2)
    i2 <- rep(seq_len(n2), n1)
  }
  rows <- seg$keep %||% seq_len(seg$n_ind)
  a1 <- allowed[[c1]][rows, , drop = FALSE]
  a2 <- allowed[[c2]][rows, , drop = FALSE]
  names1 <- colnames(a1)
  names2 <- colnames(a2)
  k1 <- length(names1)
  # joint class g1 + k1 (g2 - 1), the first locus fastest
  can <- vapply(seq_len(k1 * length(names2)), function(c) {
    any(a1[, (c - 1L) %% k1 + 1L] & a2[, (c - 1L) %/% k1 + 1L])
  }, NA)
  cls <- which(can)
  design <- loci_design(list(names1, names2))[cls, , drop = FALSE]
  design <- independent_columns(design)
  sex <- joint_sex(names1, names2, group, xseg)[cls]
  terms <- if (is.na(seg$male)) rep(seg$terms, length(cls))
           else seg$terms[ifelse(sex, seg$male, 3L - seg$male)]
  list(chr1 = c1, chr2 = c2, group = group, src = src, i1 = i1, i2 = i2,
       col1 = grid[[c1]]$col[i1], col2 = grid[[c2]]$col[i2], cls = cls,
       class_names = paste(rep(names1, length(names2)), rep(names2, each = k1),
                           sep = ":")[cls],
       design = design, start = c(terms, seg$slopes))
}

# Per joint class of classes `names1` x `names2` (the first fastest), whether it is a
# male's: one of its X classes is one that only males have.
joint_sex <- function(names1, names2, group, xseg) {
  n <- length(names1) * length(names2)
  if (group == "AA") return(logical(n))
  male <- x_male_classes(xseg$x_pool)
  m1 <- rep(names1 %in% male, length(names2))
  m2 <- rep(names2 %in% male, each = length(names1))
  m1 | m2
}

# The columns of design `d` that add to the rank of those before them: on X some
# class indicators of the second locus sum to those of the first (sex), and the
# additive fit needs a design of full rank.
independent_columns <- function(d) {
  keep <- integer(0)
  for (j in seq_len(ncol(d))) {
    if (qr(d[, c(keep, j), drop = FALSE])$rank > length(keep)) keep <- c(keep, j)
  }
  d[, keep, drop = FALSE]
}
