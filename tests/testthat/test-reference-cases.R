test_that("every stored reference scan is reproduced bit for bit", {
  cases <- readRDS(test_path("fixtures", "scan-cases.rds"))
  outputs <- c("loglik", "bin_coef0", "bin_coef1", "cont_coef0", "cont_coef1")
  for (name in names(cases)) {
    case <- cases[[name]]
    run <- run_capturing(call_entry(case$args))
    names(run$value) <- names(case$args)
    expect_identical(run$value[outputs], case$expected[outputs], label = name)
    expect_identical(run$warnings, case$warnings, label = name)
    expect_identical(run$printed, case$trace, label = name)
  }
})
