# How every position ended, as the library records it: R_pmscan_fits against the
# warning entry R_pmscan_covar on every recorded scan, a fall made on purpose, and the
# outcomes that scan_native() hands to the R layer.

# The arguments of every recorded scan: the battery's and the reference cases'.
recorded_args <- function() {
  battery <- readRDS(test_path("fixtures", "battery.rds"))$native
  cases <- readRDS(test_path("fixtures", "scan-cases.rds"))
  c(lapply(battery, `[[`, "args"), lapply(cases, `[[`, "args"))
}

# Where the genotype terms are known from the outputs, edge must be their largest
# absolute value: at the start (no iteration ran) and when elements 0 and 1 are all of
# them; with more genotypes it is at least those two.
edge_problems <- function(args, fits, code) {
  p <- seq_len(args$n_pos)
  edge <- fits$edge[p]
  b0 <- abs(fits$bin_coef0[p])
  b1 <- abs(fits$bin_coef1[p])
  n_gen <- args$n_gen
  at_start <- code == 2L | args$maxit <= 0L
  bad <- character(0)
  if (!identical(edge[at_start],
                 rep(max(abs(args$start[seq_len(n_gen)])), sum(at_start)))) {
    bad <- "edge at the start"
  }
  moved <- !at_start
  known <- if (n_gen == 1L) b0 else if (n_gen == 2L) pmax(b0, b1)
  ok <- if (is.null(known)) edge[moved] >= pmax(b0, b1)[moved] else
    identical(edge[moved], known[moved])
  if (!isTRUE(all(ok | is.nan(edge[moved])))) bad <- c(bad, "edge after iterations")
  bad
}

test_that("the recording scan writes the warning scan's outputs and says how each ended", {
  all_args <- recorded_args()
  seen <- integer(0)
  for (name in names(all_args)) {
    args <- all_args[[name]]
    n_pos <- args$n_pos
    p <- seq_len(n_pos)
    old <- run_capturing(call_entry(args))
    new <- run_capturing(call_fits(fits_args(args)))
    names(old$value) <- names(args)
    fits <- new$value
    # whole vectors: the elements past n_pos must be left alike too
    expect_identical(fits[scan_outputs], old$value[scan_outputs], label = name)
    expect_identical(new$warnings, character(0), label = name)
    expect_identical(new$printed, "", label = name)
    code <- fits$outcome[p]
    seen <- c(seen, code)
    expect_true(all(code %in% 0:5), label = name)
    expect_identical(warnings_of_codes(code), old$warnings, label = name)
    expect_identical(is.na(fits$loglik[p]), code >= 2L, label = name)
    expect_identical(fits$fall[p] > 0, code == 1L, label = name)
    expect_true(all(fits$fall[p][code != 1L] == 0), label = name)
    maxit <- max(args$maxit, 0L)
    iter <- fits$iterations[p]
    expect_true(all(iter >= 0L & iter <= maxit), label = name)
    expect_identical(iter[code == 2L], integer(sum(code == 2L)), label = name)
    expect_identical(iter[code == 5L], rep(maxit, sum(code == 5L)), label = name)
    expect_identical(edge_problems(args, fits, code), character(0), label = name)
    tail <- lapply(fits[c("outcome", "iterations", "fall", "edge")], function(x) x[-p])
    expect_true(all(unlist(tail) %in% c(-7, -7.5)), label = name)
  }
  # the record reaches every outcome
  expect_setequal(unique(seen), 0:5)
})

test_that("a fit stopped by a fall records the drop that ended it and its iterations", {
  # From logits of +-4 the full Newton step overshoots: the likelihood falls in the
  # second iteration at position 1 and in the first at position 2.
  d <- subset_positions(sim_scan_data(100, 4, 3, 1, seed = 7), 1:2)
  args <- entry_args(d, start = c(-4, 4, -4, 0), maxit = 200L, tol = 1e-6, extra = 0L)
  fits <- call_fits(fits_args(args))
  expect_identical(fits$outcome, c(1L, 1L))
  expect_identical(fits$iterations, c(2L, 1L))
  expect_true(all(fits$fall > 0.5))
  old <- function(pos, ...) {
    a <- modifyList(entry_args(subset_positions(d, pos), start = args$start,
                               extra = 0L), list(...))
    run_entry(a)$value$loglik
  }
  # The warning scan, stopped after the first iteration (tol Inf), gives the
  # likelihood from which position 1 fell.
  expect_identical(fits$fall[1], old(1, tol = Inf) - fits$loglik[1])
  for (pos in 1:2) {
    k <- fits$iterations[pos]
    label <- sprintf("position %d", pos)
    # it converges in the warning scan at the lower value, after k iterations, not k-1
    expect_identical(old(pos, maxit = k), fits$loglik[pos], label = label)
    expect_identical(old(pos, maxit = k - 1L), NA_real_, label = label)
    # the exit flips where tol crosses minus the drop: it stops for a tol just above,
    # and goes on for tol equal to it, the test being strict
    above <- -fits$fall[pos] * (1 - 1e-12)
    expect_identical(old(pos, tol = above), fits$loglik[pos], label = label)
    expect_false(identical(old(pos, tol = -fits$fall[pos]), fits$loglik[pos]),
                 label = label)
  }
})

test_that("scan_native() names every outcome, raises nothing and agrees with the entry", {
  soft <- sim_scan_data(100, 3, 3, 2, seed = 7)
  xtx <- xtx_singular_case()
  all_mass <- soft
  all_mass$mass_flag[] <- 1L
  zeros <- rep(0, 5)
  case <- function(data, start, maxit = 100L) list(data = data, start = start, maxit = maxit)
  cases <- list(
    converged = list(case(soft, zeros), rep("converged", 3)),
    fell = list(case(soft, c(3, 3, 3, 0, 0)), rep("fell", 3)),
    jacobian = list(case(soft, c(50, 0, 0, 0, 0)), rep("jacobian_singular", 3)),
    xtx = list(case(xtx$data, xtx$start), rep("xtx_singular", 3)),
    maxit = list(case(soft, zeros, maxit = 2L), rep("not_converged", 3)),
    first_fit = list(case(all_mass, zeros), rep("first_fit_singular", 3)),
    # one call, outcomes differing by position: each lands on its own position
    mixed = list(case(drop_genotype_from_cont(soft, 2), zeros),
                 c("converged", "first_fit_singular", "converged")),
    mixed_cause = list(case(drop_genotype_from_cont(xtx$data, 1), xtx$start),
                       c("first_fit_singular", "xtx_singular", "xtx_singular"))
  )
  for (name in names(cases)) {
    c <- cases[[name]][[1]]
    d <- c$data
    run <- run_capturing(scan_native(d$genoprob, d$pheno, d$mass_flag, d$covar, c$start,
                                     c$maxit, 1e-6))
    entry <- run_entry(entry_args(d, start = c$start, maxit = c$maxit, extra = 0L))
    expect_identical(run$warnings, character(0), label = name)
    expect_identical(run$printed, "", label = name)
    expect_identical(run$value$outcome, cases[[name]][[2]], label = name)
    expect_identical(run$value[scan_outputs], entry$value, label = name)
    codes <- match(run$value$outcome, fit_outcomes) - 1L
    expect_identical(entry$warnings, warnings_of_codes(codes), label = name)
    expect_identical(lengths(run$value[c("iterations", "fall", "edge")]),
                     c(iterations = 3L, fall = 3L, edge = 3L), label = name)
  }
  # a logit of 50 leaves genotype 0 no information: the edge is the start's, unmoved
  jac <- scan_native(soft$genoprob, soft$pheno, soft$mass_flag, soft$covar,
                     c(50, 0, 0, 0, 0), 100L, 1e-6)
  expect_identical(jac$edge, rep(50, 3))
  expect_identical(jac$iterations, rep(1L, 3))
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
  expect_identical(w$n_failed, perm$A$n_failed)
  expect_identical(collect_warnings(muffle(pmscan_perm(g, x$pheno, x$covar, n_perm = 2,
                                                       seed = 1))),
                   character(0))
})
