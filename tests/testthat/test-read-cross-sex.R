# Sex, cross direction and the X chromosome as read_cross() reads them.

test_that("sex and direction codes read in any case, white space dropped", {
  cases <- list(
    list(type = "f2", sex = c("f", "Female", "0", "\" F e m a l e \""),
         direction = c("0", "a", "A", "\" 0 \""), want_sex = "female", want_dir = 0L),
    list(type = "f2", sex = c("m", "MALE", "1", "M"), direction = c("1", "b", "B", "\"b \""),
         want_sex = "male", want_dir = 1L),
    list(type = "bc", sex = c("F", "fEmAlE", "0", "f"),
         direction = c("0", "mother", "Mother", "MOTHER"), want_sex = "female", want_dir = 0L),
    list(type = "bc", sex = c("M", "Male", "1", "m"),
         direction = c("1", "father", "Father", "\" father\""), want_sex = "male", want_dir = 1L)
  )
  for (case in cases) {
    file <- write_lines_csv(x_cross_lines(case$sex, case$direction))
    expect_silent(cross <- read_cross(file, type = case$type))
    ids <- sprintf("i%d", 1:4)
    expect_identical(cross$sex, stats::setNames(rep(case$want_sex, 4L), ids))
    expect_identical(cross$cross_direction, stats::setNames(rep(case$want_dir, 4L), ids))
  }
  # The columns stay in pheno as they were written; the names match in any case.
  lines <- sub("^id,phe,sex,cross_direction", "id,phe,SEX,Cross_Direction",
               x_cross_lines(c("f", "m", "0", "1"), c("0", "1", "b", "A")))
  cross <- read_cross(write_lines_csv(lines), type = "f2")
  expect_identical(unname(cross$sex), c("female", "male", "female", "male"))
  expect_identical(unname(cross$cross_direction), c(0L, 1L, 1L, 0L))
  expect_identical(cross$pheno$SEX, c("f", "m", "0", "1"))
})

test_that("the X chromosome is recognised by its name alone, without a warning", {
  for (name in c("X", "chrX", "x", "CHRx")) {
    expect_silent(cross <- read_cross(write_lines_csv(x_cross_lines(x_name = name)), "f2"))
    expect_identical(cross$is_x, stats::setNames(c(FALSE, TRUE), c("1", name)))
  }
  for (name in c("X1", "chrX2", "Xa", "10")) {
    cross <- read_cross(write_lines_csv(x_cross_lines(x_name = name)), "f2")
    expect_identical(cross$is_x, stats::setNames(c(FALSE, FALSE), c("1", name)))
  }
  # Hemizygous and impossible calls are kept as the file gives them.
  cross <- read_cross(write_lines_csv(x_cross_lines(geno = c("A,H,B,H", "B,B,B,A",
                                                             "A,A,A,D", "H,H,H,C"))), "f2")
  expect_identical(unname(cross$geno$X), matrix(c(3L, 3L, 1L, 2L, 2L, 1L, 5L, 4L), 4L))
})

test_that("bad or missing sex and direction codes with an X are errors at their cell", {
  # `at` is the condition's c(line, column).
  cases <- list(
    list(sex = c("f", "w", "f", "m"), at = c(5, 3),
         what = paste0("sex \"w\" of individual \"i2\" is not one of f, female or 0 (female), ",
                       "m, male or 1 (male).")),
    list(sex = c("f", "m", "NA", "m"), at = c(6, 3),
         what = "sex of individual \"i3\" is missing; with an X chromosome"),
    list(sex = c("f", "m", "f", ""), at = c(7, 3), what = "sex of individual \"i4\" is missing"),
    list(sex = c("2", "m", "f", "m"), at = c(4, 3), what = "sex \"2\" of individual \"i1\""),
    list(direction = c("0", "2", "1", "0"), at = c(5, 4),
         what = paste0("cross direction \"2\" of individual \"i2\" is not one of 0 or A (the ",
                       "F1 father's mother was of strain A), 1 or B (of strain B).")),
    list(direction = c("0", "1", "mother", "0"), at = c(6, 4),
         what = "cross direction \"mother\" of individual \"i3\""),
    list(direction = c("0", "-", "1", "0"), at = c(5, 4),
         what = "cross direction of individual \"i2\" is missing"),
    list(type = "bc", direction = c("mother", "0", "A", "0"), at = c(6, 4),
         what = paste0("cross direction \"A\" of individual \"i3\" is not one of 0 or ",
                       "mother (the F1 parent is the mother), 1 or father (the F1 parent is ",
                       "the father).")),
    list(type = "bc", direction = c("0", "0", "father", "0"), at = c(6, 4),
         what = paste0("individual \"i3\" has cross direction 1 (F1 father) but individual ",
                       "\"i1\" on line 4 has 0 (F1 mother); the individuals of a backcross ",
                       "with an X chromosome need one direction.")),
    list(lines = sub("^id,phe,sex", "id,Sex,sex", x_cross_lines()), at = c(1, 3),
         what = "columns \"Sex\" and \"sex\" both give the sex; keep one."),
    list(lines = sub(",1,1,X,X$", ",1,chrX,X,X", x_cross_lines()), at = c(2, 7),
         what = "chromosomes \"chrX\" and \"X\" both name the X chromosome; a cross has one.")
  )
  for (case in cases) {
    lines <- case$lines %||% x_cross_lines(case$sex %||% c("f", "m", "f", "m"),
                                           case$direction %||% c("0", "0", "0", "0"))
    file <- write_lines_csv(lines)
    cnd <- expect_sorvex_error(read_cross(file, type = case$type %||% "f2"), "file")
    expect_identical(c(cnd$line, cnd$column), as.integer(case$at), label = case$what)
    expect_match(conditionMessage(cnd), case$what, fixed = TRUE)
  }
})

test_that("without an X a sex or direction that does not read throughout is left out", {
  auto <- function(lines) sub(",1,1,X,X$", ",1,1,2,2", lines)
  cross <- read_cross(write_lines_csv(auto(x_cross_lines(c("f", "w", "", "m"),
                                                         c("0", "7", "1", "1")))), "f2")
  expect_null(cross$sex)
  expect_null(cross$cross_direction)
  expect_identical(cross$pheno$sex, c("f", "w", NA, "m"))
  # They read when every code does; a backcross may then mix directions.
  cross <- read_cross(write_lines_csv(auto(x_cross_lines(direction = c("0", "1", "0", "1")))),
                      "bc")
  expect_identical(unname(cross$sex), c("female", "male", "female", "male"))
  expect_identical(unname(cross$cross_direction), c(0L, 1L, 0L, 1L))
  expect_identical(cross$is_x, c(`1` = FALSE, `2` = FALSE))
})

test_that("an X without sex or direction columns is read with the assumptions said and kept", {
  file <- write_lines_csv(x_cross_lines(sex = NULL))
  msg <- expect_message(cross <- read_cross(file, "f2"), class = "sorvex_message_sex_assumed")
  expect_identical(msg[c("chr", "n_ind")], list(chr = "X", n_ind = 4L))
  expect_identical(conditionMessage(msg), paste0(
    "No `sex` column: every individual is taken as female on the X chromosome (X); ",
    "`cross$sex` records it.\n"))
  expect_identical(cross$sex, stats::setNames(rep("female", 4L), sprintf("i%d", 1:4)))
  # No direction column: direction 0, or in a backcross the F1 mother.
  texts <- c(f2 = paste("every individual is taken to be of direction 0 (its F1 father's X",
                        "from strain A)"),
             bc = paste("the F1 parent of every individual is taken to be the mother, so the X",
                        "chromosome segregates"))
  for (type in c("f2", "bc")) {
    file <- write_lines_csv(x_cross_lines(direction = NULL))
    msg <- expect_message(cross <- read_cross(file, type),
                          class = "sorvex_message_direction_assumed")
    expect_identical(msg[c("chr", "type")], list(chr = "X", type = type))
    expect_identical(conditionMessage(msg), sprintf(
      "No `cross_direction` column: %s on chromosome X; `cross$cross_direction` records it.\n",
      texts[[type]]))
    expect_identical(cross$cross_direction, stats::setNames(integer(4L), sprintf("i%d", 1:4)))
  }
})

test_that("a backcross whose F1 parent is the father leaves X out of the probabilities", {
  file <- write_lines_csv(x_cross_lines(direction = c("1", "father", "1", "1")))
  cross <- read_cross(file, "bc")
  msg <- expect_message(gp <- calc_genoprob(cross, step = 5), class = "sorvex_message_x_left_out")
  expect_identical(msg$chr, "X")
  expect_identical(names(gp), "1")
  expect_identical(names(attr(gp, "map")), "1")
  expect_identical(attr(gp, "is_x"), c(`1` = FALSE))
  expect_identical(attr(gp, "sex"), cross$sex)
  # The autosome is what it is without the X chromosome.
  auto <- cross
  auto$geno <- auto$geno["1"]
  auto$map <- auto$map["1"]
  auto$is_x <- auto$is_x["1"]
  expect_identical(gp[["1"]], calc_genoprob(auto, step = 5)[["1"]])
})

test_that("print() and summary() of a cross with X give its sexes and directions", {
  lines <- x_cross_lines(c("f", "m", "m", "m"), c("0", "1", "1", "0"))
  cross <- read_cross(write_lines_csv(lines), "f2")
  expect_identical(capture.output(print(cross)), c(
    "An intercross (F2): 4 individuals, 4 markers on 2 chromosomes.",
    "Markers per chromosome: 1: 2, X: 2",
    "X chromosome: X",
    "Sexes: 1 female, 3 males",
    "Cross directions: 2 of 0 (F1 father's X from A), 2 of 1 (from B)",
    "Traits and covariates: phe, sex, cross_direction"
  ))
  s <- summary(cross)
  expect_identical(s$sex, c(female = 1L, male = 3L))
  expect_identical(s$direction, c(`0` = 2L, `1` = 2L))
  expect_identical(s$chromosomes$is_x, c(FALSE, TRUE))
  expect_identical(capture.output(print(s))[2:4], c(
    "X chromosome: X", "Sexes: 1 female, 3 males",
    "Cross directions: 2 of 0 (F1 father's X from A), 2 of 1 (from B)"
  ))
  bc <- read_cross(write_lines_csv(x_cross_lines(direction = rep("0", 4))), "bc")
  expect_identical(capture.output(print(bc))[5],
                   "Cross directions: 4 of 0 (F1 mother), 0 of 1 (F1 father)")
})
