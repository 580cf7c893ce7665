test_that("a profile is the fits of the model at each candidate, whatever the chunks and workers", {
  probs <- calc_genoprob(example_cross, step = 10)
  trait <- stats::setNames(example_cross$pheno$trait, example_cross$pheno$id)
  covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
  s <- suppressMessages(sorvex:::loci_setup(probs, trait, covar))
  loci <- data.frame(chr = c("1", "2"), pos = c(30, 50))
  inter <- list(1:2)
  prof <- sorvex:::profile_locus(s, loci, inter, which = 2)
  expect_identical(names(prof), c("chr", "pos", "index", "lod"))
  expect_identical(prof$index, seq_along(s$maps[["2"]]))
  for (i in c(1L, 4L, 6L)) {
    at <- data.frame(chr = c("1", "2"), pos = c(30, prof$pos[i]))
    expect_equal(prof$lod[i], fit_loci(s, loci = at, interactions = inter)$lod,
                 tolerance = 1e-6)
  }
  # the model without the locus: one locus on chromosome 1
  expect_equal(attr(prof, "lod_without"), fit_loci(s, loci = loci[1, ])$lod,
               tolerance = 1e-6)
  expect_identical(sorvex:::profile_locus(s, loci, inter, which = 2, chunk_size = 2L), prof)
  skip_on_os("windows")
  expect_identical(sorvex:::profile_locus(s, loci, inter, which = 2, cores = 2L,
                                          chunk_size = 3L), prof)

  # a new locus, on two chromosomes, interacting with the first
  new <- sorvex:::profile_locus(s, loci, list(c(1, 3)), which = 3, chr = c("3", "4"))
  expect_identical(unique(new$chr), c("3", "4"))
  i <- 5L
  three <- rbind(loci, data.frame(chr = new$chr[i], pos = new$pos[i]))
  expect_equal(new$lod[i], fit_loci(s, loci = three, interactions = list(c(1, 3)))$lod,
               tolerance = 1e-6)
})

test_that("refine_loci() brings a misplaced locus back near its true position", {
  x <- two_locus_cross()
  fit <- fit_loci(x$probs, x$pheno, loci = data.frame(chr = c(1, 2), pos = c(5, 70)))
  better <- refine_loci(fit)
  expect_lte(abs(better$loci$pos[1] - 40), 10)
  expect_lte(abs(better$loci$pos[2] - 70), 10)
  expect_gt(better$loglik, fit$loglik)
  expect_identical(better$moves$locus[1], "L1")
  # each profile peaks where its locus sits, and is the model's LOD there
  for (j in 1:2) {
    p <- better$profiles[[j]]
    expect_identical(p$index[which.max(p$lod)], better$loci$index[j])
    expect_equal(max(p$lod), better$lod, tolerance = 1e-6)
  }
  drawn <- record_calls("abline", quote(v), plot(better))
  expect_identical(unlist(drawn), better$loci$pos)
})
