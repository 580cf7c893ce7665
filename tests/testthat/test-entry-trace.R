test_that("only verbose above 1 prints the trace; the warnings come at every level", {
  # Three positions; at the second the last genotype has no probability among the
  # continuous individuals, so its first fit is singular.
  data <- drop_genotype_from_cont(sim_scan_data(60, 3, 3, 1, seed = 21), pos = 2)
  cases <- list(
    list(verbose = -1L, printed = ""),
    list(verbose = 0L, printed = ""),
    list(verbose = 1L, printed = ""),
    list(verbose = 2L, printed = "\n\n      2 NA\n\n\n\n"),
    list(verbose = 3L, printed = "\n\n      2 NA\n\n\n\n")
  )
  quiet <- run_entry(entry_args(data, verbose = 0L))
  expect_identical(is.na(quiet$value$loglik), c(FALSE, TRUE, FALSE))
  for (case in cases) {
    run <- run_entry(entry_args(data, verbose = case$verbose))
    label <- sprintf("verbose %d", case$verbose)
    expect_identical(run$printed, case$printed, label = label)
    expect_identical(run$warnings, "Didn't converge or singular matrix. ", label = label)
    expect_identical(run$value, quiet$value, label = label)
  }
})
