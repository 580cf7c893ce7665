# Scans of the X chromosome and with an interacting covariate, against the models they
# reduce to when the genotypes are known: a logistic regression (glm) of being at the
# point mass plus a normal linear model fitted by maximum likelihood (lm) to the others.

# log10 likelihood of glm(flag ~ 0 + X) plus the ML fit of lm(y ~ 0 + X) off the mass.
two_part_loglik <- function(x, flag, y) {
  bin <- suppressWarnings(glm(flag ~ 0 + x, family = binomial()))
  off <- flag == 0
  lin <- lm(y[off] ~ 0 + x[off, , drop = FALSE])
  (as.numeric(logLik(bin)) + as.numeric(logLik(lin, REML = FALSE))) / log(10)
}

# Indicator columns of a factor, one per level that occurs.
indicators <- function(f) {
  f <- droplevels(factor(f))
  m <- outer(as.character(f), levels(f), `==`) * 1
  colnames(m) <- levels(f)
  m
}

test_that("X models with known genotypes are the logistic and linear models they reduce to", {
  for (type in c("f2", "bc")) {
    d <- sim_x_data(n = 240, n_pos = 5, type = type, sure = 1, sex_effect = 0.8,
                    x_effect = 1, locus = 3L, seed = 11)
    scan <- pmscan(d$probs, d$pheno, x_model = "full", tol = 1e-12)
    x <- scan[scan$chr == "X", ]
    flag <- as.integer(d$pheno == 0)
    male <- as.double(d$sex == "male")
    dir <- if (type == "f2") as.double(d$direction) else NULL
    null <- two_part_loglik(cbind(1, male, dir), flag, d$pheno)
    expect_equal(attr(scan, "null_loglik_x"), null, tolerance = 1e-8, info = type)
    pool <- sorvex:::x_design_of(type)$pool
    for (k in seq_len(nrow(x))) {
      real <- colnames(d$probs$X[, k, ])[max.col(d$probs$X[, k, ])]
      full <- two_part_loglik(cbind(indicators(real), dir), flag, d$pheno)
      additive <- two_part_loglik(cbind(indicators(pool[real]), male, dir), flag, d$pheno)
      expect_equal(x$loglik[k], full, tolerance = 1e-8, info = paste(type, k))
      expect_equal(x$lod[k], full - null, tolerance = 1e-8, info = paste(type, k))
      expect_equal(x$lod_int[k], full - additive, tolerance = 1e-8, info = paste(type, k))
    }
    # the default LOD on X is the additive model's against the null
    add <- pmscan(d$probs, d$pheno, tol = 1e-12)
    expect_equal(add$lod[add$chr == "X"], x$lod - x$lod_int, tolerance = 1e-8, info = type)
    expect_false("lod_int" %in% names(add))
  }
})

test_that("a covariate split of the genotype classes is the model with genotype-by-level terms", {
  d <- sim_x_data(n = 260, n_pos = 4, sure = 1, seed = 5)
  a <- d$probs[["1"]]
  # known genotypes on the autosome, so the mixture is the two regressions
  hard <- array(0, dim(a), dimnames(a))
  for (k in seq_len(dim(a)[2L])) {
    g <- max.col(a[, k, ])
    hard[cbind(seq_len(dim(a)[1L]), k, g)] <- 1
  }
  diet <- factor(sample(c("chow", "fat", "low"), dim(a)[1L], replace = TRUE))
  z <- rnorm(dim(a)[1L])
  covar <- data.frame(diet = diet, z = z, row.names = dimnames(a)[[1L]])
  map <- list(`1` = seq(0, 30, length.out = dim(a)[2L]))
  scan <- pmscan(list(`1` = hard), d$pheno, covar, interact = "diet", map = map,
                 tol = 1e-12)
  flag <- as.integer(d$pheno == 0)
  null <- two_part_loglik(cbind(1, indicators(diet)[, -1L], z), flag, d$pheno)
  for (k in seq_len(dim(a)[2L])) {
    geno <- factor(max.col(hard[, k, ]))
    split <- model.matrix(~ 0 + geno:diet)
    split <- split[, colSums(split) > 0, drop = FALSE]
    full <- two_part_loglik(cbind(split, z), flag, d$pheno)
    additive <- two_part_loglik(cbind(indicators(geno), indicators(diet)[, -1L], z), flag,
                                d$pheno)
    expect_equal(scan$loglik[k], full, tolerance = 1e-8, info = k)
    expect_equal(scan$lod[k], full - null, tolerance = 1e-8, info = k)
    expect_equal(scan$lod_int[k], full - additive, tolerance = 1e-8, info = k)
  }
  # the split LOD has (n_gen - 1) * L degrees of freedom, the interaction (n_gen - 1)(L - 1):
  # without `interact` the scan is the additive one, with the same null
  plain <- pmscan(list(`1` = hard), d$pheno, covar, map = map, tol = 1e-12)
  expect_equal(plain$lod, scan$lod - scan$lod_int, tolerance = 1e-8)
  expect_identical(attr(plain, "null_loglik"), attr(scan, "null_loglik"))
})

test_that("the autosomes are scanned as without an X chromosome, bit for bit", {
  d <- sim_x_data(n = 200, n_pos = 6, sex_effect = 1, seed = 3)
  auto <- list(`1` = d$probs[["1"]])
  map <- attr(d$probs, "map")["1"]
  alone <- pmscan(auto, d$pheno, d$covar, map = map, parts = TRUE)
  expect_message(both <- pmscan(d$probs, d$pheno, d$covar, parts = TRUE),
                 class = "sorvex_message_covar_absorbed")
  rows <- both$chr == "1"
  for (col in names(alone)) {
    expect_identical(both[[col]][rows], alone[[col]], info = col)
  }
  expect_identical(attr(both, "null_loglik"), attr(alone, "null_loglik"))
  expect_identical(attr(both, "x_chr"), "X")
  # sex given as a covariate is left out on X, where it enters the model anyway
  expect_message(pmscan(d$probs, d$pheno, d$covar), class = "sorvex_message_covar_absorbed")
})

test_that("a sex effect without a locus gives no X peak, where X scanned as an autosome does", {
  d <- sim_x_data(n = 300, n_pos = 11, sex_effect = 1.5, seed = 2)
  scan <- pmscan(d$probs, d$pheno)
  expect_lt(max(scan$lod[scan$chr == "X"]), 3)
  pooled <- sorvex:::pool_classes(d$probs$X, sorvex:::x_design_of("f2")$pool, c("AA", "AB", "BB"))
  naive <- suppressMessages(pmscan(pooled, d$pheno))
  expect_gt(max(naive$lod), 10)
})

test_that("a male-only locus is found more strongly with sex interacting, and an equal effect gives no interaction", {
  male_only <- sim_x_data(n = 300, x_effect = 1.5, seed = 3)
  add <- pmscan(male_only$probs, male_only$pheno)
  full <- pmscan(male_only$probs, male_only$pheno, x_model = "full")
  on_x <- add$chr == "X"
  expect_gt(max(full$lod[on_x]), max(add$lod[on_x]) + 2)
  expect_gt(max(full$lod_int[on_x]), 2)
  same <- sim_x_data(n = 300, x_effect = 1.5, x_effect_female = 1.5, seed = 3)
  both <- pmscan(same$probs, same$pheno, x_model = "full")
  at <- which.max(both$lod[on_x])
  expect_lt(both$lod_int[on_x][at], 1.5)
})

test_that("a numeric `interact` column is an argument error naming it, from every entry", {
  d <- sim_x_data(n = 120, n_pos = 3, seed = 4)
  covar <- d$covar
  covar$weight <- round(rnorm(nrow(covar), 20, 2), 1)
  covar$litter <- rep(1:4, length.out = nrow(covar))
  cases <- list(
    list(quote(pmscan(d$probs, d$pheno, covar, interact = "weight")), "weight"),
    list(quote(pmscan(d$probs, d$pheno, covar, interact = "litter")), "litter"),
    list(quote(pmscan_perm(d$probs, d$pheno, covar, interact = "weight", n_perm = 2,
                           seed = 1)), "weight"),
    list(quote(fit_locus(d$probs, d$pheno, covar, chr = "1", pos = 1, interact = "litter")),
         "litter")
  )
  for (case in cases) {
    err <- expect_sorvex_error(eval(case[[1]]), "argument", arg = "interact")
    expect_match(conditionMessage(err),
                 sprintf("`interact` needs a categorical column of `covar` (a factor, character or logical), but '%s' is numeric",
                         case[[2]]), fixed = TRUE)
  }
})

test_that("interacting covariates and X models reject what they cannot fit", {
  d <- sim_x_data(n = 120, n_pos = 3, seed = 4)
  covar <- d$covar
  covar$z <- rnorm(nrow(covar))
  expect_sorvex_error(pmscan(d$probs, d$pheno, covar, interact = "diet"),
                      "argument", arg = "interact")
  expect_sorvex_error(pmscan(d$probs, d$pheno, interact = "sex"),
                      "argument", arg = "interact")
  # a level with nobody at the point mass
  y <- d$pheno
  y[d$sex == "male" & y == 0] <- 5
  expect_error(pmscan(d$probs, y, covar, interact = "sex"), "Level 'male'.*nobody at",
               class = "sorvex_error_data")
  covar$batch <- rep(c("a", "b"), length.out = nrow(covar))
  expect_sorvex_error(pmscan(d$probs, d$pheno, covar, interact = "batch", x_model = "full"),
                      "argument", arg = "x_model")
  # an X chromosome without the sexes
  nosex <- d$probs
  attr(nosex, "sex") <- NULL
  expect_sorvex_error(pmscan(nosex, d$pheno), "argument", arg = "genoprob")
  # a genotype class that nobody has
  empty <- d$probs
  empty[["1"]][, , 3] <- 0
  empty[["1"]][, , 2] <- 1 - empty[["1"]][, , 1]
  expect_error(pmscan(empty, d$pheno), "nobody the genotype class 'BB'",
               class = "sorvex_error_argument")
})

test_that("males alone are scanned on X with their own two classes, as a plain array of them", {
  d <- sim_x_data(n = 200, n_pos = 5, x_effect = 1, seed = 12)
  males <- d$sex == "male"
  y <- d$pheno[males]
  scan <- suppressMessages(pmscan(d$probs, y))
  expect_identical(attr(scan, "x_classes"), c("AA", "BB"))
  x <- d$probs$X[males, , c("AY", "BY")]
  dir <- data.frame(cross_direction = d$direction[males], row.names = names(y))
  plain <- pmscan(list(X = x), y, dir, map = attr(d$probs, "map")["X"])
  expect_identical(scan$lod[scan$chr == "X"], plain$lod)
})

test_that("positions of X without genotype information give LOD 0, unfitted, in scans and permutations; fit_locus() refuses them", {
  # every X call missing: each individual at its prior, 1/2 on each of its two classes,
  # whose pooled priors differ by sex and direction
  cr <- example_cross
  cr$geno$X[] <- NA_integer_
  gp <- suppressMessages(calc_genoprob(cr, step = 10))
  trait <- setNames(cr$pheno$trait, cr$pheno$id)
  expect_message(
    expect_message(scan <- pmscan(gp[c("2", "X")], trait, parts = TRUE, x_model = "full"),
                   class = "sorvex_message_x_no_information"),
    class = "sorvex_message_dropped")
  x <- scan[scan$chr == "X", ]
  for (col in c("lod", "lod_bin", "lod_cont", "lod_int", "lod_int_bin", "lod_int_cont")) {
    expect_identical(x[[col]], numeric(nrow(x)), info = col)
  }
  expect_identical(x$loglik, rep(attr(scan, "null_loglik_x"), nrow(x)))
  expect_false(any(unlist(x[c("refit", "refit_bin", "refit_cont")])))
  # not fitted: the outcomes count the autosome's positions only
  expect_identical(sum(attr(scan, "outcomes")[, "lod"]), sum(scan$chr == "2"))
  # the terms are those of the model without a locus, at the covariate means
  ok <- !is.na(trait)
  flag <- as.integer(trait[ok] == 0)
  z <- cbind(male = cr$sex == "male", dir = cr$cross_direction)[ok, ]
  z <- sweep(z, 2, colMeans(z))
  bin <- glm(flag ~ z, family = binomial())
  cont <- lm(trait[ok][flag == 0] ~ z[flag == 0, ])
  expect_equal(x$bin_AA, rep(unname(coef(bin)[1]), nrow(x)), tolerance = 1e-8)
  expect_equal(x$cont_AB, rep(unname(coef(cont)[1]), nrow(x)), tolerance = 1e-8)
  perm <- suppressMessages(pmscan_perm(gp[c("2", "X")], trait, n_perm = 2, n_perm_x = 3,
                                       seed = 5))
  expect_identical(perm$X$maxima[, "lod"], numeric(3))
  expect_sorvex_error(suppressMessages(fit_locus(gp, trait, chr = "X", pos = 30)), "data",
                      arg = "pos")

  # some positions at the prior among informative ones: those alone are 0, and every
  # other is as in a scan without them
  d <- sim_x_data(n = 200, n_pos = 7, x_effect = 1, seed = 23)
  blank <- d$probs
  pair <- ifelse(d$sex == "male", "AY", ifelse(d$direction == 1L, "BB", "AA"))
  for (k in c(2L, 5L)) {
    blank$X[, k, ] <- 0
    blank$X[cbind(seq_along(pair), k, match(pair, dimnames(blank$X)[[3]]))] <- 0.5
    blank$X[, k, "AB"][d$sex == "female"] <- 0.5
    blank$X[, k, "BY"][d$sex == "male"] <- 0.5
  }
  expect_message(all_pos <- pmscan(blank["X"], d$pheno, parts = TRUE, x_model = "full"),
                 class = "sorvex_message_x_no_information")
  kept <- blank["X"]
  kept$X <- kept$X[, -c(2L, 5L), ]
  attr(kept, "map")$X <- attr(kept, "map")$X[-c(2L, 5L)]
  rest <- pmscan(kept, d$pheno, parts = TRUE, x_model = "full")
  lods <- c("lod", "lod_bin", "lod_cont", "lod_int", "lod_int_bin", "lod_int_cont")
  expect_identical(unlist(all_pos[c(2L, 5L), lods], use.names = FALSE), numeric(12))
  cols <- stats::setNames(nm = names(rest))
  expect_identical(lapply(cols, function(col) all_pos[[col]][-c(2L, 5L)]),
                   lapply(cols, function(col) rest[[col]]))
})
