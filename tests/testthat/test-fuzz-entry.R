# Consistent but extreme inputs through the raw entry point, each in a child process:
# no crash, no sanitizer report, and only results that the scan can legitimately give.
# tools/fuzz.sh runs the same with many more seeds.

test_that("the entry point survives consistent but extreme inputs", {
  skip_if_not_installed("callr")
  n <- as.integer(Sys.getenv("SORVEX_FUZZ_N", "150"))
  res <- fuzz_entry(n, seed0 = 20240601L)
  expect_identical(res$problems, character(0))
  expect_identical(sum(res$counts), n)
})
