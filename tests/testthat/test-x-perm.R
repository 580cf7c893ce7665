# Permutations with an X chromosome: the autosomes as without it, X within sex and
# direction strata, each X maximum that of a scan of the permuted data.

test_that("X permutations stay within sex and direction and are each a scan of permuted data", {
  d <- sim_x_data(n = 120, n_pos = 5, sex_effect = 1.5, seed = 7)
  perm <- pmscan_perm(d$probs, d$pheno, n_perm = 4, n_perm_x = 6, seed = 9)
  xm <- attr(perm, "x_maxima")
  expect_identical(dim(xm), c(6L, 1L))
  expect_identical(attr(perm, "x_chr"), "X")
  strata <- paste(d$sex, d$direction)
  draws <- sorvex:::draw_perms(length(strata), 6L, 9L, strata)
  expect_true(all(strata[draws] == strata[row(draws)]))
  # a longer run starts with the same permutations
  expect_identical(sorvex:::draw_perms(length(strata), 10L, 9L, strata)[, 1:6], draws)
  for (k in c(1L, 6L)) {
    o <- draws[, k]
    y <- setNames(d$pheno[o], names(d$pheno))
    scan <- pmscan(d$probs, y)
    # the permuted data are centred and fitted in another order of summation
    expect_equal(unname(xm[k, "lod"]), max(scan$lod[scan$chr == "X"]), tolerance = 1e-10,
                 info = k)
  }
  # the autosomes' maxima are those of a run without X
  auto <- pmscan_perm(list(`1` = d$probs[["1"]]), d$pheno, map = attr(d$probs, "map")["1"],
                      n_perm = 4, seed = 9)
  expect_identical(as.vector(perm), as.vector(auto))
})

test_that("the default number of X permutations scales with the genome's length over X's", {
  d <- sim_x_data(n = 80, n_pos = 3, seed = 2)
  map <- attr(d$probs, "map")
  map[["1"]] <- map[["1"]] * 3  # autosome 300 cM, X 100 cM
  perm <- pmscan_perm(d$probs, d$pheno, map = map, n_perm = 5, seed = 1)
  expect_identical(attr(perm, "lengths"), c(A = 300, X = 100))
  expect_identical(nrow(attr(perm, "x_maxima")), 20L)
  # interaction LODs get maxima of their own on both
  i <- pmscan_perm(d$probs, d$pheno, d$covar, interact = "sex", n_perm = 3, n_perm_x = 3,
                   seed = 1)
  expect_identical(colnames(i), c("lod", "lod_int"))
  expect_identical(colnames(attr(i, "x_maxima")), c("lod", "lod_int"))
})
