# Thresholds and p-values of scans with an X chromosome: autosome and X permutations
# apart, each region at its own level.

# Permutations of a genome of 1400 cM of autosomes and 100 cM of X. The autosome
# maxima are 0.05, 0.10, ..., 5 (lod) and half of that (lod_int); the X maxima are
# 1000 values up to `x_top` (lod) and half of that (lod_int).
x_perm <- function(x_top = 2, lengths = c(A = 1400, X = 100)) {
  auto <- cbind(lod = (1:100) / 20, lod_int = (1:100) / 40)
  on_x <- cbind(lod = (1:1000) / (1000 / x_top), lod_int = (1:1000) / (2000 / x_top))
  perm_run_of(auto, on_x, lengths, seed = 5L, n_positions = 9L)
}

# A scan of chromosomes 1, 2 and X at 0, 10, 20 cM: peaks of 3 on chromosome 1, 6 on
# chromosome 2 and `x_lod` on X; an interaction LOD, NA at some positions.
x_scan <- function(x_lod = 3) {
  structure(
    data.frame(chr = rep(c("1", "2", "X"), each = 3), pos = rep(c(0, 10, 20), 3),
               marker = sprintf("m%d", 1:9), lod = c(1, 3, 2, 6, 1, 0.5, 0.5, x_lod, 1),
               lod_int = c(0.2, 0.4, 0.1, 1, NA, 0.3, NA, 0.5, NA),
               stringsAsFactors = FALSE),
    x_chr = "X", n_mass = 40L, n_cont = 60L, class = c("pmscan", "data.frame")
  )
}

test_that("each region's threshold is the quantile of its maxima at its share of the level", {
  alpha <- c(0.05, 0.1, 0.2)
  cases <- list(list(lengths = c(A = 1400, X = 100), regions = c("autosomes", "X")),
                list(lengths = c(X = 60, A = 1500), regions = c("autosomes", "X")),
                # only X scanned: no autosome maxima, X takes the whole level
                list(lengths = c(A = 0, X = 100), regions = "X"))
  for (case in cases) {
    perm <- x_perm(lengths = case$lengths)
    if (case$lengths[["A"]] == 0) perm$A <- NULL
    th <- summary(perm, alpha = alpha)
    expect_identical(names(th), c("region", "alpha", "alpha_region", "lod", "lod_int"))
    expect_identical(th$region, rep(case$regions, each = length(alpha)))
    expect_identical(th$alpha, rep(alpha, length(case$regions)))
    total <- case$lengths[["A"]] + case$lengths[["X"]]
    # The maxima are k / c for k = 1..n: n = 100 on the autosomes (c = 20 for lod, 40
    # for lod_int), n = 1000 on X (c = 500, 1000). The quantile at p interpolates
    # linearly between the order statistics floor(h) and ceiling(h), h = 1 + (n - 1) p,
    # so it is h / c.
    steps <- list(autosomes = list(n = 100, c = c(lod = 20, lod_int = 40)),
                  X = list(n = 1000, c = c(lod = 500, lod_int = 1000)))
    for (r in case$regions) {
      at <- th$region == r
      len <- case$lengths[[if (r == "X") "X" else "A"]]
      # the level by hand; expm1/log1p reach it by another route
      level <- 1 - (1 - alpha)^(len / total)
      expect_equal(th$alpha_region[at], level, tolerance = 1e-12)
      for (col in c("lod", "lod_int")) {
        h <- 1 + (steps[[r]]$n - 1) * (1 - level)
        expect_equal(th[[col]][at], h / steps[[r]]$c[[col]], tolerance = 1e-12,
                     label = paste(r, col))
      }
    }
    # the regions' levels make up the genome-wide one
    if (length(case$regions) == 2L) {
      keep <- (1 - th$alpha_region[th$region == "autosomes"]) *
        (1 - th$alpha_region[th$region == "X"])
      expect_equal(keep, 1 - alpha, tolerance = 1e-12)
    }
    expect_identical(attr(th, "lengths"), c(A = case$lengths[["A"]], X = case$lengths[["X"]]))
  }
})

test_that("a peak's genome-wide p-value comes from its region's maxima, scaled by length", {
  perm <- x_perm()
  s <- summary(x_scan(), perm = perm)
  # chromosome 1 at 3: 41 of the 100 autosome maxima (3, 3.05, ..., 5) reach it;
  # chromosome 2 at 6: none; X at 3: none of the 1000 X maxima (up to 2)
  p_region <- c(42 / 101, 1 / 101, 1 / 1001)
  share <- c(1400, 1400, 100) / 1500
  expect_equal(s$peaks$p_value, 1 - (1 - p_region)^(1 / share), tolerance = 1e-12)
  expect_identical(s$n_perm, c(autosomes = 100L, X = 1000L))
  # a scan cut with `[` loses its X attribute: the permutations still say which is X
  expect_identical(summary(x_scan()[1:9, ], perm = perm)$peaks$p_value, s$peaks$p_value)
  # the interaction LOD's p-values count that column's maxima
  si <- summary(x_scan(), perm = perm, lodcolumn = "int")
  expect_identical(si$lodcolumn, "lod_int")
  # 0.4: 85 autosome maxima (0.4, ..., 2.5); 1: 61; 0.5 on X: 501 of (1:1000) / 1000
  expect_equal(si$peaks$p_value, 1 - (1 - c(86, 62, 502) / c(101, 101, 1001))^(1 / share),
               tolerance = 1e-12)
})

test_that("a LOD at its region's threshold has a genome-wide p-value of alpha", {
  local_test_seed(17)
  # Gumbel-like maxima; X ones lower and many more, as X runs would make them
  perm <- perm_run_of(2 - log(-log(stats::runif(2e4))), 1 - log(-log(stats::runif(2e5))),
                      lengths = c(A = 1400, X = 100))
  for (alpha in c(0.01, 0.05, 0.1, 0.5)) {
    th <- summary(perm, alpha = alpha)
    scan <- x_scan()
    scan$lod <- c(0, th$lod[th$region == "autosomes"], 0, rep(0, 3),
                  0, th$lod[th$region == "X"], 0)
    p <- summary(scan, perm = perm)$peaks$p_value
    # the quantile's steps are 1/n within a region, L / L_region times that genome-wide
    expect_lt(abs(p[1] - alpha), 1e-3)
    expect_lt(abs(p[3] - alpha), 1e-3)
  }
})

test_that("summary and find_peaks judge X by the X threshold and the autosomes by theirs", {
  # X threshold about 2 (below the autosomes' 4.77) or about 10 (above it); chromosome
  # 1 peaks at 3, chromosome 2 at 6
  cases <- list(
    list(x_top = 2, x_lod = 3, peaks = c("2", "X")),   # 1 lies between the two
    list(x_top = 10, x_lod = 6, peaks = "2"),           # X lies between the two
    list(x_top = 10, x_lod = 10.5, peaks = c("2", "X"))
  )
  for (case in cases) {
    perm <- x_perm(case$x_top)
    scan <- x_scan(case$x_lod)
    th <- summary(perm, alpha = 0.05)
    found <- find_peaks(scan, threshold = perm, alpha = 0.05)
    expect_identical(found$chr, case$peaks, label = paste("X maxima up to", case$x_top))
    # with the thresholds given by hand, region by region, the same peaks
    by_hand <- rbind(find_peaks(scan[scan$chr != "X", ], th$lod[th$region == "autosomes"]),
                     find_peaks(scan[scan$chr == "X", ], th$lod[th$region == "X"]))
    cols <- c("chr", "pos", "lod", "ci_lo", "ci_hi")
    expect_identical(as.list(found[cols]), as.list(by_hand[cols]))
    s <- summary(scan, perm = perm, alpha = 0.05)
    expect_identical(s$thresholds, th)
    expect_identical(s$peaks$chr[s$peaks$p_value <= 0.05], case$peaks)
    # several traits: each with its own run, judged the same way
    scans <- structure(list(a = scan, b = x_scan(0)), class = "pmscan_multi")
    perms <- structure(list(a = perm, b = perm), seed = 5L, class = "pmscan_perm_multi")
    multi <- find_peaks(scans, threshold = perms, alpha = 0.05)
    expect_identical(multi$chr, c(case$peaks, "2"))
    expect_identical(multi$trait, rep(c("a", "b"), c(length(case$peaks), 1L)))
    expect_identical(summary(scans, perm = perms, alpha = 0.05)$a$peaks, s$peaks)
    mth <- summary(perms, alpha = 0.05)
    expect_identical(mth$region, rep(c("autosomes", "X"), 2))
    expect_identical(mth$lod, rep(th$lod, 2))
  }
  # the interaction LOD by its own thresholds: 1 on chromosome 2 is above X's 0.998 only
  peaks <- find_peaks(x_scan(), threshold = x_perm(), alpha = 0.05, lodcolumn = "int")
  expect_identical(peaks$chr, character(0))
  peaks <- find_peaks(x_scan(), threshold = x_perm(0.4), alpha = 0.05, lodcolumn = "int")
  expect_identical(peaks$chr, "X")
})

test_that("a chromosome scanned as X cannot be judged without X permutations", {
  scan <- x_scan()
  plain <- perm_run_of((1:100) / 20)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cnd <- expect_sorvex_error(summary(scan, perm = plain), "argument", arg = "perm")
  expect_identical(conditionMessage(cnd), "`perm` has no X permutations of 'X', which the scan scanned as X: run `pmscan_perm()` with the X chromosome too.")
  expect_sorvex_error(find_peaks(scan, threshold = plain), "argument", arg = "threshold")
  expect_sorvex_error(plot(scan, threshold = plain), "argument", arg = "threshold")
  # the autosomes alone can be
  expect_identical(plot(scan, chr = c("1", "2"), threshold = plain), scan)
  # X permutations missing their maxima or lengths
  broken <- list(
    no_lengths = function(p) { p$lengths <- NULL; p },
    below_0 = function(p) { p$lengths <- c(A = 100, X = -1); p },
    other_columns = function(p) { p$X$maxima <- cbind(lod = 1:3); p },
    no_x_chr = function(p) { p$x_chr <- character(0); p },
    no_x_maxima = function(p) { p$X$maxima <- NULL; p }
  )
  for (k in names(broken)) {
    cnd <- expect_sorvex_error(summary(broken[[k]](x_perm())), "argument", arg = "object")
    expect_match(conditionMessage(cnd), "has X chromosomes, so it must have", fixed = TRUE,
                 label = k)
  }
  # a run without maxima says what a run has
  cnd <- expect_sorvex_error(summary(perm_run_of(NULL)), "argument", arg = "object")
  expect_match(conditionMessage(cnd), "must have one column per LOD column", fixed = TRUE)
})

test_that("interaction kinds are LOD columns where the scan has them", {
  scan <- x_scan()
  expect_identical(summary(scan, lodcolumn = "int")$peaks$pos, c(10, 0, 10))
  expect_identical(summary(scan, lodcolumn = "lod_int")$lodcolumn, "lod_int")
  cnd <- expect_sorvex_error(summary(scan, lodcolumn = "bad kind"), "argument",
                             arg = "lodcolumn")
  expect_match(conditionMessage(cnd), "it has 'lod', 'lod_int'.", fixed = TRUE)
  cnd <- expect_sorvex_error(summary(scan, lodcolumn = NA_character_), "argument",
                             arg = "lodcolumn")
  expect_match(conditionMessage(cnd), "('joint', 'bin', 'cont', 'int')", fixed = TRUE)
  cnd <- expect_sorvex_error(summary(scan, lodcolumn = "int_bin"), "argument",
                             arg = "lodcolumn")
  expect_match(conditionMessage(cnd), "does not have: 'lod_int_bin'", fixed = TRUE)
})

test_that("the X threshold is drawn over X only and the autosome one over the autosomes", {
  scan <- x_scan()
  perm <- x_perm()
  th <- summary(perm, alpha = 0.05)
  th_a <- th$lod[1]
  th_x <- th$lod[2]
  # chromosomes of 20 cM, 1 cM apart: 1 from 0, 2 from 21, X from 42; X alone from 0
  lines <- record_calls("segments", quote(list(x0 = x0, y0 = y0, x1 = x1)), {
    # legend() draws its lines with segments() too
    plot(scan, threshold = perm, peak = FALSE, legend = NULL)
    plot(scan, chr = "X", threshold = perm, peak = FALSE, legend = NULL)
  })
  expect_identical(lines, list(list(x0 = c(-0.5, 20.5), y0 = th_a, x1 = c(20.5, 41.5)),
                               list(x0 = 41.5, y0 = th_x, x1 = 62.5),
                               list(x0 = -0.5, y0 = th_x, x1 = 20.5)))
  label <- function(r, v) {
    sprintf("5%% genome-wide, %s (LOD %s)", r, formatC(v, format = "f", digits = 2))
  }
  legends <- record_calls("legend", quote(legend), {
    plot(scan, threshold = perm)
    plot(scan, chr = "X", threshold = perm)
    plot(scan, chr = "1", threshold = perm, lodcolumn = c("lod", "int"))
  })
  expect_identical(legends, list(
    c("joint", label("autosomes", th_a), label("X", th_x)),
    c("joint", label("X", th_x)),
    c("joint", "interaction", sprintf("5%% genome-wide, joint, autosomes (LOD %s)",
                                      formatC(th_a, format = "f", digits = 2)),
      sprintf("5%% genome-wide, interaction, autosomes (LOD %s)",
              formatC(th$lod_int[1], format = "f", digits = 2)))))
  # on a file, for several traits too
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  scans <- structure(list(a = scan, b = scan), class = "pmscan_multi")
  perms <- structure(list(a = perm, b = perm), seed = 5L, class = "pmscan_perm_multi")
  expect_identical(plot(scans, threshold = perms, alpha = c(0.05, 0.1)), scans)
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
})

test_that("scans and permutations with X say so when printed", {
  scan <- x_scan()
  perm <- x_perm()
  only_x <- perm_run_of(NULL, perm$X$maxima, c(A = 0, X = 100), seed = 5L)
  expect_snapshot(cran = TRUE, {
    print(scan, n = 2)
    perm
    only_x
    summary(scan, perm = perm, alpha = 0.05)
    structure(list(a = scan, b = scan), n_ind = 100L, class = "pmscan_multi")
    structure(list(a = perm, b = perm), seed = 5L, class = "pmscan_perm_multi")
  })
})

test_that("an X of one position beside autosomes has no threshold, and all three say so", {
  no_share <- "sorvex_message_x_no_threshold"
  d <- sim_x_data(n = 60, n_pos = 3, seed = 3)
  d$probs$X <- d$probs$X[, 1L, , drop = FALSE]
  map <- attr(d$probs, "map")
  map$X <- map$X[1L]
  attr(d$probs, "map") <- map
  # its permutations could judge nothing, so none are made, even when asked for
  expect_message(perm <- pmscan_perm(d$probs, d$pheno, n_perm = 4, n_perm_x = 50, seed = 1),
                 class = no_share)
  expect_identical(dim(perm$X$maxima), c(0L, 1L))
  expect_identical(perm$lengths, c(A = 100, X = 0))
  auto <- pmscan_perm(list(`1` = d$probs[["1"]]), d$pheno, map = map["1"], n_perm = 4,
                      seed = 1)
  expect_identical(perm$A, auto$A)
  expect_message(th <- summary(perm), class = no_share)
  expect_identical(th$region, rep(c("autosomes", "X"), each = 2L))

  # the autosomes take the whole level; X, with LODs far above theirs, is judged by none
  perm <- x_perm(lengths = c(A = 1400, X = 0))
  scan <- x_scan(x_lod = 10)
  expect_message(th <- summary(perm, alpha = c(0.05, 0.1)), class = no_share)
  at <- th$region == "autosomes"
  expect_equal(th$alpha_region, c(0.05, 0.1, 0, 0), tolerance = 1e-12)
  # the autosome maxima k / 20, k = 1..100, at 1 - alpha: h / 20 for h = 1 + 99 (1 - alpha)
  expect_equal(th$lod[at], (1 + 99 * c(0.95, 0.9)) / 20, tolerance = 1e-12)
  expect_identical(th$lod[!at], c(NA_real_, NA_real_))
  expect_message(s <- summary(scan, perm = perm), class = no_share)
  expect_equal(s$peaks$p_value, c(42 / 101, 1 / 101, NA), tolerance = 1e-12)
  expect_message(peaks <- find_peaks(scan, threshold = perm), class = no_share)
  expect_identical(peaks$chr, "2")
  # a plot draws the autosome lines only, and its legend names no missing LOD
  expect_message(keys <- record_calls("legend", quote(legend), plot(scan, threshold = perm)),
                 class = no_share)
  expect_false(any(grepl("NA", unlist(keys))))
  expect_length(grep("genome-wide", unlist(keys)), 1L)

  # X of one position scanned alone takes the whole level
  alone <- perm_run_of(NULL, perm$X$maxima, c(A = 0, X = 0), seed = 5L)
  on_x <- x_scan(x_lod = 3)[7:9, ]
  expect_no_message(th <- summary(alone, alpha = 0.05))
  # the X maxima k / 500, k = 1..1000, at 0.95: h / 500 for h = 1 + 999 * 0.95
  expect_equal(th$lod, (1 + 999 * 0.95) / 500, tolerance = 1e-12)
  expect_equal(summary(on_x, perm = alone)$peaks$p_value, 1 / 1001, tolerance = 1e-12)
  expect_identical(find_peaks(on_x, threshold = alone)$pos, 10)
})

