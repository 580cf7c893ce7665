test_that("pmscan_control() holds the defaults and checks every setting, naming it", {
  ctl <- pmscan_control()
  expect_s3_class(ctl, "pmscan_control")
  expect_identical(unclass(ctl), list(maxit = 4000L, tol = 1e-4, chunk_size = NULL,
                                      progress = NULL))
  expect_identical(pmscan_control(task_seconds = 30)$task_seconds, 30)
  expect_identical(pmscan_control(maxit = 10, chunk_size = 3)[c("maxit", "chunk_size")],
                   list(maxit = 10L, chunk_size = 3L))
  cases <- list(
    list(arg = "maxit", value = 0), list(arg = "maxit", value = 2.5),
    list(arg = "maxit", value = NULL), list(arg = "maxit", value = "10"),
    list(arg = "tol", value = 0), list(arg = "tol", value = NaN),
    list(arg = "tol", value = c(1e-4, 1e-5)),
    list(arg = "chunk_size", value = 0), list(arg = "chunk_size", value = Inf),
    list(arg = "progress", value = NA), list(arg = "progress", value = "yes"),
    list(arg = "task_seconds", value = 0), list(arg = "task_seconds", value = -1),
    list(arg = "task_seconds", value = Inf), list(arg = "task_seconds", value = c(1, 2)),
    list(arg = "task_seconds", value = "1")
  )
  for (case in cases) {
    expect_sorvex_error(do.call(pmscan_control, stats::setNames(list(case$value), case$arg)),
                        "argument", arg = case$arg)
  }
  expect_output(print(ctl), "maxit 4000, tol 1e-04", fixed = TRUE)
  expect_output(print(ctl), "task_seconds NULL (by back end)", fixed = TRUE)
  expect_output(print(pmscan_control(task_seconds = 2.5)), "task_seconds 2.5,", fixed = TRUE)
})

test_that("settings given loose or in `control` give the identical scan", {
  ok <- tiny_args()
  loose <- pmscan(ok$genoprob, ok$pheno, ok$covar, maxit = 50, tol = 1e-8, chunk_size = 2)
  boxed <- pmscan(ok$genoprob, ok$pheno, ok$covar,
                  control = pmscan_control(maxit = 50, tol = 1e-8, chunk_size = 2))
  expect_identical(strip(loose), strip(boxed))
  # the stored control holds what shapes the result, not how the run was cut up
  expect_identical(attr(loose, "control"), pmscan_control(maxit = 50, tol = 1e-8))
  expect_false(identical(strip(loose), strip(pmscan(ok$genoprob, ok$pheno, ok$covar))))
  # permutations take the same path
  perm <- function(...) pmscan_perm(ok$genoprob, ok$pheno, ok$covar, n_perm = 2, seed = 3, ...)
  expect_identical(perm(tol = 1e-8, chunk_size = 1),
                   perm(control = pmscan_control(tol = 1e-8, chunk_size = 1)))
})

test_that("a setting given twice, unknown or by position is an error naming it", {
  ok <- tiny_args()
  scan <- function(...) pmscan(ok$genoprob, ok$pheno, ok$covar, ...)
  cnd <- expect_sorvex_error(scan(control = pmscan_control(), maxit = 10), "argument",
                             arg = "maxit")
  expect_identical(conditionMessage(cnd),
                   "Give `maxit` either in `control` or as an argument, not both.")
  cnd <- expect_sorvex_error(scan(control = pmscan_control(), maxit = 10, tol = 1), "argument",
                             arg = c("maxit", "tol"))
  expect_match(conditionMessage(cnd), "`maxit` and `tol`", fixed = TRUE)
  cnd <- expect_sorvex_error(scan(maxiter = 10), "argument", arg = "maxiter")
  expect_identical(conditionMessage(cnd),
                   "`maxiter` is not an argument of `pmscan()` or `pmscan_control()`.")
  expect_sorvex_error(scan(maxit = 10, maxit = 20), "argument", arg = "maxit")
  expect_sorvex_error(scan(0, NULL, NULL, NULL, 1, NULL, pmscan_control(), 5), "argument",
                      arg = "...")
  expect_sorvex_error(scan(control = list(maxit = 10)), "argument", arg = "control")
  # an edited control object is checked again
  bad <- pmscan_control()
  bad$maxit <- -1
  expect_sorvex_error(scan(control = bad), "argument", arg = "maxit")
  expect_sorvex_error(pmscan_perm(ok$genoprob, ok$pheno, n_perm = 2, seed = 1, tolerance = 1),
                      "argument", arg = "tolerance")
  expect_sorvex_error(pmscan_perm(ok$genoprob, ok$pheno, n_perm = 2, seed = 1,
                                  control = pmscan_control(), tol = 1),
                      "argument", arg = "tol")
})
