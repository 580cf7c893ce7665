# Joint genotype probabilities of pairs and of several loci: against sums over every
# state path of small chromosomes, and against the one-position probabilities.

# Joint posterior of every pair of positions of one individual's chain by summing over
# all state paths: emit (n_pos x k, chance of its reading at each position in each
# state), prior (k), trans (list of k x k, one per interval). Returns [k, k, n_pos,
# n_pos], element [g, h, a, b] = P(state g at a, h at b).
brute_pairs <- function(emit, prior, trans) {
  k <- length(prior)
  n_pos <- nrow(emit)
  paths <- as.matrix(expand.grid(rep(list(seq_len(k)), n_pos)))
  w <- prior[paths[, 1L]] * emit[1L, paths[, 1L]]
  for (p in seq_len(n_pos - 1L)) {
    w <- w * trans[[p]][cbind(paths[, p], paths[, p + 1L])] * emit[p + 1L, paths[, p + 1L]]
  }
  w <- w / sum(w)
  out <- array(0, c(k, k, n_pos, n_pos))
  for (a in seq_len(n_pos)) for (b in seq_len(n_pos)) {
    cell <- cbind(paths[, a], paths[, b])
    for (r in seq_len(nrow(paths))) {
      out[cell[r, 1L], cell[r, 2L], a, b] <- out[cell[r, 1L], cell[r, 2L], a, b] + w[r]
    }
  }
  out
}

# Chance of reading each code (rows: missing, then the design's codes) in each state:
# 1 - eps inside the code's set, eps shared by the states outside it.
code_emission <- function(sets, classes, eps) {
  rows <- lapply(sets, function(s) {
    inside <- classes %in% s
    if (all(inside)) rep(1, length(classes)) else ifelse(inside, 1 - eps, eps / sum(!inside))
  })
  rbind(rep(1, length(classes)), do.call(rbind, rows))
}

# Markers at 0, 7, 7 and 15 cM (two at one position), calls drawn at random with some
# missing, for a design; at step 5 the chromosome has positions 0, 5, 7, 7, 10, 15.
joint_test_cross <- function(type, n = 5L) {
  info <- sorvex:::cross_info(type)
  map <- list(`1` = c(m1 = 0, m2 = 7, m3 = 7, m4 = 15), `2` = c(m5 = 0, m6 = 20))
  geno <- lapply(map, function(m) {
    g <- matrix(sample.int(length(info$codes), n * length(m), replace = TRUE), n)
    g[sample.int(length(g), length(g) %/% 5L)] <- NA
    g
  })
  cross <- make_cross(geno, map, type)
  cross$codes <- info$codes
  cross
}

test_that("joints of all pairs on a chromosome agree with enumeration of every path", {
  local_test_seed(24)
  for (type in c("bc", "f2", "ril_self", "f3", "fourway")) {
    info <- sorvex:::cross_info(type)
    cross <- joint_test_cross(type)
    for (eps in c(1e-4, 0.05)) {
      gp <- calc_genoprob(cross, step = 5, error_prob = eps)
      pos <- attr(gp, "map")[["1"]]
      n_pos <- length(pos)
      k <- length(info$classes)
      # every ordered pair, so runs restart and pairs come swapped
      pairs <- expand.grid(a = seq_len(n_pos), b = seq_len(n_pos))
      joint <- sorvex:::joint_genoprob(gp, "1", pairs$a, "1", pairs$b)
      expect_identical(dimnames(joint)[[3L]], sorvex:::joint_class_names(info$classes, info$classes))
      rf <- haldane(diff(unname(pos)))
      trans <- lapply(rf, function(r) {
        j <- exact_joint(info, r)
        j / rowSums(j)
      })
      prior <- rowSums(exact_joint(info, 0.1))
      emission <- code_emission(info$sets, info$classes, eps)
      col <- match(names(pos), colnames(cross$geno[["1"]]), nomatch = 0L)
      for (i in seq_len(nrow(cross$geno[["1"]]))) {
        codes <- ifelse(col > 0L, cross$geno[["1"]][i, pmax(col, 1L)], 0L)
        codes[is.na(codes)] <- 0L
        expected <- brute_pairs(emission[codes + 1L, , drop = FALSE], prior, trans)
        got <- array(joint[i, , ], c(nrow(pairs), k, k))
        want <- t(vapply(seq_len(nrow(pairs)), function(p) {
          as.vector(expected[, , pairs$a[p], pairs$b[p]])
        }, numeric(k * k)))
        expect_lt(max(abs(matrix(got, nrow(pairs)) - want)), 1e-12,
                  label = sprintf("%s, individual %d, error_prob %g", type, i, eps))
      }
    }
  }
})

test_that("X pairs follow each individual's classes and agree with enumeration", {
  local_test_seed(7)
  n <- 8L
  map <- list(`1` = c(a1 = 0, a2 = 12), X = c(m1 = 0, m2 = 6, m3 = 6, m4 = 17))
  geno <- list(`1` = matrix(sample.int(5L, 2L * n, replace = TRUE), n),
               X = matrix(sample(c(1:5, NA), 4L * n, replace = TRUE), n))
  cross <- make_cross(geno, map, "f2")
  cross$sex <- rep(c("female", "male"), each = 4L)
  cross$cross_direction <- rep(c(0L, 1L), 4L)
  cross$is_x <- c(`1` = FALSE, X = TRUE)
  eps <- 0.05
  gp <- suppressMessages(calc_genoprob(cross, step = 5, error_prob = eps))
  pos <- attr(gp, "map")$X
  classes <- dimnames(gp$X)[[3L]]
  expect_identical(classes, c("AA", "AB", "BB", "AY", "BY"))
  pairs <- expand.grid(a = seq_along(pos), b = seq_along(pos))
  joint <- sorvex:::joint_genoprob(gp, "X", pairs$a, "X", pairs$b)
  sets <- list(c("AA", "AY"), "AB", c("BB", "BY"), c("AA", "AB", "AY"), c("AB", "BB", "BY"))
  col <- match(names(pos), colnames(cross$geno$X), nomatch = 0L)
  trans <- lapply(haldane(diff(unname(pos))), function(r) matrix(c(1 - r, r, r, 1 - r), 2L))
  for (i in seq_len(n)) {
    states <- if (cross$sex[i] == "male") c("AY", "BY")
              else if (cross$cross_direction[i] == 1L) c("AB", "BB") else c("AA", "AB")
    # a call informs only when it stands for exactly one of the two states
    emit <- t(vapply(col, function(c) {
      code <- if (c > 0L) cross$geno$X[i, c] else NA
      held <- if (is.na(code)) c(TRUE, TRUE) else states %in% sets[[code]]
      if (sum(held) == 1L) ifelse(held, 1 - eps, eps) else c(1, 1)
    }, numeric(2)))
    expected <- brute_pairs(emit, c(0.5, 0.5), trans)
    got <- array(joint[i, , ], c(nrow(pairs), 5L, 5L))
    s <- match(states, classes)
    for (p in seq_len(nrow(pairs))) {
      want <- matrix(0, 5L, 5L)
      want[s, s] <- expected[, , pairs$a[p], pairs$b[p]]
      expect_lt(max(abs(got[p, , ] - want)), 1e-12, label = sprintf("individual %d", i))
    }
  }
})

test_that("the joint's margins, diagonal, transpose and run order are those of the positions", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 2))
  for (chr in c("1", "X")) {
    x <- gp[[chr]]
    d <- dim(x)
    k <- d[3L]
    a <- c(1L, 1L, 1L, 9L, 9L, 30L, 4L)
    b <- c(1L, 5L, 30L, 30L, 2L, 9L, d[2L])
    joint <- sorvex:::joint_genoprob(gp, chr, a, chr, b)
    cells <- array(joint, c(d[1L], length(a), k, k))
    # margins are the one-position posteriors, reached by another sum
    expect_equal(apply(cells, c(1, 2, 3), sum), x[, a, , drop = FALSE], tolerance = 1e-12,
                 ignore_attr = TRUE)
    expect_equal(apply(cells, c(1, 2, 4), sum), x[, b, , drop = FALSE], tolerance = 1e-12,
                 ignore_attr = TRUE)
    # the same position: the posterior itself on the diagonal, in the same arithmetic
    diag_cells <- cells[, 1L, , ]
    expect_identical(diag_cells[cbind(rep(seq_len(d[1L]), k), rep(seq_len(k), each = d[1L]),
                                      rep(seq_len(k), each = d[1L]))], as.vector(x[, 1L, ]))
    for (g in seq_len(k)) diag_cells[, g, g] <- 0
    expect_identical(max(diag_cells), 0)
    # (9, 30) and (30, 9) are transposes; each pair is the same alone, whatever run it
    # came in
    expect_identical(cells[, 4L, , ], aperm(cells[, 6L, , ], c(1L, 3L, 2L)))
    for (p in seq_along(a)) {
      alone <- sorvex:::joint_genoprob(gp, chr, a[p], chr, b[p])
      expect_identical(alone[, 1L, ], joint[, p, ])
    }
    expect_identical(dimnames(joint)[[2L]][4L], paste(dimnames(x)[[2L]][c(9L, 30L)], collapse = ":"))
  }
})

test_that("positions of one locus have a diagonal joint, as do loci at one position", {
  cross <- joint_test_cross("f2", n = 20L)
  gp <- calc_genoprob(cross, step = 5, error_prob = 0.01)
  pos <- attr(gp, "map")[["1"]]
  same <- which(unname(pos) == 7)
  expect_length(same, 2L)
  joint <- array(sorvex:::joint_genoprob(gp, "1", same[1L], "1", same[2L]), c(20L, 3L, 3L))
  off <- joint
  for (g in 1:3) off[, g, g] <- 0
  expect_identical(max(off), 0)
  expect_equal(joint[, 1, 1], unname(gp[["1"]][, same[1L], 1L]), tolerance = 1e-14)
})

test_that("the full two-locus model of a pair at one position is the one-locus model", {
  gp <- calc_genoprob(example_cross, step = 5)
  y <- example_cross$pheno$trait
  ok <- !is.na(y)
  y <- y[ok]
  flag <- as.integer(y == 0)
  z <- matrix(0, length(y), 0L)
  at <- 11L
  joint <- sorvex:::joint_genoprob(gp, "2", at, "2", at)[ok, 1L, ]
  # six of the nine joint classes are empty: the fit leaves them out
  expect_identical(sum(colSums(joint) > 0), 3L)
  two <- sorvex:::fit_mixture(joint, flag, y, z)
  one <- sorvex:::fit_mixture(gp[["2"]][ok, at, ], flag, y, z)
  expect_equal(two$loglik, one$loglik, tolerance = 1e-9)
})

test_that("pairs on two chromosomes are products; loci of one chromosome chain exactly", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 2))
  a <- gp[["2"]]
  x <- gp[["X"]]
  joint <- sorvex:::joint_genoprob(gp, "2", c(3L, 10L), "X", c(5L, 1L))
  expect_identical(dim(joint), c(300L, 2L, 15L))
  expect_identical(dimnames(joint)[[3L]][c(1L, 4L, 15L)], c("AA:AA", "AA:AB", "BB:BY"))
  for (g2 in 1:5) for (g1 in 1:3) {
    expect_identical(unname(joint[, , g1 + 3L * (g2 - 1L)]),
                     unname(cbind(a[, 3L, g1] * x[, 5L, g2], a[, 10L, g1] * x[, 1L, g2])))
  }

  # three loci of one chromosome in the caller's order (not sorted), against the sum
  # over every path of small chromosomes; and with a locus of another chromosome
  local_test_seed(3)
  cross <- joint_test_cross("f2", n = 6L)
  eps <- 0.02
  small <- calc_genoprob(cross, step = 5, error_prob = eps)
  info <- sorvex:::cross_info("f2")
  pos <- attr(small, "map")[["1"]]
  loci <- c(5L, 1L, 3L)
  got <- sorvex:::loci_genoprob(small, "1", loci)
  expect_identical(dim(got), c(6L, 27L))
  expect_identical(colnames(got)[c(1L, 2L, 4L, 27L)], c("AA:AA:AA", "AB:AA:AA", "AA:AB:AA", "BB:BB:BB"))
  trans <- lapply(haldane(diff(unname(pos))), function(r) {
    j <- exact_joint(info, r)
    j / rowSums(j)
  })
  emission <- code_emission(info$sets, info$classes, eps)
  col <- match(names(pos), colnames(cross$geno[["1"]]), nomatch = 0L)
  for (i in 1:6) {
    codes <- ifelse(col > 0L, cross$geno[["1"]][i, pmax(col, 1L)], 0L)
    codes[is.na(codes)] <- 0L
    emit <- emission[codes + 1L, , drop = FALSE]
    paths <- as.matrix(expand.grid(rep(list(1:3), length(pos))))
    w <- c(0.25, 0.5, 0.25)[paths[, 1L]] * emit[1L, paths[, 1L]]
    for (p in seq_len(length(pos) - 1L)) {
      w <- w * trans[[p]][cbind(paths[, p], paths[, p + 1L])] * emit[p + 1L, paths[, p + 1L]]
    }
    want <- numeric(27)
    cls <- paths[, loci[1L]] + 3L * (paths[, loci[2L]] - 1L) + 9L * (paths[, loci[3L]] - 1L)
    for (r in seq_along(w)) want[cls[r]] <- want[cls[r]] + w[r]
    expect_lt(max(abs(got[i, ] - want / sum(w))), 1e-12)
  }
  # loci at one position, and a locus of another chromosome between them
  two <- sorvex:::loci_genoprob(small, c("1", "2", "1"), c(2L, 1L, 2L))
  arr <- array(two, c(6L, 3L, 3L, 3L))
  expect_equal(arr[, 1, 2, 1], unname(small[["1"]][, 2L, 1L] * small[["2"]][, 1L, 2L]),
               tolerance = 1e-14)
  expect_identical(max(arr[, 1, , 2]), 0)
  expect_identical(sorvex:::loci_genoprob(small, "2", 3L), small[["2"]][, 3L, ])
})

test_that("subsets keep the markers, and objects without them still pair chromosomes", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 5))
  ids <- dimnames(gp[[1L]])[[1L]]
  rows <- c(40L, 3L, 250L, 7L)
  full <- sorvex:::joint_genoprob(gp, "X", c(2L, 2L), "X", c(6L, 11L))
  sub <- gp[ids[rows], c("X", "3")]
  expect_identical(names(attr(sub, "markers")), c("X", "3"))
  expect_identical(sorvex:::joint_genoprob(sub, "X", c(2L, 2L), "X", c(6L, 11L)),
                   full[rows, , , drop = FALSE])
  expect_identical(sorvex:::joint_genoprob(subset(gp, ind = rows, chr = "3"), "3", 1L, "3", 4L),
                   sorvex:::joint_genoprob(gp, "3", 1L, "3", 4L)[rows, , , drop = FALSE])

  bare <- unclass(gp)
  attr(bare, "markers") <- NULL
  err <- expect_sorvex_error(sorvex:::joint_genoprob(bare, "3", 1L, "3", 4L),
                             "argument", "genoprob")
  expect_match(conditionMessage(err), "`genoprob`.*calc_genoprob\\(\\)")
  expect_sorvex_error(sorvex:::loci_genoprob(bare, c("3", "3"), c(1L, 2L)),
                      "argument", "genoprob")
  expect_identical(sorvex:::joint_genoprob(bare, "3", 1L, "1", 4L),
                   sorvex:::joint_genoprob(gp, "3", 1L, "1", 4L))
  expect_sorvex_error(sorvex:::joint_genoprob(gp, "3", 1L, "3", 400L),
                      "argument", "pos2")
  expect_sorvex_error(sorvex:::joint_genoprob(gp, "9", 1L, "3", 1L),
                      "argument", "chr1")
})

test_that("one call over several chromosome pairs is their calls put together", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 5))
  chr1 <- c("1", "1", "2", "2")
  chr2 <- c("1", "2", "2", "1")
  pos1 <- c(2L, 4L, 1L, 6L)
  pos2 <- c(7L, 3L, 5L, 6L)
  all <- sorvex:::joint_genoprob(gp, chr1, pos1, chr2, pos2)
  for (p in 1:4) {
    expect_identical(all[, p, , drop = FALSE],
                     sorvex:::joint_genoprob(gp, chr1[p], pos1[p], chr2[p], pos2[p]))
  }
  expect_sorvex_error(sorvex:::joint_genoprob(gp, "1", c(1L, 1L), c("2", "X"), c(1L, 1L)),
                      "argument", "chr2")
})
