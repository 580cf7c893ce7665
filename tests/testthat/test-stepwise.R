# The model search: what it finds in simulated crosses, and that it is reproducible.

one_locus <- local({
  d <- NULL
  function() {
    if (is.null(d)) {
      d <<- sim_search_cross(200, data.frame(chr = "2", marker = 4, bin = 1, cont = 1.5),
                             seed = 11)
    }
    d
  }
})

test_that("a strong locus is found, alone, the same way on every run and over cores", {
  d <- one_locus()
  pen <- c(main = 3.5, heavy = 5, light = 5)
  s <- stepwise_loci(d$genoprob, d$pheno, penalties = pen, max_loci = 3)
  expect_s3_class(s, "pmstepwise")
  chosen <- s$models[[s$best]]
  expect_identical(nrow(chosen$loci), 1L)
  expect_identical(chosen$loci$chr, "2")
  expect_lte(abs(chosen$loci$pos - 30), 10)
  expect_identical(s$chosen$loci$chr, "2")
  # the path: the forward steps to max_loci, then back to one locus
  expect_identical(s$path$action, c("start", rep("add", 3), rep("drop", 2)))
  expect_identical(s$path$n_loci, c(0L, 1L, 2L, 3L, 2L, 1L))
  expect_identical(s$path$plod, s$path$lod - mapply(function(k, m) {
    sorvex:::model_penalty(k, m$interactions, pen)
  }, s$path$n_loci, s$models))
  again <- stepwise_loci(d$genoprob, d$pheno, penalties = pen, max_loci = 3)
  on_two <- stepwise_loci(d$genoprob, d$pheno, penalties = pen, max_loci = 3, cores = 2)
  for (other in list(again, on_two)) {
    expect_identical(other$path, s$path)
    expect_identical(other$models, s$models)
    expect_identical(other$chosen$lod, s$chosen$lod)
  }
  expect_output(print(s), "Chosen: 2@")
  expect_output(print(summary(s)), "Chosen model: 2@")
})

test_that("max_loci bounds the forward search, and additive searches have no interactions", {
  d <- one_locus()
  low <- c(main = 0.5, heavy = 0.5, light = 0.5)
  s <- stepwise_loci(d$genoprob["2"], d$pheno, penalties = low, max_loci = 2,
                     interactions = FALSE, refine = FALSE)
  expect_identical(max(s$path$n_loci), 2L)
  expect_identical(sum(s$path$action == "add"), 2L)
  expect_true(all(s$path$n_int == 0L))
})

test_that("a null cross gives no locus at high penalties", {
  d <- sim_search_cross(150, data.frame(chr = "1", marker = 1, bin = 0, cont = 0), n_chr = 2,
                        seed = 5)
  s <- stepwise_loci(d$genoprob, d$pheno, penalties = c(main = 8, heavy = 8, light = 8),
                     max_loci = 2)
  expect_identical(s$best, 1L)
  expect_s3_class(s$chosen, "pmloci_none")
  expect_identical(s$chosen$lod, 0)
  expect_output(print(summary(s)), "No locus")
})

test_that("bad search settings are errors naming the argument", {
  d <- one_locus()
  pen <- c(main = 3, heavy = 4, light = 2)
  bad <- list(
    list("penalties", list(penalties = c(3, 4, 2))),
    list("penalties", list(penalties = c(main = 3, heavy = NA, light = 2))),
    list("penalties", list(penalties = list(main = 3, heavy = 4, light = 2))),
    list("max_loci", list(penalties = pen, max_loci = 0)),
    list("max_loci", list(penalties = pen, max_loci = 1.5)),
    list("max_loci", list(penalties = pen, max_loci = 7)),
    list("interactions", list(penalties = pen, interactions = NA)),
    list("refine", list(penalties = pen, refine = "yes"))
  )
  for (b in bad) {
    err <- expect_error(do.call(stepwise_loci, c(list(d$genoprob, d$pheno), b[[2]])),
                        class = "sorvex_error_argument")
    expect_identical(err$arg, b[[1]])
  }
})
