# Class-to-column designs against model.matrix() of the loci's genotype factors, which
# builds the same columns by another route.

joint_factors <- function(n_classes) {
  g <- expand.grid(lapply(n_classes, function(n) factor(seq_len(n))))
  names(g) <- paste0("f", seq_along(n_classes))
  g
}

test_that("designs span the columns model.matrix() gives the loci's factors", {
  cases <- list(
    list(n = c(3, 3), main = 1:2, int = NULL, f = ~ 0 + f1 + f2),
    list(n = c(2, 3), main = 1:2, int = list(1:2), f = ~ 0 + f1 + f2 + f1:f2),
    list(n = c(3, 2, 2), main = c(2, 1, 3), int = rbind(c(3, 1)),
         f = ~ 0 + f2 + f1 + f3 + f1:f3),
    list(n = c(3, 3), main = 2, int = NULL, f = ~ 0 + f2)
  )
  for (cs in cases) {
    x <- loci_design(cs$n, cs$main, cs$int)
    mm <- model.matrix(cs$f, joint_factors(cs$n))
    expect_equal(unname(x), unname(mm[, ]), ignore_attr = TRUE)
  }
})

test_that("columns are named by locus and class, rows by joint class, terms recorded", {
  x <- loci_design(list(c("AA", "AB", "BB"), c("A", "B")), interactions = list(c(2, 1)))
  expect_identical(colnames(x), c("L1=AA", "L1=AB", "L1=BB", "L2=B", "L1:L2=AB:B",
                                  "L1:L2=BB:B"))
  expect_identical(rownames(x)[c(1, 2, 4, 6)], c("AA:A", "AB:A", "AA:B", "BB:B"))
  expect_identical(attr(x, "term"), c("L1", "L1", "L1", "L2", "L1:L2", "L1:L2"))
  base <- loci_design(c(2, 2), main = integer(0), interactions = matrix(1:2, 1))
  expect_identical(colnames(base), c("(base)", "L1:L2=2:2"))
  expect_identical(unname(base[, 1]), rep(1, 4))
  expect_identical(attr(base, "term"), c("(base)", "L1:L2"))
})

test_that("bad loci and pairs are errors", {
  expect_error(loci_design(c(3, 0)), "n_classes")
  expect_error(loci_design(c(3, 3), main = 3), "between 1 and 2")
  expect_error(loci_design(c(3, 3), main = c(1, 1)), "more than once")
  expect_error(loci_design(c(3, 3), interactions = list(c(1, 1))), "two different")
  expect_error(loci_design(c(3, 3), interactions = list(1:3)), "pair")
  expect_error(loci_design(c(3, 3), interactions = rbind(1:2, 2:1)), "more than once")
})
