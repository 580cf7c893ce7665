# Data sets for the native refits of single positions, each as the scan prepares it
# (probabilities n x positions x genotypes, flag, trait, covariate matrix, binary start),
# and the extreme inputs of its entry point for the fuzz and valgrind runs.

# The binary start of the scan: the no-locus logistic fit's intercept for every class,
# then its slopes.
refit_null_start <- function(flag, z, n_gen) {
  b <- suppressWarnings(stats::glm.fit(cbind(1, z), flag, family = stats::binomial()))
  b <- unname(b$coefficients)
  c(rep(b[1L], n_gen), b[-1L])
}

refit_case <- function(label, prob, flag, y, z) {
  if (length(dim(prob)) == 2L) prob <- array(prob, c(dim(prob)[1L], 1L, dim(prob)[2L]))
  z <- as.matrix(z)
  y <- replace(as.numeric(y), flag == 1, 0)
  list(label = label, prob = prob, flag = as.integer(flag), y = y, z = z,
       start = refit_null_start(flag, z, dim(prob)[3L]))
}

# n individuals with known genotypes of n_gen classes and K normal covariates; the
# trait depends on the genotype in both parts.
refit_known <- function(n, n_gen, n_covar, seed) {
  with_test_seed(seed, {
    geno <- sample.int(n_gen, n, replace = TRUE)
    z <- matrix(rnorm(n * n_covar), n, n_covar)
    flag <- as.integer(runif(n) < plogis(-0.4 + 0.5 * geno + z %*% rep(0.4, n_covar)))
    y <- 0.5 * geno + z %*% rep(0.3, n_covar) + rnorm(n)
    list(prob = outer(geno, seq_len(n_gen), "==") * 1, geno = geno, flag = flag,
         y = as.vector(y), z = z)
  })
}

# A simulated cross prepared as a scan prepares it, with few at the point mass.
refit_cross <- function(seed, type = "f2", covar = TRUE, rate = -3.6) {
  x <- sim_cross(n = 200, n_chr = 1, len = 60, step = 5, typed = 2, type = type,
                 seed = seed)
  q <- x$geno[[1]][, x$qtl] - 1
  pheno <- with_test_seed(seed + 100, {
    flag <- runif(200) < plogis(rate + 0.3 * q)
    ifelse(flag, 0, 10 + q + rnorm(200))
  })
  # with few at the point mass, sex may separate them: that is one of the cases wanted
  prep <- withCallingHandlers(
    suppressMessages(prepared_scan(x$genoprob, pheno, if (covar) x$covar)),
    sorvex_warning_separation = function(w) invokeRestart("muffleWarning"))
  a <- prep$chrs[[1]]
  if (!is.null(prep$keep)) a <- a[prep$keep, , , drop = FALSE]
  c <- refit_case(sprintf("%s seed %d%s", type, seed, if (covar) " with sex" else ""),
                  a, prep$flag, prep$pheno, prep$covar)
  c$start <- prep$default_start
  c
}

# The varied data sets the native refit must agree with fit_mixture() on.
refit_cases <- function() {
  d <- refit_known(200, 3, 1, seed = 21)
  g3 <- d$geno == 3
  soft <- 0.9 * d$prob + 0.1 / 3
  sep <- lapply(c(-1L, 1L), function(side) {
    flag <- replace(d$flag, g3, as.integer(side > 0))
    refit_case(sprintf("class 3 all %s the point mass", if (side > 0) "at" else "off"),
               aperm(array(c(d$prob, soft), c(200, 3, 2)), c(1, 3, 2)), flag, d$y, d$z)
  })
  f2 <- refit_cross(5)
  # class 3 nowhere: its probabilities moved to class 2
  none <- f2
  none$label <- "f2 seed 5, class 3 with no prior weight"
  none$prob[, , 2] <- none$prob[, , 2] + none$prob[, , 3]
  none$prob[, , 3] <- 0
  none$prob <- none$prob[, c(1, 6, 11), , drop = FALSE]
  one <- refit_known(120, 1, 2, seed = 8)
  # seed 3: positions where the binary part's full Newton step in EM lowers the
  # likelihood, and the step is redone halved on its objective
  c(sep, list(
    f2, refit_cross(6, rate = -2.5), refit_cross(7, type = "bc", covar = FALSE),
    refit_cross(3), none,
    refit_case("one class, two covariates", one$prob, one$flag, one$y, one$z),
    refit_separating()
  ))
}

# 30 individuals, 4 classes, 4 at the point mass, from a fuzzed run: two covariates
# separate the point mass.
refit_separating <- function() {
  prob <- matrix(c(
    0.04, 0.12, 0.1, 0.2, 0, 0.13, 0.23, 0.35, 0.15, 0.08, 0.09, 0.32, 0.16, 0.17,
    0.44, 0.1, 0.05, 0.3, 0.37, 0.46, 0.09, 0.59, 0.49, 0.27, 0.29, 0.08, 0.26, 0.42,
    0.46, 0.54, 0.01, 0.01, 0.06, 0.29, 0.59, 0.01, 0.46, 0.19, 0.44, 0.01, 0.15, 0.17,
    0.25, 0.27, 0.16, 0.02, 0.33, 0.47, 0.08, 0.06, 0.23, 0.1, 0, 0.58, 0.26, 0.14, 0.11,
    0.29, 0.2, 0.02, 0.51, 0.81, 0.66, 0.5, 0.08, 0.36, 0.02, 0.44, 0.4, 0.75, 0.4, 0.51,
    0.41, 0.11, 0.31, 0.15, 0.49, 0.01, 0.18, 0.08, 0.22, 0.08, 0.08, 0.12, 0.2, 0, 0.23,
    0.22, 0.17, 0.4, 0.43, 0.05, 0.17, 0.01, 0.33, 0.49, 0.29, 0.02, 0.01, 0.16, 0.35, 0,
    0.18, 0.44, 0.09, 0.72, 0.13, 0.22, 0.36, 0.4, 0.47, 0.23, 0.43, 0.03, 0.25, 0.78,
    0.4, 0.06, 0.17, 0.03
  ), 30, 4)
  prob <- prob / rowSums(prob)
  flag <- replace(integer(30), c(6, 14, 20, 30), 1L)
  y <- replace(numeric(30), flag == 0, c(
    -2.39, 5.07, -1.71, 0.99, -1.03, 0.54, 0.9, 1.72, -0.79, -1.79, 2.39, -0.43,
    -1.69, -0.92, -1.28, -2.99, 2.16, 1.51, -1.58, -0.43, 0.76, 0.7, -1.6, -1.4, 0.75,
    2.53
  ))
  z <- matrix(c(
    0.34, -1.03, -1.54, 0.1, -1.41, 2.36, 0.2, -0.62, -0.48, -0.43, -1.38, 0.6, 1.67,
    1.25, -1.48, -0.43, 1.35, 0.41, 0.11, 0.82, -0.79, -0.37, -0.98, 0.85, 0.97, -0.14,
    0.6, 0.05, -1.14, 0.55, 0.97, -0.23, -1.75, -0.38, 0.12, 0.04, -1.65, -0.41, -0.81,
    -1.22, 0.52, 1.18, -0.27, -0.18, -0.95, -2.04, 2.47, 0.63, 1.05, 0.77, 0.91, 1.08,
    -0.31, 0.13, -0.95, 0.51, -0.72, 0.28, 0.35, 0.87
  ), 30, 2)
  refit_case("two covariates separate the point mass", prob, flag, y, z)
}

# The entry's start columns from a case's binary start (the continuous part from the
# priors) for n_fit fits.
refit_start <- function(case, n_fit = 1L) {
  n_cont <- dim(case$prob)[3L] + ncol(case$z)
  matrix(c(case$start, rep(NA_real_, n_cont + 1L)), length(case$start) + n_cont + 1L,
         n_fit)
}

# The natural-log likelihood at the entry's parameters `par` written out from the
# model: a term at -Inf/Inf is a probability 0/1 of the point mass, and an NA term (an
# absent class, a class without a mean) is never weighed, so any value serves.
refit_loglik_by_hand <- function(par, prob, flag, y, z, part) {
  n_gen <- ncol(prob)
  n_covar <- ncol(z)
  par[is.na(par)] <- 0
  a <- par[seq_len(n_gen)]
  b <- par[n_gen + seq_len(n_covar)]
  mu <- par[n_gen + n_covar + seq_len(n_gen)]
  g <- par[2 * n_gen + n_covar + seq_len(n_covar)]
  sigma <- par[2 * (n_gen + n_covar) + 1]
  like <- prob
  for (k in seq_len(n_gen)) {
    if (part != "cont") {
      pi_k <- plogis(a[k] + drop(z %*% b))
      like[, k] <- like[, k] * ifelse(flag == 1, pi_k, 1 - pi_k)
    }
    if (part != "bin") {
      dens <- dnorm(y, mu[k] + drop(z %*% g), sigma)
      like[, k] <- like[, k] * ifelse(flag == 1, 1, dens)
    }
  }
  rows <- if (part == "cont") flag == 0 else TRUE
  sum(log(rowSums(like)[rows]))
}

# --- Extreme inputs of the refit entry ---------------------------------------------

# The refit entry's 23 arguments on the data of an entry case: every position fitted
# (and the first one twice), one part, starts drawn from the extremes (NA sd or a
# given one).
refit_entry_case <- function(args, seed) {
  local_test_seed(seed)
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  if (pick(list(TRUE, FALSE, FALSE))) {  # no covariates: empty covariate arrays
    args$start <- args$start[seq_len(args$n_gen)]
    args$n_covar <- 0L
    args$covar <- args$covar_cont <- double(0)
  }
  n_pos <- args$n_pos
  fit_pos <- c(seq_len(n_pos), if (n_pos) 1L) - 1L
  n_fit <- length(fit_pos)
  n_par <- args$n_gen + args$n_covar
  n_all <- 2L * n_par + 1L
  cont <- switch(pick(list("priors", "priors", "given", "huge")),
    priors = rep(NA_real_, n_par + 1L),
    given = c(rnorm(n_par), pick(list(1, 0, -1, 1e-300, Inf))),
    huge = sample(c(-1e308, 1e308, NaN, 1), n_par + 1L, TRUE)
  )
  start <- rep(c(args$start[seq_len(n_par)], cont), n_fit)
  c(args[1:11], list(
    n_fit = as.integer(n_fit), fit_pos = as.integer(fit_pos),
    part = pick(list(0L, 1L, 2L)), start = as.double(start),
    loglik = double(n_fit), par = double(n_all * n_fit),
    limit = integer(args$n_gen * n_fit), status = integer(n_fit),
    iterations = integer(n_fit), covar_sep = integer(n_fit),
    maxit = args$maxit, tol = args$tol
  ))
}

# Runs one refit case twice (the second time on outputs pre-filled with junk) and its
# last fit alone. Runs in the child.
run_refit_case <- function(args) {
  options(CBoundsCheck = TRUE)
  call <- function(a) {
    do.call(.C, c(list("R_pmscan_refit"), unname(a),
                  list(NAOK = TRUE, PACKAGE = "sorvex")))
  }
  outputs <- 16:21
  first <- call(args)
  junk <- args
  for (k in 16:17) junk[[k]] <- rep(-12345.678, length(args[[k]]))
  for (k in 18:21) junk[[k]] <- rep(-99L, length(args[[k]]))
  second <- call(junk)
  last <- NULL
  n_fit <- args$n_fit
  if (n_fit >= 2L) {
    one <- args
    n_all <- length(args$par) / n_fit
    one$n_fit <- 1L
    one$fit_pos <- args$fit_pos[n_fit]
    one$start <- args$start[(n_fit - 1L) * n_all + seq_len(n_all)]
    one[16:21] <- list(double(1), double(n_all), integer(args$n_gen), integer(1),
                       integer(1), integer(1))
    last <- call(one)[outputs]
  }
  list(first = first[outputs], second = second[outputs], last = last)
}

# What must hold for any consistent input of the refit entry: outputs of their lengths;
# statuses 0 to 2; loglik R's NA exactly where the status is 1, and finite elsewhere;
# limits -1, 0, 1; no warning; the same result again, whatever the outputs held; the
# last fit alone as among others. Returns the broken rules.
refit_case_problems <- function(args, res) {
  if (res$status == "error") return(paste("R error:", res$message))
  v <- res$value
  n_fit <- args$n_fit
  bad <- character(0)
  want <- c(n_fit, length(args$par), length(args$limit), n_fit, n_fit, n_fit)
  if (!identical(unname(lengths(v$first)), as.integer(want))) {
    bad <- c(bad, "an output has the wrong length")
  }
  ll <- v$first[[1]]
  status <- v$first[[4]]
  if (!all(status %in% 0:2)) bad <- c(bad, sprintf("status %s", toString(status)))
  na_ok <- identical(is.na(ll) & !is.nan(ll), status == 1L)
  if (!na_ok || !all(is.finite(ll[status != 1L]))) {
    bad <- c(bad, sprintf("loglik %s with status %s", toString(ll), toString(status)))
  }
  if (!all(v$first[[3]] %in% -1:1)) bad <- c(bad, "a limit not -1, 0 or 1")
  if (!all(v$first[[6]] %in% 0:1)) bad <- c(bad, "covar_sep not 0 or 1")
  if (length(res$warnings)) bad <- c(bad, paste("warned:", toString(res$warnings)))
  if (!identical(v$first, v$second)) bad <- c(bad, "a second identical call differs")
  if (!is.null(v$last)) {
    n_all <- length(args$par) / n_fit
    n_gen <- args$n_gen
    among <- list(ll[n_fit], v$first[[2]][(n_fit - 1L) * n_all + seq_len(n_all)],
                  v$first[[3]][(n_fit - 1L) * n_gen + seq_len(n_gen)],
                  status[n_fit], v$first[[5]][n_fit], v$first[[6]][n_fit])
    if (!identical(lapply(v$last, unname), lapply(among, unname))) {
      bad <- c(bad, "the last fit differs when fitted alone")
    }
  }
  bad
}

# Runs n seeded refit cases (on the data of the entry cases) from seed0 and returns
# list(counts, problems).
fuzz_refit <- function(n, seed0) {
  seeds <- seed0 + seq_len(n) - 1L
  cases <- lapply(seeds, function(seed) refit_entry_case(extreme_entry_case(seed), seed))
  fuzz_run(cases, run_refit_case, refit_case_problems, function(args, k) {
    sprintf("seed %d (%s, part %d)", seeds[k], describe_entry_case(args), args$part)
  })
}
