# The reduced R suite that tools/valgrind.sh runs inside valgrind: the stored reference
# scans, a few hundred extreme entry cases of the entry points in this process
# (children would not be under valgrind), one realistic scan, the per-part scan on
# realistic and edge inputs, and refits of realistic positions. Prints "P F" last.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
root <- args[[2]]
n_fuzz <- as.integer(args[[3]])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(sorvex, lib.loc = lib)
tests <- file.path(root, "tests", "testthat")
for (f in list.files(tests, "^helper-.*[.]R$", full.names = TRUE)) sys.source(f, globalenv())

passed <- 0L
failed <- 0L
tally <- function(ok, what) {
  if (ok) passed <<- passed + 1L else failed <<- failed + 1L
  cat(if (ok) "ok  " else "FAIL", what, "\n")
}

res <- as.data.frame(test_file(file.path(tests, "test-reference-cases.R"),
                               reporter = "silent", package = "sorvex",
                               load_package = "installed", stop_on_failure = FALSE))
tally(all(res$failed == 0 & !res$error), "reference scans reproduced")

problems <- character(0)
for (seed in seq_len(n_fuzz)) {
  case <- extreme_entry_case(seed)
  warnings <- character(0)
  sink(nullfile())
  value <- withCallingHandlers(
    run_entry_case(case),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  sink()
  bad <- entry_case_problems(case, list(status = "ok", value = value, warnings = warnings))
  if (length(bad)) problems <- c(problems, sprintf("seed %d: %s", seed, toString(bad)))
}
if (length(problems)) writeLines(problems)
tally(length(problems) == 0L, sprintf("%d extreme entry cases", n_fuzz))

# The recording entry on the data of the same cases, beside the warning entry.
problems <- character(0)
for (seed in seq_len(n_fuzz)) {
  case <- fits_entry_case(extreme_entry_case(seed))
  value <- run_fits_case(case)
  bad <- fits_case_problems(case, list(status = "ok", value = value))
  if (length(bad)) problems <- c(problems, sprintf("seed %d: %s", seed, toString(bad)))
}
if (length(problems)) writeLines(problems)
tally(length(problems) == 0L, sprintf("%d extreme recording entry cases", n_fuzz))

# The per-part entry on the data of the same cases; it never warns nor prints.
problems <- character(0)
for (seed in seq_len(n_fuzz)) {
  case <- parts_entry_case(extreme_entry_case(seed))
  warnings <- character(0)
  value <- withCallingHandlers(
    run_parts_case(case),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  bad <- parts_case_problems(case, list(status = "ok", value = value,
                                        warnings = warnings))
  if (length(bad)) problems <- c(problems, sprintf("seed %d: %s", seed, toString(bad)))
}
if (length(problems)) writeLines(problems)
tally(length(problems) == 0L, sprintf("%d extreme per-part entry cases", n_fuzz))

set.seed(1)
n_ind <- 200L
n_pos <- 10L
gp <- array(runif(n_ind * n_pos * 3L), c(n_ind, n_pos, 3L))
gp <- gp / as.vector(apply(gp, 1:2, sum))
mass <- rbinom(n_ind, 1, 0.3)
pheno <- ifelse(mass == 1, 0, rnorm(n_ind, 5))
scan <- suppressWarnings(sorvex:::scan_native(gp, pheno, mass, cbind(rnorm(n_ind)),
                                              rep(0, 4), maxit = 500L, tol = 1e-6))
tally(length(scan$loglik) == n_pos, "a realistic scan of 200 x 10 x 3")

# The per-part scan on the same data, then at the edges of its shapes.
parts <- sorvex:::parts_native(gp, pheno, mass, cbind(rnorm(n_ind)), rep(0, 4),
                               maxit = 500L, tol = 1e-6)
tally(length(parts_result_problems(list(genoprob = gp), parts)) == 0L,
      "a realistic per-part scan of 200 x 10 x 3")
edge <- edge_parts_inputs()
bad <- Filter(length, lapply(edge, function(a) {
  parts_result_problems(a, do.call(sorvex:::parts_native, a))
}))
if (length(bad)) print(bad)
tally(length(bad) == 0L, sprintf("%d per-part scans at the edges of their shapes",
                                 length(edge)))

# The refit entry on the data of the same cases, then fits of realistic positions.
problems <- character(0)
for (seed in seq_len(n_fuzz)) {
  case <- refit_entry_case(extreme_entry_case(seed), seed)
  warnings <- character(0)
  value <- withCallingHandlers(
    run_refit_case(case),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  bad <- refit_case_problems(case, list(status = "ok", value = value,
                                        warnings = warnings))
  if (length(bad)) problems <- c(problems, sprintf("seed %d: %s", seed, toString(bad)))
}
if (length(problems)) writeLines(problems)
tally(length(problems) == 0L, sprintf("%d extreme refit entry cases", n_fuzz))

cases <- refit_cases()
ok <- all(vapply(cases[c(1, 4, length(cases))], function(case) {
  all(vapply(c("joint", "bin", "cont"), function(part) {
    nat <- sorvex:::refit_native(case$prob, case$y, case$flag, case$z, 1, part,
                                 refit_start(case))
    identical(nat$status, "converged")
  }, TRUE))
}, TRUE))
tally(ok, "refits of realistic positions, every part")

cat(sprintf("%d %d\n", passed, failed))
