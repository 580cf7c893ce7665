# fit_locus() on the X chromosome and with an interacting covariate, against glm() and
# the ML linear model where the genotypes are known, and against the scan.

# glm() of being at the point mass and the ML linear model of the others on the design
# `x` (no intercept): estimates, covariances and log-likelihoods.
two_part_fit <- function(x, flag, y) {
  bin <- suppressWarnings(glm(flag ~ 0 + x, family = binomial(),
                              control = glm.control(epsilon = 1e-14, maxit = 100)))
  off <- flag == 0
  lin <- lm(y[off] ~ 0 + x[off, , drop = FALSE])
  n_c <- sum(off)
  sigma <- sqrt(sum(residuals(lin)^2) / n_c)
  list(coef = unname(c(coef(bin), coef(lin), sigma)),
       se = unname(sqrt(c(diag(vcov(bin)), diag(vcov(lin)) * (n_c - ncol(x)) / n_c,
                          sigma^2 / (2 * n_c)))),
       vb = unname(vcov(bin)), vc = unname(vcov(lin)) * (n_c - ncol(x)) / n_c,
       ll_bin = as.numeric(logLik(bin)) / log(10),
       ll_cont = as.numeric(logLik(lin, REML = FALSE)) / log(10))
}

# Indicator columns of a factor, one per level, in the order of its levels.
indicator_cols <- function(f) {
  m <- outer(as.character(f), levels(f), `==`) * 1
  colnames(m) <- levels(f)
  m
}

centred <- function(...) {
  x <- cbind(...)
  sweep(x, 2, colMeans(x))
}

# The known class of every individual at position k of an array of 0/1 probabilities.
known_class <- function(a, k) dimnames(a)[[3]][max.col(a[, k, ])]

test_that("on X with known genotypes the additive and full models are glm plus the ML linear model, and the LODs are against the X null", {
  for (type in c("f2", "bc")) {
    d <- sim_x_data(n = 260, n_pos = 5, type = type, sure = 1, sex_effect = 0.8,
                    x_effect = 1, locus = 3L, seed = 21)
    flag <- as.integer(d$pheno == 0)
    male <- as.double(d$sex == "male")
    dir <- if (type == "f2") as.double(d$direction)
    real <- known_class(d$probs$X, 3)
    add <- fit_locus(d$probs, d$pheno, chr = "X", pos = 50)
    full <- fit_locus(d$probs, d$pheno, chr = "X", pos = 50, x_model = "full")
    expect_identical(c(add$model, full$model), c("x_additive", "x_full"))
    pooled <- factor(sorvex:::x_design_of(type)$pool[real], add$gen_names)
    ref_add <- two_part_fit(cbind(indicator_cols(pooled), centred(male, dir)), flag, d$pheno)
    ref_full <- two_part_fit(cbind(indicator_cols(factor(real, full$gen_names)),
                                   if (type == "f2") centred(dir)), flag, d$pheno)
    null <- two_part_fit(cbind(1, male, dir), flag, d$pheno)
    for (case in list(list(fit = add, ref = ref_add), list(fit = full, ref = ref_full))) {
      fit <- case$fit
      ref <- case$ref
      info <- paste(type, fit$model)
      # two iterative fits, each to its own tolerance
      expect_equal(unname(coef(fit)), ref$coef, tolerance = 1e-6, info = info)
      expect_equal(unname(sqrt(diag(vcov(fit)))), ref$se, tolerance = 1e-6, info = info)
      expect_equal(fit$lod_bin, ref$ll_bin - null$ll_bin, tolerance = 1e-6, info = info)
      expect_equal(fit$lod_cont, ref$ll_cont - null$ll_cont, tolerance = 1e-6, info = info)
      expect_equal(fit$lod, fit$lod_bin + fit$lod_cont, tolerance = 1e-8, info = info)
    }
    expect_identical(add$covar_names, c("sex_male", if (type == "f2") "cross_direction"))
    expect_identical(full$gen_names, if (type == "f2") c("AA", "AB", "BB", "AY", "BY")
                                     else c("AA", "AB", "AY", "BY"))
    # the interaction LOD is the full model against the additive one, part by part
    expect_equal(full$lod_int, full$lod - add$lod, tolerance = 1e-8, info = type)
    expect_equal(full$lod_int_cont, full$lod_cont - add$lod_cont, tolerance = 1e-8)
    expect_identical(full$additive$loglik, add$loglik)
    expect_identical(full$additive$coefficients, coef(add))
    # contrasts within each sex: the males' BY - AY, the females' a (or AB - AA)
    ct <- full$contrasts
    male_ct <- ct[ct$level == "male", ]
    k <- match(c("AY", "BY"), full$gen_names)
    n_b <- length(full$gen_names) + length(full$covar_names)
    expect_identical(male_ct$effect, c("BY - AY", "BY - AY"))
    expect_equal(male_ct$estimate, c(diff(ref_full$coef[k]), diff(ref_full$coef[n_b + k])),
                 tolerance = 1e-6)
    w <- c(-1, 1)
    expect_equal(male_ct$se, sqrt(c(w %*% ref_full$vb[k, k] %*% w,
                                    w %*% ref_full$vc[k, k] %*% w)), tolerance = 1e-6)
    fem <- ct[ct$level == "female" & ct$part == "cont", ]
    if (type == "f2") {
      expect_identical(fem$effect, c("additive", "dominance"))
      expect_equal(fem$estimate[1], (ref_full$coef[n_b + 3] - ref_full$coef[n_b + 1]) / 2,
                   tolerance = 1e-6)
    } else {
      expect_identical(fem$effect, "AB - AA")
      expect_equal(fem$estimate, ref_full$coef[n_b + 2] - ref_full$coef[n_b + 1],
                   tolerance = 1e-6)
    }
  }
})

test_that("with an interacting covariate the classes are genotype by level, on an autosome and on X", {
  d <- sim_x_data(n = 300, n_pos = 4, sure = 1, sex_effect = 0.5, x_effect = 1, seed = 8)
  a <- d$probs[["1"]]
  # known genotypes on the autosome too
  hard <- array(0, dim(a), dimnames(a))
  for (k in seq_len(dim(a)[2])) hard[cbind(seq_len(dim(a)[1]), k, max.col(a[, k, ]))] <- 1
  probs <- d$probs
  probs[["1"]] <- hard
  diet <- with_test_seed(4, factor(sample(c("chow", "fat"), dim(a)[1], replace = TRUE)))
  z <- with_test_seed(5, rnorm(dim(a)[1]))
  covar <- data.frame(diet = diet, z = z, row.names = dimnames(a)[[1]])
  flag <- as.integer(d$pheno == 0)
  male <- as.double(d$sex == "male")
  dir <- as.double(d$direction)
  fat <- as.double(diet == "fat")
  cases <- list(
    list(chr = "1", geno = factor(known_class(hard, 2), c("AA", "AB", "BB")),
         other = centred(z), null = cbind(1, fat, z), model = "interact"),
    list(chr = "X", geno = factor(sorvex:::x_design_of("f2")$pool[known_class(d$probs$X, 2)],
                                  c("AA", "AB", "BB")),
         other = centred(z, male, dir), null = cbind(1, fat, z, male, dir),
         model = "x_interact"))
  for (case in cases) {
    fit <- suppressMessages(fit_locus(probs, d$pheno, covar, chr = case$chr,
                                      pos = 30, interact = "diet"))
    split <- model.matrix(~ 0 + case$geno:diet)
    split <- split[, colSums(split) > 0, drop = FALSE]
    ref <- two_part_fit(cbind(split, case$other), flag, d$pheno)
    add <- two_part_fit(cbind(indicator_cols(case$geno), centred(fat), case$other), flag,
                        d$pheno)
    null <- two_part_fit(case$null, flag, d$pheno)
    info <- case$chr
    expect_identical(fit$model, case$model, info = info)
    expect_identical(fit$gen_names, paste0(rep(c("AA", "AB", "BB"), 2), ":",
                                           rep(c("chow", "fat"), each = 3)))
    expect_equal(unname(coef(fit)), ref$coef, tolerance = 1e-6, info = info)
    expect_equal(unname(sqrt(diag(vcov(fit)))), ref$se, tolerance = 1e-6, info = info)
    expect_equal(fit$lod, ref$ll_bin + ref$ll_cont - null$ll_bin - null$ll_cont,
                 tolerance = 1e-6, info = info)
    expect_equal(fit$lod_int, ref$ll_bin + ref$ll_cont - add$ll_bin - add$ll_cont,
                 tolerance = 1e-6, info = info)
    expect_equal(fit$lod_int_bin, ref$ll_bin - add$ll_bin, tolerance = 1e-6, info = info)
    expect_equal(unname(fit$additive$coefficients), add$coef, tolerance = 1e-6, info = info)
    # the additive effect within each diet, from the continuous means
    ct <- fit$contrasts[fit$contrasts$part == "cont" & fit$contrasts$effect == "additive", ]
    n_b <- 6 + ncol(case$other)
    expect_identical(ct$level, c("chow", "fat"))
    expect_equal(ct$estimate, (ref$coef[n_b + c(3, 6)] - ref$coef[n_b + c(1, 4)]) / 2,
                 tolerance = 1e-6, info = info)
  }
})

test_that("the fitted LODs are the scan's at that position", {
  d <- sim_x_data(n = 240, n_pos = 5, sure = 0.9, sex_effect = 0.6, x_effect = 1.2,
                  locus = 3L, seed = 9)
  covar <- d$covar
  covar$diet <- with_test_seed(2, sample(c("chow", "fat"), nrow(covar), replace = TRUE))
  cases <- list(list(x_model = "additive", interact = NULL, chr = "X"),
                list(x_model = "full", interact = NULL, chr = "X"),
                list(x_model = "additive", interact = "sex", chr = "X"),
                list(x_model = "additive", interact = "diet", chr = "1"),
                list(x_model = "additive", interact = "diet", chr = "X"))
  for (case in cases) {
    scan <- suppressMessages(pmscan(d$probs, d$pheno, covar, parts = TRUE, tol = 1e-10,
                                    maxit = 1e5, interact = case$interact,
                                    x_model = case$x_model))
    cols <- intersect(sorvex:::lod_names, names(scan))
    for (k in c(2L, 3L)) {
      row <- scan[scan$chr == case$chr, ][k, ]
      fit <- suppressMessages(fit_locus(d$probs, d$pheno, covar, chr = case$chr,
                                        pos = row$marker, interact = case$interact,
                                        x_model = case$x_model))
      info <- paste(case$chr, case$x_model, case$interact, k)
      # two EMs run to tight tolerances: the native one and fit_locus()'s
      for (col in cols) expect_equal(fit[[col]], row[[col]], tolerance = 1e-6, info = info)
    }
  }
})

test_that("fit_locus() names the argument it cannot use on X or for a split", {
  d <- sim_x_data(n = 120, n_pos = 3, seed = 4)
  covar <- d$covar
  covar$batch <- rep(c("a", "b"), length.out = nrow(covar))
  nosex <- d$probs
  attr(nosex, "sex") <- NULL
  cases <- list(
    list(args = list(covar = covar, chr = "X", interact = "diet"), arg = "interact"),
    list(args = list(chr = "1", interact = "sex"), arg = "interact"),
    list(args = list(covar = covar, chr = "X", interact = "batch", x_model = "full"),
         arg = "x_model"),
    list(args = list(chr = "X", start = c(0, 0, 0, 0, 0)), arg = "start"),
    list(args = list(chr = "Y"), arg = "chr"),
    list(args = list(chr = "X", x_model = "both"), arg = "x_model"),
    list(args = list(genoprob = nosex, chr = "X"), arg = "genoprob"))
  for (case in cases) {
    args <- list(genoprob = d$probs, pheno = d$pheno, pos = 0)
    args[names(case$args)] <- case$args
    expect_sorvex_error(suppressMessages(do.call(fit_locus, args)), "argument", case$arg)
  }
})

test_that("locus_covar() on X gives the additive model's classes, with or without a split", {
  d <- sim_x_data(n = 150, n_pos = 3, seed = 6)
  add <- fit_locus(d$probs, d$pheno, chr = "X", pos = 50)
  full <- fit_locus(d$probs, d$pheno, chr = "X", pos = 50, x_model = "full")
  pooled <- sorvex:::pool_classes(d$probs$X, sorvex:::x_design_of("f2")$pool, c("AA", "AB", "BB"))
  hand <- data.frame(sex = d$covar$sex, pooled[, 2, 2:3], row.names = rownames(d$covar))
  names(hand)[2:3] <- c("x02_AB", "x02_BB")
  expect_identical(locus_covar(add, d$covar), hand)
  expect_identical(locus_covar(full, d$covar), hand)
  # the split fit's prior holds the sex-specific classes
  expect_identical(full$prior, d$probs$X[, 2, ])
})

test_that("print, summary and plot say which model was fitted and show its classes", {
  d <- sim_x_data(n = 160, n_pos = 3, type = "bc", sex_effect = 0.5, x_effect = 1,
                  locus = 2L, seed = 12)
  covar <- d$covar
  covar$diet <- rep(c("chow", "fat"), length.out = nrow(covar))
  add <- fit_locus(d$probs, d$pheno, chr = "X", pos = 50)
  full <- fit_locus(d$probs, d$pheno, chr = "X", pos = 50, x_model = "full")
  diet <- suppressMessages(fit_locus(d$probs, d$pheno, covar, chr = "1", pos = 50,
                                     interact = "diet"))
  expect_snapshot({
    print(add)
    summary(full)
    print(diet)
  })
  pdf(NULL)
  on.exit(dev.off())
  for (fit in list(add, full, diet)) expect_invisible(plot(fit))
})

test_that("an intercross of direction 1 alone shows its X classes in the order AA, AB, BB in the scan, fit_locus() and its tables", {
  d <- sim_x_data(n = 260, n_pos = 5, directions = 1L, sure = 1, sex_effect = 0.8,
                  x_effect = 1, locus = 3L, seed = 24)
  # as calc_genoprob() gives it: AA, which nobody has there, left out
  at <- attributes(d$probs)
  d$probs$X <- d$probs$X[, , c("AB", "BB", "AY", "BY")]
  attributes(d$probs) <- at
  flag <- as.integer(d$pheno == 0)
  male <- as.double(d$sex == "male")
  real <- known_class(d$probs$X, 3)
  cases <- list(
    list(model = "additive", classes = c("AA", "AB", "BB"),
         x = cbind(indicator_cols(factor(sorvex:::x_design_of("f2")$pool[real], c("AA", "AB", "BB"))),
                   centred(male)),
         contrast = c("additive", "dominance"), weights = list(c(-0.5, 0, 0.5), c(-0.5, 1, -0.5))),
    list(model = "full", classes = c("AB", "BB", "AY", "BY"),
         x = indicator_cols(factor(real, c("AB", "BB", "AY", "BY"))),
         contrast = c("BB - AB", "BY - AY"), weights = list(c(-1, 1, 0, 0), c(0, 0, -1, 1))))
  scans <- list()
  for (case in cases) {
    info <- case$model
    fit <- fit_locus(d$probs, d$pheno, chr = "X", pos = 50, x_model = case$model)
    ref <- two_part_fit(case$x, flag, d$pheno)
    n_b <- ncol(case$x)
    terms <- c(case$classes, if (case$model == "additive") "sex_male")
    expect_identical(fit$gen_names, case$classes, info = info)
    expect_identical(names(coef(fit)), c(paste0("bin_", terms), paste0("cont_", terms), "sigma"),
                     info = info)
    expect_equal(unname(coef(fit)), ref$coef, tolerance = 1e-6, info = info)
    expect_identical(fit$trait_means$genotype, case$classes, info = info)
    expect_identical(colnames(fit$posterior), case$classes, info = info)
    expect_identical(colnames(fit$prior)[seq_along(case$classes)], case$classes, info = info)
    # contrasts by class name, not by the order the fit ran in
    bin <- fit$contrasts[fit$contrasts$part == "bin", ]
    g <- seq_along(case$classes)
    for (k in 1:2) {
      expect_equal(bin$estimate[bin$effect == case$contrast[k]],
                   sum(case$weights[[k]] * ref$coef[g]), tolerance = 1e-6, info = info)
    }
    scans[[case$model]] <- suppressMessages(pmscan(d$probs, d$pheno, x_model = case$model))
    expect_identical(attr(scans[[case$model]], "x_classes"), case$classes, info = info)
  }
  # the scan's terms on X: the additive model's AA and AB, in the columns of those names
  add <- two_part_fit(cases[[1]]$x, flag, d$pheno)
  scan <- scans$additive
  row <- scan[scan$chr == "X" & scan$pos == 50, ]
  expect_equal(unlist(row[c("bin_AA", "bin_AB", "cont_AA", "cont_AB")], use.names = FALSE),
               add$coef[c(1, 2, 5, 6)], tolerance = 1e-6)
})
