# What pmscan() accepts as input beyond its own arrays: rounded probability files,
# objects that are not probabilities, a trait for some of the genotyped individuals,
# and probabilities without a map.

# The conditions of `expr` by class, each muffled, with its value.
conditions_of <- function(expr) {
  seen <- list()
  value <- withCallingHandlers(expr, message = function(m) {
    seen[[length(seen) + 1L]] <<- m
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = seen,
       classes = vapply(seen, function(m) class(m)[1L], ""))
}

# Random probabilities over n_gen genotypes, n individuals by n_pos positions, as a
# file would print them with 4 decimals, then rounded to 3: ties at the 4th decimal
# are frequent, so sums such as 0.999 and 1.001 are too, for 2 genotypes as for 3.
rounded_probs <- function(n, n_pos, n_gen, seed) {
  with_test_seed(seed, {
    cells <- vapply(seq_len(n * n_pos), function(i) {
      stats::rmultinom(1L, 10000L, stats::rgamma(n_gen, shape = 0.7))[, 1]
    }, numeric(n_gen))
    round(array(t(cells) / 10000, c(n, n_pos, n_gen)), 3)
  })
}

test_that("probabilities rounded to 3 decimals are rescaled for 2 and 3 genotypes", {
  for (n_gen in 2:3) {
    rounded <- rounded_probs(300, 5, n_gen, seed = n_gen)
    off <- abs(apply(rounded, 1:2, sum) - 1)
    # 1 - 0.999 is above 1e-3 in doubles: such sums are rounding, not wrong probabilities
    expect_true(any(off > 1e-3))
    res <- conditions_of(sorvex:::check_genoprob(rounded))
    expect_identical(res$value$renorm, TRUE)
    expect_identical(res$classes, "sorvex_message_rescaled")
    tol <- max(1e-3, n_gen * 5e-4)
    expect_match(conditionMessage(res$messages[[1]]),
                 sprintf("off 1 by more than 1e-8 and at most %s were rescaled", format(tol)),
                 fixed = TRUE)
    expect_identical(res$messages[[1]]$tolerance, tol + 8 * .Machine$double.eps)
    # and scanned, with that one message
    pheno <- with_test_seed(n_gen, ifelse(stats::runif(300) < 0.3, 0, stats::rnorm(300, 5)))
    res <- conditions_of(pmscan(rounded, pheno, map = 1:5))
    expect_identical(res$classes, "sorvex_message_rescaled")
    expect_false(anyNA(res$value$lod))
  }
})

test_that("the sum tolerance is max(1e-3, n_gen * 5e-4) and the error states it", {
  # one individual at one position carries `p`; the others sum to 1 exactly
  with_cell <- function(p) {
    x <- array(0, c(3, 2, length(p)))
    x[, , 1] <- 1
    x[2, 2, ] <- p
    x
  }
  cases <- list(
    list(p = c(0.4, 0.599), renorm = TRUE),            # printed as 0.999
    list(p = c(0.5, 0.501), renorm = TRUE),            # printed as 1.001
    list(p = c(0.5, 0.4989), tol = "0.001"),
    list(p = c(0.5, 0.5011), tol = "0.001"),
    # the bound for 3 genotypes: each of them off by 5e-4, one way or the other
    list(p = c(0.3335, 0.3335, 0.3345), renorm = TRUE),
    list(p = c(0.3325, 0.3325, 0.3335), renorm = TRUE),
    list(p = c(0.3335, 0.3335, 0.3346), tol = "0.0015"),
    list(p = c(0.333, 0.333, 0.3324), tol = "0.0015"),
    list(p = c(0.5, 0.5 + 5e-9), renorm = FALSE),      # rounding, left alone
    list(p = c(0.2, 0.3, 0.5 - 9e-9), renorm = FALSE),
    list(p = c(0.5, 0.5 + 2e-8), renorm = TRUE)
  )
  for (case in cases) {
    x <- with_cell(case$p)
    label <- paste(case$p, collapse = " + ")
    if (is.null(case$tol)) {
      res <- conditions_of(sorvex:::check_genoprob(x))
      expect_identical(res$value$renorm, case$renorm, label = label)
      expect_length(res$messages, as.integer(case$renorm))
    } else {
      cnd <- expect_sorvex_error(sorvex:::check_genoprob(x), "argument", arg = "genoprob")
      expect_match(conditionMessage(cnd),
                   sprintf("must sum to 1 over genotypes within %s (see `?calc_genoprob`); individual 2 at position 2 sums to %s.",
                           case$tol, format(sum(case$p), digits = 6)),
                   fixed = TRUE, label = label)
    }
  }
})

test_that("objects that are no genotype probabilities say to call calc_genoprob()", {
  ok <- tiny_args()
  g <- ok$genoprob
  cases <- list(
    list(value = example_cross,
         msg = "`genoprob` is a `cross`, not genotype probabilities; compute them with `calc_genoprob(cross)` first."),
    list(value = example_cross$pheno,
         msg = "`genoprob` is a data frame (4 columns), not genotype probabilities; compute them from the cross with `calc_genoprob()`"),
    list(value = list(pheno = example_cross$pheno),
         msg = "`genoprob` (chromosome 'pheno') must be a numeric array with dim c(individuals, positions, genotypes), not a data.frame with dim 300 x 4; `calc_genoprob()` makes"),
    list(value = list(`1` = g, `2` = letters),
         msg = "`genoprob` (chromosome '2') must be a numeric array with dim c(individuals, positions, genotypes), not a character of length 26;"),
    list(value = g[, , 1],
         msg = "`genoprob` must be a numeric array with dim c(individuals, positions, genotypes), not a matrix/array with dim 60 x 5; `calc_genoprob()` makes")
  )
  for (case in cases) {
    cnd <- expect_sorvex_error(pmscan(case$value, ok$pheno), "argument", arg = "genoprob")
    expect_match(conditionMessage(cnd), case$msg, fixed = TRUE, label = case$msg)
  }
})

# Genotype probabilities of the example cross on two chromosomes, its trait and sex,
# and a random half of its individuals with one missing trait among them.
subset_data <- function() {
  probs <- suppressMessages(calc_genoprob(example_cross, step = 5))[c("2", "4")]
  ph <- example_cross$pheno
  trait <- stats::setNames(ph$trait, ph$id)
  covar <- data.frame(sex = ph$sex, age = seq_along(ph$id) %% 7, row.names = ph$id)
  # in genoprob's order, which a scan of the subset keeps
  some <- sort(with_test_seed(32, sample(ph$id, 150)))
  trait[some[which(trait[some] != 0)[1]]] <- NA
  list(probs = probs, trait = trait, covar = covar, some = some, ids = ph$id,
       flag = stats::setNames(trait == 0 & !is.na(trait), ph$id))
}

test_that("a pheno naming some individuals scans exactly those, with one message", {
  d <- subset_data()
  some <- d$some
  shuffled <- rev(some)
  extra <- c(some, setdiff(d$ids, some)[1:10])
  cases <- list(
    full_covar = list(covar = d$covar),
    covar_of_pheno = list(covar = d$covar[shuffled, ]),
    covar_with_extras = list(covar = d$covar[extra, ]),
    by_flag = list(covar = d$covar[extra, ], mass_flag = d$flag),
    by_flag_of_pheno = list(covar = d$covar, mass_flag = d$flag[shuffled])
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    ref <- suppressMessages(pmscan(d$probs[some, ], d$trait[some], d$covar[some, ],
                                   mass_flag = case$mass_flag[some]))
    res <- conditions_of(pmscan(d$probs, d$trait[shuffled], case$covar,
                                mass_flag = case$mass_flag))
    expect_identical(strip(res$value), strip(ref), label = name)
    expect_identical(res$classes, c("sorvex_message_absent", "sorvex_message_dropped"),
                     label = name)
    absent <- res$messages[[1]]
    expect_identical(conditionMessage(absent),
                     "Leaving out 150 of 300 individuals of `genoprob` that `pheno` does not name.\n")
    expect_identical(absent[c("n_absent", "n_total")], list(n_absent = 150L, n_total = 300L))
    # the missing-value drop counts the individuals pheno names
    expect_identical(res$messages[[2]][c("n_dropped", "n_total")],
                     list(n_dropped = sum(is.na(d$trait[some])), n_total = 150L))
  }
  # the permutations are those of the same individuals
  perm <- suppressMessages(pmscan_perm(d$probs["2"], d$trait[shuffled], d$covar,
                                       n_perm = 4, seed = 5))
  ref <- suppressMessages(pmscan_perm(d$probs[some, "2"], d$trait[some], d$covar[some, ],
                                      n_perm = 4, seed = 5))
  expect_identical(perm, ref)
})

test_that("inputs beside a partial pheno must cover its individuals and name no others", {
  d <- subset_data()
  some <- d$some
  outsider <- stats::setNames(1, "nobody")
  bare <- lapply(unclass(d$probs), function(a) unname(a))
  cases <- list(
    list(args = list(pheno = c(d$trait[some], outsider)), arg = "pheno",
         msg = "`pheno` names 1 individual that `genoprob` does not have: 'nobody'."),
    list(args = list(covar = d$covar[some[-3], ]), arg = "covar",
         msg = sprintf("`covar` has no row for 1 individual of `genoprob` that `pheno` names: '%s'.",
                       some[3])),
    list(args = list(covar = rbind(d$covar, data.frame(sex = 1, age = 1, row.names = "nobody"))),
         arg = "covar",
         msg = "`covar` names 1 individual that `genoprob` does not have: 'nobody'."),
    list(args = list(mass_flag = d$flag[some[-1]]), arg = "mass_flag",
         msg = sprintf("`mass_flag` has no value for 1 individual of `genoprob` that `pheno` names: '%s'.",
                       some[1])),
    list(args = list(covar = unname(as.matrix(d$covar[some, ]))), arg = "covar",
         msg = "`covar` must have one row per individual of `genoprob` (300), not 150."),
    list(args = list(pheno = unname(d$trait[some])), arg = "pheno",
         msg = "`pheno` must have one value per individual of `genoprob` (300), not 150."),
    # without individual names in genoprob nothing marks a subset
    list(args = list(genoprob = bare, covar = NULL), arg = "pheno",
         msg = "`pheno` must have one value per individual of `genoprob` (300), not 150.")
  )
  for (case in cases) {
    args <- list(genoprob = d$probs, pheno = d$trait[some], covar = d$covar)
    args[names(case$args)] <- case$args
    cnd <- expect_sorvex_error(suppressMessages(do.call(pmscan, args)), "argument",
                               arg = case$arg)
    expect_match(conditionMessage(cnd), case$msg, fixed = TRUE, label = case$msg)
  }
})

test_that("without a map positions are numbered 1, 2, ... with one message per call", {
  probs <- suppressMessages(calc_genoprob(example_cross, step = 10))[c("1", "2")]
  trait <- stats::setNames(example_cross$pheno$trait, example_cross$pheno$id)
  trait[is.na(trait)] <- 0  # no message about missing values beside the one looked for
  map <- attr(probs, "map")
  bare <- lapply(probs, function(a) a)  # lapply() keeps the arrays, not the map
  n_pos <- lengths(map)
  numbered <- unname(unlist(lapply(n_pos, seq_len)))
  res <- conditions_of(pmscan(bare, trait))
  expect_identical(res$classes, "sorvex_message_no_map")
  expect_identical(conditionMessage(res$messages[[1]]),
                   "`genoprob` carries no map (no \"map\" attribute, no `map` argument): positions are numbered 1, 2, ... per chromosome; give `map =` for positions in cM.\n")
  expect_identical(res$messages[[1]]$chr, c("1", "2"))
  expect_identical(res$value$pos, as.double(numbered))
  given <- conditions_of(pmscan(bare, trait, map = map))
  expect_length(given$messages, 0L)
  expect_identical(strip(given$value), strip(pmscan(probs, trait)))
  # once per call, however many chromosomes, permutations or parts
  calls <- list(
    perm = function(g) pmscan_perm(g, trait, n_perm = 3, seed = 1),
    parts = function(g) pmscan(g, trait, parts = TRUE),
    fit = function(g) fit_locus(g, trait, chr = "2", pos = 3)
  )
  for (name in names(calls)) {
    expect_identical(conditions_of(calls[[name]](bare))$classes, "sorvex_message_no_map",
                     label = name)
  }
  # a chromosome without positions of its own among others with them is named
  mixed <- list(`1` = structure(bare[["1"]], map = map[["1"]]), `2` = bare[["2"]])
  res <- conditions_of(pmscan(mixed, trait))
  expect_match(conditionMessage(res$messages[[1]]),
               "`genoprob` carries no map for chromosome '2' (no", fixed = TRUE)
  expect_identical(res$value$pos, c(unname(map[["1"]]), seq_len(n_pos[["2"]]) + 0))
})
