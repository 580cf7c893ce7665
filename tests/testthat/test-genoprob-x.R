# Genotype probabilities on the X chromosome: each individual's one-meiosis chain with
# the labels of its sex and cross direction.

# The classes each call stands for on X, from the genetics of the cross: homozygous
# codes also mean a hemizygous male; a backcross male's two codes are AY and BY.
call_classes <- function(code, type) {
  if (type == "bc") return(list(c("AA", "AY"), c("AB", "BY"))[[code]])
  list(c("AA", "AY"), "AB", c("BB", "BY"), c("AA", "AB", "AY"), c("AB", "BB", "BY"))[[code]]
}

# Posterior probabilities of an individual's two states (columns) at each position
# (rows), by summing over every path of its chain: states 1/2, 1/2 at the first
# position, a switch with probability r between neighbours; a call informs only when
# it stands for exactly one of the two states (1 - eps from it, eps from the other).
brute_x <- function(codes, rf, states, type, eps) {
  n_pos <- length(codes)
  paths <- as.matrix(expand.grid(rep(list(1:2), n_pos)))
  weight <- rep(0.5, nrow(paths))
  for (k in seq_len(n_pos)) {
    held <- if (codes[k] == 0L) c(TRUE, TRUE) else states %in% call_classes(codes[k], type)
    e <- if (sum(held) == 1L) ifelse(held, 1 - eps, eps) else c(1, 1)
    weight <- weight * e[paths[, k]]
    if (k < n_pos) weight <- weight * ifelse(paths[, k] == paths[, k + 1L], 1 - rf[k], rf[k])
  }
  vapply(1:2, function(s) {
    vapply(seq_len(n_pos), function(k) sum(weight[paths[, k] == s]), 1)
  }, numeric(n_pos)) / sum(weight)
}

# An autosome "1" and an X chromosome with markers at 0, 6, 6 and 17 cM (two at one
# position); with step 5 X has positions 0, 5, 6, 6, 10, 15, 17.
x_map <- function() list(`1` = c(a1 = 0, a2 = 12), X = c(m1 = 0, m2 = 6, m3 = 6, m4 = 17))

make_x_cross <- function(geno_x, sex, direction, type) {
  auto <- matrix(c(1L, 2L), nrow(geno_x), 2L, byrow = TRUE)
  cross <- make_cross(list(`1` = auto, X = geno_x), x_map(), type)
  cross$sex <- sex
  cross$cross_direction <- direction
  cross$is_x <- c(`1` = FALSE, X = TRUE)
  cross
}

# Intercross females and males of both directions, with missing, partly informative
# and impossible calls (B in a female of direction 0, A in one of direction 1, H in a
# male); a backcross of direction 0.
x_cases <- function() {
  list(
    f2 = list(
      geno = rbind(c(1, 2, 5, NA), c(3, 1, 4, 2), c(2, 3, 4, 1), c(5, NA, 2, 3),
                   c(1, 2, 3, 5), c(4, 3, NA, 1), c(NA, NA, NA, NA), c(1, 3, NA, 2)),
      sex = c("female", "female", "female", "female", "male", "male", "male", "female"),
      direction = c(0L, 0L, 1L, 1L, 0L, 1L, 1L, 0L), n_impossible = 4L),
    bc = list(
      geno = rbind(c(1, 2, NA, 1), c(2, 2, 1, NA), c(1, 1, 2, 2), c(NA, 2, NA, 1),
                   c(NA, NA, NA, NA)),
      sex = c("female", "female", "male", "male", "female"),
      direction = integer(5), n_impossible = 0L)
  )
}

test_that("X probabilities agree with enumeration of every path of each individual's chain", {
  for (type in c("f2", "bc")) {
    case <- x_cases()[[type]]
    cross <- make_x_cross(case$geno, case$sex, case$direction, type)
    for (eps in c(1e-4, 0.05)) {
      gp <- suppressMessages(calc_genoprob(cross, step = 5, error_prob = eps))
      pos <- attr(gp, "map")$X
      expect_identical(unname(pos), c(0, 5, 6, 6, 10, 15, 17))
      col <- match(names(pos), colnames(cross$geno$X), nomatch = 0L)
      rf <- haldane(diff(unname(pos)))
      classes <- dimnames(gp$X)[[3L]]
      for (i in seq_len(nrow(case$geno))) {
        male <- case$sex[i] == "male"
        high <- type == "f2" && case$direction[i] == 1L
        states <- if (male) c("AY", "BY") else if (high) c("AB", "BB") else c("AA", "AB")
        codes <- ifelse(col > 0L, case$geno[i, pmax(col, 1L)], 0L)
        codes[is.na(codes)] <- 0L
        expected <- brute_x(codes, rf, states, type, eps)
        info <- sprintf("%s, individual %d, error_prob %g", type, i, eps)
        expect_lt(max(abs(gp$X[i, , states] - expected)), 1e-12, label = info)
        expect_true(all(gp$X[i, , setdiff(classes, states)] == 0), label = info)
      }
    }
  }
})

test_that("the X array holds the classes someone can have, in a fixed order", {
  cases <- list(
    list(type = "f2", sex = c("female", "female", "male", "male"), direction = c(0, 1, 0, 1),
         classes = c("AA", "AB", "BB", "AY", "BY")),
    list(type = "f2", sex = c("female", "male", "male", "female"), direction = c(0, 0, 0, 0),
         classes = c("AA", "AB", "AY", "BY")),
    list(type = "f2", sex = rep("female", 4), direction = c(1, 1, 1, 1), classes = c("AB", "BB")),
    list(type = "f2", sex = rep("male", 4), direction = c(0, 1, 0, 1), classes = c("AY", "BY")),
    list(type = "bc", sex = c("male", "female", "male", "female"), direction = c(0, 0, 0, 0),
         classes = c("AA", "AB", "AY", "BY")),
    list(type = "bc", sex = rep("female", 4), direction = NULL, classes = c("AA", "AB"))
  )
  geno <- matrix(c(1L, NA, 2L, 1L), 4L, 4L)
  for (case in cases) {
    cross <- make_x_cross(geno, case$sex, case$direction, case$type)
    gp <- suppressMessages(calc_genoprob(cross, step = 5))
    expect_identical(dimnames(gp$X)[[3L]], case$classes)
    expect_identical(dim(gp$X), c(4L, 7L, length(case$classes)))
    expect_lt(max(abs(apply(gp$X, 1:2, sum) - 1)), 1e-15)
    # The autosome has the genotypes of the cross type, as without an X.
    expect_identical(dimnames(gp[["1"]])[[3L]], if (case$type == "bc") c("AA", "AB") else
      c("AA", "AB", "BB"))
  }
})

test_that("autosomes are unchanged by an X chromosome, sexes and directions", {
  case <- x_cases()$f2
  cross <- make_x_cross(case$geno, case$sex, case$direction, "f2")
  gp <- suppressMessages(calc_genoprob(cross, step = 2, error_prob = 0.01))
  plain <- make_cross(list(`1` = cross$geno[["1"]]), x_map()["1"], "f2")
  expect_identical(gp[["1"]], calc_genoprob(plain, step = 2, error_prob = 0.01)[["1"]])
  # The X marked, the sex and the direction travel as attributes, named by individual.
  expect_identical(attr(gp, "is_x"), c(`1` = FALSE, X = TRUE))
  expect_identical(attr(gp, "sex"), stats::setNames(case$sex, cross$id))
  expect_identical(attr(gp, "cross_direction"), stats::setNames(case$direction, cross$id))
  # A backcross carries no direction; a cross without X has is_x all FALSE.
  bc <- x_cases()$bc
  gp_bc <- calc_genoprob(make_x_cross(bc$geno, bc$sex, bc$direction, "bc"))
  expect_null(attr(gp_bc, "cross_direction"))
  expect_identical(attr(calc_genoprob(plain), "is_x"), c(`1` = FALSE))
  expect_null(attr(calc_genoprob(plain), "sex"))
})

test_that("calls an individual cannot have on X are counted in one message", {
  case <- x_cases()$f2
  cross <- make_x_cross(case$geno, case$sex, case$direction, "f2")
  msg <- expect_message(calc_genoprob(cross, step = 5),
                        class = "sorvex_message_x_impossible_calls")
  expect_identical(msg[c("chr", "n_calls")], list(chr = "X", n_calls = case$n_impossible))
  expect_identical(conditionMessage(msg), paste0(
    "Chromosome X: 4 calls of a genotype the individual cannot have on X (a heterozygous ",
    "male, or a female homozygous for the strain her father's X is not); taken as typing ",
    "errors, they carry no information.\n"))
  # Such a call weighs nothing: the individual's probabilities are those without it.
  wiped <- cross
  wiped$geno$X[cbind(c(2, 3, 5, 8), c(1, 4, 2, 2))] <- NA
  expect_silent(without <- calc_genoprob(wiped, step = 5))
  expect_identical(suppressMessages(calc_genoprob(cross, step = 5))$X, without$X)
})

test_that("an X without a direction is taken as direction 0, with a message", {
  case <- x_cases()$f2
  cross <- make_x_cross(case$geno, case$sex, NULL, "f2")
  expect_message(gp <- suppressMessages(calc_genoprob(cross),
                                         classes = "sorvex_message_x_impossible_calls"),
                 class = "sorvex_message_direction_assumed")
  expect_identical(attr(gp, "cross_direction"), stats::setNames(integer(8), cross$id))
  expect_identical(dimnames(gp$X)[[3L]], c("AA", "AB", "AY", "BY"))
})

test_that("a cross whose sex, direction or X marks do not fit is an error naming them", {
  case <- x_cases()$bc
  ok <- make_x_cross(case$geno, case$sex, case$direction, "bc")
  edit <- function(field, value) replace(ok, field, list(value))
  cases <- list(
    list(cross = edit("sex", NULL), msg = "`cross` has an X chromosome (X) but no `cross$sex`"),
    list(cross = edit("sex", c("F", "M", "M", "F", "F")), msg = "`cross$sex` must be"),
    list(cross = edit("sex", case$sex[-1]), msg = "for each of the 5 individuals"),
    list(cross = edit("cross_direction", c(0, 2, 0, 0, 0)), msg = "`cross$cross_direction`"),
    list(cross = edit("is_x", c(TRUE, FALSE)), msg = "`cross$is_x` must be TRUE or FALSE"),
    list(cross = edit("is_x", c(`1` = NA, X = TRUE)), msg = "`cross$is_x` must be"),
    list(cross = edit("is_x", c(`1` = TRUE, X = TRUE)),
         msg = "`cross$is_x` marks 2 chromosomes as X ('1', 'X'); a cross has one.")
  )
  for (case in cases) {
    cnd <- expect_sorvex_error(calc_genoprob(case$cross), "argument", "cross")
    expect_match(conditionMessage(cnd), case$msg, fixed = TRUE)
  }
  cnd <- expect_sorvex_error(calc_genoprob(edit("cross_direction", c(0, 1, 1, 0, 0))), "data",
                             "cross")
  expect_match(conditionMessage(cnd), paste0(
    "`cross` is a backcross of both directions (2 individuals with the F1 parent as father)"),
    fixed = TRUE)
})

test_that("subsets keep the X mark of the chromosomes kept and subset sex and direction", {
  case <- x_cases()$f2
  gp <- suppressMessages(calc_genoprob(make_x_cross(case$geno, case$sex, case$direction,
                                                    "f2"), step = 5))
  sub <- gp[c(6, 1), "X"]
  expect_identical(attr(sub, "is_x"), c(X = TRUE))
  expect_identical(attr(sub, "sex"), attr(gp, "sex")[c(6, 1)])
  expect_identical(attr(sub, "cross_direction"), attr(gp, "cross_direction")[c(6, 1)])
  expect_identical(attr(subset(gp, chr = "1"), "is_x"), c(`1` = FALSE))
  expect_identical(capture.output(print(gp))[3],
                   "X chromosome X: classes AA, AB, BB, AY, BY; 5 females, 3 males.")
})
