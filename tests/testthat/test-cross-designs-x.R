# The X chromosome of lines by sib mating and of a four-way cross: the X models against
# glm() and the ML linear model where the genotypes are known, the pooling of the
# additive model, and permutations with X thresholds.

# Indicator columns of `classes` (the model's classes, in its order) for `cls`.
class_columns <- function(cls, classes) {
  m <- outer(cls, classes, `==`) * 1
  colnames(m) <- classes
  m
}

centre <- function(v) v - mean(v)

# How a son is counted in the additive model, and a coding of each sex's classes whose
# coefficients are the contrasts fit_locus() reports within that sex.
x_facts <- list(
  ril_sib = list(pool = c(AA = "AA", BB = "BB", AY = "AA", BY = "BB"),
                 shift = c(AA = 0, BB = 0.9, AY = 0, BY = 0.9),
                 female = function(cls) cbind(`BB - AA` = ifelse(cls == "BB", 0.5, -0.5)),
                 female_effects = c("BB - AA", "additive")),
  fourway = list(pool = c(AC = "AC", AD = "AD", BC = "BC", BD = "BD", AY = "AC", BY = "BC"),
                 shift = c(AC = 0, AD = 0.4, BC = 0.9, BD = 1.1, AY = 0, BY = 0.9),
                 female = function(cls) {
                   m <- ifelse(substr(cls, 1, 1) == "B", 0.5, -0.5)
                   f <- ifelse(substr(cls, 2, 2) == "D", 0.5, -0.5)
                   cbind(mother = m, father = f, interaction = m * f)
                 },
                 female_effects = c("mother", "father", "interaction"))
)

test_that("on X of sib-mated lines and a four-way cross with known genotypes the X models are glm plus the ML linear model", {
  for (type in names(x_facts)) {
    xf <- x_facts[[type]]
    d <- known_design_probs(type, n = 400, x = TRUE, x_shift = xf$shift, sex_shift = 0.6,
                            seed = 31)
    flag <- as.integer(d$pheno == 0)
    male <- as.double(d$sex == "male")
    with_dir <- isTRUE(design_facts[[type]]$direction_enters)
    dir <- if (with_dir) cbind(cross_direction = centre(d$direction))
    add <- fit_locus(d$probs, d$pheno, chr = "X", pos = "x3")
    full <- fit_locus(d$probs, d$pheno, chr = "X", pos = "x3", x_model = "full")
    slopes <- c("sex_male", if (with_dir) "cross_direction")
    expect_identical(add$covar_names, slopes, info = type)
    expect_identical(add$gen_names, unique(unname(xf$pool)), info = type)
    expect_identical(full$gen_names, names(xf$pool), info = type)
    null <- glm_lm_fit(cbind(mu = 1, sex_male = male, cross_direction = d$direction[with_dir]),
                       flag, d$pheno)
    x_add <- cbind(class_columns(xf$pool[d$x], add$gen_names), sex_male = centre(male), dir)
    # the full model coded so that its coefficients are each sex's contrasts
    x_full <- cbind(female = 1 - male, xf$female(d$x) * (1 - male), male = male,
                    `BY - AY` = ifelse(d$x == "BY", 0.5, -0.5) * male, dir)
    for (case in list(list(fit = add, x = x_add, terms = colnames(x_add)),
                      list(fit = full, x = x_full, terms = NULL))) {
      fit <- case$fit
      ref <- glm_lm_fit(case$x, flag, d$pheno)
      info <- paste(type, fit$model)
      # two iterative fits, each to its own tolerance
      expect_equal(fit$lod_bin, ref$ll_bin - null$ll_bin, tolerance = 1e-6, info = info)
      expect_equal(fit$lod_cont, ref$ll_cont - null$ll_cont, tolerance = 1e-6, info = info)
      for (part in c("bin", "cont")) {
        if (!is.null(case$terms)) {
          name <- paste0(part, "_", case$terms)
          expect_equal(unname(coef(fit)[name]), unname(ref[[part]]), tolerance = 1e-6,
                       info = info)
          expect_equal(unname(sqrt(diag(vcov(fit)))[name]),
                       unname(ref[[paste0("se_", part)]]), tolerance = 1e-6, info = info)
        } else {
          ct <- fit$contrasts[fit$contrasts$part == part, ]
          eff <- c(colnames(xf$female(d$x)), "BY - AY")
          got <- ct[ct$effect %in% eff, ]
          expect_identical(got$effect, eff, info = info)
          expect_identical(got$level, c(rep("female", length(eff) - 1L), "male"), info = info)
          expect_equal(got$estimate, unname(ref[[part]][eff]), tolerance = 1e-6, info = info)
          expect_equal(got$se, unname(ref[[paste0("se_", part)]][eff]), tolerance = 1e-6,
                       info = info)
          expect_identical(unique(ct$effect[ct$level == "female"]), xf$female_effects,
                           info = info)
        }
      }
    }
    males <- names(xf$pool)[names(xf$pool) != xf$pool]
    expect_match(paste(capture.output(print(add)), collapse = "\n"),
                 paste(males, "with", xf$pool[males], collapse = ", "), fixed = TRUE,
                 info = type)
    scan <- pmscan(d$probs, d$pheno)
    expect_identical(attr(scan, "x_classes"), add$gen_names, info = type)
    expect_identical(attr(scan, "x_covar"), slopes, info = type)
    expect_equal(scan$lod[scan$marker == "x3"], add$lod, tolerance = 1e-4, info = type)
    full_scan <- pmscan(d$probs, d$pheno, x_model = "full")
    expect_identical(attr(full_scan, "x_classes"), full$gen_names, info = type)
  }
})

test_that("a four-way cross of one direction counts its sons with the daughters it has", {
  cases <- list(list(direction = 0L, pool = c(AC = "AC", BC = "BC", AY = "AC", BY = "BC")),
                list(direction = 1L, pool = c(AD = "AD", BD = "BD", AY = "AD", BY = "BD")))
  for (case in cases) {
    d <- known_design_probs("fourway", n = 300, x = TRUE, directions = case$direction,
                            x_shift = c(AC = 0, AD = 0, BC = 0.9, BD = 0.9, AY = 0, BY = 0.9),
                            sex_shift = 0.5, seed = 8)
    info <- sprintf("direction %d", case$direction)
    scan <- pmscan(d$probs, d$pheno)
    expect_true(all(is.finite(scan$lod)), info = info)
    fit <- fit_locus(d$probs, d$pheno, chr = "X", pos = "x3")
    expect_identical(fit$x_pool, case$pool, info = info)
    expect_identical(fit$covar_names, "sex_male", info = info)
    flag <- as.integer(d$pheno == 0)
    male <- as.double(d$sex == "male")
    classes <- unique(unname(case$pool))
    ref <- glm_lm_fit(cbind(class_columns(case$pool[d$x], classes), sex_male = centre(male)),
                      flag, d$pheno)
    null <- glm_lm_fit(cbind(mu = 1, sex_male = male), flag, d$pheno)
    expect_equal(fit$lod_bin, ref$ll_bin - null$ll_bin, tolerance = 1e-6, info = info)
    expect_equal(fit$lod_cont, ref$ll_cont - null$ll_cont, tolerance = 1e-6, info = info)
    expect_identical(fit$contrasts$effect, rep(paste(classes[2], "-", classes[1]), 2),
                     info = info)
  }
})

test_that("X permutations of the new designs stay within their strata and give X thresholds", {
  # a four-way cross permutes within sex and direction; sib-mated lines, whose X model
  # has no direction, within sex
  for (type in names(x_facts)) {
    d <- known_design_probs(type, n = 120, x = TRUE, sex_shift = 1, seed = 4)
    perm <- pmscan_perm(d$probs, d$pheno, n_perm = 3, n_perm_x = 4, seed = 6)
    strata <- if (isTRUE(design_facts[[type]]$direction_enters)) {
      paste(d$sex, d$direction)
    } else {
      paste(d$sex, 0L)
    }
    draws <- sorvex:::draw_perms(length(strata), 4L, 6L, strata)
    expect_true(all(strata[draws] == strata[row(draws)]), info = type)
    o <- draws[, 2L]
    scan <- pmscan(d$probs, stats::setNames(d$pheno[o], names(d$pheno)))
    # the permuted data are centred and fitted in another order of summation
    expect_equal(unname(perm$X$maxima[2L, "lod"]), max(scan$lod[scan$chr == "X"]),
                 tolerance = 1e-10, info = type)
    th <- summary(perm)
    expect_identical(unique(th$region), c("autosomes", "X"), info = type)
  }
})

test_that("a four-way trait of one direction among both pools its sons as that direction alone", {
  # With sons pooled into AC and BC, which no daughter of direction 1 has, the sexes
  # shared no class and every X position was singular when `pheno` named only them.
  d <- known_design_probs("fourway", n = 300, x = TRUE, sex_shift = 0.5, seed = 12,
                          x_shift = c(AC = 0, AD = 0, BC = 0.9, BD = 0.9, AY = 0, BY = 0.9))
  keep <- d$direction == 1L
  y <- d$pheno[keep]
  by_pheno <- suppressMessages(pmscan(d$probs, y))
  by_subset <- pmscan(d$probs[keep, ], y)
  expect_true(all(is.finite(by_pheno$lod)))
  expect_identical(strip(by_pheno), strip(by_subset))
  f_pheno <- suppressMessages(fit_locus(d$probs, y, chr = "X", pos = "x3"))
  f_subset <- fit_locus(d$probs[keep, ], y, chr = "X", pos = "x3")
  for (field in c("coefficients", "vcov", "lod", "gen_names", "x_pool", "contrasts")) {
    expect_identical(f_pheno[[field]], f_subset[[field]], info = field)
  }
  perm_pheno <- suppressMessages(pmscan_perm(d$probs, y, n_perm = 2, n_perm_x = 3, seed = 4))
  perm_subset <- pmscan_perm(d$probs[keep, ], y, n_perm = 2, n_perm_x = 3, seed = 4)
  expect_identical(perm_pheno$X, perm_subset$X)
})
