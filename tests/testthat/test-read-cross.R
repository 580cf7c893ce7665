test_that("read_cross() reads phenotypes, genotypes per chromosome and the map", {
  cross <- read_cross(write_lines_csv(tiny_cross_lines()), type = "f2")
  expect_s3_class(cross, "cross")
  expect_identical(cross$type, "f2")
  expect_identical(cross$id, c("a", "b", "c"))
  expect_identical(cross$pheno, data.frame(id = c("a", "b", "c"), phe = c(1.5, 0, NA),
                                           sex = c(0L, 1L, 0L)))
  expect_identical(names(cross$geno), c("1", "2"))
  expect_identical(cross$geno[["1"]],
                   matrix(c(1L, NA, 2L, 2L, 3L, 2L, 3L, 5L, NA), 3L,
                          dimnames = list(c("a", "b", "c"), c("m1", "m2", "m3"))))
  expect_identical(cross$geno[["2"]],
                   matrix(c(4L, 1L, 3L), 3L, dimnames = list(c("a", "b", "c"), "m4")))
  expect_identical(cross$map, list(`1` = c(m1 = 0, m2 = 10, m3 = 25), `2` = c(m4 = 5)))
})

test_that("read_cross() takes other genotype and missing codes, quotes and blank lines", {
  lines <- c("id,m1,m2,m3", "", ",X,X,X", ",1.5,1.5,3", "\"i 1\",aa, ab ,?", "",
             "i2,ab,aa,aa")
  expect_warning(cross <- read_cross(write_lines_csv(lines), type = "bc",
                                     genotypes = c("aa", "ab"), na.strings = "?"),
                 "chromosome X is read as an autosome", fixed = TRUE)
  expect_identical(cross$geno$X,
                   matrix(c(1L, 2L, 2L, 1L, NA, 1L), 2L,
                          dimnames = list(c("i 1", "i2"), c("m1", "m2", "m3"))))
  expect_identical(cross$map$X, c(m1 = 1.5, m2 = 1.5, m3 = 3))
})

test_that("malformed files are rejected, naming the line and the column", {
  ok <- tiny_cross_lines()
  cases <- list(
    list(line = 4, text = "a,1.5,0,A,H,X,C",
         msg = "line 4, column 6: unknown genotype code \"X\" for marker \"m3\""),
    list(line = 3, text = ",,,0,ten,25,5",
         msg = "line 3, column 5: position of marker \"m2\" is \"ten\", not a number"),
    list(line = 3, text = ",,,0,10,,5",
         msg = "line 3, column 6: position of marker \"m3\" is missing"),
    list(line = 3, text = ",,,0,10,8,5",
         msg = "line 3, column 6: marker \"m3\" at 8 cM lies before the previous marker"),
    list(line = 5, text = "a,0,1,-,B,D,A",
         msg = "line 5, column 1: identifier \"a\" already used on line 4"),
    list(line = 1, text = "id,phe,sex,m1,m2,m1,m4",
         msg = "line 1, column 6: duplicate column name \"m1\""),
    list(line = 5, text = "b,0,1,-,B,D",
         msg = "line 5, column 7: 6 fields where the header has 7"),
    list(line = 6, text = "c,NA,0,H,H,NA,B,B",
         msg = "line 6, column 8: 8 fields where the header has 7"),
    list(line = 1, text = "id,phe,,m1,m2,m3,m4", msg = "line 1, column 3: empty column name"),
    list(line = 3, text = ",,2,0,10,25,5",
         msg = "line 3, column 3: column \"sex\" has a position but no chromosome on line 2"),
    list(line = 5, text = iconv("b\u00e9,0,1,-,B,D,A", "UTF-8", "latin1"),
         msg = "line 5: not valid UTF-8 text"),
    list(line = 2, text = "1,,,1,1,1,2",
         msg = "line 2, column 1: the first column holds the identifiers"),
    list(line = 6, text = ",NA,0,H,H,NA,B", msg = "line 6, column 1: missing identifier")
  )
  for (case in cases) {
    file <- write_lines_csv(replace(ok, case$line, case$text))
    err <- expect_error(read_cross(file, type = "f2"), case$msg, fixed = TRUE)
    expect_true(startsWith(conditionMessage(err), basename(file)))
  }
  # A backcross knows only A and H: the intercross codes are unknown to it.
  file <- write_lines_csv(c(ok[1:3], "a,1.5,0,A,H,H,A", "b,0,1,-,H,B,A"))
  expect_error(read_cross(file, type = "bc"),
               "line 5, column 6: unknown genotype code \"B\" for marker \"m3\"; expected one of A, H",
               fixed = TRUE)
})

test_that("spreadsheet and write.csv() habits read as the plain file does", {
  # Each variant once failed or read differently: CRLF endings, padded codes inside
  # quotes, padding commas after the last column, rows of empty cells, and NA where
  # write.csv() leaves the chromosome and position cells of non-marker columns.
  plain <- read_cross(write_lines_csv(tiny_cross_lines()), type = "f2")
  ok <- tiny_cross_lines()
  quoted <- ok
  quoted[4] <- "\"a\",\" 1.5\",0,\" A \",H ,\"B\",C"
  na_cells <- ok
  na_cells[2:3] <- c("NA,NA,NA,1,1,1,2", "NA,NA,NA,0,10,25,5")
  variants <- list(
    crlf = paste0(ok, "\r"),
    quoted = quoted,
    padded = c(paste0(ok[1:4], ",,"), ok[5:6], ",,,,,,,,"),
    empty_rows = c(ok[1:4], ",,,,,,", ok[5:6], ", ,,,,,"),
    na_cells = na_cells
  )
  for (name in names(variants)) {
    cross <- read_cross(write_lines_csv(variants[[name]]), type = "f2")
    expect_identical(cross, plain, label = name)
  }
  # Line numbers still count the skipped rows.
  file <- write_lines_csv(c(ok[1:3], ",,,,,,", ok[4], "a,0,1,-,B,D,A"))
  expect_error(read_cross(file, type = "f2"),
               "line 6, column 1: identifier \"a\" already used on line 5", fixed = TRUE)
})

test_that("an intercross file without partly informative codes takes three codes", {
  # Five codes were required, so such a file needed two made-up codes.
  lines <- c("id,m1,m2", ",1,1", ",0,10", "a,AA,AB", "b,BB,-")
  cross <- read_cross(write_lines_csv(lines), "f2", genotypes = c("AA", "AB", "BB"))
  expect_identical(unname(cross$geno[["1"]]), matrix(c(1L, 3L, 2L, NA), 2L))
  expect_error(read_cross(write_lines_csv(replace(lines, 5, "b,BB,C")), "f2",
                          genotypes = c("AA", "AB", "BB")),
               "line 5, column 3: unknown genotype code \"C\"", fixed = TRUE)
})

test_that("a chromosome named X is read with a warning that it is taken as an autosome", {
  lines <- c("id,m1,m2", ",X,X", ",0,10", "a,A,H", "b,B,B")
  expect_warning(cross <- read_cross(write_lines_csv(lines), type = "f2"),
                 "chromosome X is read as an autosome", fixed = TRUE)
  expect_identical(names(cross$geno), "X")
})

test_that("bad arguments of read_cross() are rejected, naming the argument", {
  file <- write_lines_csv(tiny_cross_lines())
  expect_error(read_cross(file, "f2", genotypes = c("A", "H", "B", "C")),
               "`genotypes` must be 5 or 3 distinct non-empty codes for type \"f2\"",
               fixed = TRUE)
  expect_error(read_cross(file, "bc", genotypes = c("A", "H", "B")),
               "`genotypes` must be 2 distinct non-empty codes for type \"bc\"", fixed = TRUE)
  expect_error(read_cross(file, "f2", na.strings = "A"),
               "`genotypes` and `na.strings` share the code \"A\"", fixed = TRUE)
  expect_error(read_cross(tempfile(), "f2"), "`file` must name an existing file",
               fixed = TRUE)
  expect_error(read_cross(write_lines_csv(tiny_cross_lines()[1:2]), "f2"),
               "expected a header row, a chromosome row and a position row", fixed = TRUE)
})

test_that("print() and summary() of a cross report counts and missing rates", {
  cross <- read_cross(write_lines_csv(tiny_cross_lines()), type = "f2")
  expect_identical(capture.output(print(cross)), c(
    "An intercross (F2): 3 individuals, 4 markers on 2 chromosome(s).",
    "Markers per chromosome: 1: 3, 2: 1",
    "Traits and covariates: phe, sex"
  ))
  s <- summary(cross)
  expect_identical(s$chromosomes$n_markers, c(3L, 1L))
  expect_identical(s$chromosomes$missing, c(2 / 9, 0))
  expect_identical(s$missing, 2 / 12)
  expect_identical(capture.output(print(s)), c(
    "An intercross (F2) with 3 individuals and 4 markers.",
    "Traits and covariates: phe, sex",
    "Missing genotypes: 16.7%",
    " chr markers length_cM missing",
    "   1       3      25.0   22.2%",
    "   2       1       0.0    0.0%"
  ))
})

test_that("the shipped example data are the read_cross() result of the shipped file", {
  file <- system.file("extdata", "example-cross.csv", package = "sorvex")
  expect_identical(read_cross(file, type = "f2"), sorvex::example_cross)
  expect_identical(dim(example_cross$pheno), c(300L, 3L))
  expect_identical(unname(vapply(example_cross$geno, ncol, 1L)), c(11L, 11L, 12L, 10L, 11L))
})
