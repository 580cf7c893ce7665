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
    # rounding follows `digits`: LODs to digits - 1 decimals everywhere
    print(d$scan, n = 2, digits = 3)
    print(summary(d$scan, perm = d$perm), digits = 6)
    print(find_peaks(d$scan, threshold = 2), digits = 6)
  })
  s <- summary(d$scan, perm = d$perm)
  expect_identical(s$peaks$lod, vapply(split(d$scan$lod, d$scan$chr), max, 1, USE.NAMES = FALSE))
})

test_that("every summary() method rejects an argument it does not take", {
  x <- sim_cross(n = 100, n_chr = 2, len = 30, step = 10, qtl = 2, seed = 61)
  d <- methods_case()
  objects <- list(
    pmscan = d$scan,
    pmscan_perm = d$perm,
    pmscan_multi = structure(list(a = d$scan, b = d$scan), n_ind = 100L,
                             class = "pmscan_multi"),
    pmscan_perm_multi = structure(list(a = d$perm, b = d$perm), seed = 2L,
                                  class = "pmscan_perm_multi"),
    pmscan_locus = suppressMessages(fit_locus(x$genoprob, x$pheno, x$covar, chr = 1,
                                              pos = 10)),
    cross = example_cross
  )
  for (cls in names(objects)) {
    obj <- objects[[cls]]
    expect_s3_class(obj, cls)
    # a misspelt argument would otherwise leave its default in place without a word
    cnd <- expect_sorvex_error(summary(obj, alhpa = 0.5), "argument", arg = "alhpa")
    expect_identical(conditionMessage(cnd), "`alhpa` is not an argument of this function.",
                     label = cls)
    cnd <- expect_sorvex_error(summary(obj, NULL, NULL, NULL, NULL, NULL, NULL), "argument",
                               arg = "...")
    expect_match(conditionMessage(cnd), "Unexpected unnamed argument", fixed = TRUE,
                 label = cls)
  }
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
  # one LOD column: its refits and NAs without naming it
  scan <- d$scan
  scan$refit <- seq_len(nrow(scan)) %in% c(2, 5, 6)
  scan$lod[4] <- NA
  header <- function(scan) grep("^Point-mass", capture.output(print(scan)), value = TRUE)
  expect_match(header(scan),
               "8 positions on 2 chromosomes; 3 positions refit, 1 position still NA.$")
  scan$refit <- FALSE
  expect_match(header(scan), "chromosomes; 1 position still NA.$")
})

test_that("scans, fits and their summaries print their call first, as glm() objects do", {
  x <- sim_cross(n = 100, n_chr = 2, len = 30, step = 10, qtl = 2, seed = 61)
  scan <- pmscan(x$genoprob, x$pheno, x$covar)
  traits <- cbind(a = x$pheno, b = x$pheno * 2)
  multi <- pmscan(x$genoprob, traits)
  fit <- suppressMessages(fit_locus(x$genoprob, x$pheno, chr = 1, pos = 10))
  cases <- list(
    list(obj = scan, call = "pmscan(genoprob = x$genoprob, pheno = x$pheno, covar = x$covar)"),
    list(obj = summary(scan), call = "pmscan(genoprob = x$genoprob, pheno = x$pheno, covar = x$covar)"),
    list(obj = multi, call = "pmscan(genoprob = x$genoprob, pheno = traits)"),
    list(obj = summary(multi), call = "pmscan(genoprob = x$genoprob, pheno = traits)"),
    list(obj = fit, call = "fit_locus(genoprob = x$genoprob, pheno = x$pheno, chr = 1, pos = 10)"),
    list(obj = summary(fit), call = "fit_locus(genoprob = x$genoprob, pheno = x$pheno, chr = 1, pos = 10)")
  )
  for (case in cases) {
    out <- capture.output(print(case$obj))
    expect_identical(out[1:3], c("Call:", case$call, ""), label = class(case$obj)[1])
    # once, even where several traits share it
    expect_identical(sum(out == "Call:"), 1L, label = class(case$obj)[1])
  }
  # a scan cut to some columns keeps no call to show
  expect_false("Call:" %in% capture.output(print(scan[, c("chr", "pos", "lod")])))
})

# The scan of methods_case() with the columns of a per-part scan: lod_bin peaks at 20 cM
# on chromosome 1 where lod does not, lod_cont peaks on chromosome 2, a refit position
# and an NA in each part.
parts_case <- function() {
  d <- methods_case()
  scan <- d$scan
  scan$lod_bin <- c(0.5, 1.2, 3.25, 0.75, 0.1, 0.2, NA, 0.3)
  scan$lod_cont <- c(4.1, 3.9, 0.2, NA, 1.5, 2.8125, 2.5, 0.4)
  scan$refit <- c(FALSE, TRUE, rep(FALSE, 6))
  scan$refit_bin <- c(FALSE, FALSE, TRUE, rep(FALSE, 5))
  scan$refit_cont <- rep(FALSE, 8)
  maxima <- cbind(lod = c(1:9, NA), lod_bin = c(10:1) / 4, lod_cont = c(NA, NA, 1:8) / 2)
  perm <- perm_run_of(maxima, seed = 3L, n_positions = 8L,
                      n_failed = c(lod = 2, lod_bin = 0, lod_cont = 5),
                      n_refit = c(lod = 4, lod_bin = 1, lod_cont = 0))
  list(scan = scan, perm = perm, joint = d$scan)
}

test_that("several LOD columns print alike, with refit marks and counts", {
  d <- parts_case()
  expect_snapshot(cran = TRUE, {
    print(d$scan, n = 3)
    summary(d$scan, perm = d$perm, lodcolumn = "bin", alpha = 0.05)
    d$perm
    find_peaks(d$scan, threshold = 2.5, lodcolumn = "cont")
    lod_interval(d$scan, chr = 1, lodcolumn = "lod_bin")
  })
})

test_that("a peak's p-value is (k + 1) / (n + 1), never 0", {
  # Maxima 1..20 in any order and one NA (a permutation failed at every position),
  # so n = 20. LOD: k at or above it, p-value.
  cases <- data.frame(lod = c(25, 20, 17.5, 5, 0.5, NA),
                      k = c(0, 1, 3, 16, 20, NA))  # 20 and 5 are maxima: ties count
  scan <- structure(
    data.frame(chr = as.character(seq_len(nrow(cases))), pos = 0,
               marker = sprintf("m%d", seq_len(nrow(cases))), lod = cases$lod,
               stringsAsFactors = FALSE),
    class = c("pmscan", "data.frame")
  )
  maxima <- c(20:11, NA, 1:10)
  expect_expected <- function(perm, lodcolumn = "lod") {
    s <- summary(scan, perm = perm, lodcolumn = lodcolumn)
    expect_identical(s$peaks$p_value, (cases$k + 1) / (20 + 1))
    expect_identical(s$n_perm, 20L)
  }
  # its count of failed scans does not enter the p-values
  expect_expected(perm_run_of(maxima))
  expect_expected(perm_run_of(maxima, n_failed = c(lod = 6)))
  # the p-values of a part count that part's maxima, with its own NAs
  scan$lod_bin <- scan$lod
  perm <- perm_run_of(cbind(lod = 1:21, lod_bin = maxima))
  expect_expected(perm, "bin")
  expect_identical(summary(scan, perm = perm)$peaks$p_value,
                   c(1, 3, 5, 18, 22, NA) / 22)
  # no maximum at all leaves the p-value unknown rather than 0
  none <- perm_run_of(rep(NA_real_, 3))
  expect_identical(summary(scan, perm = none)$peaks$p_value, rep(NA_real_, 6))
})

test_that("thresholds of each LOD column are the quantiles of its own maxima", {
  d <- parts_case()
  alpha <- c(0.05, 0.1, 0.5)
  m <- d$perm$A$maxima
  th <- summary(d$perm, alpha = alpha)
  expect_identical(names(th), c("alpha", "lod", "lod_bin", "lod_cont"))
  expect_identical(th$alpha, alpha)
  # Without their NAs the maxima are k / c for k = 1..n: lod n = 9, c = 1; lod_bin n =
  # 10, c = 4; lod_cont n = 8, c = 2. The quantile at p = 1 - alpha interpolates
  # linearly between the order statistics floor(h) and ceiling(h), h = 1 + (n - 1) p,
  # so it is h / c: lod 8.6, 8.2, 5; lod_bin 2.3875, 2.275, 1.375; lod_cont 3.825,
  # 3.65, 2.25.
  by_hand <- list(lod = c(8.6, 8.2, 5), lod_bin = c(9.55, 9.1, 5.5) / 4,
                  lod_cont = c(7.65, 7.3, 4.5) / 2)
  for (col in names(by_hand)) {
    expect_equal(th[[col]], by_hand[[col]], tolerance = 1e-12, label = col)
  }
  expect_identical(summary(d$scan, perm = d$perm, alpha = alpha)$thresholds, th)
  # printed rounded like every other table of LODs, still a data frame to compute with
  three <- perm_run_of(c(1.23456, 2.34567, 3.45678))
  mid <- summary(three, alpha = 0.5)
  expect_s3_class(mid, "data.frame")
  expect_identical(mid$lod, 2.34567)
  expect_identical(capture.output(print(mid)), c(" alpha   lod", "   0.5 2.346"))
  expect_identical(capture.output(print(mid, digits = 6)), c(" alpha     lod", "   0.5 2.34567"))
  # a column without a count has none
  counted <- perm_run_of(m[, 1:2], n_failed = c(lod = 3))
  expect_identical(capture.output(print(counted))[1],
                   "Genome-wide maximum LOD of 10 permutations (seed 1); position scans still NA: 3 (lod), 0 (lod_bin).")
  bad <- perm_run_of(cbind(lod = 1:3, max = 1:3))
  cnd <- expect_sorvex_error(summary(bad), "argument", arg = "object")
  expect_match(conditionMessage(cnd), "must have one column per LOD column", fixed = TRUE)
  expect_sorvex_error(summary(d$scan, perm = bad), "argument", arg = "perm")
})

test_that("`lodcolumn` picks a LOD column by kind or by name", {
  d <- parts_case()
  scan <- d$scan
  # column, kind, positions of the peaks of chromosomes 1 and 2
  cases <- list(list(col = "lod", kind = "joint"), list(col = "lod_bin", kind = "bin"),
                list(col = "lod_cont", kind = "cont"))
  for (case in cases) {
    best <- vapply(split(seq_len(nrow(scan)), scan$chr),
                   function(at) at[which.max(scan[[case$col]][at])], 1L, USE.NAMES = FALSE)
    for (lodcolumn in c(case$col, case$kind)) {
      s <- summary(scan, lodcolumn = lodcolumn)
      expect_identical(s$lodcolumn, case$col)
      expect_identical(s$peaks$pos, scan$pos[best], label = lodcolumn)
      expect_identical(s$peaks[c("lod", "lod_bin", "lod_cont", "refit", "refit_bin")],
                       as.data.frame(strip_scan(scan))[best, names(s$peaks)[4:8]],
                       ignore_attr = "row.names", label = lodcolumn)
      iv <- lod_interval(scan, chr = 1, drop = 10, lodcolumn = lodcolumn)
      expect_identical(iv["peak", "pos"], scan$pos[best[1]], label = lodcolumn)
      peaks <- find_peaks(scan, threshold = 0, drop = 10, lodcolumn = lodcolumn)
      expect_identical(peaks$pos, scan$pos[best], label = lodcolumn)
    }
  }
})

test_that("a `lodcolumn` that names no LOD column of the scan is an error naming it", {
  d <- parts_case()
  joint <- d$joint
  calls <- list(
    summary = function(scan, lc) summary(scan, lodcolumn = lc),
    find_peaks = function(scan, lc) find_peaks(scan, 1, lodcolumn = lc),
    lod_interval = function(scan, lc) lod_interval(scan, chr = 1, lodcolumn = lc),
    plot = function(scan, lc) plot(scan, lodcolumn = lc)
  )
  cases <- list(
    list(scan = joint, lc = "bin", msg = "`lodcolumn` names a LOD column that the scan does not have: 'lod_bin'; it has 'lod'."),
    list(scan = d$scan, lc = "lod_inter", msg = "`lodcolumn` names a LOD column that the scan does not have: 'lod_inter'"),
    list(scan = d$scan, lc = "loglik", msg = "'loglik'"),
    list(scan = d$scan, lc = NA_character_, msg = "('joint', 'bin', 'cont') or column name"),
    list(scan = d$scan, lc = 2, msg = "`lodcolumn` must be")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (fn in names(calls)) {
    for (case in cases) {
      cnd <- expect_sorvex_error(calls[[fn]](case$scan, case$lc), "argument", arg = "lodcolumn")
      expect_match(conditionMessage(cnd), case$msg, fixed = TRUE, label = fn)
    }
  }
  # only a plot draws several
  cnd <- expect_sorvex_error(summary(d$scan, lodcolumn = c("lod", "bin")), "argument",
                             arg = "lodcolumn")
  expect_match(conditionMessage(cnd), "must be a LOD kind", fixed = TRUE)
  # permutations without the column asked for cannot give its thresholds or p-values
  joint <- perm_run_of(cbind(lod = 1:10), n_failed = c(lod = 0))
  cnd <- expect_sorvex_error(summary(d$scan, perm = joint, lodcolumn = "cont"), "argument",
                             arg = "perm")
  expect_identical(conditionMessage(cnd), "`perm` has no permutation maxima of 'lod_cont', only of 'lod': run `pmscan_perm()` as the scan was run.")
  expect_sorvex_error(find_peaks(d$scan, joint, lodcolumn = "cont"), "argument",
                      arg = "threshold")
  expect_sorvex_error(plot(d$scan, lodcolumn = c("lod", "cont"), threshold = joint), "argument",
                      arg = "threshold")
})

test_that("summary warns about clearly negative LODs of any column", {
  d <- parts_case()
  scan <- d$scan
  expect_identical(collect_warnings(summary(scan)), character(0))
  scan$lod_bin[c(2, 5)] <- -0.5
  scan$lod_cont[5] <- -0.02
  w <- expect_warning(summary(scan), class = "sorvex_warning_low_lod")
  expect_identical(w$n_low, 2L)
  expect_identical(conditionMessage(w), "2 positions have a LOD below -0.01 (lod_bin: 2, lod_cont: 1): their fit probably stopped on a fall of the likelihood (try another `start`).")
})

record_legends <- function(code) {
  record_calls("legend", quote(list(x = x, legend = legend, col = col, lty = lty, lwd = lwd)),
               code)
}

# Maxima whose thresholds have two exact decimals: lod at 5% and 10% is 20 and 19,
# lod_bin 10 and 9.5, lod_cont 5 and 4.75.
round_perm <- function() {
  perm_run_of(cbind(lod = 1:21, lod_bin = (1:21) / 2, lod_cont = (1:21) / 4))
}

test_that("every threshold line has a legend entry with its level and value", {
  d <- parts_case()
  perm <- round_perm()
  drawn <- record_legends({
    plot(d$scan, lodcolumn = c("joint", "bin", "lod_cont"), threshold = perm,
         alpha = c(0.05, 0.1), col = c("red", "blue"), legend = "topleft")
    plot(d$scan, lty = 3, lwd = 1, threshold = perm, alpha = c(0.1, 0.05))
    plot(d$scan, threshold = c(3.5, 4))
    # no threshold and one curve: nothing to explain
    plot(d$scan)
    plot(d$scan, lodcolumn = c("bin", "cont"), legend = NULL, threshold = perm)
    # permutations of the joint LOD alone give its threshold
    plot(d$scan, threshold = perm_run_of(cbind(lod = 1:21)))
  })
  expect_length(drawn, 4L)
  # at the top, the legend goes above the plot: its place is tested apart
  expect_identical(drawn[[1]][-1L], list(
    legend = c("joint", "binary part", "continuous part",
               "5% genome-wide, joint (LOD 20.00)", "10% genome-wide, joint (LOD 19.00)",
               "5% genome-wide, binary part (LOD 10.00)",
               "10% genome-wide, binary part (LOD 9.50)",
               "5% genome-wide, continuous part (LOD 5.00)",
               "10% genome-wide, continuous part (LOD 4.75)"),
    col = c("red", "blue", "red", "red", "red", "blue", "blue", "red", "red"),
    lty = c("solid", "longdash", "dotdash", rep(c("dashed", "dotted"), 3)),
    lwd = c(2, 2, 2, rep(1.5, 6))))
  # one curve: the levels, in the order asked, differ in colour as well
  expect_identical(drawn[[2]][c("legend", "lty", "col")], list(
    legend = c("joint", "10% genome-wide (LOD 19.00)", "5% genome-wide (LOD 20.00)"),
    lty = c("dotted", "dashed", "dotted"),
    col = c("darkslateblue", "firebrick", "darkorange2")))
  expect_identical(drawn[[3]][c("legend", "col", "lty")], list(
    legend = c("joint", "LOD 3.5", "LOD 4"),
    col = c("darkslateblue", "firebrick", "darkorange2"),
    lty = c("solid", "dashed", "dotted")))
  expect_identical(drawn[[4]]$legend, c("joint", "5% genome-wide (LOD 20.00)"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_sorvex_error(plot(d$scan, legend = 1), "argument", arg = "legend")
  expect_sorvex_error(plot(d$scan, peak = NA), "argument", arg = "peak")
})

test_that("a plot fits its device: y from the data, the legend above, X lines crossed, panels by size", {
  d <- parts_case()
  # chromosome 2 taken as X, with its own maxima: autosome and X thresholds of 20 and 6
  scan <- structure(d$scan, x_chr = "2")
  maxima <- round_perm()$A$maxima
  perm <- perm_run_of(maxima, maxima * 0.3, c(A = 30, X = 30), x_chr = "2")
  th <- summary(perm)
  th <- th[th$alpha == 0.05, ]
  calls <- list()
  keep <- function(what) calls[[length(calls) + 1L]] <<- what
  drawn <- function(fn, what) {
    suppressMessages(trace(fn, where = asNamespace("graphics"), print = FALSE,
                           tracer = bquote(.(keep)(c(fn = .(fn), .(what))))))
  }
  grDevices::pdf(NULL, width = 9, height = 4)
  on.exit(grDevices::dev.off(), add = TRUE)
  drawn("plot.window", quote(list(ylim = ylim, mfrow = par("mfrow"))))
  drawn("legend", quote(list(y = y, pch = pch, legend = legend, xpd = xpd)))
  drawn("points", quote(list(x = x, y = list(...)[[1]], pch = list(...)$pch)))
  on.exit(suppressMessages(for (fn in c("plot.window", "legend", "points")) {
    untrace(fn, where = asNamespace("graphics"))
  }), add = TRUE, after = FALSE)
  plot(scan, lodcolumn = c("lod", "lod_bin"), threshold = perm)
  top <- max(c(scan$lod, scan$lod_bin, th$lod, th$lod_bin), na.rm = TRUE)
  window <- calls[[1]]
  expect_identical(window$ylim[1], 0)
  expect_true(window$ylim[2] >= top && window$ylim[2] <= 1.1 * top)
  # the legend stands on the plot's top edge, outside it; the X entries carry crosses
  legend <- Filter(function(k) k$fn == "legend", calls)[[1]]
  expect_identical(legend$y, window$ylim[2])
  expect_true(is.na(legend$xpd))
  on_x <- grepl(", X (", legend$legend, fixed = TRUE)
  expect_identical(sum(on_x), 2L)
  expect_identical(legend$pch, ifelse(on_x, 4L, NA))
  # and so do the X lines, along chromosome 2 only (drawn from 30 + gap on)
  before <- calls[seq_len(match("legend", vapply(calls, `[[`, "", "fn")) - 1L)]
  crosses <- Filter(function(k) k$fn == "points", before)
  expect_identical(unique(unlist(lapply(crosses, `[[`, "y"))), c(th$lod[2], th$lod_bin[2]))
  expect_true(all(unlist(lapply(crosses, `[[`, "x")) > 30))
  expect_true(all(vapply(crosses, function(k) k$pch == 4L, NA)))
  # several traits: one to a page of 9 by 4 inches, said once; two above each other on
  # 7 by 7
  scans <- structure(list(a = d$scan, b = d$scan, c = d$scan), class = "pmscan_multi")
  calls <- list()
  withr::local_options(sorvex.messages = NULL)
  sorvex:::reset_messages()
  withr::defer(sorvex:::reset_messages())
  expect_message(plot(scans), class = "sorvex_message_plot_pages")
  expect_identical(lapply(calls, `[[`, "mfrow"), rep(list(c(1L, 1L)), 3L))
  expect_no_message(plot(scans))
  grDevices::pdf(NULL, width = 7, height = 7)
  on.exit(grDevices::dev.off(), add = TRUE)
  calls <- list()
  expect_no_message(plot(scans[c("a", "b")]))
  expect_identical(lapply(calls, `[[`, "mfrow"), rep(list(c(2L, 1L)), 2L))
})

test_that("the lines of a plot are the ones its legend describes", {
  d <- parts_case()
  lines <- record_calls("abline", quote(list(h = h, col = list(...)$col, lty = list(...)$lty)), {
    plot(d$scan, chr = 1, threshold = round_perm(), alpha = c(0.05, 0.1, 0.2))
  })
  expect_identical(lines[[1]], list(h = c(20, 19, 17),
                                    col = c("firebrick", "darkorange2", "goldenrod3"),
                                    lty = c("dashed", "dotted", "twodash")))
})

test_that("the x axis is in each chromosome's own cM", {
  # chromosome 1 from 5 to 35 cM, chromosome 2 from 0 to 30 cM
  d <- methods_case()
  scan <- d$scan
  scan$pos[scan$chr == "1"] <- scan$pos[scan$chr == "1"] + 5
  axes <- record_calls("axis", quote(list(side = side, at = at, labels = labels)), {
    plot(scan, chr = 1)
    plot(scan, gap = 10)
  })
  # plot.default() also calls axis() for an axis it does not draw
  xaxes <- Filter(function(a) a$side == 1 && !is.null(a$at), axes)
  expect_length(xaxes, 2L)
  # one chromosome: plain ticks, labelled with its cM rather than the distance from its start
  one <- xaxes[[1]]
  expect_identical(one$labels, c("5", "10", "15", "20", "25", "30", "35"))
  expect_identical(one$at, c(0, 5, 10, 15, 20, 25, 30))
  # several: one step of 5 cM for all, each chromosome's ticks in its own cM, the
  # second chromosome drawn from 30 + 10 on
  two <- xaxes[[2]]
  expect_identical(two$labels, as.character(c(seq(5, 35, 5), seq(0, 30, 5))))
  expect_identical(two$at, c(seq(0, 30, 5), seq(40, 70, 5)))
  titles <- record_calls("title", quote(list(xlab = xlab)), {
    plot(scan, chr = 2)
    plot(scan)
    plot(scan, xlab = "Genome")
  })
  expect_identical(unlist(lapply(titles, `[[`, "xlab")),
                   c("Chromosome 2 (cM)", "Chromosome (cM)", "Genome"))
})

test_that("a plot of one chromosome marks the highest LOD of its first curve", {
  d <- parts_case()
  texts <- record_calls("text", quote(list(x = x, y = list(...)[[1]], labels = list(...)[[2]])), {
    # lod_cont peaks at 0 cM on chromosome 1 (4.1), lod_bin at 20 cM (3.25)
    plot(d$scan, chr = 1, lodcolumn = c("cont", "bin"))
    plot(d$scan, chr = 1, lodcolumn = "bin")
    plot(d$scan, chr = 1, lodcolumn = "bin", peak = FALSE)
    plot(d$scan)
  })
  # legend() writes its entries with text() too
  texts <- Filter(function(a) any(endsWith(a$labels, " cM")), texts)
  expect_identical(texts, list(list(x = 0, y = 4.1, labels = "0 cM"),
                               list(x = 20, y = 3.25, labels = "20 cM")))
})

test_that("several LOD columns are drawn on a device, NA and all", {
  d <- parts_case()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(d$scan, lodcolumn = c("lod", "lod_bin", "lod_cont"),
                        threshold = d$perm, alpha = c(0.05, 0.1)), d$scan)
  expect_identical(plot(d$scan, chr = 2, lodcolumn = "cont", threshold = c(1, 2)), d$scan)
  # a chromosome of one position, a threshold with no maxima, a curve without a LOD
  scan <- d$scan[c(1:4, 5), ]
  none <- perm_run_of(rep(NA_real_, 3))
  expect_identical(plot(scan, threshold = none), scan)
  scan$lod[] <- NA
  expect_identical(plot(scan, chr = 1), scan)
})

test_that("LODs print with digits - 1 decimals, positions to the digits of their largest, p-values each on its own", {
  peaks <- data.frame(chr = c("1", "2"), pos = c(84, 48.8), marker = c("a", "b"),
                      lod = c(11.10414, 0.00586), lod_bin = c(NA, 2.5),
                      ci_lo = c(80.123, 44.5), ci_hi = c(90, 52), p_value = c(0.000999, 0.568432))
  cases <- list(
    list(digits = 3, lod = c("11.10", "0.01"), lod_bin = c("NA", "2.50"),
         pos = c("84.0", "48.8"), ci_lo = c("80.1", "44.5"), ci_hi = c("90", "52"),
         p_value = c("0.001", "0.57")),
    list(digits = 4, lod = c("11.104", "0.006"), lod_bin = c("NA", "2.500"),
         pos = c("84.0", "48.8"), ci_lo = c("80.12", "44.50"), ci_hi = c("90", "52"),
         p_value = c("0.000999", "0.568")),
    list(digits = 7, lod = c("11.104140", "0.005860"), lod_bin = c("NA", "2.500000"),
         pos = c("84.0", "48.8"), ci_lo = c("80.123", "44.500"), ci_hi = c("90", "52"),
         p_value = c("0.000999", "0.56843"))
  )
  for (case in cases) {
    out <- format_lods(peaks, case$digits)
    for (col in c("lod", "lod_bin", "pos", "ci_lo", "ci_hi", "p_value")) {
      expect_identical(out[[col]], case[[col]], label = sprintf("%s, digits %d", col, case$digits))
    }
    expect_identical(out[c("chr", "marker")], peaks[c("chr", "marker")])
  }
  # a column of NA, and a position column at 0 only
  expect_identical(format_lods(data.frame(lod = NA_real_, pos = 0), 4),
                   data.frame(lod = "NA", pos = "0"))
})

test_that("every print method honours `digits`, and prints a LOD alike", {
  d <- parts_case()
  scan <- d$scan
  perm <- round_perm()
  x <- sim_cross(n = 100, n_chr = 1, len = 30, step = 10, qtl = 2, seed = 61)
  fit <- suppressMessages(fit_locus(x$genoprob, x$pheno, chr = 1, pos = 10))
  # method, the LOD it must show, and that LOD's value
  shown <- list(
    scan = list(function(dg) print(scan, n = 1, digits = dg), scan$lod[1]),
    summary = list(function(dg) print(summary(scan), digits = dg), scan$lod[1]),
    peaks = list(function(dg) print(find_peaks(scan, threshold = 4), digits = dg), scan$lod[1]),
    interval = list(function(dg) print(lod_interval(scan, chr = 1), digits = dg), scan$lod[1]),
    perm = list(function(dg) print(perm, digits = dg), 20),
    thresholds = list(function(dg) print(summary(scan, perm = perm), digits = dg), 19),
    locus = list(function(dg) print(fit, digits = dg), fit$lod),
    locus_summary = list(function(dg) print(summary(fit), digits = dg), fit$lod)
  )
  for (method in names(shown)) {
    for (dg in c(2, 4, 8)) {
      out <- paste(capture.output(shown[[method]][[1]](dg)), collapse = "\n")
      lod <- formatC(shown[[method]][[2]], format = "f", digits = dg - 1)
      expect_match(out, sprintf("(^| )%s( |$|\\n)", gsub(".", "\\.", lod, fixed = TRUE)),
                   label = sprintf("%s, digits %d", method, dg))
    }
  }
  # the default follows getOption("digits"), as print.glm() does
  old <- options(digits = 10)
  on.exit(options(old))
  expect_match(paste(capture.output(print(find_peaks(scan, threshold = 4))), collapse = " "),
               formatC(scan$lod[1], format = "f", digits = 6), fixed = TRUE)
  options(old)
  for (bad in list(0, 2.5, NA, "4", c(3, 4))) {
    expect_sorvex_error(utils::capture.output(print(scan, digits = bad)), "argument",
                        arg = "digits")
  }
})
