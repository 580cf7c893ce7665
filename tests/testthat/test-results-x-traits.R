# Compares this build with the record in fixtures/x-traits-record.rds
# (tools/make-x-record.R): scans and permutations with an X chromosome, several traits
# and both parts, refits and a position without genotype information among them, must
# give every result, message and warning bit for bit as recorded.
record <- readRDS(test_path("fixtures", "x-traits-record.rds"))

test_that("runs with X, several traits and both parts reproduce the record", {
  cases <- x_record_cases()
  expect_named(record, names(cases))
  for (name in names(cases)) {
    expect_identical(cases[[name]](), record[[name]], info = name)
  }
  # what the record holds: refits on X and on the autosomes, the blank position
  scan <- record$scan_traits$value
  expect_gt(sum(vapply(scan, function(s) sum(attr(s, "n_refit")), 1)), 0)
  heard <- vapply(record$scan_blank$conditions, `[[`, "", 1L)
  expect_true("sorvex_message_x_no_information" %in% heard)
})
