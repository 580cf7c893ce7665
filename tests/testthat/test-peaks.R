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
  # 4.2 - 1.5 = 2.7 is reached 1.3 / 1.5 of the way from 80 (LOD 4) to 70 (LOD 2.5)
  expect_equal(peaks$ci_lo, c(30, 80 - 10 * 1.3 / 1.5))
  expect_identical(peaks$ci_hi, c(50, 100))
  expect_identical(attr(peaks, "method"), "lod")
  expect_identical(attr(peaks, "drop"), 1.5)
})

test_that("a LOD-support interval ends where the interpolated LOD falls by `drop`", {
  scan <- hand_scan(c(0, 1, 3, 4.5, 6, 4.6, NA, 4.55, 4.7, 2, 1))
  scan$lod_bin <- c(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, rep(0, 11))
  scan$refit_bin <- c(rep(FALSE, 8), TRUE, rep(FALSE, 13))
  iv <- lod_interval(scan, chr = 1, drop = 1.5)
  expect_identical(rownames(iv), c("ci_lo", "peak", "ci_hi"))
  # 4.5 at 30 is exactly 6 - 1.5; the NA at 60 is passed over; 4.5 lies 0.2 / 2.7 of
  # the way from 80 (4.7) to 90 (2)
  expect_equal(iv$pos, c(30, 40, 80 + 10 * 0.2 / 2.7))
  # an end on a grid position is that position's row, bit for bit
  expect_identical(as.list(iv["ci_lo", c("pos", "marker", "lod", "lod_bin")]),
                   list(pos = 30, marker = scan$marker[4L], lod = 4.5, lod_bin = 3))
  expect_equal(iv["ci_hi", "lod"], 4.5)
  expect_equal(iv["ci_hi", "lod_bin"], 8 + 0.2 / 2.7)
  expect_identical(as.list(iv["ci_hi", c("marker", "refit_bin")]),
                   list(marker = scan$marker[9L], refit_bin = TRUE))
  # from the peak at 80, down to 3.7: 0.8 / 1.5 of the way from 30 (4.5) to 20 (3),
  # nearer 20, whose marker it takes, and 1 / 2.7 of the way from 80 to 90 (2)
  iv <- lod_interval(scan, chr = "1", drop = 1, peak = 80)
  expect_equal(iv$pos, c(30 - 10 * 0.8 / 1.5, 80, 80 + 10 / 2.7))
  expect_identical(iv$marker, scan$marker[c(3L, 9L, 9L)])
  expect_equal(iv$lod, c(3.7, 4.7, 3.7))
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
  perm <- perm_run_of(c(1, 2, 3, 4.1, 5))
  th <- summary(perm, alpha = 0.5)$lod
  expect_identical(find_peaks(scan, perm, alpha = 0.5), find_peaks(scan, th))
  # a per-part column takes the threshold of the same column of the permutations: 1
  # keeps the peak of 4.2 at 90 that the joint threshold 5 would drop
  scan$lod_bin <- scan$lod
  perm <- perm_run_of(cbind(lod = c(1, 2, 5, 5.5, 6), lod_bin = c(0.5, 1, 1, 1, 3)))
  th <- summary(perm, alpha = 0.5)
  peaks <- find_peaks(scan, perm, alpha = 0.5, lodcolumn = "bin")
  expect_identical(peaks, find_peaks(scan, th$lod_bin, lodcolumn = "bin"))
  expect_identical(peaks$pos, c(40, 90))
  expect_identical(find_peaks(scan, perm, alpha = 0.5)$pos, 40)
  # several levels are a fault of `alpha`, not of `threshold`
  cnd <- expect_sorvex_error(find_peaks(scan, perm, alpha = c(0.05, 0.1)), "argument",
                             arg = "alpha")
  expect_match(conditionMessage(cnd),
               "`alpha` must be a single level when `threshold` is a `pmscan_perm` object",
               fixed = TRUE)
})

test_that("find_peaks() without a threshold says what to pass", {
  scan <- hand_scan(c(0, 1, 3, 4.5, 6, 4.5, 3, 2.5, 4, 4.2, 3))
  scans <- structure(list(a = scan, b = scan), class = "pmscan_multi")
  cases <- list(list(quote(find_peaks(scan)), "`pmscan_perm` object"),
                list(quote(find_peaks(scan, drop = 1, method = "bayes")), "`pmscan_perm` object"),
                list(quote(find_peaks(scans)), "`pmscan_perm_multi` object"),
                list(quote(find_peaks(scans, trait = "b")), "`pmscan_perm_multi` object"))
  for (case in cases) {
    cnd <- expect_sorvex_error(eval(case[[1]]), "argument", arg = "threshold")
    expect_match(conditionMessage(cnd), "`threshold` is missing: give a LOD, such as `threshold = 3`, or a",
                 fixed = TRUE)
    expect_match(conditionMessage(cnd), case[[2]], fixed = TRUE)
  }
})

test_that("a table without peaks says so, with the thresholds it was searched with", {
  scan <- hand_scan(c(0, 1, 3, 4.5, 6, 4.5, 3, 2.5, 4, 4.2, 3))
  perm <- perm_run_of(1:21)
  # chromosome 2 taken as X, with its own maxima: a threshold per region
  x_scan <- structure(scan, x_chr = "2")
  x_perm <- perm_run_of(1:21, (1:21) / 2, c(A = 100, X = 100), x_chr = "2")
  th <- summary(x_perm)
  th <- signif(th$lod[th$alpha == 0.05], 4)
  scans <- structure(list(a = scan, b = x_scan), class = "pmscan_multi")
  perms <- structure(list(a = perm, b = x_perm), seed = 1L, class = "pmscan_perm_multi")
  cases <- list(
    list(find_peaks(scan, threshold = 7), "No peak above the threshold (LOD 7)."),
    list(find_peaks(scan, threshold = perm), "No peak above the threshold (LOD 20)."),
    list(find_peaks(x_scan, threshold = x_perm),
         sprintf("No peak above the threshold (LOD %s on the autosomes, LOD %s on X).",
                 th[1], th[2])),
    list(find_peaks(x_scan[x_scan$chr == "2", ], threshold = x_perm),
         sprintf("No peak above the threshold (LOD %s on X).", th[2])),
    list(find_peaks(scans, threshold = c(b = 8, a = 7.5)),
         "No peak above the thresholds ('a': LOD 7.5; 'b': LOD 8)."),
    list(find_peaks(scans, threshold = perms),
         sprintf("No peak above the thresholds ('a': LOD 20; 'b': LOD %s on the autosomes, LOD %s on X).",
                 th[1], th[2]))
  )
  for (case in cases) {
    expect_identical(nrow(case[[1]]), 0L)
    expect_identical(capture.output(print(case[[1]], digits = 4)), case[[2]])
  }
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
         msg = "`scan` LODs must be finite or NA"),
    # ends are interpolated along the positions
    list(scan = replace(scan, "pos", list(rev(scan$pos))),
         msg = "`scan` positions must be finite and ascending within each chromosome"),
    list(scan = replace(scan, "pos", list(replace(scan$pos, 1L, NA))),
         msg = "`scan` positions must be finite and ascending within each chromosome")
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
  # a function, which as.character() cannot take, is an error of `chr` like the others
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

# A scan of one chromosome whose LOD is the function `lod` of the position, on a grid.
curve_scan <- function(pos, lod) {
  structure(data.frame(chr = "1", pos = pos, marker = sprintf("p%d", seq_along(pos)),
                       lod = lod, stringsAsFactors = FALSE),
            class = c("pmscan", "data.frame"))
}

test_that("the Bayes interval of a Laplace posterior is its closed form", {
  # LOD c - s |x - x0| makes the posterior Laplace with rate s ln 10: the highest-density
  # interval of probability p is x0 -+ -ln(1 - p) / (s ln 10), here well inside
  # 0 .. 100; its slopes to the left and right give each side its own rate. On a grid of
  # 0.01 cM the trapezoid rule and the kink off the grid move the ends by less than
  # 1e-4 cM.
  x <- seq(0, 100, by = 0.01)
  half <- function(s, p = 0.95) -log(1 - p) / (s * log(10))
  cases <- list(
    list(lod = 10 - 0.5 * abs(x - 40), ends = 40 + c(-1, 1) * half(0.5)),
    list(lod = 10 - 0.5 * abs(x - 40), prob = 0.5, ends = 40 + c(-1, 1) * half(0.5, 0.5)),
    # no overflow: 10^400 is Inf, 10^(400 - 400) is not
    list(lod = 400 - 2 * abs(x - 43.333), ends = 43.333 + c(-1, 1) * half(2)),
    list(lod = 5 - ifelse(x < 60, 0.4 * (60 - x), 2 * (x - 60)),
         ends = 60 + c(-half(0.4), half(2))),
    # two equal peaks: each holds half, and the interval spans both regions
    list(lod = 5 - 0.5 * pmin(abs(x - 30), abs(x - 70)), ends = c(30 - half(0.5), 70 + half(0.5)))
  )
  for (case in cases) {
    iv <- lod_interval(curve_scan(x, case$lod), chr = 1, method = "bayes",
                       prob = case$prob %||% 0.95)
    expect_lt(max(abs(iv$pos[c(1L, 3L)] - case$ends)), 1e-4)
    expect_identical(attr(iv, "prob"), case$prob %||% 0.95)
    expect_identical(attr(iv, "method"), "bayes")
  }
  # a lone peak's interval is lod_interval()'s; with two, find_peaks() cuts the
  # chromosome at the dip between them, so each gets its own
  one <- curve_scan(x, cases[[4]]$lod)
  expect_identical(unlist(find_peaks(one, 3, method = "bayes")[c("ci_lo", "ci_hi")]),
                   c(ci_lo = lod_interval(one, chr = 1, method = "bayes")$pos[1L],
                     ci_hi = lod_interval(one, chr = 1, method = "bayes")$pos[3L]))
  peaks <- find_peaks(curve_scan(x, cases[[5]]$lod), 3, method = "bayes")
  expect_lt(max(abs(c(peaks$ci_lo, peaks$ci_hi) - c(30, 70, 30, 70) -
                      c(-1, -1, 1, 1) * half(0.5))), 1e-4)
  peaks <- find_peaks(curve_scan(x, cases[[5]]$lod), 3)
  expect_equal(c(peaks$ci_lo, peaks$ci_hi), c(27, 67, 33, 73))
})

test_that("a Bayes interval solves the piecewise-linear density exactly", {
  pos <- seq(0, 100, by = 10)
  # density 1 on 40 .. 60, linear to 0 at 30 and 70 (LOD -400), total mass 30
  top <- c(rep(-400, 4), 5, 5, 5, rep(-400, 4))
  cases <- list(
    # 24 of 30: above the plateau's 20, the ramps give 10 (1 - c^2) = 4
    list(lod = top, prob = 0.8, ends = c(30, 70) + c(10, -10) * sqrt(0.6)),
    # 15 of 30, within the plateau: taken from the peak (its first position, 40) on
    list(lod = top, prob = 0.5, ends = c(40, 55)),
    # a flat LOD, uniform posterior: prob times the length, from the peak at 0
    list(lod = rep(0, 11), prob = 0.95, ends = c(0, 95)),
    list(lod = rep(2.5, 11), prob = 0.3, ends = c(0, 30))
  )
  for (case in cases) {
    iv <- lod_interval(curve_scan(pos, case$lod), chr = 1, method = "bayes", prob = case$prob)
    expect_equal(iv$pos[c(1L, 3L)], case$ends, label = sprintf("prob %g", case$prob))
  }
  iv <- lod_interval(curve_scan(pos, top), chr = 1, method = "bayes", prob = 0.8)
  expect_identical(iv$marker, c("p5", "p5", "p7"))  # those of 40 and 60, the nearer
  # positions with a NA LOD are left out: the density runs straight past them
  lod <- 6 - 0.3 * abs(seq(0, 100, by = 0.5) - 47.2)
  gaps <- c(1L, 60L, 95L, 201L)
  with_na <- curve_scan(seq(0, 100, by = 0.5), replace(lod, gaps, NA))
  without <- curve_scan(seq(0, 100, by = 0.5)[-gaps], lod[-gaps])
  for (method in c("bayes", "lod")) {
    expect_identical(lod_interval(with_na, chr = 1, method = method)$pos,
                     lod_interval(without, chr = 1, method = method)$pos)
  }
  # one position with a LOD: the interval is that position
  one <- lod_interval(curve_scan(pos, c(NA, 3, rep(NA, 9))), chr = 1, method = "bayes")
  expect_identical(one$pos, c(10, 10, 10))
})

test_that("interval arguments out of range are errors naming them", {
  scan <- curve_scan(seq(0, 100, by = 10), c(0, 1, 3, 4.5, 6, 4.6, 4, 4.55, 4.7, 2, 1))
  calls <- list(lod_interval = function(...) lod_interval(scan, chr = 1, ...),
                find_peaks = function(...) find_peaks(scan, 1, ...))
  bad <- list(list(method = "mode", arg = "method"), list(method = NA, arg = "method"),
              list(prob = 1, arg = "prob"), list(prob = 0, arg = "prob"),
              list(prob = c(0.5, 0.9), arg = "prob"), list(prob = NA_real_, arg = "prob"),
              list(prob = "0.9", arg = "prob"))
  for (fn in names(calls)) {
    for (case in bad) {
      args <- case[names(case) != "arg"]
      expect_sorvex_error(do.call(calls[[fn]], args), "argument", arg = case$arg)
    }
  }
  cnd <- expect_sorvex_error(lod_interval(scan, chr = 1, method = "mode"), "argument",
                             arg = "method")
  expect_match(conditionMessage(cnd), "`method` must be one of \"lod\", \"bayes\"", fixed = TRUE)
})
