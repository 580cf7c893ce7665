# The native refit of single positions against fit_mixture(), the R engine it ports,
# and against the likelihood written out from the model at the parameters it reports.

refit_parts <- c("joint", "bin", "cont")

test_that("the native refit reaches fit_mixture()'s likelihood, limits and status", {
  for (case in refit_cases()) {
    positions <- seq_len(dim(case$prob)[2])
    for (part in refit_parts) {
      nat <- sorvex:::refit_native(case$prob, case$y, case$flag, case$z, positions, part,
                                   refit_start(case, length(positions)))
      for (j in positions) {
        label <- sprintf("%s, position %d, %s", case$label, j, part)
        r <- sorvex:::fit_mixture(matrix(case$prob[, j, ], dim(case$prob)[1]), case$flag,
                                  case$y, case$z, part, start = list(bin = case$start))
        expect_identical(nat$status[j], r$status, label = label)
        expect_identical(is.na(nat$loglik[j]), is.na(r$loglik), label = label)
        if (!is.na(r$loglik)) expect_lt(abs(nat$loglik[j] - r$loglik), 1e-8, label = label)
        expect_identical(nat$covar_sep[j], r$covar_separation, label = label)
        # Where a covariate separates the point mass the class terms run off with the
        # slopes and the supremum does not tell their limits apart: which climb is
        # kept there turns on the last bits.
        if (part != "cont" && !r$covar_separation) {
          expect_identical(nat$limit[, j], r$limit, label = label)
        }
      }
    }
  }
})
