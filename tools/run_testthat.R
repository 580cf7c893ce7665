# Runs the testthat suite against the sorvex installed in the library given first and
# prints, on its last line, the number of passed and failed tests.
# The project's own run includes what is skipped on CRAN: the fuzz suites and the
# cluster tests.
Sys.setenv(NOT_CRAN = "true")
options(testthat.progress.max_fails = 100000)
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
dir <- args[[2]]
.libPaths(c(lib, .libPaths()))
library(testthat)
library(sorvex, lib.loc = lib)
res <- as.data.frame(testthat::test_dir(dir, package = "sorvex", load_package = "installed",
                                         reporter = ProgressReporter$new(show_praise = FALSE),
                                         stop_on_failure = FALSE, stop_on_warning = FALSE))
bad <- res$failed > 0 | res$error
cat(sprintf("%d %d\n", sum(!bad & !res$skipped), sum(bad)))
