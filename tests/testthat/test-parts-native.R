# The per-part scan through parts_native(): each part of the mixture fitted alone at
# every position. Against glm() and the ML lm() where the genotype is known, on crosses
# whose locus acts on one part only, over chunks of positions, and under an interrupt.

# log10 likelihoods of a glm() or lm() fit; logLik() of an lm is the ML one.
log10_lik <- function(fit) as.numeric(stats::logLik(fit)) / log(10)

# The no-locus logistic fit of the flag on the covariates, as the start of every
# position: its intercept for every genotype, then its slopes.
null_start <- function(mass_flag, covar, n_gen) {
  fit <- stats::glm.fit(cbind(1, covar), mass_flag, family = stats::binomial())
  c(rep(fit$coefficients[[1]], n_gen), fit$coefficients[-1])
}

test_that("with known genotypes each part's likelihood ratio is glm's and lm's", {
  cases <- list(
    list(n_gen = 2L, n_covar = 0L, seed = 21),
    list(n_gen = 3L, n_covar = 2L, seed = 22),
    list(n_gen = 4L, n_covar = 1L, seed = 23)
  )
  for (case in cases) {
    d <- sim_scan_data(240, 3, case$n_gen, case$n_covar, seed = case$seed, hard = TRUE)
    z <- d$covar
    cont <- d$mass_flag == 0L
    start <- null_start(d$mass_flag, z, case$n_gen)
    res <- parts_native(d$genoprob, d$pheno, d$mass_flag, z, start, maxit = 10000L,
                        tol = 1e-12)
    # so tight a tol leaves the logistic fit at its maximum, where rounding alone may
    # lower the likelihood in the last step
    expect_true(all(res$bin$outcome %in% c("converged", "fell")))
    expect_lt(max(res$bin$fall), 1e-10)
    expect_identical(res$cont$outcome, rep("converged", 3))
    # The genotype known, the mixture factorises: the joint fit is the two parts'.
    joint <- scan_native(d$genoprob, d$pheno, d$mass_flag, z, start, maxit = 10000L,
                         tol = 1e-12)
    expect_lt(max(abs(joint$loglik - (res$bin$loglik + res$cont$loglik))), 1e-6,
              label = sprintf("joint minus both parts, %d genotypes", case$n_gen))
    # Design matrices rather than formulas, so that no covariate is no column.
    fit_bin <- function(x) stats::glm(d$mass_flag ~ 0 + x, family = stats::binomial())
    fit_cont <- function(x) stats::lm(d$pheno[cont] ~ 0 + x[cont, , drop = FALSE])
    null_bin <- log10_lik(fit_bin(cbind(1, z)))
    null_cont <- log10_lik(fit_cont(cbind(1, z)))
    for (p in 1:3) {
      x <- cbind(stats::model.matrix(~ 0 + factor(d$geno[, p], seq_len(case$n_gen))), z)
      bin <- log10_lik(fit_bin(x))
      lin <- log10_lik(fit_cont(x))
      # glm() stops at its own tolerance (1e-8 on the deviance): 1e-6 is well above both.
      # An absolute difference: a likelihood ratio near 0 has no scale of its own.
      what <- sprintf("%d genotypes, position %d", case$n_gen, p)
      expect_lt(abs((res$bin$loglik[p] - null_bin) - (bin - null_bin)), 1e-6,
                label = paste("binary LR,", what))
      expect_lt(abs((res$cont$loglik[p] - null_cont) - (lin - null_cont)), 1e-6,
                label = paste("continuous LR,", what))
    }
  }
})

test_that("a locus acting on one part only shows in that part's LOD alone", {
  cases <- list(
    list(name = "binary only", bin_eff = 1.5, cont_eff = 0,
         strong = "bin", weak = "cont"),
    list(name = "continuous only", bin_eff = 0, cont_eff = 1,
         strong = "cont", weak = "bin")
  )
  for (case in cases) {
    x <- sim_cross(n = 300, n_chr = 1, type = "f2", bin_eff = case$bin_eff,
                   cont_eff = case$cont_eff, seed = 5)
    gp <- x$genoprob[[1]]
    flag <- as.integer(x$mass_flag)
    z <- cbind(male = as.numeric(x$covar$sex == "M"))
    cont <- flag == 0L
    res <- expect_silent(parts_native(gp, x$pheno, flag, z, null_start(flag, z, 3L),
                                      maxit = 10000L, tol = 1e-10))
    lod <- list(
      bin = res$bin$loglik - log10_lik(stats::glm(flag ~ z, family = stats::binomial())),
      cont = res$cont$loglik - log10_lik(stats::lm(x$pheno[cont] ~ z[cont, ]))
    )
    at_qtl <- c(bin = lod$bin[x$qtl], cont = lod$cont[x$qtl])
    expect_gt(at_qtl[[case$strong]], 5, label = paste(case$name, "LOD at the locus"))
    expect_lt(abs(at_qtl[[case$weak]]), 1, label = paste(case$name, "other LOD"))
    expect_lt(max(abs(lod[[case$weak]])), 1.5, label = paste(case$name, "other LODs"))
  }
})

test_that("each position's fit is its own: any chunking gives identical results", {
  d <- sim_scan_data(150, 9, 3, 1, seed = 31)
  start <- null_start(d$mass_flag, d$covar, 3L)
  run <- function(keep) {
    parts_native(d$genoprob[, keep, , drop = FALSE], d$pheno, d$mass_flag, d$covar,
                 start, maxit = 500L, tol = 1e-8)
  }
  whole <- run(1:9)
  for (chunks in list(list(1:4, 5:9), list(1, 2:3, 4:8, 9), as.list(1:9))) {
    parts <- lapply(chunks, run)
    joined <- lapply(stats::setNames(nm = names(whole)), function(part) {
      lapply(stats::setNames(nm = names(whole[[part]])), function(o) {
        got <- lapply(parts, function(p) p[[part]][[o]])
        if (is.matrix(got[[1L]])) do.call(cbind, got) else unlist(got, use.names = FALSE)
      })
    })
    expect_identical(joined, whole)
  }
  # Reversed positions give reversed results: nothing carries from one to the next.
  back <- run(9:1)
  reversed <- lapply(back, function(part) {
    lapply(part, function(x) if (is.matrix(x)) x[, ncol(x):1, drop = FALSE] else rev(x))
  })
  expect_identical(reversed, whole)
})

test_that("each status reaches R as its outcome", {
  d <- sim_scan_data(80, 3, 3, 1, seed = 41)
  # Position 2: the last genotype has no probability off the point mass, so its logit
  # grows at every step until the information matrix is singular; position 3: the
  # middle genotype has no probability at all.
  d <- drop_genotype_from_cont(d, 2)
  d$genoprob[, 3, 2] <- 0
  d$genoprob[, 3, ] <- d$genoprob[, 3, ] / rowSums(d$genoprob[, 3, ])
  start <- null_start(d$mass_flag, d$covar, 3L)
  res <- parts_native(d$genoprob, d$pheno, d$mass_flag, d$covar, start, 500L, 1e-8)
  expect_identical(res$bin$outcome, c("converged", rep("jacobian_singular", 2)))
  expect_identical(res$cont$outcome,
                   c("converged", "first_fit_singular", "first_fit_singular"))
  expect_identical(is.na(res$bin$loglik), c(FALSE, TRUE, TRUE))
  expect_identical(is.na(res$cont$loglik), c(FALSE, TRUE, TRUE))
  # A singular first fit runs no iteration; the failing Newton step counts as one. At
  # position 2 the logit runs off before the step fails; at position 3 the very first
  # step fails and leaves the start.
  expect_identical(res$cont$iterations[2:3], c(0L, 0L))
  expect_identical(res$bin$iterations[3], 1L)
  expect_gt(res$bin$iterations[2], 1L)
  expect_gt(res$bin$edge[2], 20)
  expect_identical(res$bin$edge[3], max(abs(start[1:3])))
  expect_identical(c(res$bin$fall, res$cont$fall), numeric(6))
  none <- parts_native(d$genoprob, d$pheno, d$mass_flag, d$covar, start, 0L, 1e-8)
  expect_identical(none$bin$outcome, rep("not_converged", 3))
  expect_identical(none$cont$outcome, c("not_converged", rep("first_fit_singular", 2)))
  expect_true(all(is.na(c(none$bin$loglik, none$cont$loglik))))
  expect_identical(c(none$bin$iterations, none$cont$iterations), integer(6))
  expect_identical(none$bin$edge, rep(max(abs(start[1:3])), 3))
})

test_that("a logistic fit that falls from a poor start records the drop", {
  # From logits of +-4 the first Newton step overshoots at position 2.
  d <- sim_scan_data(100, 4, 3, 1, seed = 7)
  start <- c(-4, 4, -4, 0)
  res <- parts_native(d$genoprob, d$pheno, d$mass_flag, d$covar, start, 200L, 1e-6)
  expect_identical(res$bin$outcome, c("converged", "fell", "converged", "converged"))
  expect_identical(res$bin$iterations[2], 1L)
  expect_identical(res$bin$fall[-2], numeric(3))
  # the drop from the likelihood at the start, which is worked out here
  g <- d$genoprob[, 2, ]
  p <- plogis(outer(as.vector(d$covar %*% start[4]), start[1:3], `+`))
  y <- d$mass_flag
  at_start <- sum(log10(rowSums(g * (y * p + (1 - y) * (1 - p)))))
  expect_equal(res$bin$fall[2], at_start - res$bin$loglik[2], tolerance = 1e-12)
  # the same fit from the same start stops in the joint scan too, on its own fall
  joint <- scan_native(d$genoprob[, 2, , drop = FALSE], d$pheno, d$mass_flag, d$covar,
                       start, 200L, 1e-6)
  expect_identical(joint$outcome, "fell")
})

test_that("inputs at the edges of their shapes give outcomes, never stray values", {
  for (name in names(cases <- edge_parts_inputs())) {
    res <- do.call(parts_native, cases[[name]])
    expect_identical(parts_result_problems(cases[[name]], res), character(0),
                     label = name)
  }
  # Nobody off the point mass: the continuous cross-product matrix is all zeros.
  expect_identical(do.call(parts_native, cases$all_at_mass)$cont$outcome,
                   rep("first_fit_singular", 2))
})

test_that("an interrupt stops the per-part scan and leaves later scans unchanged", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  inputs <- with_test_seed(8, {
    n_ind <- 300L
    n_pos <- 150L
    gp <- array(runif(n_ind * n_pos * 3L), c(n_ind, n_pos, 3L))
    mass <- rbinom(n_ind, 1, 0.3)
    # tol -Inf: every position runs all maxit iterations of both parts, so the scan
    # takes a steady time (about 18 ms a position here) and is long enough to interrupt.
    list(genoprob = gp / as.vector(apply(gp, 1:2, sum)),
         pheno = ifelse(mass == 1, 0, rnorm(n_ind, 5)), mass_flag = mass,
         covar = cbind(rnorm(n_ind), rnorm(n_ind)), start = rep(0, 5),
         maxit = 800L, tol = -Inf)
  })
  marker <- tempfile("parts-started-")
  rs <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  withr::defer(rs$close())
  rs$call(function(inputs, marker) {
    writeLines("started", marker)
    tryCatch({
      do.call(sorvex:::parts_native, inputs)
      "finished"
    }, interrupt = function(e) "interrupted")
  }, args = list(inputs = inputs, marker = marker))
  deadline <- Sys.time() + 60
  while (!file.exists(marker) && Sys.time() < deadline) Sys.sleep(0.02)
  expect_true(file.exists(marker))
  Sys.sleep(0.3) # well inside the scan, which takes about three seconds
  rs$interrupt()
  expect_identical(rs$poll_process(30000), "ready")
  first <- rs$read()
  expect_null(first$error)
  expect_identical(first$result, "interrupted")
  expect_identical(rs$get_state(), "idle")

  again <- rs$run(function(inputs) do.call(sorvex:::parts_native, inputs),
                  args = list(inputs = inputs))
  fresh <- callr::r(function(inputs) do.call(sorvex:::parts_native, inputs),
                    args = list(inputs = inputs), libpath = .libPaths())
  expect_identical(again, fresh)
  expect_identical(fresh$bin$outcome, rep("not_converged", 150))
})
