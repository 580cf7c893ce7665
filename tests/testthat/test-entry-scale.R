test_that("a scan of 1000 individuals at 500 positions repeats bit for bit, whole or in chunks", {
  data <- sim_scan_data(1000, 500, 3, 2, seed = 61)
  first <- run_entry(entry_args(data))
  second <- run_entry(entry_args(data))
  expect_identical(second$value, first$value)
  expect_identical(second$warnings, first$warnings)
  expect_true(all(is.finite(first$value$loglik)))
  chunks <- split(1:500, rep(1:3, c(150, 200, 150)))
  parts <- lapply(chunks, function(keep) run_entry(entry_args(subset_positions(data, keep))))
  expect_identical(join_outputs(parts), first$value)
  expect_identical(unlist(lapply(parts, `[[`, "warnings"), use.names = FALSE),
                   first$warnings)
})
