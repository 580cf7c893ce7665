# The shipped example from its CSV file: its male-only locus on X is found at the
# genome-wide 5% level only by the model in which the locus effect differs by sex.

test_that("the example's male-only X locus passes its 5% X threshold only with sex interacting", {
  file <- system.file("extdata", "example-cross.csv", package = "sorvex")
  cross <- suppressMessages(read_cross(file, type = "f2"))
  probs <- suppressMessages(calc_genoprob(cross, step = 2))
  trait <- setNames(cross$pheno$trait, cross$pheno$id)
  covar <- data.frame(sex = cross$pheno$sex, row.names = cross$pheno$id)
  x_max <- function(model) {
    s <- suppressMessages(pmscan(probs, trait, covar, x_model = model))
    p <- suppressMessages(pmscan_perm(probs, trait, covar, x_model = model, n_perm = 20,
                                      n_perm_x = 200, seed = 1))
    th <- summary(p)
    list(lod = max(s$lod[s$chr == "X"]), pos = s$pos[s$chr == "X"][which.max(s$lod[s$chr == "X"])],
         threshold = th$lod[th$region == "X" & th$alpha == 0.05],
         int = if (model == "full") max(s$lod_int, na.rm = TRUE))
  }
  additive <- x_max("additive")
  full <- x_max("full")
  expect_lt(additive$lod, additive$threshold)
  expect_gt(full$lod, full$threshold)
  expect_lt(abs(full$pos - 35.4), 5)
  expect_gt(full$int, 3)
})
