# Time of one fit of the R one-position engine (the fit behind the analysis of one
# locus and the refits of failed scan positions), against the native scan of the same
# positions. From the repository root: Rscript bench/bench-fit-engine.R [library]
#
# F2 (3 genotypes), 1 covariate, soft probabilities, 40% at the point mass, 20
# positions; ms per fit for the joint model and each part alone (best of 3 passes over
# the positions), with the mean iterations; native_ms is the bare native scan of the
# same positions at its defaults (maxit 4000, tol 1e-4), per position.
source("bench/setup.R")
source("bench/data.R")

engine_row <- function(n_ind, n_pos = 20L) {
  s <- data.frame(n_ind = n_ind, n_pos = n_pos, n_gen = 3L, n_covar = 1L,
                  mass_rate = 0.4, seed = 1L)
  d <- bench_data(s)
  fit_all <- function(part) {
    lapply(seq_len(n_pos), function(j) {
      sorvex:::fit_mixture(d$genoprob[, j, ], d$mass_flag, d$pheno, d$covar, part)
    })
  }
  rows <- lapply(c("joint", "bin", "cont"), function(part) {
    fits <- fit_all(part)
    secs <- best_of(3L, fit_all(part))
    data.frame(n_ind = n_ind, part = part, ms_per_fit = 1000 * secs / n_pos,
               iterations = mean(vapply(fits, `[[`, 1L, "iterations")))
  })
  native <- best_of(3L, sorvex:::scan_native(d$genoprob, d$pheno, d$mass_flag, d$covar,
                                             d$start, 4000L, 1e-4))
  out <- do.call(rbind, rows)
  out$native_ms <- 1000 * native / n_pos
  out
}

cat("load at start:", system("uptime", intern = TRUE), "\n")
print(do.call(rbind, lapply(c(200L, 1000L), engine_row)), digits = 3, row.names = FALSE)
cat("load at end:", system("uptime", intern = TRUE), "\n")
