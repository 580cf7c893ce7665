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

test_that("the likelihood reported is the model's likelihood at the parameters reported", {
  for (case in refit_cases()) {
    positions <- seq_len(dim(case$prob)[2])
    for (part in refit_parts) {
      nat <- sorvex:::refit_native(case$prob, case$y, case$flag, case$z, positions, part,
                                   refit_start(case, length(positions)))
      for (j in positions) {
        prob <- matrix(case$prob[, j, ], dim(case$prob)[1])
        ll <- refit_loglik_by_hand(nat$par[, j], prob, case$flag, case$y, case$z, part)
        expect_lt(abs(nat$loglik[j] - ll / log(10)), 1e-10,
                  label = sprintf("%s, position %d, %s", case$label, j, part))
      }
    }
  }
})

test_that("the parameters of a part not fitted, of absent classes and of missing means are NA", {
  cases <- refit_cases()
  none <- cases[[which(grepl("no prior weight", vapply(cases, `[[`, "", "label")))]]
  at_mass <- cases[[2]]  # class 3 all at the point mass: no mean, term +Inf
  n_all <- 2 * (3 + 1) + 1
  bin <- 1:4
  cont <- 5:9
  for (part in refit_parts) {
    a <- sorvex:::refit_native(none$prob, none$y, none$flag, none$z, 1, part,
                               refit_start(none))$par[, 1]
    b <- sorvex:::refit_native(at_mass$prob, at_mass$y, at_mass$flag, at_mass$z, 1, part,
                               refit_start(at_mass))$par[, 1]
    fitted <- c(if (part != "cont") bin, if (part != "bin") cont)
    expect_true(all(is.na(a[-fitted])) && all(is.na(b[-fitted])), label = part)
    expect_identical(is.na(a[fitted]), fitted %in% c(3, 7), label = part)
    expect_identical(is.na(b[fitted]), fitted == 7, label = part)
    if (part != "cont") expect_identical(b[3], Inf)
  }
})

test_that("fits are the same in one call, one by one and in any order", {
  cases <- refit_cases()
  for (case in cases[c(1, 3, 4, length(cases))]) {
    n_pos <- dim(case$prob)[2]
    positions <- c(seq_len(n_pos), 1L)
    for (part in refit_parts) {
      run <- function(pos) {
        sorvex:::refit_native(case$prob, case$y, case$flag, case$z, pos, part,
                              refit_start(case, length(pos)))
      }
      all <- run(positions)
      alone <- lapply(positions, run)
      for (k in seq_along(positions)) {
        expect_identical(lapply(alone[[k]], unname),
                         lapply(all, function(x) unname(if (is.matrix(x)) x[, k, drop = FALSE] else x[k])),
                         label = sprintf("%s, fit %d, %s", case$label, k, part))
      }
      back <- run(rev(positions))
      expect_identical(back$loglik, rev(all$loglik))
      expect_identical(back$par, all$par[, rev(seq_along(positions)), drop = FALSE])
    }
  }
})

test_that("a continuous start is taken as fit_mixture() takes it", {
  case <- refit_cases()[[4]]
  n_gen <- dim(case$prob)[3]
  cont <- c(rep(10.5, n_gen), 0.2, 2)
  start <- matrix(c(case$start, cont), ncol = 1)
  for (part in c("joint", "cont")) {
    nat <- sorvex:::refit_native(case$prob, case$y, case$flag, case$z, 3, part, start)
    r <- sorvex:::fit_mixture(case$prob[, 3, ], case$flag, case$y, case$z, part,
                              start = list(bin = case$start, cont = cont))
    expect_identical(nat$status, r$status)
    expect_lt(abs(nat$loglik - r$loglik), 1e-8)
    # a start of likelihood 0 (sd 0) cannot be climbed from
    bad <- sorvex:::refit_native(case$prob, case$y, case$flag, case$z, 3, part,
                                 replace(start, length(start), 0))
    expect_identical(bad$status, "failed")
    expect_identical(bad$loglik, NA_real_)
  }
})

test_that("a fit cut short, or one that cannot start, says so as fit_mixture() does", {
  d <- refit_known(120, 3, 1, seed = 4)
  short <- refit_case("soft", 0.8 * d$prob + 0.2 / 3, d$flag, d$y, d$z)
  # the trait is constant within each known genotype: no sd to fit
  flat <- refit_case("flat", d$prob, d$flag, d$geno, d$z[, 0, drop = FALSE])
  for (part in refit_parts) {
    nat <- sorvex:::refit_native(short$prob, short$y, short$flag, short$z, 1, part,
                                 refit_start(short), maxit = 1L)
    r <- sorvex:::fit_mixture(short$prob[, 1, ], short$flag, short$y, short$z, part,
                              maxit = 1L, start = list(bin = short$start))
    expect_identical(c(nat$status, nat$iterations), c(r$status, "1"))
    expect_lt(abs(nat$loglik - r$loglik), 1e-8)
  }
  for (part in c("joint", "cont")) {
    nat <- sorvex:::refit_native(flat$prob, flat$y, flat$flag, flat$z, 1, part,
                                 refit_start(flat))
    r <- sorvex:::fit_mixture(flat$prob[, 1, ], flat$flag, flat$y, flat$z, part,
                              start = list(bin = flat$start))
    expect_identical(c(nat$status, r$status), c("failed", "failed"))
    expect_identical(nat$loglik, NA_real_)
  }
})
