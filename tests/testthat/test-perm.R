perm_case <- function() {
  x <- sim_cross(n = 80, n_chr = 2, len = 20, step = 5, qtl = 3, seed = 41)
  list(genoprob = x$genoprob, pheno = x$pheno, covar = x$covar)
}

test_that("a permutation's maximum is the maximum LOD of the scan of permuted data", {
  d <- perm_case()
  perm <- pmscan_perm(d$genoprob, d$pheno, d$covar, n_perm = 3, seed = 7)
  o <- draw_perms(80, 3, 7)
  for (i in 1:3) {
    g <- lapply(d$genoprob, unname)
    covar <- d$covar[o[, i], , drop = FALSE]
    rownames(covar) <- NULL
    s <- pmscan(g, unname(d$pheno)[o[, i]], covar)
    # the explicit scan centres the permuted trait anew: rounding differs
    expect_equal(perm$A$maxima[[i, "lod"]], max(s$lod), tolerance = 1e-8)
  }
})

test_that("with dropped individuals, a permutation of all of them keeps the pairs with a kept trait", {
  d <- perm_case()
  pheno <- d$pheno
  pheno[which(pheno != 0)[c(1, 4, 9)]] <- NA
  kept <- which(!is.na(pheno))
  perm <- suppressMessages(pmscan_perm(d$genoprob, pheno, d$covar, n_perm = 3, seed = 7))
  o <- draw_perms(80, 3, 7)
  for (i in 1:3) {
    # genotype row j meets the phenotype side of individual o[j]
    rows <- which(o[, i] %in% kept)
    g <- lapply(d$genoprob, function(a) unname(a[rows, , , drop = FALSE]))
    covar <- d$covar[o[rows, i], , drop = FALSE]
    rownames(covar) <- NULL
    # bare arrays: the message that positions are numbered is not the point here
    s <- suppressMessages(pmscan(g, unname(pheno)[o[rows, i]], covar))
    # the explicit scan sums the permuted individuals in another order: rounding differs
    expect_equal(perm$A$maxima[[i, "lod"]], max(s$lod), tolerance = 1e-8)
  }
})

test_that("the same seed gives identical permutations whatever the workers", {
  d <- perm_case()
  run <- function(...) pmscan_perm(d$genoprob, d$pheno, d$covar, n_perm = 6, seed = 99, ...)
  ref <- run()
  expect_identical(run(chunk_size = 1), ref)
  # the first permutations of a longer run are those of a shorter one
  expect_identical(pmscan_perm(d$genoprob, d$pheno, d$covar, n_perm = 3, seed = 99)$A$maxima,
                   ref$A$maxima[1:3, , drop = FALSE])
  skip_on_os("windows")
  expect_identical(run(cores = 2), ref)
  cl <- local_psock(2L)
  expect_identical(run(cl = cl), ref)
})

test_that("permutations leave the session's random number generator alone", {
  d <- perm_case()
  withr::local_preserve_seed()
  set.seed(5)
  kind <- RNGkind()
  state <- .Random.seed
  p1 <- pmscan_perm(d$genoprob, d$pheno, n_perm = 2, seed = 1)
  expect_identical(RNGkind(), kind)
  expect_identical(.Random.seed, state)
  # without a seed, one is drawn from the session's generator
  set.seed(5)
  a <- pmscan_perm(d$genoprob, d$pheno, n_perm = 2)
  set.seed(5)
  b <- pmscan_perm(d$genoprob, d$pheno, n_perm = 2)
  expect_identical(a, b)
  expect_false(identical(a$seed, p1$seed))
})

test_that("thresholds are the upper quantiles of the maxima", {
  d <- perm_case()
  # Maxima 1..20 in any order: R's default quantile (type 7) interpolates at
  # 1 + 19 * (1 - alpha), so 19.05 for alpha 0.05 and 16.2 for alpha 0.2.
  perm <- perm_run_of(c(20:11, 1:10))
  th <- summary(perm, alpha = c(0.05, 0.2))
  expect_identical(th$alpha, c(0.05, 0.2))
  # worked out by hand: the interpolation rounds differently
  expect_equal(th$lod, c(19.05, 16.2), tolerance = 1e-12)
  expect_error(summary(perm, alpha = 1.5), "`alpha` must be numbers strictly between 0 and 1",
               fixed = TRUE)
  expect_error(pmscan_perm(d$genoprob, d$pheno, n_perm = 0), "`n_perm` must be", fixed = TRUE)
})

test_that("any seed that set.seed() takes is accepted, 0 and negative ones too", {
  d <- perm_case()
  zero <- pmscan_perm(d$genoprob, d$pheno, n_perm = 2, seed = 0)
  neg <- pmscan_perm(d$genoprob, d$pheno, n_perm = 2, seed = -7)
  expect_identical(zero$seed, 0L)
  expect_identical(neg$seed, -7L)
  expect_identical(pmscan_perm(d$genoprob, d$pheno, n_perm = 2, seed = -7), neg)
  expect_false(identical(zero$A$maxima, neg$A$maxima))
  cnd <- expect_sorvex_error(pmscan_perm(d$genoprob, d$pheno, n_perm = 2, seed = 1.5),
                             "argument", arg = "seed")
  expect_match(conditionMessage(cnd), "`seed` must be a single whole number", fixed = TRUE)
})

test_that("permutations that do not fit in memory are a memory error with the size asked for", {
  d <- perm_case()
  n_perm <- .Machine$integer.max
  # 4 bytes an individual and permutation and 8 a maximum, known before anything is drawn
  size <- (4 * 80 + 8) * n_perm
  skip_if_not(sorvex:::memory_limit() < size, "a machine that could hold them")
  cnd <- expect_sorvex_error(pmscan_perm(d$genoprob, d$pheno, n_perm = n_perm, seed = 1),
                             "memory")
  expect_identical(cnd$size, size)
  expect_match(conditionMessage(cnd), "the permutations of 80 individuals need 704.4 GB",
               fixed = TRUE)

  # R's own failure to allocate, under a limit on the process's memory, classed too
  skip_on_cran()
  # the limit on the address space comes from bash's ulimit -v, reliable on Linux only
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "not on Linux")
  # AddressSanitizer reserves terabytes of address space and cannot start under it
  skip_if(nzchar(Sys.getenv("SORVEX_SANITIZED")), "not under AddressSanitizer")
  dir <- withr::local_tempdir()
  saveRDS(d, file.path(dir, "d.rds"))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "d <- readRDS('d.rds')",
    "e <- tryCatch(sorvex::pmscan_perm(d$genoprob, d$pheno, n_perm = 2e7, seed = 1),",
    "              error = function(e) e)",
    "saveRDS(list(class = class(e), size = e$size, message = conditionMessage(e)), 'e.rds')"
  ), file.path(dir, "run.R"))
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2("bash", c("-c", shQuote(sprintf("cd '%s' && ulimit -v 2000000 && '%s' run.R",
                                                    dir, rscript))),
                    stdout = FALSE, stderr = FALSE)
  skip_if(status != 0L || !file.exists(file.path(dir, "e.rds")), "R does not start within 2 GB")
  e <- readRDS(file.path(dir, "e.rds"))
  expect_identical(e$class, c("sorvex_error_memory", "sorvex_error", "error", "condition"))
  # the 6.4e9 bytes of the permutations' indices, as R or the estimate gives them
  expect_gt(e$size, 6e9)
  expect_lt(e$size, 7e9)
})
