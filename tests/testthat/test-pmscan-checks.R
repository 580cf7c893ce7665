test_that("bad arguments are rejected before any scan, naming the argument", {
  ok <- tiny_args()
  g <- ok$genoprob
  n <- dim(g)[1]
  g_na <- g
  g_na[2, 3, 1] <- NA
  g_neg <- g
  g_neg[1, 1, ] <- c(-0.1, 1.1)
  g_sum <- g
  g_sum[4, 2, 1] <- g_sum[4, 2, 1] + 0.01
  no_mass <- ok$pheno
  no_mass[no_mass == 0] <- 1
  all_mass <- replace(ok$pheno, TRUE, 0)
  few_cont <- ok$pheno
  few_cont[which(few_cont != 0)[-(1:3)]] <- 0
  const <- data.frame(sex = ok$covar$sex, k = 1, row.names = rownames(ok$covar))
  const_cont <- data.frame(k = ifelse(ok$pheno == 0, seq_len(n), 7),
                           row.names = rownames(ok$covar))
  collinear <- data.frame(a = seq_len(n), b = 2 * seq_len(n) + 1,
                          row.names = rownames(ok$covar))
  # `class` and `is` (the argument the error names) are checked for every case; `msg`
  # where the wording carries a count, a name or a place
  cases <- list(
    list(arg = "genoprob", value = matrix(0.5, n, 2), class = "argument"),
    list(arg = "genoprob", value = list(), class = "argument"),
    list(arg = "genoprob", value = list(a = g, a = g), class = "argument",
         msg = "distinct, non-empty chromosome names"),
    list(arg = "genoprob", value = list(a = g, b = g[, , 1, drop = FALSE]), class = "argument",
         msg = "`genoprob` (chromosome 'b') has 60 individuals and 1 genotype; the first chromosome has 60 and 2."),
    list(arg = "genoprob", value = g_na, class = "argument"),
    list(arg = "genoprob", value = g_neg, class = "argument"),
    list(arg = "genoprob", value = g_sum, class = "argument",
         msg = "`genoprob`: probabilities must sum to 1 over genotypes within 0.001 (see `?calc_genoprob`); individual 4 at position 2"),
    list(arg = "pheno", value = as.character(ok$pheno), class = "argument"),
    list(arg = "pheno", value = unname(ok$pheno)[-1], class = "argument",
         msg = "`pheno` must have one value per individual of `genoprob` (60), not 59"),
    list(arg = "mass_flag", value = (ok$pheno == 0)[-1], class = "argument",
         msg = "`mass_flag` has no value for 1 individual of `genoprob`: 'ind001'"),
    list(arg = "pheno", value = c(ok$pheno, extra = 1), class = "argument",
         msg = "`pheno` names 1 individual that `genoprob` does not have: 'extra'"),
    list(arg = "pheno", value = replace(ok$pheno, which(ok$pheno != 0)[1], Inf),
         class = "argument"),
    list(arg = "pheno", value = no_mass, class = "data",
         msg = "No individual is at the point mass (`pheno` never equals `mass` = 0)"),
    list(arg = "pheno", value = all_mass, class = "data"),
    list(arg = "pheno", value = few_cont, class = "data"),
    list(arg = "mass", value = NA, class = "argument"),
    list(arg = "mass_flag", value = rep(2, n), class = "argument"),
    list(arg = "mass_flag", value = rep(FALSE, n), class = "data",
         msg = "(`mass_flag` is never TRUE)"),
    list(arg = "covar", value = list(sex = "F"), class = "argument"),
    list(arg = "covar", value = matrix("a", n, 1), class = "argument"),
    list(arg = "covar", value = ok$covar[-1, , drop = FALSE], class = "argument"),
    list(arg = "covar", value = data.frame(d = Sys.Date() + seq_len(n)), class = "argument"),
    list(arg = "covar", value = const, class = "data",
         msg = "`covar` column 'k' is constant over all individuals"),
    list(arg = "covar", value = const_cont, class = "data",
         msg = "`covar` column 'k' is constant over the individuals off the point mass"),
    list(arg = "covar", value = collinear, class = "data",
         msg = "`covar` columns are collinear over all individuals: 'b'"),
    list(arg = "start", value = c(0, 0), class = "argument",
         msg = "`start` must be 3 finite numbers (2 genotype terms, then one slope per covariate column: sexM)"),
    list(arg = "maxit", value = 0, class = "argument",
         msg = "`maxit` must be a single whole number in 1 .. 2^31 - 1, not 0"),
    list(arg = "maxit", value = 2.5, class = "argument"),
    list(arg = "maxit", value = 2^31, class = "argument"),
    list(arg = "tol", value = -1, class = "argument"),
    list(arg = "tol", value = NaN, class = "argument"),
    list(arg = "cores", value = 0, class = "argument"),
    list(arg = "cl", value = "localhost", class = "argument"),
    list(arg = "progress", value = NA, class = "argument"),
    list(arg = "chunk_size", value = 0, class = "argument"),
    list(arg = "covar", value = data.frame(w = replace(seq_len(n), 5, Inf)), class = "argument",
         msg = "`covar` must be finite; column 'w' has infinite values."),
    list(arg = "covar", value = data.frame(s = factor(rep("F", n))), class = "data",
         msg = "`covar` column 's' is constant over all individuals (a single level, 'F')"),
    list(arg = "map", value = 1:3, class = "argument"),
    list(arg = "map", value = list(chr1 = 1:5), class = "argument",
         msg = "`map` has no positions for chromosome '1'; it names 'chr1'."),
    list(arg = "map", value = list(1:5, 1:5), class = "argument",
         msg = "`map` must hold one vector of positions per chromosome (1), not 2."),
    list(arg = "map", value = c(0, 10, 5, 15, 20), class = "argument")
  )
  for (case in cases) {
    args <- replace(ok, case$arg, list(case$value))
    cnd <- expect_sorvex_error(do.call(pmscan, args), case$class, arg = case$arg)
    if (!is.null(case$msg)) {
      expect_match(conditionMessage(cnd), case$msg, fixed = TRUE, label = case$msg)
    }
  }
  expect_sorvex_error(suppressMessages(pmscan(array(1, c(n, 5, 1)), ok$pheno)), "data",
                      arg = "genoprob")
  cnd <- expect_sorvex_error(pmscan(g, ok$pheno, cores = 2,
                                    cl = structure(list(), class = "cluster")),
                             "argument", arg = "cl")
  expect_identical(conditionMessage(cnd), "Give either `cores` or `cl`, not both.")
})

test_that("individuals with missing data are dropped with one message", {
  ok <- tiny_args()
  pheno <- ok$pheno
  cont <- which(pheno != 0)
  pheno[cont[1:2]] <- NA
  covar <- ok$covar
  covar$sex[1] <- NA
  msg <- expect_message(scan <- pmscan(ok$genoprob, pheno, covar),
                        class = "sorvex_message_dropped")
  expect_identical(conditionMessage(msg), "Dropping 3 of 60 individuals with a missing trait (off the point mass), point-mass flag or covariate: 'ind001', 'ind004', 'ind005'.\n")
  expect_identical(msg[c("n_dropped", "n_total", "ids")],
                   list(n_dropped = 3L, n_total = 60L, ids = c("ind001", "ind004", "ind005")))
  keep <- setdiff(seq_along(pheno), c(cont[1:2], 1))
  ref <- pmscan(ok$genoprob[keep, , ], pheno[keep], covar[keep, , drop = FALSE],
                map = attr(ok$genoprob, "map"))
  expect_identical(strip(scan), strip(ref))
})

test_that("a message is said once a session, after every argument is checked, naming the dropped", {
  ok <- tiny_args()
  pheno <- ok$pheno
  pheno[which(pheno != 0)[1:7]] <- NA
  withr::local_options(sorvex.messages = NULL)
  sorvex:::reset_messages()
  withr::defer(sorvex:::reset_messages())
  # the messages of a call, and the class of its error if it fails
  heard <- function(expr) {
    said <- character(0)
    tryCatch(withCallingHandlers(expr, message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    }), error = function(e) said <<- c(said, class(e)[1L]))
    said
  }
  g <- ok$genoprob
  # arguments found bad after the drop (a start too short, a numeric `interact`, a
  # position off the chromosome) fail alone, and the drop is still to be said
  covar <- data.frame(sex = ok$covar$sex, weight = seq_len(60) / 3,
                      row.names = rownames(ok$covar))
  bad <- list(quote(pmscan(g, pheno, covar, start = 1:2)),
              quote(pmscan(g, pheno, covar, interact = "weight")),
              quote(pmscan_perm(g, pheno, covar, start = 1:2, n_perm = 2, seed = 1)),
              quote(fit_locus(g, pheno, covar, chr = 1, pos = 500)))
  for (call in bad) expect_identical(heard(eval(call)), "sorvex_error_argument")
  gone <- which(is.na(pheno))
  drop <- sprintf("Dropping 7 of 60 individuals with a missing trait (off the point mass), point-mass flag or covariate: %s and 2 more.\n",
                  paste0("'", names(pheno)[gone[1:5]], "'", collapse = ", "))
  expect_identical(heard(pmscan(g, pheno, covar)), drop)
  # once said, the same message is not said again by any call
  expect_identical(heard(pmscan(g, pheno, covar)), character(0))
  expect_identical(heard(pmscan_perm(g, pheno, covar, n_perm = 2, seed = 1)), character(0))
  expect_identical(heard(fit_locus(g, pheno, covar, chr = 1, pos = 10)), character(0))
  # other individuals dropped: another message
  other <- replace(pheno, which(pheno > 0)[1], NA)
  said <- heard(pmscan(g, other, covar))
  expect_match(said, "^Dropping 8 of 60 ")
  # unnamed inputs: the dropped by row
  expect_identical(heard(pmscan(unname(g), unname(pheno))),
                   sub(paste0("'", names(pheno)[gone[1:5]], "'", collapse = ", "),
                       paste("rows", toString(gone[1:5])), drop, fixed = TRUE))
  withr::local_options(sorvex.messages = "always")
  expect_identical(heard(pmscan(g, pheno, covar)), drop)
  options(sorvex.messages = "once")
  expect_identical(heard(pmscan(g, pheno, covar)), character(0))
  sorvex:::reset_messages()
  expect_identical(heard(pmscan(g, pheno, covar)), drop)
  options(sorvex.messages = "loud")
  expect_identical(heard(pmscan(g, pheno, covar)), "sorvex_error_argument")
})

test_that("a point-mass individual's trait is never used when mass_flag is given", {
  ok <- tiny_args()
  flag <- ok$pheno == 0
  pheno <- ok$pheno
  pheno[flag] <- NA
  by_flag <- pmscan(ok$genoprob, pheno, ok$covar, mass_flag = flag)
  by_mass <- pmscan(ok$genoprob, ok$pheno, ok$covar)
  expect_identical(strip(by_flag), strip(by_mass))
  shifted <- pmscan(ok$genoprob, ok$pheno + 5, ok$covar, mass = 5)
  expect_equal(shifted$lod, by_mass$lod, tolerance = 1e-8)
})

test_that("sums off 1 by less than 1e-3 are rescaled with one message", {
  ok <- tiny_args()
  rounded <- ok$genoprob
  rounded[, , 2] <- round(rounded[, , 2], 3)  # sums now off 1 by up to 5e-4
  expect_gt(max(abs(apply(rounded, 1:2, sum) - 1)), 1e-8)
  msgs <- list()
  scan <- withCallingHandlers(pmscan(rounded, ok$pheno, ok$covar),
                              message = function(m) {
                                msgs[[length(msgs) + 1L]] <<- m
                                invokeRestart("muffleMessage")
                              })
  expect_length(msgs, 1L)
  expect_s3_class(msgs[[1]], "sorvex_message_rescaled")
  expect_identical(conditionMessage(msgs[[1]]), "Genotype probabilities whose sums over genotypes are off 1 by more than 1e-8 and at most 0.001 were rescaled to sum to 1.\n")
  rescaled <- rounded / as.vector(apply(rounded, 1:2, sum))
  expect_equal(scan$lod, pmscan(rescaled, ok$pheno, ok$covar)$lod, tolerance = 1e-10)
})

test_that("individuals are matched by name, not by order", {
  x <- sim_cross(n = 80, n_chr = 2, len = 20, seed = 4)
  ref <- pmscan(x$genoprob, x$pheno, x$covar)
  local_test_seed(4)
  o <- sample(80)
  shuffled <- pmscan(x$genoprob, x$pheno[o], x$covar[rev(o), , drop = FALSE])
  expect_identical(strip(shuffled), strip(ref))
  flag <- stats::setNames(x$pheno == 0, names(x$pheno))
  by_flag <- pmscan(x$genoprob, x$pheno[o], x$covar, mass_flag = flag[rev(o)])
  expect_identical(strip(by_flag), strip(ref))
})

test_that("a map list missing a chromosome is an error, not positions 1, 2, ...", {
  x <- sim_cross(n = 60, n_chr = 2, len = 10, step = 5, qtl = 2, seed = 12)
  bare <- lapply(x$genoprob, function(a) structure(a, map = NULL))
  cnd <- expect_sorvex_error(pmscan(bare, x$pheno, map = list(`1` = c(0, 5, 10),
                                                              `3` = c(0, 5, 10))),
                             "argument", arg = "map")
  expect_match(conditionMessage(cnd), "`map` has no positions for chromosome '2'; it names '1', '3'.",
               fixed = TRUE)
  with_attr <- structure(bare, map = list(`2` = c(0, 5, 10)))
  cnd <- expect_sorvex_error(pmscan(with_attr, x$pheno), "argument", arg = "genoprob")
  expect_match(conditionMessage(cnd),
               "The \"map\" attribute of `genoprob` has no positions for chromosome '1'",
               fixed = TRUE)
  # a chromosome the map list lacks may still carry its own positions
  mixed <- structure(x$genoprob, map = list(`2` = c(1, 2, 3)))
  expect_identical(pmscan(mixed, x$pheno)$pos, c(0, 5, 10, 1, 2, 3))
})

test_that("covariate edge cases: no columns, small units, a vector of any type", {
  x <- sim_cross(n = 100, n_chr = 1, len = 20, step = 10, qtl = 2, seed = 13)
  ref <- pmscan(x$genoprob, x$pheno)
  # a zero-column matrix, which has no column names, is no covariate
  expect_identical(strip(pmscan(x$genoprob, x$pheno, matrix(0, 100, 0))), strip(ref))
  # a covariate in small units (mol/l) is scaled like any other, not taken for a constant
  w <- withr::with_seed(1, stats::rnorm(100, 5, 1))
  unit <- pmscan(x$genoprob, x$pheno, cbind(w = w))
  small <- pmscan(x$genoprob, x$pheno, cbind(w = w * 1e-9))
  expect_equal(small$lod, unit$lod, tolerance = 1e-10)
  # one covariate as a bare vector, whatever its type, is the one-column data frame
  sex <- x$covar$sex
  values <- function(scan) as.data.frame(strip_scan(scan))
  by_df <- values(pmscan(x$genoprob, x$pheno, data.frame(covar = sex)))
  for (v in list(sex, as.character(sex), sex == "M")) {
    expect_identical(values(pmscan(x$genoprob, x$pheno, v)), by_df, label = class(v))
  }
  named <- stats::setNames(sex, x$ids)
  o <- rev(seq_len(100))
  expect_identical(values(pmscan(x$genoprob, x$pheno, named[o])), by_df)
})

test_that("without names in genoprob, named inputs are matched to each other", {
  x <- sim_cross(n = 80, n_chr = 1, len = 20, step = 10, qtl = 2, seed = 14)
  ref <- strip(pmscan(x$genoprob, x$pheno, x$covar))
  bare <- x$genoprob[[1]]
  dimnames(bare)[1] <- list(NULL)
  local_test_seed(14)
  o <- sample(80)
  # pheno in genoprob's order; covar shuffled, and matched by its row names
  expect_identical(strip(pmscan(bare, x$pheno, x$covar[o, , drop = FALSE]))$lod, ref$lod)
  flag <- stats::setNames(x$pheno == 0, x$ids)
  expect_identical(strip(pmscan(bare, unname(x$pheno), x$covar[o, , drop = FALSE],
                                mass_flag = flag))$lod, ref$lod)
  cnd <- expect_sorvex_error(pmscan(bare, x$pheno, data.frame(sex = x$covar$sex,
                                                              row.names = paste0("z", 1:80))),
                             "argument", arg = "covar")
  expect_match(conditionMessage(cnd), "`covar` names 80 individuals that `pheno` does not have",
               fixed = TRUE)
})

test_that("errors about who is at the point mass name the inputs that decide it", {
  ok <- tiny_args()
  flag <- ok$pheno == 0
  few_cont <- replace(ok$pheno, which(!flag)[-(1:3)], 0)
  cases <- list(
    # every trait missing: nothing is left to scan, and the factor covariate it leaves
    # with no level is not blamed
    list(args = list(pheno = replace(ok$pheno, TRUE, NA)), blame = NULL,
         msg = "No individual is left once those with a missing `pheno` (off the point mass), `mass_flag` or `covar` are dropped."),
    list(args = list(pheno = replace(ok$pheno, TRUE, 0)), blame = "pheno",
         msg = "Every individual is at the point mass (by `pheno` against `mass` = 0); there"),
    list(args = list(pheno = replace(ok$pheno, !flag, NA), mass_flag = flag),
         blame = "mass_flag",
         msg = sprintf("Every individual is at the point mass (by `mass_flag`), once %d with a missing `pheno`, `mass_flag` or `covar` are dropped;",
                       sum(!flag))),
    list(args = list(pheno = few_cont), blame = "pheno",
         msg = "Only 3 individuals are off the point mass (by `pheno` against `mass` = 0): the continuous part needs more than its 3 coefficients (2 genotypes of `genoprob`, 1 column from `covar`).")
  )
  for (case in cases) {
    args <- utils::modifyList(ok, case$args)
    cnd <- expect_sorvex_error(suppressMessages(do.call(pmscan, args)), "data")
    expect_identical(cnd$arg, case$blame, label = case$msg)
    expect_match(conditionMessage(cnd), case$msg, fixed = TRUE, label = case$msg)
  }
})

test_that("a constant or overflowing trait is an error, not NaN or infinite LODs", {
  ok <- tiny_args()
  off <- which(ok$pheno != 0)
  local_test_seed(1)
  cases <- list(
    list(pheno = replace(ok$pheno, off, 5), blame = "pheno",
         msg = "`pheno` must vary over the individuals off the point mass"),
    list(pheno = replace(ok$pheno, off, sample(c(-1e308, 1e308), length(off), TRUE)),
         blame = NULL, msg = "The model without a locus has a log10 likelihood of NaN: `pheno` off the point mass"),
    list(pheno = replace(ok$pheno, off[1], 1e308), blame = NULL,
         msg = "The model without a locus has a log10 likelihood of -Inf: `pheno` off the point mass")
  )
  for (case in cases) {
    cnd <- expect_sorvex_error(pmscan(ok$genoprob, case$pheno, ok$covar), "data")
    expect_identical(cnd$arg, case$blame, label = case$msg)
    expect_match(conditionMessage(cnd), case$msg, fixed = TRUE, label = case$msg)
  }
})

test_that("a bad \"map\" attribute of genoprob is reported as the attribute, not as `map`", {
  ok <- tiny_args()
  g <- ok$genoprob
  attr(g, "map") <- c(0, 5)
  cnd <- expect_sorvex_error(pmscan(g, ok$pheno, ok$covar), "argument", arg = "genoprob")
  expect_match(conditionMessage(cnd),
               "The \"map\" attribute of `genoprob` for chromosome '1' must be 5 numeric positions without NA",
               fixed = TRUE)
  attr(g, "map") <- c(0, 10, 5, 15, 20)
  cnd <- expect_sorvex_error(pmscan(g, ok$pheno, ok$covar), "argument", arg = "genoprob")
  expect_identical(conditionMessage(cnd),
                   "The \"map\" attribute of `genoprob` for chromosome '1' must list its positions in increasing order.")
})

test_that("a list that only carries the class \"cluster\" is rejected, naming `cl`", {
  ok <- tiny_args()
  for (cl in list(structure(list(), class = "cluster"),
                  structure(list(1, 2), class = c("SOCKcluster", "cluster")))) {
    cnd <- expect_sorvex_error(pmscan(ok$genoprob, ok$pheno, ok$covar, cl = cl), "argument",
                               arg = "cl")
    expect_match(conditionMessage(cnd),
                 "`cl` must be a cluster of at least one worker from the parallel package",
                 fixed = TRUE)
  }
})

test_that("more coefficients than the native fit can index are rejected, naming `covar`", {
  ok <- tiny_args()
  n <- length(ok$pheno)
  # two genotypes plus 46338 columns is the most the 32-bit indexing allows; that
  # many then fails only for want of individuals
  local_test_seed(1)
  x <- matrix(stats::rnorm(n * 46338L), n, 46338L)
  cnd <- expect_sorvex_error(pmscan(ok$genoprob, unname(ok$pheno), x), "data", arg = "pheno")
  expect_match(conditionMessage(cnd), "needs more than its 46340 coefficients", fixed = TRUE)
  cnd <- expect_sorvex_error(pmscan(ok$genoprob, unname(ok$pheno), cbind(x, 1)), "argument",
                             arg = "covar")
  expect_identical(conditionMessage(cnd),
                   "`covar` and `genoprob` give 46341 coefficients (2 genotypes, 46339 covariate columns); the fit handles at most 46340.")
})
