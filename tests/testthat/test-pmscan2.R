# The two-dimensional scan: its LODs against glm/lm where genotypes are known, its
# one-locus fits against pmscan(), the nesting of its models, identical results on
# every back end, its permutations and its argument errors.

# A small piece of the example cross: `n` individuals, chromosomes `chr`, with the
# trait and sex as a covariate.
small_example <- function(chr = c("2", "3"), n = 120, step = 10) {
  probs <- suppressMessages(calc_genoprob(example_cross, step = step))
  ids <- example_cross$pheno$id[seq_len(n)]
  list(genoprob = probs[ids, chr],
       pheno = setNames(example_cross$pheno$trait, example_cross$pheno$id)[ids],
       covar = data.frame(sex = example_cross$pheno$sex,
                          row.names = example_cross$pheno$id)[ids, , drop = FALSE])
}

# glm of the point-mass flag and ML lm of the others on the factors `f` (a list) and
# the covariate `z`: log10 likelihoods of the joint model and of each part.
glm_lm_loglik <- function(f, flag, y, z) {
  d <- if (length(f)) data.frame(f, z = z) else data.frame(z = z)
  form <- stats::reformulate(c(names(f), "z"), "v")
  d$v <- flag
  bin <- suppressWarnings(glm(form, binomial(), d,
                              control = glm.control(epsilon = 1e-14, maxit = 100)))
  off <- d[flag == 0, , drop = FALSE]
  off$v <- y[flag == 0]
  cont <- lm(form, off)
  ll <- c(bin = as.numeric(logLik(bin)), cont = as.numeric(logLik(cont, REML = FALSE))) / log(10)
  c(joint = sum(ll), ll)
}

test_that("with known genotypes the full and additive LODs are those of glm and lm", {
  # two chromosomes of one position each: the joint probabilities are the products
  with_test_seed(41, {
    n <- 500
    g1 <- sample.int(3, n, replace = TRUE, prob = c(1, 2, 1))
    g2 <- sample.int(3, n, replace = TRUE, prob = c(1, 2, 1))
    z <- rnorm(n)
    eta <- -0.3 + 0.6 * (g1 == 3) - 0.5 * (g2 == 1) + 0.9 * (g1 == 2 & g2 == 2) + 0.3 * z
    flag <- as.integer(runif(n) < plogis(eta))
    y <- ifelse(flag == 1, 0, 5 + 0.5 * g1 - 0.4 * (g2 == 3) + 0.6 * (g1 == 1 & g2 == 3) +
                  0.2 * z + rnorm(n))
  })
  ids <- sprintf("i%03d", seq_len(n))
  one_pos <- function(g, name) {
    a <- array(outer(g, 1:3, "==") * 1, c(n, 1, 3),
               dimnames = list(ids, name, c("AA", "AB", "BB")))
    attr(a, "map") <- setNames(0, name)
    a
  }
  probs <- list(`1` = one_pos(g1, "m1"), `2` = one_pos(g2, "m2"))
  pheno <- setNames(y, ids)
  covar <- data.frame(z = z, row.names = ids)
  scan <- pmscan2(probs, pheno, covar, parts = TRUE)
  expect_identical(nrow(scan), 1L)
  f1 <- factor(g1)
  f2 <- factor(g2)
  none <- glm_lm_loglik(list(), flag, y, z)
  full <- glm_lm_loglik(list(g = interaction(f1, f2)), flag, y, z)
  add <- glm_lm_loglik(list(f1 = f1, f2 = f2), flag, y, z)
  s1 <- glm_lm_loglik(list(f1 = f1), flag, y, z)
  s2 <- glm_lm_loglik(list(f2 = f2), flag, y, z)
  for (kind in c("joint", "bin", "cont")) {
    pre <- if (kind == "joint") "" else paste0(kind, "_")
    want <- c(full = full[[kind]] - none[[kind]], add = add[[kind]] - none[[kind]],
              int = full[[kind]] - add[[kind]],
              fv1 = full[[kind]] - max(s1[[kind]], s2[[kind]]),
              av1 = add[[kind]] - max(s1[[kind]], s2[[kind]]))
    got <- unlist(scan[1L, paste0(pre, names(want))])
    expect_equal(unname(got), unname(want), tolerance = 1e-6, label = kind)
  }
  expect_equal(scan$loglik_full, full[["joint"]], tolerance = 1e-6)
  expect_equal(scan$loglik_add, add[["joint"]], tolerance = 1e-6)
})

test_that("with known genotypes on one chromosome the pair LODs are those of glm and lm", {
  # every marker typed, a negligible error rate: the probabilities at the markers are
  # 0 or 1, and so are their joint ones
  with_test_seed(42, {
    n <- 400
    map <- list(`1` = c(m1 = 0, m2 = 15, m3 = 40))
    r <- 0.5 * (1 - exp(-2 * diff(map[[1]]) / 100))
    g <- matrix(0L, n, 3L)
    g[, 1] <- sample.int(3, n, replace = TRUE, prob = c(1, 2, 1))
    for (j in 2:3) {
      # each of the two gametes recombines with probability r
      a1 <- (g[, j - 1] >= 2) + 0L
      a2 <- (g[, j - 1] == 3) + 0L
      a1 <- ifelse(runif(n) < r[j - 1], 1L - a1, a1)
      a2 <- ifelse(runif(n) < r[j - 1], 1L - a2, a2)
      g[, j] <- a1 + a2 + 1L
    }
    flag <- as.integer(runif(n) < plogis(-0.4 + 0.7 * (g[, 1] == 2) + 0.5 * (g[, 3] == 3)))
    y <- ifelse(flag == 1, 0, 3 + 0.5 * g[, 1] + 0.4 * g[, 3] + rnorm(n))
  })
  cross <- make_cross(list(`1` = g), map, "f2")
  probs <- suppressMessages(calc_genoprob(cross, error_prob = 1e-12))
  pheno <- setNames(y, cross$id)
  scan <- suppressMessages(pmscan2(probs, pheno))
  at <- scan$marker1 == "m1" & scan$marker2 == "m3"
  expect_identical(sum(at), 1L)
  none <- glm_lm_loglik(list(), flag, y, rep(0, n))
  f1 <- factor(g[, 1])
  f3 <- factor(g[, 3])
  full <- glm_lm_loglik(list(g = interaction(f1, f3, drop = TRUE)), flag, y, rep(0, n))
  add <- glm_lm_loglik(list(f1 = f1, f3 = f3), flag, y, rep(0, n))
  expect_equal(scan$full[at], full[["joint"]] - none[["joint"]], tolerance = 1e-6)
  expect_equal(scan$add[at], add[["joint"]] - none[["joint"]], tolerance = 1e-6)
})

test_that("the one-locus fits are pmscan()'s at the positions kept, and the models nest", {
  x <- small_example(chr = c("2", "X"), n = 150, step = 10)
  scan <- suppressMessages(pmscan2(x$genoprob, x$pheno, x$covar, step = 20, parts = TRUE))
  one <- attr(scan, "one_locus")
  kept <- lapply(c("2", "X"), function(c) {
    m <- attr(x$genoprob, "map")[[c]]
    match(unique(one$marker[one$chr == c]), names(m))
  })
  for (k in 1:2) {
    # at least `step` apart, and every position left out within `step` of the one
    # kept before it
    m <- attr(x$genoprob, "map")[[k]]
    expect_gte(min(diff(m[kept[[k]]])), 20)
    before <- kept[[k]][findInterval(seq_along(m), kept[[k]])]
    expect_true(all(m - m[before] < 20 | seq_along(m) %in% kept[[k]]))
  }
  for (c in c("2", "X")) {
    i <- kept[[match(c, c("2", "X"))]]
    thin <- x$genoprob[c]
    thin[[c]] <- thin[[c]][, i, , drop = FALSE]
    attr(thin, "map")[[c]] <- attr(thin, "map")[[c]][i]
    attr(thin, "markers") <- NULL
    direct <- suppressMessages(pmscan(thin, x$pheno, x$covar, parts = TRUE, x_model = "full"))
    expect_identical(one$lod[one$chr == c], direct$lod, label = c)
    expect_identical(one$lod_cont[one$chr == c], direct$lod_cont, label = c)
  }
  expect_setequal(paste(scan$chr1, scan$chr2), c("2 2", "2 X", "X X"))
  kinds <- c("full", "add", "int", "fv1", "av1")
  expect_identical(attr(scan, "lod_kinds"),
                   c(kinds, paste0("bin_", kinds), paste0("cont_", kinds)))
  lods <- as.matrix(scan[attr(scan, "lod_kinds")])
  expect_false(anyNA(lods))
  nested <- grepl("int|fv1|av1", colnames(lods))
  expect_gte(min(lods[, nested]), -1e-6)
  expect_gte(min(lods[, !nested]), -1e-6)
  expect_identical(scan$int, scan$loglik_full - scan$loglik_add)
})

test_that("pair scans are bitwise identical over chunk sizes, workers, clusters and plans", {
  x <- small_example(chr = c("2", "3"), n = 100, step = 20)
  run <- function(...) strip(suppressMessages(pmscan2(x$genoprob, x$pheno, x$covar, ...)))
  whole <- run()
  for (size in c(1, 7)) {
    expect_identical(run(chunk_size = size), whole, label = sprintf("chunk_size %d", size))
  }
  skip_on_os("windows")
  expect_identical(run(cores = 2, chunk_size = 5), whole)
  cl <- local_psock(2L)
  expect_identical(run(cl = cl, chunk_size = 4), whole)
  local_future_plan("multisession")
  expect_identical(run(cl = "future", chunk_size = 6), whole)
})

test_that("pmscan2_perm() maxima are those of scans of the permuted data, and reproducible", {
  x <- small_example(chr = c("2", "3"), n = 100, step = 25)
  perm <- suppressMessages(pmscan2_perm(x$genoprob, x$pheno, x$covar, n_perm = 3, seed = 7))
  expect_s3_class(perm, "pmscan2_perm")
  expect_identical(dim(perm$maxima), c(3L, 5L))
  expect_identical(colnames(perm$maxima), perm$lod_kinds)
  again <- suppressMessages(pmscan2_perm(x$genoprob, x$pheno, x$covar, n_perm = 3, seed = 7,
                                         chunk_size = 2))
  expect_identical(again$maxima, perm$maxima)
  # the first permutation by hand: the phenotype side of the o[j]-th individual
  # paired with the genotypes of the j-th
  o <- draw_perms(100L, 1L, 7L)[, 1]
  ids <- names(x$pheno)
  moved <- suppressMessages(pmscan2(x$genoprob, setNames(x$pheno[o], ids),
                                    data.frame(sex = x$covar$sex[o], row.names = ids)))
  expect_equal(perm$maxima[1, ], vapply(perm$lod_kinds, function(k) max(moved[[k]]), 1),
               tolerance = 1e-6)
  # with X every permutation stays within sex and cross direction
  xx <- small_example(chr = c("2", "X"), n = 100, step = 10)
  px <- suppressMessages(pmscan2_perm(xx$genoprob, xx$pheno, xx$covar, step = 40, n_perm = 2,
                                      seed = 3))
  strata <- paste(attr(xx$genoprob, "sex"), attr(xx$genoprob, "cross_direction"))
  ox <- draw_perms(100L, 1L, 3L, strata)[, 1]
  expect_identical(strata[ox], strata)
  idx <- names(xx$pheno)
  moved <- suppressMessages(pmscan2(xx$genoprob, setNames(xx$pheno[ox], idx), step = 40,
                                    data.frame(sex = xx$covar$sex[ox], row.names = idx)))
  expect_equal(px$maxima[1, ], vapply(px$lod_kinds, function(k) max(moved[[k]]), 1),
               tolerance = 1e-6)
  skip_on_os("windows")
  forked <- suppressMessages(pmscan2_perm(x$genoprob, x$pheno, x$covar, n_perm = 3, seed = 7,
                                          cores = 2))
  expect_identical(forked$maxima, perm$maxima)
})

test_that("bad arguments are errors that name them", {
  x <- small_example(chr = c("2", "3"), n = 60, step = 20)
  cases <- list(
    list(args = list(chr = "7"), arg = "chr"),
    list(args = list(chr = c("2", "2")), arg = "chr"),
    list(args = list(chr = NA), arg = "chr"),
    list(args = list(step = 0), arg = "step"),
    list(args = list(step = c(5, 10)), arg = "step"),
    list(args = list(pheno = cbind(a = x$pheno, b = x$pheno)), arg = "pheno"),
    list(args = list(genoprob = x$genoprob[["2"]]), arg = "genoprob")
  )
  for (case in cases) {
    args <- utils::modifyList(list(genoprob = x$genoprob, pheno = x$pheno), case$args)
    expect_sorvex_error(do.call(pmscan2, args), "argument", case$arg)
  }
  # made by hand: no record of the markers for pairs on one chromosome
  bare <- lapply(unclass(x$genoprob), function(a) a)
  attr(bare, "map") <- attr(x$genoprob, "map")
  expect_sorvex_error(pmscan2(bare, x$pheno), "argument", "genoprob")
  # one position per chromosome leaves only pairs across them, which need no record
  single <- lapply(bare, function(a) a[, 1, , drop = FALSE])
  expect_s3_class(suppressMessages(pmscan2(single, x$pheno)), "pmscan2")
})
