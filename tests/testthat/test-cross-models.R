# Every cross model against routes that share nothing with it: the breeding simulated
# gamete by gamete, the mating systems enumerated exactly (helper-breeding.R), posterior
# probabilities summed over all state paths, and the scan's LOD against its chi-square
# limit and against glm + lm.

# The largest absolute difference of two arrays of one shape is below `tol`.
expect_close <- function(object, expected, tol, label = NULL) {
  expect_identical(dim(object), dim(expected))
  diff <- max(abs(object - expected))
  expect_lt(diff, tol, label = paste(label, "largest difference"))
}

model_types <- c("bc", "f2", "f3", "f4", "bc2", "bc1f2", "bc2f3", "dh", "haploid",
                 "ril_self", "ril_sib", "fourway")
x_types <- c("bc", "f2", "ril_sib", "fourway")

# 5, 20 and 50 cM between neighbours, and the wider pairs as well.
pair_map <- c(m1 = 0, m2 = 5, m3 = 25, m4 = 75)

# Each individual's X chain state (1 first, 2 second) from its true X class.
x_states <- function(sim, info) {
  st <- info$x$states(sim$sex == "male", sim$direction)
  g <- sim$geno$X
  s <- matrix(NA_integer_, nrow(g), ncol(g))
  s[g == st$first] <- 1L
  s[g == st$second] <- 2L
  s
}

test_that("two-locus frequencies of simulated breeding fit each model's joint frequencies", {
  set.seed(20231)
  for (type in model_types) {
    info <- sorvex:::cross_info(type)
    sim <- sorvex:::breed_cross(type, 1500, list(`1` = pair_map))
    g <- sim$geno[["1"]]
    for (pair in list(1:2, 2:3, 3:4, c(1L, 4L))) {
      r <- haldane_rf(diff(pair_map[pair]))
      expected <- sorvex:::cross_model_native(info$model, r)$joint[, , 1]
      observed <- pair_counts(g[, pair[1]], g[, pair[2]], info$classes)
      test <- pair_chisq(observed, expected)
      expect_gt(test[["p"]], 1e-3, label = sprintf("%s, markers %s: chi-square p", type,
                                                  paste(pair, collapse = "-")))
    }
  }
})

test_that("two-locus frequencies on the simulated X fit each X chain, every sex and direction", {
  set.seed(20232)
  for (type in x_types) {
    info <- sorvex:::cross_info(type)
    # A backcross whose F1 parent is the father has no segregating X (it is left out).
    direction <- if (is.na(info$x$drop_direction)) rep(0:1, length.out = 2000) else 0L
    sim <- sorvex:::breed_cross(type, 2000, list(X = pair_map),
                                sex = rep(c("female", "female", "male", "male"), 500),
                                direction = direction, x_chr = "X")
    s <- x_states(sim, info)
    # Every simulated class is one of the individual's two states.
    expect_false(anyNA(s), label = sprintf("%s X classes outside the states", type))
    for (grp in split(seq_len(nrow(s)), paste(sim$sex, sim$direction))) {
      for (pair in list(1:2, 2:3, 3:4)) {
        r <- haldane_rf(diff(pair_map[pair]))
        expected <- sorvex:::cross_model_native(info$x$chain, r)$joint[, , 1]
        observed <- pair_counts(s[grp, pair[1]], s[grp, pair[2]], 1:2)
        expect_gt(pair_chisq(observed, expected)[["p"]], 1e-3,
                  label = sprintf("%s X, %s, markers %s", type, sim$sex[grp[1]],
                                  paste(pair, collapse = "-")))
      }
    }
  }
  # With the F1 as father a backcross's X does not segregate.
  sim <- sorvex:::breed_cross("bc", 50, list(X = pair_map), direction = 1L, x_chr = "X")
  expect_setequal(unique(as.vector(sim$geno$X)), c("AA", "AY")[c(
    any(sim$sex == "female"), any(sim$sex == "male"))])
})

test_that("the models' numbers equal exact enumeration of the mating systems", {
  rf <- c(1e-4, 0.01, 0.05, 0.2, 0.35, 0.5)
  for (type in model_types) {
    info <- sorvex:::cross_info(type)
    m <- sorvex:::cross_model_native(info$model, rf)
    for (k in seq_along(rf)) {
      exact <- exact_joint(info, rf[k])
      at <- sprintf("%s at r = %g", type, rf[k])
      expect_close(m$joint[, , k], exact, 1e-10, label = paste(at, "joint"))
      expect_close(m$trans[, , k], exact / rowSums(exact), 1e-10, label = paste(at, "transitions"))
      expect_close(m$prior, rowSums(exact), 1e-10)
    }
  }
  for (type in x_types) {
    info <- sorvex:::cross_info(type)
    m <- sorvex:::cross_model_native(info$x$chain, rf)
    for (k in seq_along(rf)) {
      exact <- exact_x_joint(info, rf[k])
      expect_close(m$joint[, , k], exact, 1e-10,
                   label = sprintf("%s X joint at r = %g", type, rf[k]))
      expect_close(m$trans[, , k], exact / rowSums(exact), 1e-10)
    }
  }
})

test_that("the X of sib-mated lines fixes as derived: R = (8/3) r / (1 + 4r), A at 2/3", {
  for (r in c(0.001, 0.05, 0.2, 0.5)) {
    for (direction in 0:1) {
      f <- ril_sib_x_exact(r, direction)
      big <- if (direction == 0L) 1L else 2L  # the founding mother's strain
      rx <- 8 / 3 * r / (1 + 4 * r)
      expect_close(f[1, 2] + f[2, 1], rx, 1e-12)
      expect_close(f[big, big], 2 / 3 - rx / 2, 1e-12)
      expect_close(f[3L - big, 3L - big], 1 / 3 - rx / 2, 1e-12)
    }
  }
  # And the autosomes' classical results, the same way.
  for (r in c(0.01, 0.3)) {
    expect_equal(sum(diag(ril_self_exact(r))), 1 - 2 * r / (1 + 2 * r), tolerance = 1e-12)
    expect_equal(sum(diag(ril_sib_exact(r))), 1 - 4 * r / (1 + 6 * r), tolerance = 1e-12)
  }
})

# Markers at 0, 8, 8 and 30 cM (two at one locus), pseudo-markers every 10 cM: the
# posterior at each locus by summing over all state paths.
post_map <- c(m1 = 0, m2 = 8, m3 = 8, m4 = 30)
post_loci <- c(0, 8, 10, 20, 30)

# Individuals with every combination of codes (and missing) at m1, m2 and m4, and codes
# cycling at m3.
all_code_rows <- function(n_codes) {
  values <- c(seq_len(n_codes), NA)
  combos <- as.matrix(expand.grid(values, values, values))
  geno <- cbind(combos[, 1:2], rep_len(values, nrow(combos)), combos[, 3])
  storage.mode(geno) <- "integer"
  geno
}

# Emission of each reading (n_ind x k per position of `post_loci`) for code sets
# `sets` over the states `state_classes` (n_ind x k: the class each individual's state
# stands for): in the set 1 - eps; outside it eps shared by the classes outside.
code_emissions <- function(geno, sets, classes, eps) {
  at_locus <- list(1L, 2:3, integer(0), integer(0), 4L)
  lapply(at_locus, function(cols) {
    e <- matrix(1, nrow(geno), length(classes))
    for (j in cols) {
      for (s in seq_along(classes)) {
        code <- geno[, j]
        inside <- vapply(code, function(cd) is.na(cd) || classes[s] %in% sets[[cd]], NA)
        n_out <- vapply(code, function(cd) if (is.na(cd)) 1 else sum(!classes %in% sets[[cd]]), 1)
        e[, s] <- e[, s] * ifelse(is.na(code), 1, ifelse(inside, 1 - eps, eps / n_out))
      }
    }
    e
  })
}

brute_trans <- function(joint_of) {
  rf <- haldane_rf(diff(post_loci))
  joints <- lapply(rf, joint_of)
  list(prior = rowSums(joints[[1L]]), trans = lapply(joints, function(j) j / rowSums(j)))
}

test_that("posteriors at markers and pseudo-markers equal the sum over all state paths", {
  eps <- 0.02
  for (type in model_types) {
    info <- sorvex:::cross_info(type)
    geno <- all_code_rows(length(info$codes))
    cross <- make_cross(list(`1` = geno), list(`1` = post_map), type)
    cross$codes <- info$codes
    gp <- calc_genoprob(cross, step = 10, error_prob = eps)[["1"]]
    chain <- brute_trans(function(r) exact_joint(info, r))
    want <- brute_posterior(code_emissions(geno, info$sets, info$classes, eps),
                            chain$prior, chain$trans)
    # calc_genoprob's positions: m1, m2, m3, m4, then the pseudo-markers at 10 and 20.
    got <- gp[, c("m1", "m2", "c1.loc10", "c1.loc20", "m4"), , drop = FALSE]
    expect_close(unname(got), want, 1e-12, label = type)
    expect_identical(gp[, "m2", ], gp[, "m3", ])
  }
})

test_that("posteriors on X equal the sum over each individual's two-state paths", {
  eps <- 0.02
  for (type in x_types) {
    info <- sorvex:::cross_info(type)
    design <- info$x
    geno <- all_code_rows(length(info$codes))
    n <- nrow(geno)
    directions <- if (is.na(design$drop_direction)) 0:1 else 0L
    groups <- expand.grid(sex = c("female", "male"), direction = directions,
                          stringsAsFactors = FALSE)
    geno_all <- do.call(rbind, rep(list(geno), nrow(groups)))
    cross <- make_cross(list(X = geno_all), list(X = post_map), type)
    cross$codes <- info$codes
    cross$sex <- rep(groups$sex, each = n)
    cross$cross_direction <- rep(groups$direction, each = n)
    cross$is_x <- c(X = TRUE)
    gp <- suppressMessages(calc_genoprob(cross, step = 10, error_prob = eps))[["X"]]
    for (g in seq_len(nrow(groups))) {
      rows <- (g - 1L) * n + seq_len(n)
      st <- design$states(groups$sex[g] == "male", groups$direction[g])
      states <- c(st$first, st$second)
      # A call holding one of the two states alone tells them apart; others say nothing.
      x_sets <- lapply(design$codes, function(s) {
        held <- states %in% s
        if (sum(held) == 1L) states[held] else states
      })
      # The exact (A, B) frequencies, reordered so the individual's first state comes
      # first.
      ord <- if (substr(states[1L], 1L, 1L) == "A") 1:2 else 2:1
      chain <- brute_trans(function(r) exact_x_joint(info, r, groups$direction[g])[ord, ord])
      want <- brute_posterior(code_emissions(geno, x_sets, states, eps),
                              chain$prior, chain$trans)
      got <- gp[rows, c("m1", "m2", "cX.loc10", "cX.loc20", "m4"), states, drop = FALSE]
      expect_close(unname(got), want, 1e-12, label = sprintf(
        "%s X, %s, direction %d", type, groups$sex[g], groups$direction[g]))
      others <- setdiff(dimnames(gp)[[3L]], states)
      expect_true(all(gp[rows, , others] == 0))
    }
  }
})

# Known genotypes (probabilities 0 and 1) of `sim`'s chromosome as a scan array.
known_genoprob <- function(sim, info) {
  g <- sim$geno[[1L]]
  prob <- array(0, c(dim(g), length(info$classes)),
                dimnames = list(NULL, colnames(g), info$classes))
  for (s in seq_along(info$classes)) prob[, , s][g == info$classes[s]] <- 1
  prob
}

test_that("the null LOD at a position follows chi-square with 2(k - 1) df", {
  set.seed(20233)
  n_sim <- 250
  # Markers 1000 cM apart are independent: each is one simulation of the null.
  far <- stats::setNames(1000 * seq_len(n_sim), sprintf("m%d", seq_len(n_sim)))
  for (type in model_types) {
    info <- sorvex:::cross_info(type)
    sim <- sorvex:::breed_cross(type, 200, list(`1` = far))
    prob <- known_genoprob(sim, info)
    y <- ifelse(stats::runif(200) < 0.3, 0, stats::rnorm(200, 2))
    scan <- suppressMessages(pmscan(prob, y, map = list(`1` = far)))
    df <- 2 * (length(info$classes) - 1)
    p <- suppressWarnings(stats::ks.test(2 * log(10) * scan$lod, "pchisq", df))$p.value
    expect_gt(p, 0.01, label = sprintf("%s: KS p against chi-square(%d)", type, df))
  }
})

test_that("with known genotypes the LOD of inbred lines is glm + lm's", {
  set.seed(20234)
  for (type in c("ril_self", "ril_sib", "dh")) {
    info <- sorvex:::cross_info(type)
    sim <- sorvex:::breed_cross(type, 150, list(`1` = c(a = 0, b = 15, c = 60)))
    prob <- known_genoprob(sim, info)
    bb <- sim$geno[["1"]][, "b"] == "BB"
    # A locus at b: more at the mass and a higher mean off it in BB.
    flag <- stats::runif(150) < ifelse(bb, 0.55, 0.2)
    y <- ifelse(flag, 0, stats::rnorm(150, ifelse(bb, 2, 1)))
    scan <- suppressMessages(pmscan(prob, y, map = list(`1` = c(a = 0, b = 15, c = 60))))
    ref <- vapply(colnames(sim$geno[["1"]]), function(m) {
      gf <- factor(sim$geno[["1"]][, m], info$classes)
      cont <- !flag
      full <- logLik(glm(flag ~ gf, family = binomial())) + logLik(lm(y[cont] ~ gf[cont]))
      null <- logLik(glm(flag ~ 1, family = binomial())) + logLik(lm(y[cont] ~ 1))
      as.numeric(full - null) / log(10)
    }, 0)
    expect_equal(scan$lod, unname(ref), tolerance = 1e-7, label = type)
    expect_gt(scan$lod[2], 2)
  }
})

test_that("as_cross calls the truth with the design's codes, partial and missing calls", {
  set.seed(20235)
  sim <- sorvex:::breed_cross("fourway", 400, list(`1` = c(a = 0, b = 10), X = c(c = 0, d = 30)),
                              x_chr = "X", direction = rep(0:1, 200))
  info <- sorvex:::cross_info("fourway")
  exact <- sorvex:::as_cross(sim)
  # Every call is the code of exactly its class, on X the smallest set holding it.
  expect_identical(info$codes[exact$geno[["1"]]], as.vector(sim$geno[["1"]]))
  x_sets <- info$x$codes[exact$geno$X]
  expect_true(all(mapply(function(s, cl) cl %in% s, x_sets, as.vector(sim$geno$X))))
  gp <- calc_genoprob(exact, step = 0)
  expect_true(all(gp[["1"]][cbind(rep(1:400, 2), rep(1:2, each = 400),
                                  match(as.vector(sim$geno[["1"]]), info$classes))] > 0.99))
  expect_identical(exact$sex, sim$sex)
  expect_identical(exact$cross_direction, sim$direction)

  noisy <- sorvex:::as_cross(sim, missing = 0.2, partial = 0.3, codes = c("A", "C"))
  calls <- noisy$geno[["1"]]
  expect_lt(abs(mean(is.na(calls)) - 0.2), 0.03)
  part <- !is.na(calls) & calls > 4L
  expect_true(all(info$codes[calls[part]] %in% c("A", "C")))
  # A partial call holds the true class.
  held <- mapply(function(code, cl) cl %in% info$sets[[code]], calls[part], sim$geno[["1"]][part])
  expect_true(all(held))

  wrong <- sorvex:::as_cross(sim, error_prob = 0.1)
  err <- info$codes[wrong$geno[["1"]]] != as.vector(sim$geno[["1"]])
  expect_lt(abs(mean(err) - 0.1), 0.03)

  expect_error(sorvex:::breed_cross("dh", 5, list(X = 1:3), x_chr = "X"), "no sex chromosomes")
})

test_that("lines are inbred at every marker, and a line's X is one strain in both sexes", {
  set.seed(20236)
  map <- list(`1` = seq(0, 120, by = 20), X = c(0, 40, 80))
  sim <- sorvex:::breed_cross("ril_sib", 100, map, x_chr = "X")
  expect_true(all(sim$geno[["1"]] %in% c("AA", "BB")))
  expect_true(all(sim$geno$X[sim$sex == "female", ] %in% c("AA", "BB")))
  expect_true(all(sim$geno$X[sim$sex == "male", ] %in% c("AY", "BY")))
  sim <- sorvex:::breed_cross("ril_self", 100, map[1])
  expect_true(all(sim$geno[["1"]] %in% c("AA", "BB")))
})
