# A simulation of the breeding itself, gamete by gamete, for checking the cross models
# by a route that shares nothing with them: crossovers along each chromosome, then the
# mating system of the design, generation after generation.
#
# breed_cross(type, n_ind, map, sex = NULL, direction = NULL, x_chr = NULL)
#   -> list(type, id, geno (per chromosome a character matrix of true classes,
#      individuals x markers), map, sex, direction, is_x)
# as_cross(sim, error_prob = 0, missing = 0, partial = 0, codes = NULL)
#   -> a `cross` as read_cross() returns it, with the calls of the true classes.
#
# Founder alleles are integers: 1 A, 2 B, 3 C, 4 D; 0 is a Y chromosome (no X allele).

#' Simulate the breeding of a cross
#'
#' Internal. Each individual (each line, for recombinant inbred lines) has its own
#' pedigree from inbred strains. A gamete of a diploid parent starts on one of its two
#' haplotypes at random and switches at each crossover; crossovers are a Poisson process
#' along the chromosome (one per Morgan, no interference), so only their number between
#' neighbouring markers matters. The mating systems, by the design's `breeding` entry
#' (see `cross_info()`):
#' * generations: the F1 (A x B), `backcrosses` generations of backcrossing to A, then
#'   `selfings` generations of selfing (the F2 is the F1 selfed, as F1 x F1 is);
#' * dh: one F1 gamete, doubled; haploid: one F1 gamete;
#' * ril_self: the F1 selfed until every marker is homozygous;
#' * ril_sib: an F1 brother and sister, then brother-sister mating until every marker of
#'   both is fixed for the same strain;
#' * fourway: mother the F1 of A x B (maternal haplotype A), father the F1 of C x D; one
#'   gamete from each.
#'
#' The X chromosome (`x_chr`) is inherited as in mammals: a daughter gets her father's X
#' unrecombined and a recombinant X of her mother, a son a recombinant X of his mother.
#' In a backcross, direction 0 has the F1 (of an A mother) as mother and an A father,
#' direction 1 an A mother and the F1 as father; in an intercross both parents are F1,
#' the F1 father's X from his mother, of strain A (direction 0) or B (1). Lines by sib
#' mating descend from an A mother and a B father (direction 0) or the reverse (1); the
#' father of a four-way cross has an X of strain C (direction 0) or D (1).
#'
#' @param type a cross type (see `cross_info()`).
#' @param n_ind number of individuals (lines).
#' @param map named list (by chromosome) of increasing marker positions in cM, named by
#'   marker (unnamed positions get names `<chr>_<j>`).
#' @param sex `"female"`/`"male"` per individual (recycled); NULL draws each at random
#'   with 1/2 in a design with an X chromosome, and leaves it NULL in others.
#' @param direction 0/1 per individual (recycled); NULL is 0 for every individual of a
#'   design with an X chromosome.
#' @param x_chr name of the chromosome of `map` that is the X, or NULL.
#' @return list(type, id, geno, map, sex, direction, is_x): `geno` per chromosome a
#'   character matrix (individuals x markers) of the design's classes, on X of its X
#'   classes ("AY" for a male with an A X).
#' @keywords internal
#' @noRd
breed_cross <- function(type, n_ind, map, sex = NULL, direction = NULL, x_chr = NULL) {
  info <- check_cross_type(type)
  plan <- info$breeding
  map <- lapply(stats::setNames(names(map), names(map)), function(chr) {
    pos <- as.numeric(map[[chr]])
    given <- names(map[[chr]])
    names(pos) <- if (is.null(given)) paste0(chr, "_", seq_along(pos)) else given
    pos
  })
  if (!is.null(x_chr) && is.null(info$x)) stop(info$no_x, call. = FALSE)
  has_x <- !is.null(info$x)
  if (has_x) {
    sex <- if (is.null(sex)) {
      ifelse(stats::runif(n_ind) < 0.5, "male", "female")
    } else {
      rep_len(sex, n_ind)
    }
    direction <- if (is.null(direction)) integer(n_ind) else rep_len(as.integer(direction), n_ind)
  } else if (!is.null(sex)) {
    sex <- rep_len(sex, n_ind)
  }
  gaps <- lapply(map, diff)
  auto <- setdiff(names(map), x_chr)
  bred <- switch(plan$system,
    generations = breed_generations(n_ind, gaps[auto], plan$backcrosses, plan$selfings),
    dh = lapply(gaps[auto], function(g) {
      f1 <- founder_pair(n_ind, g, 1L, 2L)
      h <- gamete(f1, g)
      list(h, h)
    }),
    haploid = lapply(gaps[auto], function(g) list(gamete(founder_pair(n_ind, g, 1L, 2L), g))),
    ril_self = breed_ril_self(n_ind, gaps[auto]),
    ril_sib = NULL,
    fourway = lapply(gaps[auto], function(g) {
      list(gamete(founder_pair(n_ind, g, 1L, 2L), g), gamete(founder_pair(n_ind, g, 3L, 4L), g))
    }),
    stop("unknown breeding system ", plan$system, call. = FALSE))
  x_bred <- NULL
  if (plan$system == "ril_sib") {
    lines <- breed_ril_sib(n_ind, gaps[auto], if (!is.null(x_chr)) gaps[[x_chr]], direction)
    bred <- lines$auto
    x_bred <- lines$x
  } else if (!is.null(x_chr)) {
    x_bred <- breed_x(plan, n_ind, gaps[[x_chr]], direction)
  }
  if (!is.null(x_chr)) {
    # A male's X is the first haplotype; his second is the Y.
    male <- sex == "male"
    x_bred[[2L]][male, ] <- 0L
    bred[[x_chr]] <- x_bred
  }
  id <- sprintf("L%d", seq_len(n_ind))
  geno <- lapply(stats::setNames(names(map), names(map)), function(chr) {
    g <- class_names(bred[[chr]], info, identical(chr, x_chr))
    dimnames(g) <- list(id, names(map[[chr]]))
    g
  })
  list(type = info$type, id = id, geno = geno, map = map,
       sex = if (!is.null(sex)) stats::setNames(sex, id),
       direction = if (has_x) stats::setNames(direction, id),
       is_x = stats::setNames(names(map) %in% x_chr, names(map)))
}

# n x m matrices of the two haplotypes of inbred-strain parents' offspring: every marker
# `first` on the first haplotype, `second` on the other.
founder_pair <- function(n, gaps, first, second) {
  m <- length(gaps) + 1L
  list(matrix(as.integer(first), n, m), matrix(as.integer(second), n, m))
}

# One gamete of each individual of `parent` (two n x m haplotype matrices): a fair
# start, then a switch of haplotype at each odd number of crossovers between neighbours.
gamete <- function(parent, gaps) {
  n <- nrow(parent[[1L]])
  m <- ncol(parent[[1L]])
  on_second <- matrix(FALSE, n, m)
  on_second[, 1L] <- stats::runif(n) < 0.5
  for (j in seq_len(m - 1L)) {
    odd <- stats::rpois(n, gaps[[j]] / 100) %% 2L == 1L
    on_second[, j + 1L] <- xor(on_second[, j], odd)
  }
  out <- parent[[1L]]
  out[on_second] <- parent[[2L]][on_second]
  out
}

# Rows `keep` of every haplotype of a genome (list by chromosome of haplotype lists).
rows_of <- function(genome, keep) {
  lapply(genome, function(hs) lapply(hs, function(h) h[keep, , drop = FALSE]))
}

# The F1, `backcrosses` backcrosses to A, then `selfings` selfings: two haplotypes per
# chromosome, the first the gamete of the parent that was crossed.
breed_generations <- function(n, gaps, backcrosses, selfings) {
  lapply(gaps, function(g) {
    ind <- founder_pair(n, g, 1L, 2L)
    for (k in seq_len(backcrosses)) ind <- list(gamete(ind, g), matrix(1L, n, length(g) + 1L))
    for (k in seq_len(selfings)) ind <- list(gamete(ind, g), gamete(ind, g))
    ind
  })
}

# Whether each individual is homozygous at every marker of every chromosome.
all_fixed <- function(genome, n) {
  fixed <- rep(TRUE, n)
  for (hs in genome) fixed <- fixed & rowSums(hs[[1L]] != hs[[2L]]) == 0L
  fixed
}

# Lines by selfing the F1 until fixed, each line selfed only while it is not.
breed_ril_self <- function(n, gaps) {
  genome <- lapply(gaps, function(g) founder_pair(n, g, 1L, 2L))
  active <- which(!all_fixed(genome, n))
  while (length(active)) {
    sub <- rows_of(genome, active)
    for (chr in names(gaps)) {
      g <- gaps[[chr]]
      new <- list(gamete(sub[[chr]], g), gamete(sub[[chr]], g))
      for (s in 1:2) genome[[chr]][[s]][active, ] <- new[[s]]
    }
    active <- active[!all_fixed(rows_of(genome, active), length(active))]
  }
  genome
}

# Lines by brother-sister mating from an F1 pair, until the sister and brother are both
# fixed for the same strain at every marker (autosomes and, with `x_gaps`, X). A line of
# direction 0 has an A mother and a B father, so the F1 sister's X are A (maternal) and
# B, the F1 brother's X is A; direction 1 the reverse. Returns the autosomes and the X of
# the fixed lines (two haplotypes each, alike).
breed_ril_sib <- function(n, gaps, x_gaps, direction) {
  female <- lapply(gaps, function(g) founder_pair(n, g, 1L, 2L))
  male <- female
  has_x <- !is.null(x_gaps)
  if (has_x) {
    mx <- 1L + direction
    fx <- list(matrix(mx, n, length(x_gaps) + 1L), matrix(3L - mx, n, length(x_gaps) + 1L))
    mX <- fx[[1L]]
  }
  line_fixed <- function(rows) {
    ok <- rep(TRUE, length(rows))
    for (chr in names(gaps)) {
      f <- female[[chr]]
      m <- male[[chr]]
      a <- f[[1L]][rows, , drop = FALSE]
      ok <- ok & rowSums(a != f[[2L]][rows, , drop = FALSE]) == 0L &
        rowSums(a != m[[1L]][rows, , drop = FALSE]) == 0L &
        rowSums(a != m[[2L]][rows, , drop = FALSE]) == 0L
    }
    if (has_x) {
      a <- fx[[1L]][rows, , drop = FALSE]
      ok <- ok & rowSums(a != fx[[2L]][rows, , drop = FALSE]) == 0L &
        rowSums(a != mX[rows, , drop = FALSE]) == 0L
    }
    ok
  }
  active <- seq_len(n)
  active <- active[!line_fixed(active)]
  while (length(active)) {
    for (chr in names(gaps)) {
      g <- gaps[[chr]]
      f <- lapply(female[[chr]], function(h) h[active, , drop = FALSE])
      m <- lapply(male[[chr]], function(h) h[active, , drop = FALSE])
      daughter <- list(gamete(f, g), gamete(m, g))
      son <- list(gamete(f, g), gamete(m, g))
      for (s in 1:2) {
        female[[chr]][[s]][active, ] <- daughter[[s]]
        male[[chr]][[s]][active, ] <- son[[s]]
      }
    }
    if (has_x) {
      f <- lapply(fx, function(h) h[active, , drop = FALSE])
      father_x <- mX[active, , drop = FALSE]
      daughter_mat <- gamete(f, x_gaps)
      son_x <- gamete(f, x_gaps)
      fx[[1L]][active, ] <- daughter_mat
      fx[[2L]][active, ] <- father_x
      mX[active, ] <- son_x
    }
    active <- active[!line_fixed(active)]
  }
  list(auto = female, x = if (has_x) fx)
}

# The X chromosome of a backcross, intercross or four-way cross, as two haplotypes per
# individual: the mother's recombinant X first, the father's X second (a son's second is
# replaced by the Y afterwards).
breed_x <- function(plan, n, gaps, direction) {
  m <- length(gaps) + 1L
  if (plan$system == "fourway") {
    return(list(gamete(founder_pair(n, gaps, 1L, 2L), gaps), matrix(3L + direction, n, m)))
  }
  if (plan$backcrosses == 1L && plan$selfings == 0L) {
    # Direction 0: F1 mother (X of A and B) x A father. Direction 1: A mother x F1
    # father, whose X is his mother's, A: nothing segregates.
    from_f1 <- gamete(founder_pair(n, gaps, 1L, 2L), gaps)
    first <- from_f1
    first[direction == 1L, ] <- 1L
    return(list(first, matrix(1L, n, m)))
  }
  if (plan$backcrosses == 0L && plan$selfings == 1L) {
    # F1 mother (X of A and B) x F1 father, whose X is A (direction 0) or B (1).
    return(list(gamete(founder_pair(n, gaps, 1L, 2L), gaps), matrix(1L + direction, n, m)))
  }
  stop("no X chromosome is bred for this design", call. = FALSE)
}

# Character matrix of the classes of two (or one) haplotype matrices: the alleles of a
# four-way cross in the order mother, father; those of two strains sorted (AB, never
# BA); on X a male's one allele followed by Y.
class_names <- function(hs, info, on_x) {
  letters4 <- c("Y", "A", "B", "C", "D")
  first <- hs[[1L]]
  if (length(hs) == 1L) {
    out <- letters4[first + 1L]
  } else {
    second <- hs[[2L]]
    if (info$breeding$system != "fourway") {
      lo <- pmin(first, second)
      hi <- pmax(first, second)
      # A Y sorts after the X it pairs with.
      first <- ifelse(lo == 0L, hi, lo)
      second <- ifelse(lo == 0L, 0L, hi)
    }
    out <- paste0(letters4[first + 1L], letters4[second + 1L])
  }
  classes <- if (on_x) info$x$classes else info$classes
  stopifnot(all(out %in% classes))
  matrix(out, nrow(hs[[1L]]))
}

#' A cross object of simulated genotypes
#'
#' Internal. Calls the true classes of `sim` (from `breed_cross()`) with the design's
#' file codes, as `read_cross()` would give them: each class is called with the code of
#' the fewest classes that holds it; with probability `partial` the call is instead a
#' partly informative code (one holding the class and others, among `codes`), with
#' probability `error_prob` the class read is another of the design's (on X another of
#' the same sex) chosen at random, and with probability `missing` the call is missing.
#'
#' @param sim a result of `breed_cross()`.
#' @param error_prob,missing,partial probabilities of a typing error, of a missing
#'   call and of a partly informative call.
#' @param codes the file codes (of `cross_info(type)$codes`) that partly informative
#'   calls may use; NULL for all of them.
#' @return An object of class `cross`.
#' @keywords internal
#' @noRd
as_cross <- function(sim, error_prob = 0, missing = 0, partial = 0, codes = NULL) {
  info <- cross_info(sim$type)
  n <- length(sim$id)
  geno <- lapply(stats::setNames(names(sim$geno), names(sim$geno)), function(chr) {
    on_x <- sim$is_x[[chr]]
    truth <- sim$geno[[chr]]
    sets <- if (on_x) info$x$codes else info$sets
    classes <- if (on_x) info$x$classes else info$classes
    usable <- if (is.null(codes)) seq_along(sets) else which(info$codes %in% codes)
    read <- truth
    wrong <- stats::runif(length(read)) < error_prob
    if (any(wrong)) {
      male <- matrix(if (on_x) sim$sex == "male" else FALSE, n, ncol(truth))
      read[wrong] <- mapply(function(cl, is_male) {
        others <- setdiff(classes, cl)
        if (on_x) others <- others[grepl("Y$", others) == is_male]
        others[sample.int(length(others), 1L)]
      }, read[wrong], male[wrong])
    }
    full <- vapply(classes, function(cl) {
      size <- vapply(sets, function(s) if (cl %in% s) length(s) else Inf, 0)
      which.min(size)
    }, 1L)
    call <- matrix(full[read], n, ncol(truth))
    part <- stats::runif(length(call)) < partial
    for (cl in classes) {
      holds <- usable[vapply(sets[usable], function(s) cl %in% s && length(s) > 1L, NA)]
      at <- which(part & read == cl)
      if (length(holds) && length(at)) {
        call[at] <- holds[sample.int(length(holds), length(at), replace = TRUE)]
      }
    }
    call[stats::runif(length(call)) < missing] <- NA_integer_
    storage.mode(call) <- "integer"
    dimnames(call) <- dimnames(truth)
    call
  })
  structure(list(pheno = data.frame(id = sim$id, stringsAsFactors = FALSE), id = sim$id,
                 geno = geno, map = sim$map, type = sim$type, codes = info$codes,
                 sex = sim$sex, cross_direction = if (!is.null(info$x)) sim$direction,
                 is_x = sim$is_x), class = "cross")
}
