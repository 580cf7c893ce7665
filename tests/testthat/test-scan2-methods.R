# print, summary, pair extraction and matrix form of two-locus scans, and the thresholds
# of their permutations, on a scan made by hand (helper-pmscan2.R).

# The best row of each chromosome pair in `kind`, found another way than summary():
# rows ordered by chromosome pair, LOD (NA last) and place, the first of each pair.
brute_best <- function(scan, kind) {
  df <- as.data.frame(unclass(scan), stringsAsFactors = FALSE)
  key <- paste(df$chr1, df$chr2)
  o <- order(match(key, unique(key)), -df[[kind]], seq_len(nrow(df)), na.last = TRUE)
  rows <- o[!duplicated(key[o])]
  rows[order(match(key[rows], unique(key)))]
}

test_that("summary takes the best pair of every chromosome pair for each kind", {
  scan <- fake_scan2(parts = TRUE)
  kinds <- attr(scan, "lod_kinds")
  s <- summary(scan, what = kinds)
  expect_identical(names(s$best), kinds)
  where <- c("chr1", "pos1", "marker1", "chr2", "pos2", "marker2")
  for (k in kinds) {
    rows <- brute_best(scan, k)
    want <- as.data.frame(unclass(scan), stringsAsFactors = FALSE)[rows, c(where, kinds)]
    rownames(want) <- NULL
    expect_identical(s$best[[k]], want, label = k)
  }
  # of the two pairs tied for the best full LOD of chromosomes 1 and 2 the first wins;
  # chromosomes 2 and 3 have no full LOD at all and show their first pair
  on12 <- which(scan$chr1 == "1" & scan$chr2 == "2")
  tied <- on12[scan$full[on12] == max(scan$full[on12], na.rm = TRUE)]
  expect_length(tied, 2L)
  got <- s$best$full[s$best$full$chr1 == "1" & s$best$full$chr2 == "2", ]
  expect_identical(c(got$marker1, got$marker2), c(scan$marker1[tied[1]], scan$marker2[tied[1]]))
  got <- s$best$full[s$best$full$chr1 == "2" & s$best$full$chr2 == "3", ]
  first23 <- which(scan$chr1 == "2" & scan$chr2 == "3")[1]
  expect_identical(c(got$marker1, got$marker2, got$full),
                   c(scan$marker1[first23], scan$marker2[first23], NA))
  # the default kinds are those of the whole model
  expect_identical(names(summary(scan)$best), c("full", "add", "int", "fv1", "av1"))
})

test_that("thresholds keep the chromosome pairs that reach them, with p-values from permutations", {
  scan <- fake_scan2()
  perm <- fake_perm2(scan)
  all <- summary(scan, what = c("full", "int"))
  cases <- list(
    list(threshold = 3.6, want = c(full = 3.6, int = 3.6)),
    list(threshold = c(3.6, 1.1), want = c(full = 3.6, int = 1.1)),
    list(threshold = c(int = 1.1, full = 3.6, add = 0), want = c(full = 3.6, int = 1.1))
  )
  for (case in cases) {
    s <- summary(scan, what = c("full", "int"), threshold = case$threshold)
    expect_identical(s$threshold, case$want)
    for (k in names(case$want)) {
      kept <- all$best[[k]][!is.na(all$best[[k]][[k]]) & all$best[[k]][[k]] >= case$want[[k]], ]
      rownames(kept) <- NULL
      expect_identical(s$best[[k]], kept)
    }
  }
  # a LOD equal to the threshold reaches it
  s <- summary(scan, what = "full", threshold = 3.7)
  expect_true(3.7 %in% s$best$full$full)

  s <- summary(scan, what = c("full", "int"), perm = perm, alpha = 0.2)
  th <- vapply(c("full", "int"), function(k) stats::quantile(perm$maxima[, k], 0.8, names = FALSE), 1)
  expect_identical(s$threshold, th)
  expect_identical(s$thresholds, summary(perm, alpha = 0.2)[c("alpha", "full", "int")])
  for (k in c("full", "int")) {
    lod <- s$best[[k]][[k]]
    expect_true(all(lod >= th[[k]]))
    m <- perm$maxima[, k]
    expect_identical(s$best[[k]]$p_value, vapply(lod, function(l) (sum(m >= l) + 1) / 10, 1))
  }
  # a kind whose permutations never reached a maximum has no threshold and no p-values
  empty <- perm
  empty$maxima[, "int"] <- NA_real_
  s <- summary(scan, what = c("full", "int"), perm = empty)
  expect_identical(s$best$int, cbind(all$best$int, p_value = NA_real_))
  expect_identical(s$n_perm, c(full = 9, int = 0))
  # a given threshold filters even with permutations, which then give the p-values
  s <- summary(scan, what = "full", threshold = 0, perm = perm)
  expect_identical(nrow(s$best$full), 5L)
  expect_false(anyNA(s$best$full$p_value))
})

test_that("summary names the argument it cannot use", {
  scan <- fake_scan2()
  perm <- fake_perm2(scan)
  short <- perm
  short$maxima <- short$maxima[, c("full", "add")]
  cases <- list(
    list(quote(summary(scan, what = "bin_full")), "what", "a LOD kind that the scan does not have: 'bin_full'"),
    list(quote(summary(scan, what = 3)), "what", "must be LOD kinds"),
    list(quote(summary(scan, threshold = c(1, 2))), "threshold", "one number per kind"),
    list(quote(summary(scan, threshold = c(full = 1))), "threshold", "named by those kinds"),
    list(quote(summary(scan, threshold = NA_real_)), "threshold", "must be NULL"),
    list(quote(summary(scan, perm = list(maxima = 1))), "perm", "`pmscan2_perm` object"),
    list(quote(summary(scan, perm = short)), "perm", "no permutation maxima of 'int', 'fv1', 'av1'"),
    list(quote(summary(scan, perm = perm, alpha = c(0.05, 0.1))), "alpha", "single number"),
    list(quote(summary(scan, alhpa = 0.1)), "alhpa", "not an argument"),
    list(quote(summary(structure(data.frame(a = 1), class = c("pmscan2", "data.frame")))),
         "object", "must have the columns")
  )
  for (case in cases) {
    cnd <- expect_sorvex_error(eval(case[[1]]), "argument", arg = case[[2]])
    expect_match(conditionMessage(cnd), case[[3]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("a chromosome pair keeps its rows, the attributes and every method", {
  scan <- fake_scan2()
  rows <- scan$chr1 == "1" & scan$chr2 == "2"
  pair <- pmscan2_pair(scan, "1", "2")
  expect_s3_class(pair, c("pmscan2", "data.frame"), exact = TRUE)
  want <- as.data.frame(unclass(scan), stringsAsFactors = FALSE)[rows, ]
  rownames(want) <- NULL
  expect_identical(as.data.frame(unclass(pair), stringsAsFactors = FALSE)[names(want)], want)
  # the order of the two chromosomes does not matter
  expect_identical(pmscan2_pair(scan, 2, 1), pair)
  for (a in c("lod_kinds", "null_loglik", "n_ind", "call", "cross_type")) {
    expect_identical(attr(pair, a), attr(scan, a), label = a)
  }
  one <- attr(scan, "one_locus")
  expect_identical(attr(pair, "one_locus")$marker, one$marker[one$chr %in% c("1", "2")])
  expect_identical(names(attr(pair, "classes")), c("1", "2"))
  within <- pmscan2_pair(scan, "3")
  expect_identical(nrow(within), 1L)
  expect_identical(attr(within, "one_locus")$chr, c("3", "3"))

  s <- summary(pair)
  want <- summary(scan)$best$full[2, , drop = FALSE]
  rownames(want) <- NULL
  expect_identical(s$best$full, want)
  expect_match(capture.output(print(pair))[4], "12 pairs of positions on 2 chromosomes (1 chromosome pair).",
               fixed = TRUE)
  expect_identical(as.matrix(pair), as.matrix(scan, chr1 = "1", chr2 = "2"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(pair))

  expect_sorvex_error(pmscan2_pair(scan, "4"), "argument", arg = "chr1")
  expect_sorvex_error(pmscan2_pair(scan, "1", c("2", "3")), "argument", arg = "chr2")
  expect_sorvex_error(pmscan2_pair(scan$full), "argument", arg = "x")
})

test_that("the matrix form puts each pair's LOD at its places", {
  scan <- fake_scan2()
  one <- attr(scan, "one_locus")
  at <- function(chr, marker) match(marker, one$marker[one$chr == chr])
  for (what in c("full", "int")) {
    within <- as.matrix(scan, what, "1")
    expect_identical(dimnames(within), list(`1` = one$marker[1:4], `1` = one$marker[1:4]))
    expect_identical(attr(within, "pos1"), one$pos[1:4])
    on1 <- which(scan$chr1 == "1" & scan$chr2 == "1")
    for (r in on1) {
      i <- at("1", scan$marker1[r])
      j <- at("1", scan$marker2[r])
      expect_identical(c(within[i, j], within[j, i]), rep(scan[[what]][r], 2))
    }
    expect_true(all(is.na(diag(within))))
    between <- as.matrix(scan, what, "1", "3")
    expect_identical(dim(between), c(4L, 2L))
    on13 <- which(scan$chr1 == "1" & scan$chr2 == "3")
    expect_identical(between[cbind(at("1", scan$marker1[on13]), at("3", scan$marker2[on13]))],
                     scan[[what]][on13])
    flipped <- as.matrix(scan, what, "3", "1")
    expect_identical(unclass(flipped)[, ], t(unclass(between)[, ]))
    expect_identical(attr(flipped, "pos1"), attr(between, "pos2"))
  }
  # without where the pairs are, the columns are a data frame's matrix
  lods <- scan[c("full", "int")]
  expect_identical(as.matrix(lods), as.matrix.data.frame(lods))
  expect_identical(unname(rowSums(lods)), scan$full + scan$int)
  cnd <- expect_sorvex_error(as.matrix(scan), "argument", arg = "chr1")
  expect_match(conditionMessage(cnd), "the scan has 6 chromosome pairs", fixed = TRUE)
  expect_sorvex_error(as.matrix(scan, "bin_full", "1"), "argument", arg = "what")
  expect_sorvex_error(as.matrix(scan, "full", "1", "9"), "argument", arg = "chr2")
})

test_that("thresholds of two-locus permutations are the quantiles of their maxima", {
  perm <- fake_perm2()
  perm$maxima[3, "int"] <- NA
  th <- summary(perm, alpha = c(0.2, 0.05))
  expect_s3_class(th, "pmscan2_thresholds")
  expect_identical(th$alpha, c(0.2, 0.05))
  for (k in colnames(perm$maxima)) {
    expect_identical(th[[k]], unname(stats::quantile(perm$maxima[, k], c(0.8, 0.95), na.rm = TRUE)))
  }
  expect_sorvex_error(summary(perm, alpha = 1), "argument", arg = "alpha")
  expect_sorvex_error(summary(perm, level = 1), "argument", arg = "level")
  bad <- perm
  bad$maxima <- matrix(1, 2, 1, dimnames = list(NULL, "lod"))
  expect_sorvex_error(summary(bad), "argument", arg = "object")
  expect_sorvex_error(print(bad), "argument", arg = "x")
})

test_that("prints show what was scanned, the best pairs and thresholds", {
  scan <- fake_scan2()
  perm <- fake_perm2(scan)
  expect_snapshot(cran = TRUE, {
    print(scan)
    print(fake_scan2(parts = TRUE), n = 2, digits = 3)
    summary(scan, what = c("full", "int"))
    summary(scan, what = c("full", "int"), perm = perm, alpha = 0.1)
    summary(scan, what = "full", threshold = 9)
    perm
    summary(perm, alpha = c(0.01, 0.2))
    # columns taken with `[` leave only the class: no call, no count of individuals
    scan[scan$chr1 == "3", c("chr1", "pos1", "marker1", "chr2", "pos2", "marker2", "full")]
  })
})

test_that("the methods read a scan and permutations from pmscan2()", {
  probs <- calc_genoprob(example_cross, step = 5)
  trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
  scan <- suppressMessages(pmscan2(probs, trait, chr = c("1", "2"), step = 20, parts = TRUE))
  perm <- suppressMessages(pmscan2_perm(probs, trait, chr = c("1", "2"), step = 20, n_perm = 3,
                                        seed = 1, parts = TRUE))
  kinds <- attr(scan, "lod_kinds")
  s <- summary(scan, what = kinds, perm = perm, threshold = -Inf)
  for (k in kinds) {
    rows <- brute_best(scan, k)
    expect_identical(s$best[[k]]$full, scan$full[rows], label = k)
    expect_identical(s$best[[k]]$p_value,
                     vapply(scan[[k]][rows], function(l) (sum(perm$maxima[, k] >= l) + 1) / 4, 1))
  }
  out <- grep("^Two-locus", capture.output(print(scan)), value = TRUE)
  expect_match(out, sprintf("%d pairs of positions on 2 chromosomes (3 chromosome pairs)",
                               nrow(scan)), fixed = TRUE)
  expect_match(capture.output(print(perm))[1], "of 3 permutations (seed 1)", fixed = TRUE)
  within <- as.matrix(scan, "int", "2")
  expect_identical(within, t(within))
  pair <- pmscan2_pair(scan, "1", "2")
  expect_identical(attr(pair, "n_failed"), attr(scan, "n_failed"))
  expect_null(attr(pair, "n_refit"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(scan, lower = "cont_int", upper = "bin_full"))
  expect_invisible(plot(pair))
})
