# Every cross design through the scan: the contrasts of fit_locus() against glm() and
# the ML linear model with each design's own coding of its classes, and each design
# from calc_genoprob() to the plots.

# Codings of each design's classes whose coefficients are its contrasts, as a
# geneticist would write them: one matrix (classes x effects) per model to fit.
allele_code <- function(classes, pos, high) ifelse(substr(classes, pos, pos) == high, 0.5, -0.5)
fourway_classes <- c("AC", "AD", "BC", "BD")
mother <- allele_code(fourway_classes, 1, "B")
father <- allele_code(fourway_classes, 2, "D")
inbred_codings <- list(cbind(`BB - AA` = c(-0.5, 0.5)), cbind(additive = c(-1, 1)))
design_codings <- list(
  ril_self = inbred_codings,
  dh = inbred_codings,
  f3 = list(cbind(additive = c(-1, 0, 1), dominance = c(-0.5, 0.5, -0.5))),
  fourway = list(cbind(mother = mother, father = father, interaction = mother * father))
)

test_that("with known genotypes the contrasts are the coefficients of glm and the ML linear model under the design's coding", {
  shifts <- list(ril_self = c(AA = 0, BB = 1), dh = c(AA = 0.8, BB = 0),
                 f3 = c(AA = 0, AB = 1.2, BB = 0.6),
                 fourway = c(AC = 0, AD = 0.5, BC = 0.9, BD = 0.6))
  for (type in names(design_codings)) {
    d <- known_design_probs(type, n = 320, shift = shifts[[type]], seed = 11)
    w <- with_test_seed(12, rnorm(320))
    covar <- data.frame(w = w, row.names = d$ids)
    fit <- fit_locus(d$probs, d$pheno, covar, chr = 1, pos = "m3")
    flag <- as.integer(d$pheno == 0)
    classes <- design_facts[[type]]$classes
    g <- match(d$auto, classes)
    expect_identical(fit$gen_names, classes, info = type)
    ct <- fit$contrasts
    for (coding in design_codings[[type]]) {
      x <- cbind(mu = 1, coding[g, , drop = FALSE], w = w - mean(w))
      ref <- glm_lm_fit(x, flag, d$pheno)
      eff <- colnames(coding)
      for (part in c("bin", "cont")) {
        got <- ct[ct$part == part & ct$effect %in% eff, ]
        info <- paste(type, part, paste(eff, collapse = ", "))
        expect_identical(got$effect, eff, info = info)
        # two iterative fits, each to its own tolerance
        expect_equal(got$estimate, unname(ref[[part]][eff]), tolerance = 1e-6, info = info)
        expect_equal(got$se, unname(ref[[paste0("se_", part)]][eff]), tolerance = 1e-6,
                     info = info)
      }
    }
    expect_identical(unique(ct$effect), design_facts[[type]]$effects, info = type)
    # the LODs are those of the two regressions against their fits without the locus
    null <- glm_lm_fit(cbind(mu = 1, w = w), flag, d$pheno)
    expect_equal(fit$lod_bin, ref$ll_bin - null$ll_bin, tolerance = 1e-6, info = type)
    expect_equal(fit$lod_cont, ref$ll_cont - null$ll_cont, tolerance = 1e-6, info = type)
    scan <- pmscan(d$probs, d$pheno, covar)
    expect_equal(scan$lod[scan$marker == "m3"], ref$ll_bin + ref$ll_cont - null$ll_bin -
                   null$ll_cont, tolerance = 1e-4, info = type)
  }
})

test_that("every design goes from its cross through the scan, permutations, fit and plots", {
  for (type in names(design_facts)) {
    facts <- design_facts[[type]]
    with_x <- !is.null(facts$x_pair)
    d <- design_cross(type, n = 150, x = with_x, effect = 1.5, seed = 5)
    gp <- calc_genoprob(d$cross, step = 5)
    expect_identical(attr(gp, "cross_type"), type, info = type)
    expect_identical(dimnames(gp[["1"]])[[3]], facts$classes, info = type)
    expect_match(capture.output(print(gp))[1], facts$label, fixed = TRUE, info = type)
    scan <- pmscan(gp, d$pheno)
    auto <- scan[scan$chr == "1", ]
    peak <- which.max(auto$lod)
    expect_true(abs(auto$pos[peak] - 20) <= 5, info = type)
    expect_true(all(is.finite(scan$lod)), info = type)
    expect_identical(names(scan)[6:7], paste0("bin_", facts$classes[1:2]), info = type)
    if (with_x) {
      expect_identical(attr(scan, "x_covar"),
                       c("sex_male", if (isTRUE(facts$direction_enters)) "cross_direction"),
                       info = type)
    }
    perm <- suppressMessages(pmscan_perm(gp, d$pheno, n_perm = 3, seed = 2))
    th <- summary(scan, perm = perm)$thresholds
    expect_identical(unique(th$region %||% "A"),
                     if (with_x) c("autosomes", "X") else "A", info = type)
    fit <- fit_locus(gp, d$pheno, chr = 1, pos = auto$pos[peak])
    expect_identical(fit$gen_names, facts$classes, info = type)
    expect_identical(unique(fit$contrasts$effect), facts$effects, info = type)
    expect_equal(fit$lod, auto$lod[peak], tolerance = 1e-4, info = type)
    expect_match(paste(capture.output(summary(fit)), collapse = "\n"),
                 facts$classes[length(facts$classes)], fixed = TRUE, info = type)
    labels <- record_calls("axis", quote(labels), plot(fit, which = 1))
    labels <- Filter(is.character, labels)
    expect_identical(labels, list(facts$classes, facts$classes), info = type)
    pdf(NULL)
    expect_invisible(plot(scan))
    expect_invisible(plot(fit, which = 2))
    dev.off()
  }
})
