# Permutations with an X chromosome: the autosomes as without it, X within sex and
# direction strata, each X maximum that of a scan of the permuted data.

test_that("X permutations stay within sex and direction and are each a scan of permuted data", {
  d <- sim_x_data(n = 120, n_pos = 5, sex_effect = 1.5, seed = 7)
  perm <- pmscan_perm(d$probs, d$pheno, n_perm = 4, n_perm_x = 6, seed = 9)
  xm <- perm$X$maxima
  expect_identical(dim(xm), c(6L, 1L))
  expect_identical(perm$x_chr, "X")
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
  expect_identical(perm$A, auto$A)
})

test_that("the default number of X permutations scales with the genome's length over X's", {
  d <- sim_x_data(n = 80, n_pos = 3, seed = 2)
  map <- attr(d$probs, "map")
  map[["1"]] <- map[["1"]] * 3  # autosome 300 cM, X 100 cM
  expect_message(perm <- pmscan_perm(d$probs, d$pheno, map = map, n_perm = 5, seed = 1),
                 class = "sorvex_message_x_perms")
  expect_identical(perm$lengths, c(A = 300, X = 100))
  expect_identical(nrow(perm$X$maxima), 20L)
  # interaction LODs get maxima of their own on both
  expect_message(i <- pmscan_perm(d$probs, d$pheno, d$covar, interact = "sex", n_perm = 3,
                                  n_perm_x = 3, seed = 1),
                 class = "sorvex_message_covar_absorbed")
  expect_identical(colnames(i$A$maxima), c("lod", "lod_int"))
  expect_identical(colnames(i$X$maxima), c("lod", "lod_int"))
})

test_that("the default X count is capped at 20 * n_perm and said whenever it exceeds n_perm", {
  d <- sim_x_data(n = 60, n_pos = 3, seed = 2)
  map <- attr(d$probs, "map")
  short_x <- map
  short_x[["1"]] <- map[["1"]] * 1.05  # 105 cM of autosome
  short_x[["X"]] <- c(x01 = 10, x02 = 10.05, x03 = 10.05)  # 0.05 cM of X
  cases <- list(
    list(map = map, n_perm = 3, n_perm_x = NULL, rows = 6L, wanted = 6, capped = FALSE),
    # L / L_X = 2101: 4202 X permutations for 2, capped at 40
    list(map = short_x, n_perm = 2, n_perm_x = NULL, rows = 40L, wanted = 4202, capped = TRUE),
    # a count given is honoured, above the cap too, and needs no message
    list(map = short_x, n_perm = 2, n_perm_x = 45, rows = 45L),
    list(map = map, n_perm = 3, n_perm_x = 2, rows = 2L)
  )
  for (case in cases) {
    run <- function() {
      pmscan_perm(d$probs, d$pheno, map = case$map, n_perm = case$n_perm,
                  n_perm_x = case$n_perm_x, seed = 4)
    }
    if (is.null(case$n_perm_x)) {
      msg <- NULL
      perm <- withCallingHandlers(run(), sorvex_message_x_perms = function(m) {
        msg <<- m
        invokeRestart("muffleMessage")
      })
      expect_identical(msg$n_perm_x, case$rows)
      expect_identical(msg$wanted, case$wanted)
      expect_identical(msg$capped, case$capped)
      expect_match(conditionMessage(msg), sprintf("^X is permuted %d times besides", case$rows))
    } else {
      expect_no_message(perm <- run(), class = "sorvex_message_x_perms")
    }
    expect_identical(nrow(perm$X$maxima), case$rows)
  }
  # X scanned alone is permuted n_perm times, without a word
  expect_no_message(alone <- pmscan_perm(d$probs["X"], d$pheno, map = map["X"], n_perm = 3,
                                         seed = 4), class = "sorvex_message_x_perms")
  expect_identical(nrow(alone$X$maxima), 3L)
  # with no autosome scanned there are no autosome maxima, not an empty matrix of them
  expect_null(alone$A)
  expect_identical(alone$lengths, c(A = 0, X = 100))
})
