# The checks of genotype probabilities read the array in one native pass; what they
# accept, rescale and reject must be what the sums of rowSums() and the values
# themselves say, down to the last bit of a sum and the sign of a zero.

# One individual at one position carries `p`; the others are sure of genotype 1.
with_cell <- function(p, n_ind = 3, n_pos = 2, at = c(2, 2)) {
  x <- array(0, c(n_ind, n_pos, length(p)))
  x[, , 1] <- 1
  x[at[1], at[2], ] <- p
  x
}

# What the check must do with the row `p`, by the rule it states, from the sum that
# rowSums() forms: "error" beyond the tolerance, "rescale" beyond 1e-8, else "keep".
expected_outcome <- function(p) {
  off <- abs(.rowSums(matrix(p, 1L), 1L, length(p)) - 1)
  tol <- max(1e-3, length(p) * 5e-4) + 8 * .Machine$double.eps
  if (off > tol) "error" else if (off > 1e-8) "rescale" else "keep"
}

# What the check did with `x`, its messages muffled and counted.
outcome_of <- function(x) {
  heard <- character(0)
  res <- tryCatch(withCallingHandlers(sorvex:::check_genoprob(x), message = function(m) {
    heard <<- c(heard, class(m)[1L])
    invokeRestart("muffleMessage")
  }), sorvex_error = function(e) e)
  if (inherits(res, "sorvex_error")) return("error")
  expect_identical(heard, if (any(res$renorm)) "sorvex_message_rescaled" else character(0))
  if (any(res$renorm)) "rescale" else "keep"
}

test_that("rows a few ulps either side of each threshold are judged by their exact sums", {
  eps <- .Machine$double.eps
  for (n_gen in 2:3) {
    tol <- max(1e-3, n_gen * 5e-4) + 8 * eps
    # 0.1 + 0.2 is not 0.3 in doubles: sums formed in another precision or order
    # would differ from these in the last bits
    head <- c(0.1, 0.2)[seq_len(n_gen - 1L)]
    last <- 1 - sum(head)
    for (edge in c(tol, 1e-8)) {
      seen <- character(0)
      for (sign in c(-1, 1)) {
        for (k in -6:6) {
          p <- c(head, last + sign * (edge + k * eps))
          want <- expected_outcome(p)
          seen <- c(seen, want)
          label <- sprintf("n_gen %d, sum 1 %s (%g %+d ulps)", n_gen,
                           if (sign > 0) "+" else "-", edge, k)
          expect_identical(outcome_of(with_cell(p)), want, label = label)
        }
      }
      # the steps straddle the threshold: both sides were tried
      expect_length(unique(seen), 2L)
    }
  }
})

test_that("values at 0 and 1, and negative zeros, are probabilities; anything past them is not", {
  eps <- .Machine$double.eps
  cases <- list(
    list(p = c(0, 1), ok = TRUE),
    list(p = c(1, 0, 0), ok = TRUE),
    list(p = c(-0, 1), ok = TRUE),
    list(p = c(1, -0, 0), ok = TRUE),
    list(p = c(1 + eps, 0), ok = FALSE),
    list(p = c(-2^-1074, 1), ok = FALSE),
    list(p = c(1.0005, -0.0005), ok = FALSE)
  )
  for (case in cases) {
    label <- paste(format(case$p, digits = 17), collapse = ", ")
    x <- with_cell(case$p)
    x[1, 1, ] <- 1 / length(case$p) # every class held
    if (case$ok) {
      expect_identical(sorvex:::check_genoprob(x)$renorm, FALSE, label = label)
    } else {
      cnd <- expect_sorvex_error(sorvex:::check_genoprob(x), "argument", arg = "genoprob")
      expect_match(conditionMessage(cnd), "must hold probabilities between 0 and 1",
                   fixed = TRUE, label = label)
    }
  }
})

test_that("NA and NaN anywhere are missing values, whatever the other values", {
  for (missing in c(NA, NaN)) {
    for (at in list(c(1, 1, 1), c(3, 2, 2), c(2, 1, 2))) {
      x <- with_cell(c(0.5, 0.5))
      x[at[1], at[2], at[3]] <- missing
      # a value out of range after the missing one does not change the error
      x[3, 2, 1] <- if (identical(at, c(3, 2, 2))) 2 else x[3, 2, 1]
      cnd <- expect_sorvex_error(sorvex:::check_genoprob(x), "argument", arg = "genoprob")
      expect_identical(conditionMessage(cnd), "`genoprob` must not contain missing values.",
                       label = paste(missing, toString(at)))
    }
  }
  cnd <- expect_sorvex_error(
    sorvex:::check_genoprob(list(a = with_cell(c(0.5, 0.5)),
                                 b = with_cell(c(NaN, 0.5)))), "argument", arg = "genoprob")
  expect_identical(conditionMessage(cnd),
                   "`genoprob` (chromosome 'b') must not contain missing values.")
})

test_that("a class held by nobody is found however its zeros are signed", {
  x <- with_cell(c(0.5, 0, 0.5))
  x[, , 2] <- -0
  cnd <- expect_sorvex_error(sorvex:::check_genoprob(x), "argument", arg = "genoprob")
  expect_match(conditionMessage(cnd), "gives nobody the genotype class 'genotype 2'",
               fixed = TRUE)
  # one value above 0 anywhere holds the class
  x[3, 1, 2] <- 2^-1074
  x[3, 1, 1] <- 1 - 2^-1074
  expect_identical(sorvex:::check_genoprob(x)$n_gen, 3L)
})

test_that("one individual, one position: the worst row is still named", {
  tol_err <- "within 0.001 (see `?calc_genoprob`); individual 1 at position 1 sums to 1.002."
  cases <- list(
    list(dim = c(1, 1), at = c(1, 1)),
    list(dim = c(1, 4), at = c(1, 1)),
    list(dim = c(5, 1), at = c(1, 1))
  )
  for (case in cases) {
    ok <- with_cell(c(0.25, 0.75), case$dim[1], case$dim[2], case$at)
    expect_identical(sorvex:::check_genoprob(ok)$renorm, FALSE)
    bad <- with_cell(c(0.25, 0.752), case$dim[1], case$dim[2], case$at)
    cnd <- expect_sorvex_error(sorvex:::check_genoprob(bad), "argument", arg = "genoprob")
    expect_match(conditionMessage(cnd), tol_err, fixed = TRUE, label = toString(case$dim))
  }
  # the last individual at the last position, with one position per chromosome
  bad <- list(a = with_cell(c(0.5, 0.5), 4, 1, c(1, 1)),
              b = with_cell(c(0.5, 0.4975), 4, 1, c(4, 1)))
  cnd <- expect_sorvex_error(sorvex:::check_genoprob(bad), "argument", arg = "genoprob")
  expect_match(conditionMessage(cnd),
               "`genoprob` (chromosome 'b'): probabilities must sum to 1 over genotypes within 0.001 (see `?calc_genoprob`); individual 4 at position 1 sums to 0.9975.",
               fixed = TRUE)
})
