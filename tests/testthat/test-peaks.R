# A scan whose LOD curve is set by hand: two chromosomes of 11 positions 10 cM apart.
hand_scan <- function(lod1, lod2 = rep(0, 11)) {
  x <- sim_cross(n = 60, n_chr = 2, len = 100, step = 10, qtl = 2, seed = 51)
  scan <- pmscan(x$genoprob, x$pheno)
  scan$lod <- c(lod1, lod2)
  scan
}

test_that("peaks are kept only when separated by a drop of at least `drop`", {
  lod <- c(0, 1, 3, 4.5, 6, 4.5, 3, 2.5, 4, 4.2, 3)
  scan <- hand_scan(lod, c(0, 1, 2, 3, 3.9, 3, 2, 1, 0, 0, 0))
  cases <- list(
    list(threshold = 3.5, drop = 1.5, chr = c("1", "1", "2"), pos = c(40, 90, 40)),
    list(threshold = 3.5, drop = 2, chr = c("1", "2"), pos = c(40, 40)),  # 2.5 > 4.2 - 2
    list(threshold = 5, drop = 1.5, chr = "1", pos = 40),
    list(threshold = 4, drop = 1, chr = c("1", "1"), pos = c(40, 90)),
    list(threshold = 7, drop = 1.5, chr = character(0), pos = numeric(0))
  )
  for (case in cases) {
    peaks <- find_peaks(scan, case$threshold, drop = case$drop)
    label <- sprintf("threshold %g, drop %g", case$threshold, case$drop)
    expect_identical(peaks$chr, case$chr, label = label)
    expect_identical(peaks$pos, case$pos, label = label)
  }
  peaks <- find_peaks(scan, 4)
  expect_identical(peaks$lod, c(6, 4.2))
  expect_identical(peaks$ci_lo, c(30, 80))
  expect_identical(peaks$ci_hi, c(50, 100))
})

test_that("a LOD-support interval runs to the last position within the drop", {
  scan <- hand_scan(c(0, 1, 3, 4.5, 6, 4.6, NA, 4.55, 4.7, 2, 1))
  iv <- lod_interval(scan, chr = 1, drop = 1.5)
  expect_identical(rownames(iv), c("ci_lo", "peak", "ci_hi"))
  expect_identical(iv$pos, c(30, 40, 80))  # the NA at 60 is passed over
  iv <- lod_interval(scan, chr = "1", drop = 1, peak = 80)
  expect_identical(iv$pos, c(30, 80, 80))
  cnd <- expect_sorvex_error(lod_interval(scan, chr = 3), "argument", arg = "chr")
  expect_match(conditionMessage(cnd), "`chr` must name one chromosome of the scan ('1', '2')",
               fixed = TRUE)
  cnd <- expect_sorvex_error(lod_interval(scan, chr = 1, peak = 60), "argument", arg = "peak")
  expect_match(conditionMessage(cnd), "`peak` (60) is not a position with a LOD", fixed = TRUE)
  expect_sorvex_error(find_peaks(data.frame(lod = 1), 1), "argument", arg = "scan")
  expect_sorvex_error(find_peaks(scan, 1, drop = -1), "argument", arg = "drop")
  expect_sorvex_error(find_peaks(scan, NA), "argument", arg = "threshold")
})

test_that("a permutation object gives the threshold of find_peaks()", {
  scan <- hand_scan(c(0, 1, 3, 4.5, 6, 4.5, 3, 2.5, 4, 4.2, 3))
  perm <- structure(c(1, 2, 3, 4.1, 5), seed = 1L, n_failed = 0, class = "pmscan_perm")
  th <- summary(perm, alpha = 0.5)$lod
  expect_identical(find_peaks(scan, perm, alpha = 0.5), find_peaks(scan, th))
  # a per-part column takes the threshold of the same column of the permutations: 1
  # keeps the peak of 4.2 at 90 that the joint threshold 5 would drop
  scan$lod_bin <- scan$lod
  perm <- structure(cbind(lod = c(1, 2, 5, 5.5, 6), lod_bin = c(0.5, 1, 1, 1, 3)),
                    seed = 1L, class = "pmscan_perm")
  th <- summary(perm, alpha = 0.5)
  peaks <- find_peaks(scan, perm, alpha = 0.5, lodcolumn = "bin")
  expect_identical(peaks, find_peaks(scan, th$lod_bin, lodcolumn = "bin"))
  expect_identical(peaks$pos, c(40, 90))
  expect_identical(find_peaks(scan, perm, alpha = 0.5)$pos, 40)
  # several levels used to be reported as a fault of `threshold`
  cnd <- expect_sorvex_error(find_peaks(scan, perm, alpha = c(0.05, 0.1)), "argument",
                             arg = "alpha")
  expect_match(conditionMessage(cnd),
               "`alpha` must be a single level when `threshold` is a `pmscan_perm` object",
               fixed = TRUE)
})

test_that("an edited scan that peaks and intervals cannot read is rejected, naming `scan`", {
  ok <- tiny_args()
  scan <- pmscan(ok$genoprob, ok$pheno, ok$covar)
  edits <- list(
    list(scan = scan[0L, ], msg = "`scan` has no positions."),
    list(scan = replace(scan, "lod", list(as.character(scan$lod))),
         msg = "`scan` must have the columns `chr`, `pos` and `marker` and a numeric `lod`"),
    list(scan = replace(scan, "lod", list(replace(scan$lod, 2L, Inf))),
         msg = "`scan` LODs must be finite or NA"),
    list(scan = replace(scan, "lod", list(replace(scan$lod, 2L, NaN))),
         msg = "`scan` LODs must be finite or NA")
  )
  for (e in edits) {
    for (cnd in list(expect_sorvex_error(find_peaks(e$scan, threshold = 1), "argument",
                                         arg = "scan"),
                     expect_sorvex_error(lod_interval(e$scan, chr = "1"), "argument",
                                         arg = "scan"))) {
      expect_match(conditionMessage(cnd), e$msg, fixed = TRUE)
    }
  }
  cnd <- expect_sorvex_error(lod_interval(replace(scan, "lod", list(NA_real_)), chr = "1"),
                             "data", arg = "scan")
  expect_identical(conditionMessage(cnd), "`scan` has no LOD on chromosome '1': every one is NA.")
})

test_that("lod_interval() given a chr that is no name says so, naming `chr`", {
  ok <- tiny_args()
  scan <- pmscan(ok$genoprob, ok$pheno, ok$covar)
  # as.character() of a function used to fail before the check could speak
  for (chr in list(function(x) x, list("1"), NULL, c("1", "1"), "3")) {
    expect_sorvex_error(lod_interval(scan, chr = chr), "argument", arg = "chr")
  }
})

test_that("peaks print with the arguments of print.data.frame", {
  ok <- tiny_args()
  peaks <- find_peaks(pmscan(ok$genoprob, ok$pheno, ok$covar), threshold = 0)
  shown <- capture.output(print(peaks, row.names = FALSE))
  expect_false(any(startsWith(shown[-1], "1 ")))
  expect_match(shown[2], sprintf("%.3f", peaks$lod[1]), fixed = TRUE)
})
