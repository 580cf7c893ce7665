# Every position whose native fit shows a witness of a shortfall is refit: the rules
# that flag it, counted per LOD column, the nested LODs that the refits keep at 0 or
# above, and the same refits wherever the positions or permutations run.

# Few at the point mass, mostly AA, and a sex covariate that interacts: every rule has
# positions to flag here, the interaction rule among them.
rules_case <- function() {
  x <- sim_f2_mass(p_mass = c(0.2, 0.03, 0.03), level = c(10, 10.3, 10.6), len = 40,
                   seed = 16)
  sex <- with_test_seed(16, factor(sample(c("F", "M"), length(x$pheno), TRUE)))
  list(genoprob = x$genoprob, pheno = x$pheno,
       covar = data.frame(sex = sex, row.names = names(x$pheno)))
}

# `expr` with the warning about native fits that stopped short muffled, and no other.
refits_quietly <- function(expr) {
  withCallingHandlers(expr, sorvex_warning_native_fits = function(w) {
    invokeRestart("muffleWarning")
  })
}

test_that("nested LODs are never below 0, and each rule's catches are counted", {
  d <- rules_case()
  s <- refits_quietly(pmscan(d$genoprob, d$pheno, d$covar, parts = TRUE, interact = "sex"))
  expect_true(all(s$lod >= pmax(s$lod_bin, s$lod_cont) - 1e-8))
  for (col in c("lod_int", "lod_int_bin", "lod_int_cont")) {
    expect_true(all(s[[col]] >= -1e-8), label = col)
  }
  rules <- attr(s, "refit_rules")
  cols <- c("lod", "lod_bin", "lod_cont", "lod_int", "lod_int_bin", "lod_int_cont")
  expect_identical(dimnames(rules),
                   list(c("failed", "fall", "edge", "slow", "low", "nested", "interaction"),
                        cols))
  expect_gt(sum(rules["interaction", ]), 0)
  expect_gt(sum(rules["edge", ]), 0)
  # the continuous part has no logistic terms to run off
  expect_identical(rules["edge", c("lod_cont", "lod_int_cont")], c(lod_cont = 0L, lod_int_cont = 0L))
  # every native fit of every column ended one way or another
  outcomes <- attr(s, "outcomes")
  expect_identical(colnames(outcomes), cols)
  expect_true(all(colSums(outcomes) == nrow(s)))
  # a position refit was flagged by some rule
  expect_true(all(colSums(rules[, 1:3]) >= attr(s, "n_refit")))

  # the joint fit short of a part's: caught where the native fits show it, refit from
  # that part's fit
  two <- hard_data("two")
  s2 <- refits_quietly(pmscan(two$genoprob, two$pheno, parts = TRUE))
  expect_gt(attr(s2, "refit_rules")["nested", "lod"], 0)
  expect_true(all(s2$lod >= pmax(s2$lod_bin, s2$lod_cont) - 1e-8))
})

test_that("the full X model is never below the additive one", {
  # few at the point mass on X, where the sex-specific classes split the additive ones
  d <- sim_x_data(n = 200, sure = 0.95, x_effect = 4, x_effect_female = 3,
                  sex_effect = 1.5, seed = 1)
  s <- refits_quietly(pmscan(d$probs["X"], d$pheno, x_model = "full", parts = TRUE))
  expect_gt(sum(attr(s, "refit_rules")["interaction", ]), 0)
  for (col in c("lod_int", "lod_int_bin", "lod_int_cont")) {
    expect_true(all(s[[col]] >= -1e-8), label = col)
  }
})

test_that("the scan's one warning gives the counts of how its native fits ended", {
  two <- hard_data("two")
  w <- expect_warning(s <- pmscan(two$genoprob, two$pheno, parts = TRUE),
                      class = "sorvex_warning_native_fits")
  expect_false(inherits(w, "sorvex_warning_failed_positions"))
  expect_identical(w$outcomes, attr(s, "outcomes"))
  expect_identical(w$refit_rules, attr(s, "refit_rules"))
  expect_identical(w$n_total, nrow(s))
  fell <- attr(s, "refit_rules")["fall", "lod"]
  expect_match(conditionMessage(w), sprintf("on a fall of the likelihood: %d (`lod`)", fell),
               fixed = TRUE)
  # ordinary data: nothing stops short, nothing is said
  ok <- sim_f2_mass(p_mass = c(0.4, 0.4, 0.4), len = 20, seed = 3)
  expect_silent(pmscan(ok$genoprob, ok$pheno, parts = TRUE))
})

test_that("slow convergence is told from the last two rises of a fit", {
  # EM converges linearly: each rise about q times the last, rise q / (1 - q) left
  cases <- list(
    fast = list(rise = 1e-6, prev = 1e-3, slow = FALSE),   # q 1e-3: 1e-9 left
    slow = list(rise = 5e-5, prev = 6e-5, slow = TRUE),    # q 0.83: 2.5e-4 left
    edge_of_it = list(rise = 1e-5, prev = 2e-5, slow = FALSE),  # q 0.5: 1e-5 left
    not_shrinking = list(rise = 5e-5, prev = 4e-5, slow = TRUE),
    first_iteration = list(rise = 5e-5, prev = NA_real_, slow = FALSE),
    no_rise = list(rise = 0, prev = 1e-3, slow = FALSE)
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    expect_identical(slow_convergence(k$rise, k$prev), k$slow, label = name)
  }
})

test_that("refits are the same wherever the positions and permutations run", {
  d <- rules_case()
  scan <- function(...) {
    strip(refits_quietly(pmscan(d$genoprob, d$pheno, d$covar, parts = TRUE,
                                interact = "sex", ...)))
  }
  serial <- scan(chunk_size = 1000)
  expect_identical(scan(chunk_size = 2), serial)
  perm <- function(...) {
    refits_quietly(pmscan_perm(d$genoprob, d$pheno, d$covar, parts = TRUE,
                               interact = "sex", n_perm = 4, seed = 3, ...))
  }
  serial_perm <- perm(chunk_size = 1000)
  expect_gt(sum(serial_perm$A$refit_rules), 0)
  skip_on_os("windows")
  expect_identical(scan(cores = 2, chunk_size = 3), serial)
  expect_identical(perm(cores = 2, chunk_size = 5), serial_perm)
})

test_that("fit_locus() keeps nested LODs at 0 or above and agrees with the scan", {
  d <- rules_case()
  s <- refits_quietly(pmscan(d$genoprob, d$pheno, d$covar, parts = TRUE, interact = "sex"))
  for (j in seq_len(nrow(s))) {
    f <- suppressWarnings(fit_locus(d$genoprob, d$pheno, d$covar, chr = s$chr[j],
                                    pos = s$marker[j], interact = "sex"))
    lod_int <- unlist(f[c("lod_int", "lod_int_bin", "lod_int_cont")], use.names = FALSE)
    expect_true(all(lod_int >= -1e-8), label = sprintf("lod_int at %s", s$marker[j]))
    expect_gte(f$lod, max(f$lod_bin, f$lod_cont) - 1e-8)
    # two climbs to the same maxima, the scan's EM to its tolerance
    expect_equal(c(f$lod, lod_int), c(s$lod[j], s$lod_int[j], s$lod_int_bin[j],
                                      s$lod_int_cont[j]), tolerance = 1e-4)
  }
})
