methods_case <- function() {
  x <- sim_cross(n = 100, n_chr = 2, len = 30, step = 10, qtl = 2, seed = 61)
  list(scan = pmscan(x$genoprob, x$pheno, x$covar),
       perm = pmscan_perm(x$genoprob, x$pheno, x$covar, n_perm = 10, seed = 2))
}

test_that("print and summary show the scan, its peaks and thresholds", {
  d <- methods_case()
  expect_snapshot(cran = TRUE, {
    print(d$scan, n = 3)
    summary(d$scan)
    summary(d$scan, perm = d$perm, alpha = c(0.05, 0.2))
    d$perm
  })
  s <- summary(d$scan, perm = d$perm)
  expect_identical(s$peaks$lod, vapply(split(d$scan$lod, d$scan$chr), max, 1, USE.NAMES = FALSE))
})

test_that("summary warns about LODs that betray a fit stopped on a fall", {
  d <- methods_case()
  scan <- d$scan
  expect_identical(collect_warnings(summary(scan)), character(0))
  scan$lod[2:3] <- c(-0.02, -0.005)
  expect_identical(collect_warnings(summary(scan)),
                   "1 position has a LOD below -0.01: their fit probably stopped on a fall of the likelihood (try another `start`).")
  scan$lod[4] <- -0.03
  w <- expect_warning(summary(scan), class = "sorvex_warning_low_lod")
  expect_identical(w$n_low, 2L)
  expect_match(conditionMessage(w), "2 positions have a LOD below -0.01", fixed = TRUE)
  # the limit follows the tolerance the scan stored, -0.1 for 1e-3
  attr(scan, "control") <- pmscan_control(tol = 1e-3)
  expect_identical(collect_warnings(summary(scan)), character(0))
  # a scan without it falls back to the default tolerance
  attr(scan, "control") <- NULL
  expect_length(collect_warnings(summary(scan)), 1L)
})

test_that("plot draws on a file device, with thresholds from numbers or permutations", {
  d <- methods_case()
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_identical(plot(d$scan), d$scan)
  plot(d$scan, threshold = d$perm, alpha = c(0.05, 0.1))
  plot(d$scan, chr = "2", threshold = 2, main = "chromosome 2")
  scan <- d$scan
  scan$lod[2] <- NA
  plot(scan)
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  cnd <- expect_sorvex_error(plot(d$scan, chr = "X"), "argument", arg = "chr")
  expect_identical(conditionMessage(cnd), "`chr` names chromosomes that are not in the scan: 'X'.")
  expect_sorvex_error(plot(d$scan, threshold = "high"), "argument", arg = "threshold")
  expect_sorvex_error(summary(d$scan, perm = 1:3), "argument", arg = "perm")
})

test_that("a scan cut to some columns still prints a header", {
  d <- methods_case()
  out <- capture.output(print(d$scan[, c("chr", "pos", "lod")], n = 2))
  expect_identical(out[1], sprintf("Point-mass genome scan, %d positions on 2 chromosomes.",
                                   nrow(d$scan)))
})

test_that("a peak's p-value is the share of permutation maxima at or above its LOD", {
  # Peaks of 17.5, 5 and none (every LOD NA) against the maxima 1..20 in any order and
  # one permutation that failed at every position: 18, 19 and 20 reach 17.5 (3 of 20),
  # 5 to 20 reach 5, itself included (16 of 20).
  scan <- structure(
    data.frame(chr = c("1", "1", "1", "2", "2", "3"), pos = c(0, 10, 20, 0, 10, 0),
               marker = sprintf("m%d", 1:6), lod = c(2, 17.5, 4, 5, 1, NA),
               stringsAsFactors = FALSE),
    class = c("pmscan", "data.frame")
  )
  perm <- structure(c(20:11, NA, 1:10), seed = 1L, n_failed = 6, class = "pmscan_perm")
  s <- summary(scan, perm = perm)
  expect_identical(s$peaks$lod, c(17.5, 5, NA))
  expect_identical(s$peaks$p_value, c(3 / 20, 16 / 20, NA))
})
