# Faults that the fuzz tests found in the R layer, one focused test each.

test_that("calc_genoprob() works when no pseudo-marker is left between the markers", {
  cross <- make_cross(list("1" = matrix(c(1L, 2L, 3L, 1L), 2L, 2L)),
                      list("1" = c(m1 = 0, m2 = 10)), "f2")
  # step 10 puts every grid point on a marker; step 50 is longer than the chromosome.
  for (step in c(10, 50)) {
    gp <- calc_genoprob(cross, step = step)
    expect_identical(dim(gp[["1"]]), c(2L, 2L, 3L))
  }
})

test_that("a bad map_function or type is reported by its name", {
  cross <- make_cross(list("1" = matrix(c(1L, 2L, 3L, 1L), 2L, 2L)),
                      list("1" = c(m1 = 0, m2 = 10)), "f2")
  for (bad in list("foo", NA, 1, NULL)) {
    expect_error(calc_genoprob(cross, map_function = bad), "`map_function`", fixed = TRUE)
  }
  file <- write_lines_csv(tiny_cross_lines())
  for (bad in list("xx", 1, c("bc", "f2", "x"))) {
    expect_error(read_cross(file, type = bad), "`type`", fixed = TRUE)
  }
})

test_that("read_cross() given a directory names the `file` argument", {
  expect_error(read_cross(tempdir(), type = "f2"), "`file`", fixed = TRUE)
})

test_that("a step too small for one array is reported as `step`, not as a vector length", {
  cross <- make_cross(list("1" = matrix(c(1L, 2L, 3L, 1L), 2L, 2L)),
                      list("1" = c(m1 = 0, m2 = 10)), "f2")
  for (step in c(1e-300, 1e-8)) {
    expect_error(calc_genoprob(cross, step = step), "`step` = ", fixed = TRUE)
  }
  # the largest grid that fits is still computed
  expect_identical(dim(calc_genoprob(cross, step = 1e-2)[["1"]]), c(2L, 1001L, 3L))
})
