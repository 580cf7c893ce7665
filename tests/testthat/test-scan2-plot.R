# The heat map of a two-locus scan, on a scan made by hand (helper-pmscan2.R).

test_that("each triangle shows its kind at the pair's cell, beyond the limits at the ends", {
  scan <- fake_scan2()
  drawn <- record_calls("image.default", quote(list(z = z, zlim = zlim)), plot(scan))
  expect_length(drawn, 2L)
  upper <- drawn[[1]]
  lower <- drawn[[2]]
  # the grid is the single-locus table's positions, in its order
  one <- attr(scan, "one_locus")
  i <- match(paste(scan$chr1, scan$marker1), paste(one$chr, one$marker))
  j <- match(paste(scan$chr2, scan$marker2), paste(one$chr, one$marker))
  expect_true(all(i < j))
  expect_identical(upper$z[cbind(i, j)], scan$full)
  expect_identical(lower$z[cbind(j, i)], scan$int)
  expect_true(all(is.na(upper$z[cbind(j, i)])) && all(is.na(lower$z[cbind(i, j)])))
  expect_identical(upper$zlim, c(0, max(scan$full, na.rm = TRUE)))
  expect_identical(lower$zlim, c(0, max(scan$int, na.rm = TRUE)))

  limits <- list(c(3, 4), c(0.5, 1))
  drawn <- record_calls("image.default", quote(z), plot(scan, lower = "add", zlim = limits))
  expect_identical(drawn[[1]][cbind(i, j)], pmin(pmax(scan$full, 3), 4))
  expect_identical(drawn[[2]][cbind(j, i)], pmin(pmax(scan$add, 0.5), 1))
})

test_that("the heat map draws chosen kinds, chromosomes and pairs without a LOD", {
  scan <- fake_scan2(parts = TRUE)
  none <- scan
  none$int <- NA_real_
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(withVisible(plot(scan)), list(value = scan, visible = FALSE))
  expect_invisible(plot(scan, lower = "cont_full", upper = "bin_full", main = "parts"))
  expect_invisible(plot(scan, lower = "fv1", upper = "fv1", chr = c("3", "1")))
  expect_invisible(plot(scan, chr = "1", col = grDevices::grey.colors(10), zlim = c(0, 5)))
  expect_invisible(plot(none))
  # columns taken with `[` leave no single-locus table: the grid comes from the pairs
  cut <- scan[, c("chr1", "pos1", "marker1", "chr2", "pos2", "marker2", "full", "int")]
  expect_invisible(plot(cut, chr = 2:3))
})

test_that("the heat map's axes name the chromosomes, or give cM on one", {
  scan <- fake_scan2()
  axes <- record_calls("axis", quote(list(at = at, labels = labels)), plot(scan))
  expect_identical(axes[[1]], list(at = c(2.5, 6, 8.5), labels = c("1", "2", "3")))
  axes <- record_calls("axis", quote(list(at = at, labels = labels)), plot(scan, chr = "2"))
  # positions 0, 15, 30 are the grid's cells 1, 2, 3
  expect_identical(axes[[1]]$labels, c("0", "5", "10", "15", "20", "25", "30"))
  expect_equal(axes[[1]]$at, 1 + c(0, 5, 10, 15, 20, 25, 30) / 15)
})

test_that("plot names the argument it cannot use", {
  scan <- fake_scan2()
  cases <- list(
    list(quote(plot(scan, lower = "bin_int")), "lower", "does not have: 'bin_int'"),
    list(quote(plot(scan, upper = c("full", "add"))), "upper", "must be a LOD kind"),
    list(quote(plot(scan, chr = "9")), "chr", "not in the scan: '9'"),
    list(quote(plot(pmscan2_pair(scan, "1", "2"), chr = "3")), "chr", "not in the scan: '3'"),
    list(quote(plot(scan, zlim = c(2, 1))), "zlim", "two finite increasing numbers"),
    list(quote(plot(scan, zlim = list(c(0, 1)))), "zlim", "a list of two"),
    list(quote(plot(scan, col = NA)), "col", "colours")
  )
  for (case in cases) {
    cnd <- expect_sorvex_error(eval(case[[1]]), "argument", arg = case[[2]])
    expect_match(conditionMessage(cnd), case[[3]], fixed = TRUE, label = deparse(case[[1]]))
  }
})
