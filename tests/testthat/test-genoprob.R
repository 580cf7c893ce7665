# Posterior genotype probabilities by summing over every genotype path, written
# independently of the package: an intercross is followed as an ordered pair of
# gametes (four phase-known states, each gamete a two-state chain), a backcross as one.
brute_genoprob <- function(codes, rf, type, error_prob) {
  n_pos <- length(codes)
  sets <- list(1L, 2L, 3L, 1:2, 2:3)
  n_gen <- if (type == "bc") 2L else 3L
  emission <- function(code, g) {
    if (code == 0L) return(1)
    s <- sets[[code]]
    if (g %in% s) 1 - error_prob else error_prob / (n_gen - length(s))
  }
  # Phase-known states: backcross 1 = A, 2 = B from the F1 parent; intercross
  # (paternal, maternal) gametes in 1 = AA, 2 = AB, 3 = BA, 4 = BB.
  if (type == "bc") {
    genotype <- 1:2
    step_prob <- function(r, u, v) if (u == v) 1 - r else r
  } else {
    pat <- c(1L, 1L, 2L, 2L)
    mat <- c(1L, 2L, 1L, 2L)
    genotype <- pat + mat - 1L
    step_prob <- function(r, u, v) {
      (if (pat[u] == pat[v]) 1 - r else r) * (if (mat[u] == mat[v]) 1 - r else r)
    }
  }
  n_state <- length(genotype)
  trans_of <- function(r) outer(seq_len(n_state), seq_len(n_state), Vectorize(function(u, v) {
    step_prob(r, u, v)
  }))
  paths <- as.matrix(expand.grid(rep(list(seq_len(n_state)), n_pos)))
  weight <- rep(1 / n_state, nrow(paths))
  for (k in seq_len(n_pos)) {
    e <- vapply(genotype, function(g) emission(codes[k], g), numeric(1))
    weight <- weight * e[paths[, k]]
    if (k < n_pos) weight <- weight * trans_of(rf[k])[paths[, c(k, k + 1L)]]
  }
  out <- matrix(0, n_pos, n_gen)
  for (k in seq_len(n_pos)) {
    for (g in seq_len(n_gen)) out[k, g] <- sum(weight[genotype[paths[, k]] == g])
  }
  out / rowSums(out)
}

# Markers at 0, 7, 7 and 20 cM on chromosome "a" (two at one position) and one marker
# on "b"; with step 5 chromosome "a" has positions 0, 5, 7, 7, 10, 15, 20.
small_map <- function() list(a = c(m1 = 0, m2 = 7, m3 = 7, m4 = 20), b = c(m5 = 3))

test_that("calc_genoprob() agrees with enumeration of every genotype path", {
  geno_f2 <- rbind(c(1, 3, 3, 2), c(NA, 4, NA, 5), c(2, NA, 1, 3), c(NA, NA, NA, NA),
                   c(5, 5, 4, 1), c(3, 1, NA, NA))
  geno_bc <- rbind(c(1, 2, 2, 1), c(NA, 1, NA, 2), c(2, NA, 1, NA), c(NA, NA, NA, NA))
  closed_rf <- list(haldane = function(d) (1 - exp(-d / 50)) / 2,
                    kosambi = function(d) (exp(d / 25) - 1) / (exp(d / 25) + 1) / 2)
  for (type in c("bc", "f2")) {
    g <- if (type == "bc") geno_bc else geno_f2
    cross <- make_cross(list(a = g, b = g[, 2, drop = FALSE]), small_map(), type)
    for (mf in names(closed_rf)) {
      for (eps in c(1e-4, 0.05)) {
        gp <- calc_genoprob(cross, step = 5, error_prob = eps, map_function = mf)
        pos <- attr(gp, "map")$a
        expect_identical(unname(pos), c(0, 5, 7, 7, 10, 15, 20))
        col <- match(names(pos), colnames(cross$geno$a), nomatch = 0L)
        for (i in seq_len(nrow(g))) {
          codes <- ifelse(col > 0L, g[i, pmax(col, 1L)], 0L)
          codes[is.na(codes)] <- 0L
          expected <- brute_genoprob(codes, closed_rf[[mf]](diff(unname(pos))), type, eps)
          expect_lt(max(abs(unname(gp$a[i, , ]) - expected)), 1e-12)
        }
      }
    }
  }
})

test_that("with error_prob near 0 a typed marker has probability 1 for its genotype", {
  # The example has typing errors, each a double crossover at worst (about r^4 = 1e-8
  # for markers 10 cM apart): an error rate far below that still believes every reading.
  # (The X chromosome's codes stand for other classes: see test-genoprob-x.R.)
  cross <- example_cross
  gp <- suppressMessages(calc_genoprob(cross, step = 0, error_prob = 1e-20))
  for (chr in names(gp)[!attr(gp, "is_x")]) {
    g <- cross$geno[[chr]]
    full <- which(!is.na(g) & g <= 3L, arr.ind = TRUE)
    p <- gp[[chr]][cbind(full, g[full])]
    expect_true(all(p > 1 - 1e-10))
    # Partly informative codes exclude a genotype.
    part <- which(!is.na(g) & g >= 4L, arr.ind = TRUE)
    excluded <- ifelse(g[part] == 4L, 3L, 1L)
    expect_true(all(gp[[chr]][cbind(part, excluded)] < 1e-10))
  }
})

test_that("probabilities sum to 1 and lie in [0, 1] on the example cross", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 1, error_prob = 0.01,
                                       map_function = "kosambi"))
  for (prob in gp) {
    expect_true(all(prob >= 0 & prob <= 1))
    expect_lt(max(abs(apply(prob, 1:2, sum) - 1)), 1e-14)
  }
})

test_that("an individual without genotypes gets the prior everywhere", {
  geno <- rbind(c(NA, NA, NA, NA), c(1, 3, 3, 2))
  prior <- list(bc = c(0.5, 0.5), f2 = c(0.25, 0.5, 0.25))
  for (type in c("bc", "f2")) {
    g <- if (type == "bc") pmin(geno, 2) else geno
    gp <- calc_genoprob(make_cross(list(a = g), small_map()["a"], type), step = 1)
    p <- gp$a[1, , ]
    expect_lt(max(abs(p - matrix(prior[[type]], nrow(p), ncol(p), byrow = TRUE))), 1e-15)
  }
})

test_that("two markers at one position get the same probabilities, even when they disagree", {
  geno <- rbind(c(1, 1, 3, 1), c(1, 3, 1, 2), c(2, NA, 3, 3))
  gp <- calc_genoprob(make_cross(list(a = geno), small_map()["a"], "f2"), step = 0)
  expect_true(all(is.finite(gp$a)))
  expect_lt(max(abs(gp$a[, "m2", ] - gp$a[, "m3", ])), 1e-15)
  # AA and BB read at one position: one of them is an error, and AB would need two.
  expect_lt(gp$a[2, "m2", "AB"], 1e-3)
})

test_that("many disagreeing readings at one position do not underflow to NaN", {
  # A sample mix-up in a bin of co-located markers: k readings AA and k readings BB
  # (backcross: AB) at one cM. Either genotype needs k errors, so by symmetry each has
  # probability 1/2, and AB in an intercross needs 2k. Multiplying the readings one by
  # one underflowed once (eps / 2)^k fell below the smallest double.
  for (case in list(list(k = 100, eps = 1e-4), list(k = 2, eps = 1e-200))) {
    for (type in c("bc", "f2")) {
      other <- if (type == "bc") 2L else 3L
      geno <- matrix(rep(c(1L, other, NA), c(case$k, case$k, 1L)), 1L)
      n_mar <- ncol(geno)
      map <- list(a = stats::setNames(c(rep(30, n_mar - 1L), 40),
                                      sprintf("m%d", seq_len(n_mar))))
      gp <- calc_genoprob(make_cross(list(a = geno), map, type), step = 5,
                          error_prob = case$eps)
      expected <- if (type == "bc") c(0.5, 0.5) else c(0.5, 0, 0.5)
      expect_true(all(is.finite(gp$a)))
      # The two genotypes' log sums (about -1000) round differently: near 1e-13 each.
      expect_lt(max(abs(gp$a[1, "m1", ] - expected)), 1e-10)
      # Every reading at the bin gets the bin's probabilities.
      expect_identical(gp$a[1, "m1", ], gp$a[1, sprintf("m%d", n_mar - 1L), ])
    }
  }
})

test_that("a step that puts every pseudo-marker on a marker gives the markers alone", {
  # paste0() once named the empty set of pseudo-markers and the call failed.
  geno <- matrix(c(1L, 2L, 3L), 1L)
  map <- list(a = c(m1 = 0, m2 = 5, m3 = 10))
  for (step in c(5, 10, 15, 1000)) {
    gp <- calc_genoprob(make_cross(list(a = geno), map, "f2"), step = step)
    expect_identical(attr(gp, "map"), map)
    expect_identical(gp$a, calc_genoprob(make_cross(list(a = geno), map, "f2"), step = 0)$a)
  }
})

test_that("a marker named like a pseudo-marker keeps its name", {
  # make.unique() once renamed the later of the two, the marker at 20 cM.
  map <- list(a = c(m1 = 0, ca.loc5 = 20))
  gp <- calc_genoprob(make_cross(list(a = matrix(c(1L, 2L), 1L)), map, "f2"), step = 5)
  expect_identical(attr(gp, "map")$a,
                   c(m1 = 0, ca.loc5.1 = 5, ca.loc10 = 10, ca.loc15 = 15, ca.loc5 = 20))
})

test_that("the native entry rejects a genotype code beyond the cross type's", {
  # Codes 3 to 5 of a backcross would read past the emission table.
  bc <- cross_info("bc")
  sets <- code_set_matrix(bc$sets, bc$classes)
  expect_error(genoprob_native(matrix(c(1L, 3L), 2L), 1L, numeric(0), bc$model, sets, 1e-4),
               "genotype code 3 out of range 1..2", fixed = TRUE)
  expect_error(genoprob_native(matrix(1L, 1L), 1L, numeric(0), c(9L, 2L, 0L, 0L), sets, 1e-4),
               "not a known cross model", fixed = TRUE)
  expect_error(genoprob_native(matrix(1L, 1L), 1L, numeric(0), cross_info("f2")$model, sets,
                               1e-4), "one column per state", fixed = TRUE)
})

test_that("Haldane and Kosambi recombination fractions match their closed forms", {
  d <- c(0, 0.5, 10, 37.5, 100, 350)
  expect_lt(max(abs(map_to_rf(d, "haldane") - (1 - exp(-2 * d / 100)) / 2)), 1e-15)
  expect_lt(max(abs(map_to_rf(d, "kosambi") -
                      (exp(4 * d / 100) - 1) / (exp(4 * d / 100) + 1) / 2)), 1e-15)
  # A backcross typed AA at one marker: at an untyped marker d cM away the chance of AA
  # is (1 - e)(1 - r) + e r, with e the chance that the first reading is wrong.
  for (mf in c("haldane", "kosambi")) {
    for (dist in c(1, 15, 60)) {
      cross <- make_cross(list(a = matrix(c(1L, NA), 1L)), list(a = c(m1 = 0, m2 = dist)),
                          "bc")
      eps <- 0.01
      r <- map_to_rf(dist, mf)
      gp <- calc_genoprob(cross, step = 0, error_prob = eps, map_function = mf)
      expect_equal(gp$a[1, "m2", "AA"], (1 - eps) * (1 - r) + eps * r, tolerance = 1e-14)
    }
  }
})

test_that("a long densely typed chromosome does not underflow", {
  local_test_seed(1)
  n_mar <- 3000
  geno <- matrix(sample(c(1:5, NA), 4 * n_mar, replace = TRUE), 4)
  map <- list(x = stats::setNames(seq(0, by = 0.1, length.out = n_mar),
                                  sprintf("m%d", seq_len(n_mar))))
  gp <- calc_genoprob(make_cross(list(x = geno), map, "f2"), step = 0, error_prob = 0.2)
  expect_true(all(is.finite(gp$x)))
  expect_lt(max(abs(apply(gp$x, 1:2, sum) - 1)), 1e-14)
})

test_that("the result has one array per chromosome with the names and map pmscan needs", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 2.5))
  expect_s3_class(gp, "genoprob")
  expect_identical(names(gp), names(example_cross$geno))
  expect_identical(names(attr(gp, "map")), names(gp))
  expect_identical(attr(gp, "cross_type"), "f2")
  for (chr in names(gp)) {
    prob <- gp[[chr]]
    pos <- attr(gp, "map")[[chr]]
    classes <- if (chr == "X") c("AA", "AB", "BB", "AY", "BY") else c("AA", "AB", "BB")
    expect_identical(dim(prob), c(300L, length(pos), length(classes)))
    expect_identical(dimnames(prob), list(example_cross$id, names(pos), classes))
    expect_false(is.unsorted(pos))
    markers <- example_cross$map[[chr]]
    expect_identical(pos[names(markers)], markers)
    pseudo <- setdiff(names(pos), names(markers))
    expect_identical(pseudo, paste0("c", chr, ".loc", format(pos[pseudo], trim = TRUE,
                                                              drop0trailing = TRUE)))
  }
  expect_identical(attr(gp, "map")[["1"]][c("c1.loc2.5", "c1.loc5")], c(c1.loc2.5 = 2.5,
                                                                         c1.loc5 = 5))
  sub <- gp[c("3", "1")]
  expect_identical(names(attr(sub, "map")), c("3", "1"))
  expect_identical(attr(sub, "cross_type"), "f2")
  expect_identical(sub[["1"]], gp[["1"]])
  # Markers only, and a backcross has two genotypes.
  gp0 <- suppressMessages(calc_genoprob(example_cross, step = 0))
  expect_identical(attr(gp0, "map"), example_cross$map)
  bc <- make_cross(list(a = matrix(c(1L, 2L, NA, 1L), 2L)), list(a = c(m1 = 0, m2 = 3)),
                   "bc")
  expect_identical(dimnames(calc_genoprob(bc)$a)[[3]], c("AA", "AB"))
})

test_that("bad arguments of calc_genoprob() are rejected, naming the argument", {
  bc_bad <- make_cross(list(a = matrix(c(1L, 3L), 2L)), list(a = c(m1 = 0)), "bc")
  unsorted <- make_cross(list(a = matrix(1L, 1L, 2L)), list(a = c(m1 = 5, m2 = 0)), "f2")
  cases <- list(
    list(args = list(cross = list()), arg = "cross",
         msg = "`cross` must be an object of class \"cross\""),
    list(args = list(cross = structure(list(type = "ril"), class = "cross")), arg = "cross"),
    list(args = list(cross = unsorted), arg = "cross"),
    list(args = list(cross = bc_bad), arg = "cross",
         msg = "`cross` chromosome a has genotype code 3; the codes of a backcross are 1 to 2."),
    list(args = list(step = -1), arg = "step"),
    list(args = list(step = c(1, 2)), arg = "step"),
    list(args = list(step = NA), arg = "step"),
    list(args = list(step = 1e-300), arg = "step", msg = "`step` = 1e-300 gives"),
    list(args = list(error_prob = 0), arg = "error_prob"),
    list(args = list(error_prob = 1), arg = "error_prob"),
    list(args = list(error_prob = 1e-320), arg = "error_prob",
         msg = "strictly between 0 and 1 (at least 1e-300), not 9.99"),
    list(args = list(map_function = "morgan"), arg = "map_function",
         msg = '`map_function` must be one of "haldane", "kosambi", not "morgan".'),
    list(args = list(map_function = NULL), arg = "map_function")
  )
  for (case in cases) {
    args <- list(cross = example_cross)
    args[names(case$args)] <- case$args
    cnd <- expect_sorvex_error(do.call(calc_genoprob, args), "argument", case$arg)
    if (!is.null(case$msg)) expect_match(conditionMessage(cnd), case$msg, fixed = TRUE)
  }
})

test_that("print() of genotype probabilities gives the counts, each in its number", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 2))
  expect_identical(capture.output(print(gp)), c(
    sprintf("Genotype probabilities of an intercross (F2): 300 individuals, %d positions %s",
            sum(lengths(attr(gp, "map"))), "on 6 chromosomes."),
    "Pseudo-marker step 2 cM, error_prob 1e-04, haldane map function.",
    "X chromosome X: classes AA, AB, BB, AY, BY; 142 females, 158 males."
  ))
  one <- make_cross(list(a = matrix(1L, 1L, 1L)), list(a = c(m1 = 0)), "bc")
  expect_identical(
    capture.output(print(calc_genoprob(one)))[1],
    "Genotype probabilities of a backcross: 1 individual, 1 position on 1 chromosome."
  )
})
