# Compares this build with the record in fixtures/battery.rds, made from the build
# before the scan loops and the R layer were rewritten for speed: every output bit,
# warning and trace byte must be as recorded.
battery <- readRDS(test_path("fixtures", "battery.rds"))

test_that("the native scan reproduces the recorded outputs, warnings and trace", {
  for (name in names(battery$native)) {
    case <- battery$native[[name]]
    expect_identical(run_battery_entry(case$args), case$result, info = name)
  }
})

test_that("pmscan() and pmscan_perm() reproduce the recorded results and conditions", {
  cases <- pmscan_battery_cases()
  expect_named(battery$pmscan, names(cases))
  for (name in names(cases)) {
    expect_identical(cases[[name]](), battery$pmscan[[name]], info = name)
  }
})

test_that("the record covers the shapes and outcomes it is meant to", {
  args <- lapply(battery$native, `[[`, "args")
  expect_setequal(unique(vapply(args, `[[`, 1L, "n_gen")), 1:8)
  expect_true(all(0:6 %in% vapply(args, `[[`, 1L, "n_covar")))
  warnings <- unlist(lapply(battery$native, function(c) c$result$warnings))
  expect_true(all(c("Jacobian matrix is singular.", "X'X matrix is singular.") %in%
                    trimws(warnings)))
  expect_true(any(vapply(battery$native, function(c) nzchar(c$result$printed), NA)))
})
