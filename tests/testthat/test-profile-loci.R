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

  # a new locus on two chromosomes; a locus moved onto the other's chromosome, and a new
  # one beside it there, whose joint classes are chained with it and reordered
  cases <- list(list(which = 3, chr = c("3", "4"), inter = list(c(1, 3))),
                list(which = 1, chr = "1", inter = NULL),
                list(which = 1, chr = "2", inter = inter),
                list(which = 3, chr = "2", inter = list(c(2, 3))),
                list(which = 2, chr = "1", inter = list(c(1, 2)), third = TRUE))
  for (case in cases) {
    model <- if (isTRUE(case$third)) rbind(loci, data.frame(chr = "3", pos = 40)) else loci
    new <- sorvex:::profile_locus(s, model, case$inter, which = case$which, chr = case$chr)
    expect_identical(unique(new$chr), case$chr)
    for (i in c(2L, nrow(new) - 3L)) {
      moved <- rbind(model, data.frame(chr = "1", pos = 0))
      moved[case$which, ] <- list(new$chr[i], new$pos[i])
      moved <- moved[seq_len(max(nrow(model), case$which)), ]
      ref <- fit_loci(s, loci = moved, interactions = case$inter)$lod
      expect_equal(new$lod[i], ref, tolerance = 1e-6,
                   label = sprintf("locus %d at %s:%g", case$which, new$chr[i], new$pos[i]))
    }
  }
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
