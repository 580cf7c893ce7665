# Subsets of genoprob objects by individuals and chromosomes: x[chr], x[ind, chr] and
# subset(x, ind = , chr = ).

test_that("x[ind, chr] keeps the class, the map, the settings and the dimnames", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 5))
  ids <- dimnames(gp[[1]])[[1]]
  sub <- gp[ids[c(10, 3, 250)], c("4", "2")]
  expect_s3_class(sub, "genoprob")
  expect_named(sub, c("4", "2"))
  for (chr in c("4", "2")) {
    expect_identical(sub[[chr]], gp[[chr]][c(10, 3, 250), , , drop = FALSE])
  }
  expect_identical(attr(sub, "map"), attr(gp, "map")[c("4", "2")])
  for (a in c("cross_type", "step", "error_prob", "map_function")) {
    expect_identical(attr(sub, a), attr(gp, a), label = a)
  }
  expect_identical(capture.output(print(sub))[1],
                   sprintf("Genotype probabilities of an intercross (F2): 3 individuals, %d positions on 2 chromosomes.",
                           sum(lengths(attr(gp, "map")[c("4", "2")]))))
  # the scan of the subset is that of the same individuals' arrays
  trait <- stats::setNames(example_cross$pheno$trait, example_cross$pheno$id)
  five <- ids[1:120]
  bare <- lapply(unclass(gp)[c("4", "2")], function(a) a[1:120, , , drop = FALSE])
  expect_identical(strip(pmscan(gp[five, c("4", "2")], trait[five])),
                   strip(pmscan(bare, trait[five], map = attr(gp, "map")[c("4", "2")])))
})

test_that("drop = TRUE gives the array of a single chromosome, never drops more", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 10))
  ids <- dimnames(gp[[1]])[[1]]
  # index, expected result; the array keeps its three dimensions for one individual
  cases <- list(
    list(quote(gp["X", drop = TRUE]), gp[["X"]]),
    list(quote(gp[ids[1:4], "2", drop = TRUE]), gp[["2"]][1:4, , , drop = FALSE]),
    list(quote(gp[7, 3, drop = TRUE]), gp[["3"]][7, , , drop = FALSE]),
    list(quote(gp[, "2", drop = TRUE]), gp[["2"]]),
    # several chromosomes stay a genoprob, and by default nothing drops
    list(quote(gp[1:4, c("1", "2"), drop = TRUE]), gp[1:4, c("1", "2")]),
    list(quote(gp[c("1", "2"), drop = TRUE]), gp[c("1", "2")]),
    list(quote(gp[1:4, "2", drop = FALSE]), gp[1:4, "2"]),
    list(quote(gp["2", drop = FALSE]), gp["2"])
  )
  for (case in cases) {
    expect_identical(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  expect_s3_class(gp[1:4, "2"], "genoprob")
})

test_that("every form of index picks the same individuals and chromosomes", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 10))
  ids <- dimnames(gp[[1]])[[1]]
  ref <- gp[ids[c(2, 5)], c("1", "3")]
  n <- length(ids)
  forms <- list(
    by_number = gp[c(2, 5), c(1, 3)],
    by_logical = gp[seq_len(n) %in% c(2, 5), names(gp) %in% c("1", "3")],
    by_negative = gp[-setdiff(seq_len(n), c(2, 5)), -c(2, 4, 5, 6)],
    by_factor = gp[factor(ids[c(2, 5)]), factor(c("1", "3"))],
    by_subset = subset(gp, ind = ids[c(2, 5)], chr = c("1", "3")),
    by_subset_numbers = subset(gp, c(2, 5), c(1, 3))
  )
  for (name in names(forms)) expect_identical(forms[[name]], ref, label = name)
  # an empty index, or none, takes everything
  expect_identical(gp[, c("1", "3")], gp[c("1", "3")])
  expect_identical(gp[ids[c(2, 5)], ], subset(gp, ind = c(2, 5)))
  expect_identical(gp[], gp)
  expect_identical(subset(gp), gp)
  expect_identical(gp[-1], gp[c("2", "3", "4", "5", "X")])
})

test_that("per-individual attributes are subset with the individuals", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 10))[c("1", "2")]
  n <- dim(gp[[1]])[1]
  attr(gp, "sex") <- factor(example_cross$pheno$sex, labels = c("F", "M"))
  attr(gp, "cross_direction") <- matrix(seq_len(2 * n), n, 2)
  rows <- c(7, 1, 99)
  sub <- gp[rows, ]
  expect_identical(attr(sub, "sex"), attr(gp, "sex")[rows])
  expect_identical(attr(sub, "cross_direction"), attr(gp, "cross_direction")[rows, ])
  # a subset of chromosomes leaves them whole
  expect_identical(attr(gp["2"], "sex"), attr(gp, "sex"))
})

test_that("indices that do not exist, repeat or mix signs are errors naming them", {
  gp <- suppressMessages(calc_genoprob(example_cross, step = 10))
  n <- dim(gp[[1]])[1]
  cases <- list(
    list(call = quote(gp[c("ind001", "nobody"), ]), arg = "i",
         msg = "`i` names 1 individual that `x` does not have: 'nobody'."),
    list(call = quote(gp[c(1, 301), ]), arg = "i",
         msg = "`i` has 1 number out of 1 .. 300: 301."),
    list(call = quote(gp[0, ]), arg = "i", msg = "`i` has 1 number out of 1 .. 300: 0."),
    list(call = quote(gp[c(1, 1), ]), arg = "i",
         msg = "`i` chooses 1 individual more than once: 'ind001'."),
    list(call = quote(gp[c(-1, 2), ]), arg = "i",
         msg = "`i` must not mix positive and negative numbers."),
    list(call = quote(gp[c(TRUE, FALSE), ]), arg = "i",
         msg = "`i` as a logical must have one TRUE or FALSE per individual (300)"),
    list(call = quote(gp[c(1, NA), ]), arg = "i", msg = "`i` must hold whole numbers without NA"),
    list(call = quote(gp[1.5, ]), arg = "i", msg = "`i` must hold whole numbers without NA"),
    list(call = quote(gp[, "Y"]), arg = "j",
         msg = "`j` names 1 chromosome that `x` does not have: 'Y'."),
    list(call = quote(gp[c("9", "1", "Y")]), arg = "i",
         msg = "`i` names 2 chromosomes that `x` does not have: '9', 'Y'."),
    list(call = quote(gp[7]), arg = "i", msg = "`i` has 1 number out of 1 .. 6: 7."),
    list(call = quote(gp[c("1", "1")]), arg = "i",
         msg = "`i` chooses 1 chromosome more than once: '1'."),
    list(call = quote(gp[list(1), ]), arg = "i",
         msg = "`i` must be individual names, numbers or a logical vector, not a list"),
    list(call = quote(subset(gp, ind = "nobody")), arg = "ind",
         msg = "`ind` names 1 individual that `x` does not have: 'nobody'."),
    list(call = quote(subset(gp, chr = 0)), arg = "chr",
         msg = "`chr` has 1 number out of 1 .. 6: 0."),
    list(call = quote(subset(gp, sex = "M")), arg = "sex",
         msg = "`sex` is not an argument of this function."),
    list(call = quote(gp[1, "1", exact = TRUE]), arg = "exact",
         msg = "`exact` is not an argument of `[` for a `genoprob` object."),
    # a third index, an empty one too
    list(call = quote(gp[1, "1", 2]), arg = "...",
         msg = "A `genoprob` object takes at most two indices, `x[ind, chr]`, not 3."),
    list(call = quote(gp[1, , ]), arg = "...", msg = "at most two indices"),
    list(call = quote(gp["1", drop = NA]), arg = "drop",
         msg = "`drop` must be TRUE or FALSE, not NA.")
  )
  for (case in cases) {
    cnd <- expect_sorvex_error(eval(case$call), "argument", arg = case$arg)
    expect_match(conditionMessage(cnd), case$msg, fixed = TRUE, label = deparse(case$call))
  }
  # an array without individual names cannot be chosen from by name
  bare <- structure(list(`1` = unname(gp[["1"]])), class = "genoprob")
  expect_sorvex_error(bare["a", ], "argument", arg = "i")
})
