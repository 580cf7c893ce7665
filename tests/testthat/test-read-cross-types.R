# Reading each design from a file: its codes, the classes they stand for, the hints of
# a file of another design, and the X chromosome where a design has one or none.

# A file with one marker and one individual per code, then one missing call.
one_code_per_row_lines <- function(codes) {
  c("id,phe,m1", ",,1", ",,0",
    sprintf("i%d,%d,%s", seq_along(codes), seq_along(codes), codes),
    sprintf("i%d,0,-", length(codes) + 1L))
}

test_that("every design reads its codes as the classes they stand for", {
  # `sets`: the classes each code stands for, in the order of the codes. At a lone
  # marker a call's posterior is the prior within its set, renormalised, and a missing
  # call's is the prior: a code mapped to the wrong integer or the wrong classes shows.
  bc <- list(A = "AA", H = "AB")
  f2 <- list(A = "AA", H = "AB", B = "BB", C = c("AA", "AB"), D = c("AB", "BB"))
  inbred <- list(A = "AA", B = "BB")
  fourway <- list(AC = "AC", AD = "AD", BC = "BC", BD = "BD", A = c("AC", "AD"),
                  B = c("BC", "BD"), C = c("AC", "BC"), D = c("AD", "BD"),
                  `AC/BD` = c("AC", "BD"), `AD/BC` = c("AD", "BC"))
  cases <- list(
    list(type = "bc", sets = bc, classes = c("AA", "AB")),
    list(type = "f2", sets = f2, classes = c("AA", "AB", "BB")),
    list(type = "f3", sets = f2, classes = c("AA", "AB", "BB")),
    list(type = "bc2", sets = bc, classes = c("AA", "AB")),
    list(type = "bc1f2", sets = f2, classes = c("AA", "AB", "BB")),
    list(type = "dh", sets = inbred, classes = c("AA", "BB")),
    list(type = "ril_self", sets = inbred, classes = c("AA", "BB")),
    list(type = "ril_sib", sets = inbred, classes = c("AA", "BB")),
    list(type = "haploid", sets = list(A = "A", B = "B"), classes = c("A", "B")),
    list(type = "fourway", sets = fourway, classes = c("AC", "AD", "BC", "BD")),
    # Codes of the caller's own, as many as the design allows.
    list(type = "fourway", sets = fourway[1:4], classes = c("AC", "AD", "BC", "BD"),
         genotypes = c("a/c", "a/d", "b/c", "b/d")),
    list(type = "f2", sets = f2[1:3], classes = c("AA", "AB", "BB"),
         genotypes = c("AA", "AB", "BB"))
  )
  for (case in cases) {
    codes <- if (is.null(case$genotypes)) names(case$sets) else case$genotypes
    n <- length(codes)
    cross <- read_cross(write_lines_csv(one_code_per_row_lines(codes)), type = case$type,
                        genotypes = case$genotypes)
    label <- paste(case$type, n)
    expect_identical(cross$geno[["1"]][, "m1"],
                     stats::setNames(c(seq_len(n), NA), sprintf("i%d", seq_len(n + 1L))),
                     label = label)
    expect_identical(cross$codes, codes, label = label)
    probs <- calc_genoprob(cross, step = 0, error_prob = 1e-10)[["1"]][, 1L, ]
    expect_identical(colnames(probs), case$classes, label = label)
    prior <- probs[n + 1L, ]
    expected <- t(vapply(case$sets, function(s) {
      p <- prior * (case$classes %in% s)
      p / sum(p)
    }, prior))
    expect_equal(unname(probs[seq_len(n), ]), unname(expected), tolerance = 1e-8,
                 label = label)
  }
})

test_that("an unknown code names its line, column and the design's codes", {
  cases <- list(
    list(type = "dh", row = "i2,1,A,H", col = 4, code = "H", expected = "A, B"),
    list(type = "haploid", row = "i2,1,AA,B", col = 3, code = "AA", expected = "A, B"),
    list(type = "f3", row = "i2,1,A,AB", col = 4, code = "AB", expected = "A, H, B, C, D"),
    list(type = "bc2", row = "i2,1,B,A", col = 3, code = "B", expected = "A, H"),
    list(type = "fourway", row = "i2,1,AC,A/C", col = 4, code = "A/C",
         expected = "AC, AD, BC, BD, A, B, C, D, AC/BD, AD/BC")
  )
  for (case in cases) {
    ok <- if (case$type == "fourway") "i1,0,AC,BD" else "i1,0,A,A"
    file <- write_lines_csv(c("id,phe,m1,m2", ",,1,1", ",,0,5", ok, case$row))
    cnd <- expect_sorvex_error(read_cross(file, type = case$type), "file")
    expect_identical(c(cnd$line, cnd$column), c(5L, as.integer(case$col)), label = case$type)
    expect_match(conditionMessage(cnd), sprintf(
      "unknown genotype code \"%s\" for marker \"m%d\"; expected one of %s or a missing code",
      case$code, case$col - 2L, case$expected), fixed = TRUE, label = case$type)
  }
})

test_that("codes of another design name the designs of fewest codes that read them", {
  inbred <- paste0(
    "The codes are those of recombinant inbred lines by sib mating, recombinant inbred ",
    "lines by selfing, doubled haploids or haploids: read it with `type = \"ril_sib\"`, ",
    "`\"ril_self\"`, `\"dh\"` or `\"haploid\"`.")
  cases <- list(
    # A and B fit four designs of two codes, and the intercross's five.
    list(codes = c("A", "B", "B"), type = "bc", hint = inbred),
    list(codes = c("A", "H", "H"), type = "dh",
         hint = "The codes are those of a backcross: read it with `type = \"bc\"`."),
    list(codes = c("A", "H", "B"), type = "ril_sib",
         hint = "The codes are those of an intercross (F2): read it with `type = \"f2\"`."),
    list(codes = c("A", "B", "H"), type = "fourway",
         hint = "The codes are those of an intercross (F2): read it with `type = \"f2\"`."),
    list(codes = c("AC", "BD", "A"), type = "f3",
         hint = "The codes are those of a four-way cross: read it with `type = \"fourway\"`."),
    # Codes of no design leave the type open.
    list(codes = c("A", "B", "AB"), type = "dh", hint = NULL)
  )
  for (case in cases) {
    lines <- c("id,m1,m2,m3", ",1,1,1", ",0,5,10", paste(c("i1", case$codes), collapse = ","))
    msg <- conditionMessage(expect_sorvex_error(read_cross(write_lines_csv(lines),
                                                           type = case$type), "file"))
    if (is.null(case$hint)) {
      expect_no_match(msg, "The codes are those of", fixed = TRUE)
    } else {
      expect_identical(sub(".*or a missing code[^.]*\\. ", "", msg), case$hint,
                       label = case$type)
    }
  }
})

test_that("a chromosome named X in a design without one is an error that says so", {
  # The error is at X's first marker, wherever X lies among the chromosomes.
  lines <- c("id,phe,m1,m2,m3,m4", ",,1,X,X,2", ",,0,0,10,0", "i1,0,A,B,A,A",
             "i2,1,B,B,A,B")
  cases <- list(
    list(type = "dh", why = "Doubled haploids have no sex chromosomes"),
    list(type = "haploid", why = "Haploids have no sex chromosomes"),
    list(type = "ril_self", why = "Recombinant inbred lines by selfing have no sex chromosomes"),
    list(type = "f3", why = "An F3 generation by selfing has no sex chromosomes"),
    list(type = "bc2", why = "The X chromosome of a BC2 generation is not modelled"),
    list(type = "bc1f2", why = "A BC1F2 generation by selfing has no sex chromosomes")
  )
  for (case in cases) {
    codes <- if (case$type == "bc2") gsub("B", "H", lines) else lines
    if (case$type == "haploid") codes[2L] <- ",,1,chrX,chrX,2"
    cnd <- expect_sorvex_error(read_cross(write_lines_csv(codes), type = case$type), "file")
    expect_identical(c(cnd$line, cnd$column), c(2L, 4L), label = case$type)
    expect_match(conditionMessage(cnd), paste0(case$why, ": chromosome \""), fixed = TRUE,
                 label = case$type)
  }
  # A cross made by hand may mark X for such a design: computing on it is a data error.
  cross <- suppressMessages(read_cross(write_lines_csv(lines), type = "ril_sib"))
  cross$type <- "ril_self"
  cnd <- expect_sorvex_error(calc_genoprob(cross), "data", arg = "cross")
  expect_match(conditionMessage(cnd), "Recombinant inbred lines by selfing have no sex chromosomes",
               fixed = TRUE)
})

test_that("the X of lines by sib mating and of a four-way cross reads sex and direction", {
  # `dir`: the direction column as written; `classes`: the class each individual is in
  # at the X marker, its call read with its sex and direction.
  cases <- list(
    list(type = "ril_sib", sex = c("f", "m", "f", "m"), dir = c("A", "b", "0", "1"),
         calls = c("A", "B", "B", "A"), direction = c(0L, 1L, 0L, 1L),
         classes = c("AA", "BY", "BB", "AY")),
    list(type = "fourway", sex = c("f", "m", "f", "m"), dir = c("C", "d", "1", "0"),
         calls = c("BC", "A", "AD", "B"), direction = c(0L, 1L, 1L, 0L),
         classes = c("BC", "AY", "AD", "BY"))
  )
  for (case in cases) {
    lines <- c("id,sex,cross_direction,m1,m2", ",,,1,X", ",,,0,0",
               sprintf("i%d,%s,%s,%s,%s", 1:4, case$sex, case$dir, case$calls, case$calls))
    cross <- read_cross(write_lines_csv(lines), type = case$type)
    expect_identical(unname(cross$cross_direction), case$direction, label = case$type)
    expect_identical(unname(cross$sex), rep(c("female", "male"), 2L), label = case$type)
    x <- calc_genoprob(cross, step = 0, error_prob = 1e-10)$X[, 1L, ]
    expect_identical(colnames(x)[apply(x, 1L, which.max)], case$classes, label = case$type)
    expect_true(all(apply(x, 1L, max) > 1 - 1e-6), label = case$type)
  }
  # A direction code of another design is an error at its cell, listing the design's.
  lines <- c("id,sex,cross_direction,m1,m2", ",,,1,X", ",,,0,0", "i1,f,C,AC,AC",
             "i2,m,A,AD,A")
  cnd <- expect_sorvex_error(read_cross(write_lines_csv(lines), type = "fourway"), "file")
  expect_identical(c(cnd$line, cnd$column), c(5L, 3L))
  expect_match(conditionMessage(cnd), paste0(
    "cross direction \"A\" of individual \"i2\" is not one of 0 or C (the father's X is of ",
    "strain C), 1 or D (of strain D)."), fixed = TRUE)
})

test_that("print() and summary() of a cross name its design and its directions", {
  cases <- list(
    list(type = "bc1", label = "A backcross", codes = "A,H"),
    list(type = "F2", label = "An intercross (F2)", codes = "A,B"),
    list(type = "f4", label = "An F4 generation", codes = "A,B"),
    list(type = "bc3", label = "A BC3 backcross generation", codes = "A,H"),
    list(type = "bc2f3", label = "A BC2F3 generation", codes = "A,B"),
    list(type = "dh", label = "Doubled haploids", codes = "A,B"),
    list(type = "haploid", label = "Haploids", codes = "A,B"),
    list(type = "ril_self", label = "Recombinant inbred lines by selfing", codes = "A,B"),
    list(type = "ril_sib", label = "Recombinant inbred lines by sib mating", codes = "A,B"),
    list(type = "fourway", label = "A four-way cross", codes = "AC,BD")
  )
  for (case in cases) {
    file <- write_lines_csv(c("id,m1,m2", ",1,1", ",0,5", paste0("i1,", case$codes)))
    cross <- read_cross(file, type = case$type)
    expect_identical(utils::capture.output(print(cross))[1L],
                     paste0(case$label, ": 1 individual, 2 markers on 1 chromosome."))
    expect_identical(utils::capture.output(print(summary(cross)))[1L],
                     paste0(case$label, " with 1 individual and 2 markers."))
  }
  # With an X chromosome, the directions are named by the design's labels.
  dirs <- list(
    ril_sib = list(calls = "A", text = paste0(
      "Cross directions: 1 of 0 (founding mother of strain A), 1 of 1 (of strain B)")),
    fourway = list(calls = "AC", text = "Cross directions: 1 of 0 (father's X from C), 1 of 1 (from D)")
  )
  for (type in names(dirs)) {
    lines <- c("id,sex,cross_direction,m1,m2", ",,,1,X", ",,,0,0",
               sprintf("i1,f,0,%s,-", dirs[[type]]$calls), sprintf("i2,m,1,%s,-", dirs[[type]]$calls))
    cross <- read_cross(write_lines_csv(lines), type = type)
    expect_output(print(cross), dirs[[type]]$text, fixed = TRUE)
    expect_output(print(summary(cross)), dirs[[type]]$text, fixed = TRUE)
  }
})

test_that("the shipped files of other designs read with their type, and only with it", {
  ril_file <- system.file("extdata", "example-ril.csv", package = "sorvex")
  fourway_file <- system.file("extdata", "example-fourway.csv", package = "sorvex")
  ril <- read_cross(ril_file, type = "ril_sib")
  fourway <- read_cross(fourway_file, type = "fourway")
  for (cross in list(ril, fourway)) {
    expect_identical(names(cross$is_x)[cross$is_x], "X")
    expect_setequal(unique(cross$sex), c("female", "male"))
    expect_setequal(unique(cross$cross_direction), 0:1)
    expect_gt(mean(cross$pheno$trait == 0, na.rm = TRUE), 0.2)
  }
  expect_identical(length(ril$id), 200L)
  expect_identical(length(fourway$id), 300L)
  # Every partial code of the four-way cross is there, on the autosomes.
  auto <- unlist(fourway$geno[!fourway$is_x])
  expect_true(all(1:10 %in% auto))
  # Read as another design, each file's codes point back to its own.
  msg <- conditionMessage(expect_sorvex_error(read_cross(ril_file), "file"))
  expect_match(msg, "read it with `type = \"ril_sib\"`, `\"ril_self\"`, `\"dh\"` or `\"haploid\"`",
               fixed = TRUE)
  msg <- conditionMessage(expect_sorvex_error(read_cross(fourway_file, type = "f2"), "file"))
  expect_match(msg, "read it with `type = \"fourway\"`.", fixed = TRUE)
})
