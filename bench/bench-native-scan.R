# Times the native scan through .C over a few problem sizes and prints one row per size.
# Not run by the tests. From the repository root, after tools/setup.sh has installed
# the package into .lib:
#   Rscript bench/bench-native-scan.R [library]
source("bench/setup.R")
source(file.path("tests", "testthat", "helper-conditions.R"))
source(file.path("tests", "testthat", "helper-data.R"))
source(file.path("tests", "testthat", "helper-scan.R"))

sizes <- data.frame(
  n_ind = c(250, 1000, 1000, 4000, 1000, 1000),
  n_pos = c(100, 100, 500, 100, 100, 100),
  n_gen = c(3, 3, 3, 3, 8, 3),
  n_covar = c(2, 2, 2, 2, 2, 10)
)
reps <- 3

rows <- lapply(seq_len(nrow(sizes)), function(r) {
  s <- sizes[r, ]
  call_args <- entry_args(sim_scan_data(s$n_ind, s$n_pos, s$n_gen, s$n_covar, seed = r),
                          extra = 0L)
  seconds <- best_of(reps, suppressWarnings(call_entry(call_args)))
  res <- suppressWarnings(call_entry(call_args))
  data.frame(s, seconds = seconds, ms_per_pos = 1000 * seconds / s$n_pos,
             na_pos = sum(is.na(setNames(res, names(call_args))$loglik)))
})
table <- do.call(rbind, rows)
cat(sprintf("native scan, best of %d runs (R %s)\n", reps, getRversion()))
print(table, row.names = FALSE, digits = 3)
