# scan_native() turns the library's per-position warnings into outcomes: each case is
# also run through the bare entry point, whose outputs and warnings it must match.

native_case <- function(data, start, maxit = 100L, tol = 1e-6) {
  list(data = data, start = start, maxit = maxit, tol = tol)
}

run_native <- function(case) {
  d <- case$data
  scan_native(d$genoprob, d$pheno, d$mass_flag, d$covar, case$start, case$maxit, case$tol)
}

test_that("every outcome is read from the library's warnings, which stay muffled", {
  soft <- sim_scan_data(100, 3, 3, 2, seed = 7)
  xtx <- xtx_singular_case()
  all_mass <- soft
  all_mass$mass_flag[] <- 1L
  zeros <- rep(0, 5)
  cases <- list(
    converged = list(native_case(soft, zeros), rep("converged", 3)),
    jacobian = list(native_case(soft, c(50, 0, 0, 0, 0)), rep("jacobian_singular", 3)),
    xtx = list(native_case(xtx$data, xtx$start), rep("xtx_singular", 3)),
    maxit = list(native_case(soft, zeros, maxit = 2L), rep("not_converged", 3)),
    # a singular first continuous fit raises only the failure warning
    first_fit = list(native_case(all_mass, zeros), rep("not_converged", 3)),
    # one call, outcomes differing by position: each failure lands on its own position
    mixed = list(native_case(drop_genotype_from_cont(soft, 2), zeros),
                 c("converged", "not_converged", "converged")),
    mixed_cause = list(native_case(drop_genotype_from_cont(xtx$data, 1), xtx$start),
                       c("not_converged", "xtx_singular", "xtx_singular"))
  )
  for (name in names(cases)) {
    case <- cases[[name]][[1]]
    expected <- cases[[name]][[2]]
    run <- run_capturing(run_native(case))
    entry <- run_entry(entry_args(case$data, start = case$start, maxit = case$maxit,
                                  tol = case$tol, extra = 0L))
    expect_identical(run$warnings, character(0), label = name)
    expect_identical(run$value$outcome, expected, label = name)
    expect_identical(run$value[scan_outputs], entry$value, label = name)
    expect_identical(is.na(entry$value$loglik), expected != "converged", label = name)
    expect_identical(length(entry$warnings),
                     sum(expected != "converged") +
                       sum(expected %in% c("jacobian_singular", "xtx_singular")),
                     label = name)
  }
})

test_that("warnings that are not the library's pass through scan_native()", {
  data <- sim_scan_data(60, 2, 2, 1, seed = 5)
  at_mass <- which(data$mass_flag == 1L)[1]
  # a point-mass trait is never read, so an unreadable one changes nothing but warns
  text <- as.character(data$pheno)
  text[at_mass] <- "x"
  read <- suppressWarnings(as.double(text))
  run <- run_capturing(scan_native(data$genoprob, text, data$mass_flag, data$covar,
                                   rep(0, 3), 100L, 1e-6))
  expect_identical(run$warnings, "NAs introduced by coercion")
  expect_identical(run$value, scan_native(data$genoprob, read, data$mass_flag,
                                          data$covar, rep(0, 3), 100L, 1e-6))
})

test_that("outcomes follow the order of the warnings, and a count that disagrees stops", {
  cases <- list(
    list(heard = character(0), failed = c(FALSE, FALSE), outcome = c("converged", "converged")),
    list(heard = c("failed", "jacobian_singular", "failed"), failed = c(TRUE, FALSE, TRUE),
         outcome = c("not_converged", "converged", "jacobian_singular")),
    list(heard = c("xtx_singular", "failed", "failed"), failed = c(TRUE, TRUE),
         outcome = c("xtx_singular", "not_converged"))
  )
  for (case in cases) {
    expect_identical(position_outcomes(case$heard, case$failed), case$outcome)
  }
  expect_error(position_outcomes("failed", c(FALSE, FALSE)), "1 failure warning for 0 failed positions")
  expect_error(position_outcomes(character(0), TRUE), "0 failure warnings for 1 failed position")
})

test_that("the failed-positions warning carries its counts and is muffled by its class alone", {
  x <- sim_cross(n = 100, n_chr = 1, len = 20, seed = 9)
  g <- x$genoprob[[1]]
  g[, 2, ] <- rep(c(1, 0), each = 100)  # genotype AB absent: singular continuous fit
  local_failing_refits()
  w <- expect_warning(pmscan(g, x$pheno, x$covar), class = "sorvex_warning_failed_positions")
  expect_identical(w[c("n_failed", "n_total")], list(n_failed = c(lod = 1L), n_total = 5L))
  muffle <- function(expr) {
    withCallingHandlers(expr, sorvex_warning_failed_positions = function(w) {
      invokeRestart("muffleWarning")
    })
  }
  expect_identical(collect_warnings(scan <- muffle(pmscan(g, x$pheno, x$covar))), character(0))
  expect_identical(which(is.na(scan$lod)), 2L)
  w <- expect_warning(perm <- pmscan_perm(g, x$pheno, x$covar, n_perm = 2, seed = 1),
                      class = "sorvex_warning_failed_positions")
  expect_identical(w$n_total, 10)
  expect_identical(w$n_failed, attr(perm, "n_failed"))
  expect_identical(collect_warnings(muffle(pmscan_perm(g, x$pheno, x$covar, n_perm = 2,
                                                       seed = 1))),
                   character(0))
})
