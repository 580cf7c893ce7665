# The shared library exports its C entry points and nothing else: every other function
# is hidden, so that no other library's symbol can stand in for one of ours, nor ours
# for theirs.

test_that("the shared library exports exactly its entry points", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  so <- getLoadedDLLs()[["sorvex"]][["path"]]
  lines <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  text <- grep(" [T] ", lines, value = TRUE)
  exported <- sort(sub("^.* [T] ", "", text))
  expect_identical(exported, sort(c(
    "R_pmscan_covar", "R_pmscan_parts", "R_pmscan_refit", "pmscan_covar", "mstep_cont", "allocate_double",
    "allocate_dmatrix", "reorg_errlod", "reorg_genoprob", "R_calc_genoprob",
    "R_genoprob_summary"
  )))
})
