# What reaches the X models from the user: genotype probabilities subset by sex, a
# covariate that refines sex, covariate names that the X models use themselves, and
# the sex and direction attributes themselves.

test_that("genoprob subset to one sex scans as those individuals named by pheno, bit for bit", {
  d <- sim_x_data(n = 160, n_pos = 4, x_effect = 1, seed = 31)
  for (who in c("female", "male")) {
    keep <- d$sex == who
    y <- d$pheno[keep]
    ids <- names(y)
    by_pheno <- suppressMessages(pmscan(d$probs, y))
    by_subset <- pmscan(d$probs[keep, ], y)
    expect_identical(strip(by_subset), strip(by_pheno), info = who)
    expect_identical(attr(by_subset, "x_classes"),
                     if (who == "female") c("AA", "AB", "BB") else c("AA", "BB"), info = who)
    # X alone, without an autosome beside it
    expect_identical(strip(pmscan(d$probs[ids, "X"], y)),
                     strip(suppressMessages(pmscan(d$probs["X"], y))), info = who)
    perm_pheno <- suppressMessages(pmscan_perm(d$probs, y, n_perm = 2, n_perm_x = 3, seed = 4))
    perm_subset <- pmscan_perm(d$probs[keep, ], y, n_perm = 2, n_perm_x = 3, seed = 4)
    expect_identical(perm_subset$X, perm_pheno$X, info = who)
    expect_identical(perm_subset$A, perm_pheno$A, info = who)
    f_pheno <- suppressMessages(fit_locus(d$probs, y, chr = "X", pos = 50))
    f_subset <- fit_locus(d$probs[keep, ], y, chr = "X", pos = 50)
    for (field in c("coefficients", "vcov", "loglik", "lod", "lod_bin", "lod_cont",
                    "posterior", "gen_names", "covar_names")) {
      expect_identical(f_subset[[field]], f_pheno[[field]], info = paste(who, field))
    }
    # the full X model needs both sexes, whichever way the other one left
    e_pheno <- expect_error(suppressMessages(pmscan(d$probs, y, x_model = "full")),
                            class = "sorvex_error_data")
    e_subset <- expect_error(pmscan(d$probs[keep, ], y, x_model = "full"),
                             class = "sorvex_error_data")
    expect_identical(conditionMessage(e_subset), conditionMessage(e_pheno))
  }
})

# log10 likelihood of glm(flag ~ 0 + x) plus the ML fit of lm(y ~ 0 + x) off the mass.
glm_lm_loglik <- function(x, flag, y) {
  bin <- suppressWarnings(glm(flag ~ 0 + x, family = binomial()))
  off <- flag == 0
  lin <- lm(y[off] ~ 0 + x[off, , drop = FALSE])
  (as.numeric(logLik(bin)) + as.numeric(logLik(lin, REML = FALSE))) / log(10)
}

test_that("a covariate that refines sex stands for sex in the X models", {
  d <- sim_x_data(n = 300, n_pos = 4, sure = 1, sex_effect = 0.6, x_effect = 1, locus = 2L,
                  seed = 32)
  male <- d$sex == "male"
  set.seed(3)
  group <- ifelse(male, sample(c("male_b1", "male_b2"), length(male), replace = TRUE),
                  "female")
  covar <- data.frame(group = group, row.names = names(d$pheno))
  scan <- pmscan(d$probs, d$pheno, covar, x_model = "full", tol = 1e-12)
  expect_identical(attr(scan, "x_covar"), c("groupmale_b1", "groupmale_b2", "cross_direction"))
  flag <- as.integer(d$pheno == 0)
  g <- outer(group, c("male_b1", "male_b2"), `==`) * 1
  dir <- d$direction
  expect_equal(attr(scan, "null_loglik_x"), glm_lm_loglik(cbind(1, g, dir), flag, d$pheno),
               tolerance = 1e-8)
  x <- scan[scan$chr == "X", ]
  for (k in seq_len(nrow(x))) {
    real <- colnames(d$probs$X[, k, ])[max.col(d$probs$X[, k, ])]
    cls <- outer(real, unique(real), `==`) * 1
    pooled <- sorvex:::x_design_of("f2")$pool[real]
    add <- outer(pooled, unique(pooled), `==`) * 1
    # the sex-specific classes span sex, so one batch column is left: batch within males
    full <- glm_lm_loglik(cbind(cls, g[, 1L], dir), flag, d$pheno)
    additive <- glm_lm_loglik(cbind(add, g, dir), flag, d$pheno)
    expect_equal(x$loglik[k], full, tolerance = 1e-8, info = k)
    expect_equal(x$lod_int[k], full - additive, tolerance = 1e-8, info = k)
  }
  fit <- fit_locus(d$probs, d$pheno, covar, chr = "X", pos = x$pos[2L], x_model = "full")
  expect_equal(fit$lod, x$lod[2L], tolerance = 1e-6)
  expect_equal(fit$lod_int, x$lod_int[2L], tolerance = 1e-6)
})

test_that("the one-effect fit carries over exactly when a dropped column needs the kept ones", {
  d <- sim_x_data(n = 200, n_pos = 3, seed = 33)
  male <- d$sex == "male"
  set.seed(5)
  covar <- data.frame(group = ifelse(male, sample(c("m1", "m2"), 200, replace = TRUE), "f"),
                      z = rnorm(200), row.names = names(d$pheno))
  seg <- prepared_scan(d$probs["X"], d$pheno, covar, x_model = "full")
  s <- seg$split
  expect_length(s$carry$cols, 1L)
  z <- seg$covar
  n_gen <- seg$n_gen
  n_bin <- n_gen + ncol(z)
  par <- c(rnorm(n_bin), rnorm(n_bin), 1.3)
  st <- sorvex:::split_start(par, n_bin, n_gen, s, z, s$level)
  # every individual's linear predictor in every class it can be in, both parts
  kept <- setdiff(seq_len(ncol(z)), s$drop)
  n_split <- nrow(s$classes)
  for (part in 0:1) {
    b <- par[part * n_bin + seq_len(n_bin)]
    b_split <- st[part * (n_split + length(kept)) + seq_len(n_split + length(kept))]
    for (k in seq_len(n_split)) {
      rows <- s$level == s$classes[k, "l"]
      one <- b[s$classes[k, "g"]] + z[rows, , drop = FALSE] %*% b[-seq_len(n_gen)]
      split <- b_split[k] + z[rows, kept, drop = FALSE] %*% b_split[-seq_len(n_split)]
      expect_equal(split, one, tolerance = 1e-10, info = paste(part, k))
    }
  }
})

test_that("covariates named like the X models' own columns keep their names and their place", {
  d <- sim_x_data(n = 200, n_pos = 3, seed = 34)
  set.seed(6)
  z <- rnorm(200)
  for (name in c("cross_direction", "sex_male")) {
    named <- data.frame(z, row.names = names(d$pheno))
    names(named) <- name
    plain <- data.frame(z = z, row.names = names(d$pheno))
    fit <- fit_locus(d$probs, d$pheno, named, chr = "X", pos = 50)
    expect_false(anyDuplicated(names(coef(fit))) > 0L, info = name)
    own <- c(sex_male = "sex_male", cross_direction = "cross_direction")
    own[name] <- paste0("x_", name)
    expect_identical(fit$x_covar, own, info = name)
    expect_identical(fit$covar_names, unname(c(name, own)), info = name)
    # the user's column is the user's: the fit is that with it under another name
    ref <- fit_locus(d$probs, d$pheno, plain, chr = "X", pos = 50)
    expect_identical(unname(coef(fit)), unname(coef(ref)), info = name)
    scan <- pmscan(d$probs, d$pheno, named)
    expect_identical(attr(scan, "x_covar"), unname(c(name, own)), info = name)
    expect_identical(scan$lod, pmscan(d$probs, d$pheno, plain)$lod, info = name)
  }
})

test_that("sex and direction that do not fit the X arrays are errors naming the individual", {
  d <- sim_x_data(n = 60, n_pos = 3, seed = 35)
  male <- which(d$sex == "male")[2L]
  female <- which(d$sex == "female" & d$direction == 0L)[3L]
  cases <- list(
    direction_7 = list(edit = function(p) { attr(p, "cross_direction")[4L] <- 7L; p },
                       who = 4L),
    direction_na = list(edit = function(p) { attr(p, "cross_direction")[5L] <- NA; p },
                        who = 5L),
    sex_unknown = list(edit = function(p) { attr(p, "sex")[6L] <- "unknown"; p }, who = 6L),
    male_on_female_class = list(edit = function(p) {
      p$X[male, , ] <- 0
      p$X[male, , "AA"] <- 1
      p
    }, who = male),
    female_of_the_other_direction = list(edit = function(p) {
      p$X[female, , ] <- 0
      p$X[female, , "BB"] <- 1
      p
    }, who = female)
  )
  for (case in names(cases)) {
    probs <- cases[[case]]$edit(d$probs)
    id <- names(d$pheno)[cases[[case]]$who]
    for (call in list(quote(pmscan(probs, d$pheno)),
                      quote(fit_locus(probs, d$pheno, chr = "X", pos = 50)))) {
      e <- expect_sorvex_error(eval(call), "argument", arg = "genoprob")
      expect_match(conditionMessage(e), sprintf("individual '%s'", id), fixed = TRUE,
                   info = case)
    }
  }
})
