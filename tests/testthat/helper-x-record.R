# Scans and permutations with an X chromosome, several traits and both parts, on
# simulated data: recorded from one build by tools/make-x-record.R, so that a later
# build can be compared with it bit for bit (test-results-x-traits.R). Each case is a
# function of no arguments returning run_conditions() of its run (helper-battery.R).
x_record_cases <- function() {
  d <- sim_x_data(n = 240, n_pos = 9, x_effect = 0.8, sex_effect = 0.3, seed = 21)
  ids <- names(d$pheno)
  other <- stats::setNames(sim_x_data(n = 240, n_pos = 9, seed = 22)$pheno, ids)
  other[c(5, 17, 40)] <- NA # dropped for this trait alone
  traits <- cbind(a = d$pheno, b = other)
  covar <- data.frame(batch = rep(c("u", "v", "w"), length.out = 240), row.names = ids)
  # one X position where everybody is at the prior: fitted as no locus
  blank <- d$probs
  held <- blank$X[, 3, ] > 0
  blank$X[, 3, ][held] <- 0.5
  list(
    scan_traits = function() run_conditions(pmscan(d$probs, traits, covar, parts = TRUE)),
    scan_blank = function() run_conditions(pmscan(blank, traits, parts = TRUE)),
    scan_full = function() {
      run_conditions(pmscan(d$probs, other, covar, parts = TRUE, x_model = "full"))
    },
    perm_traits = function() {
      run_conditions(pmscan_perm(d$probs, traits, covar, parts = TRUE, n_perm = 3, seed = 5))
    }
  )
}
