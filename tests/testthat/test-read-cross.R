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
  # Without an X the sex column is read when every code reads; no direction column.
  expect_identical(cross$sex, c(a = "female", b = "male", c = "female"))
  expect_null(cross$cross_direction)
  expect_identical(cross$is_x, c(`1` = FALSE, `2` = FALSE))
})

test_that("read_cross() takes other genotype and missing codes, quotes and blank lines", {
  lines <- c("id,m1,m2,m3", "", ",7,7,7", ",1.5,1.5,3", "\"i 1\",aa, ab ,?", "",
             "i2,ab,aa,aa")
  cross <- read_cross(write_lines_csv(lines), type = "bc", genotypes = c("aa", "ab"),
                      na.strings = "?")
  expect_identical(cross$geno$`7`,
                   matrix(c(1L, 2L, 2L, 1L, NA, 1L), 2L,
                          dimnames = list(c("i 1", "i2"), c("m1", "m2", "m3"))))
  expect_identical(cross$map$`7`, c(m1 = 1.5, m2 = 1.5, m3 = 3))
})

test_that("malformed files are rejected with the line and column of the first problem", {
  # `at` is the condition's c(line, column): NA where the problem has no single place.
  # `what` tells which problem was found there.
  ok <- tiny_cross_lines()
  cases <- list(
    list(lines = replace(ok, 4, "a,1.5,0,A,H,X,C"), at = c(4, 6), what = "unknown genotype code"),
    list(lines = replace(ok, 3, ",,,0,ten,25,5"), at = c(3, 5), what = "is \"ten\", not a number"),
    list(lines = replace(ok, 3, ",,,0,10,,5"), at = c(3, 6), what = "\"m3\" is missing"),
    list(lines = replace(ok, 3, ",,,0,10,8,5"), at = c(3, 6), what = "lies before the previous"),
    list(lines = replace(ok, 5, "a,0,1,-,B,D,A"), at = c(5, 1), what = "already used on line 4"),
    list(lines = replace(ok, 1, "id,phe,sex,m1,m2,m1,m4"), at = c(1, 6),
         what = "duplicate column name \"m1\""),
    list(lines = replace(ok, 5, "b,0,1,-,B,D"), at = c(5, 7), what = "6 fields where"),
    list(lines = replace(ok, 6, "c,NA,0,H,H,NA,B,B"), at = c(6, 8), what = "8 fields where"),
    list(lines = replace(ok, 5, "b"), at = c(5, 2), what = "1 field where the header has 7"),
    list(lines = replace(ok, 1, "id,phe,,m1,m2,m3,m4"), at = c(1, 3), what = "empty column name"),
    list(lines = replace(ok, 1, ",,,"), at = c(1, 1), what = "empty column name"),
    list(lines = replace(ok, 3, ",,2,0,10,25,5"), at = c(3, 3),
         what = "column \"sex\" has a position but no chromosome on line 2"),
    list(lines = replace(ok, 2, "1,,,1,1,1,2"), at = c(2, 1), what = "holds the identifiers"),
    list(lines = replace(ok, 2, ",,,,,,"), at = c(2, 2), what = "no column has a chromosome"),
    list(lines = replace(ok, 6, ",NA,0,H,H,NA,B"), at = c(6, 1), what = "missing identifier"),
    list(lines = replace(ok, 6, "c,n.d.,0,H,H,NA,B"), at = c(6, 2),
         what = "column \"phe\" holds numbers but 1 cell that is not: \"n.d.\" on line 6"),
    list(lines = replace(ok, 5, iconv("b\u00e9,0,1,-,B,D,A", "UTF-8", "latin1")), at = c(5, NA),
         what = "not valid UTF-8 text"),
    list(lines = replace(ok, 4, "\"a,1.5,0,A,H,B,C"), at = c(4, NA), what = "unbalanced quotes"),
    list(lines = ok[1:2], at = c(NA, NA), what = "found 2 non-blank lines"),
    list(lines = c(ok[1:3], ",,,,,,"), at = c(NA, NA), what = "no individuals")
  )
  for (case in cases) {
    file <- write_lines_csv(case$lines)
    cnd <- expect_sorvex_error(read_cross(file, type = "f2"), "file")
    expect_identical(c(cnd$line, cnd$column), as.integer(case$at), label = case$what)
    expect_identical(cnd$file, file)
    expect_match(conditionMessage(cnd), case$what, fixed = TRUE)
  }
})

test_that("a column of numbers with cells that are not says which and how to read them", {
  # Read as text without a word, such a trait would fail only later, in pmscan().
  lines <- c("id,phe,strain,flag,m1", ",,,,1", ",,,,0",
             sprintf("i%d,%s,%s,%s,A", 1:6, c("1.5", "n.d.", "0", "x", "n.d.", "2"),
                     c("B6", "129", "DBA", "129", "B6", "B6"),
                     c("TRUE", "FALSE", "", "T", "F", "NA")))
  file <- write_lines_csv(lines)
  cnd <- expect_sorvex_error(read_cross(file), "file")
  expect_identical(c(cnd$line, cnd$column), c(5L, 2L))
  expect_identical(conditionMessage(cnd), paste0(
    basename(file), ", line 5, column 2: column \"phe\" holds numbers but 3 cells that are not: ",
    "\"n.d.\" on line 5, \"x\" on line 7, \"n.d.\" on line 8. If they mean a missing value, ",
    "declare them missing: `na.strings = c(\"-\", \"NA\", \"n.d.\", \"x\")`."
  ))
  # Doing as it says reads them as missing; the columns of categories read as before,
  # "129" a strain among others and the logical column as logical.
  cross <- read_cross(file, na.strings = c("-", "NA", "n.d.", "x"))
  expect_identical(cross$pheno, data.frame(
    id = sprintf("i%d", 1:6), phe = c(1.5, NA, 0, NA, NA, 2),
    strain = c("B6", "129", "DBA", "129", "B6", "B6"), flag = c(TRUE, FALSE, NA, TRUE, FALSE, NA)
  ))
  # More than three are counted, not listed; sex codes that mix digits and words read.
  lines <- c("id,phe,sex,m1", ",,,1", ",,,0",
             sprintf("i%d,%s,%s,A", 1:6, c("?", "?", "1", "2", "?", "?"), c(0, 1, "m", "f", 0, 1)))
  file <- write_lines_csv(lines)
  expect_error(read_cross(file), paste0(
    "\"?\" on line 4, \"?\" on line 5, \"?\" on line 8 and 1 more. If they mean a missing ",
    "value, declare them missing: `na.strings = c(\"-\", \"NA\", \"?\")`."
  ), fixed = TRUE, class = "sorvex_error_file")
  cross <- read_cross(file, na.strings = "?")
  expect_identical(cross$pheno$phe, c(NA, NA, 1L, 2L, NA, NA))
  expect_identical(cross$pheno$sex, c("0", "1", "m", "f", "0", "1"))
  expect_identical(unname(cross$sex), c("female", "male", "male", "female", "female", "male"))
})

test_that("genotype codes of the other cross type say which type reads them", {
  # An intercross read with the default type failed on "B" with no word of `type`.
  hint <- "The codes are those of an intercross (F2): read it with `type = \"f2\"`"
  ok <- tiny_cross_lines()
  cases <- list(
    list(lines = ok, args = list(), hint = TRUE),
    list(lines = ok, args = list(type = "bc"), hint = TRUE),
    # A code of neither type, or codes of the caller's own, leave the type open.
    list(lines = replace(ok, 6, "c,NA,0,H,H,NA,X"), args = list(), hint = FALSE),
    list(lines = ok, args = list(genotypes = c("A", "H")), hint = FALSE)
  )
  for (case in cases) {
    file <- write_lines_csv(case$lines)
    cnd <- expect_sorvex_error(do.call(read_cross, c(list(file), case$args)), "file")
    expect_match(conditionMessage(cnd), "unknown genotype code \"B\"", fixed = TRUE)
    expect_identical(grepl(hint, conditionMessage(cnd), fixed = TRUE), case$hint,
                     label = deparse(case$args))
  }
  # Only a reader who left `type` out is told of the default.
  default <- "(without `type`, a file is read as a backcross)."
  file <- write_lines_csv(ok)
  expect_match(conditionMessage(expect_error(read_cross(file))), default, fixed = TRUE)
  expect_no_match(conditionMessage(expect_error(read_cross(file, "bc"))), default, fixed = TRUE)
  expect_identical(read_cross(write_lines_csv(ok), type = "f2")$type, "f2")
})

# Writes `lines` ended by `eol` as bytes, each "<NUL>" a zero byte.
write_nul_csv <- function(lines, eol = "\n") {
  parts <- strsplit(paste0(paste(lines, collapse = eol), eol), "<NUL>", fixed = TRUE)[[1L]]
  bytes <- unlist(lapply(parts, function(p) c(charToRaw(p), as.raw(0L))), use.names = FALSE)
  file <- tempfile(fileext = ".csv")
  writeBin(bytes[-length(bytes)], file)
  file
}

test_that("a NUL byte anywhere is an error at its line, never a lost row or cell", {
  # A NUL at the start of a row dropped the individual; one in a cell dropped the cell.
  ok <- tiny_cross_lines()
  cases <- list(
    list(lines = replace(ok, 5, "<NUL>b,0,1,-,B,D,A"), eol = "\n", line = 5),
    list(lines = replace(ok, 5, "b,0,1,-,B,D,<NUL>"), eol = "\n", line = 5),
    list(lines = replace(ok, 5, "b,0,1,-,B,D,A<NUL>"), eol = "\n", line = 5),
    list(lines = replace(ok, 1, "id,phe,sex,m1,m<NUL>2,m3,m4"), eol = "\n", line = 1),
    list(lines = c(ok[1:5], "", "c,NA,0,H,H,NA,<NUL>B"), eol = "\n", line = 7),
    list(lines = replace(ok, 6, "c,NA,0,H,H,NA,<NUL>B"), eol = "\r\n", line = 6),
    list(lines = replace(ok, 6, "<NUL>c,NA,0,H,H,NA,B"), eol = "\r", line = 6)
  )
  for (case in cases) {
    file <- write_nul_csv(case$lines, case$eol)
    cnd <- expect_sorvex_error(read_cross(file, type = "f2"), "file")
    expect_identical(c(cnd$line, cnd$column), c(as.integer(case$line), NA),
                     label = case$lines[case$line])
    expect_match(conditionMessage(cnd), "a NUL byte", fixed = TRUE)
    # The file is scanned a block at a time; where the blocks end does not matter.
    cnd <- expect_sorvex_error(sorvex:::check_no_nul(file, block = 7L), "file")
    expect_identical(cnd$line, as.integer(case$line))
  }
  # UTF-16 text is all NULs, and says what it is.
  file <- tempfile(fileext = ".csv")
  writeBin(c(as.raw(c(0xff, 0xfe)), iconv(paste(ok, collapse = "\n"), "UTF-8", "UTF-16LE",
                                          toRaw = TRUE)[[1L]]), file)
  expect_error(read_cross(file, type = "f2"), "line 1: the file is UTF-16 text",
               class = "sorvex_error_file")
  # A compressed file holds zero bytes of its own, and reads as its text does.
  file <- tempfile(fileext = ".csv.gz")
  con <- gzfile(file, "w")
  writeLines(ok, con)
  close(con)
  expect_true(as.raw(0L) %in% readBin(file, "raw", file.size(file)))
  expect_identical(read_cross(file, type = "f2"),
                   read_cross(write_lines_csv(ok), type = "f2"))
})

test_that("a failed read names the file, line and column in its fields and its message", {
  file <- write_lines_csv(replace(tiny_cross_lines(), 5, "b,0,1,-,X,Y,A"))
  cnd <- tryCatch(read_cross(file, type = "f2"), sorvex_error_file = function(e) e)
  expect_identical(cnd[c("file", "line", "column")], list(file = file, line = 5L, column = 5L))
  expect_identical(conditionMessage(cnd), paste0(
    basename(file), ", line 5, column 5: unknown genotype code \"X\" for marker \"m2\"; ",
    "expected one of A, H, B, C, D or a missing code (1 more unknown code in the file)."
  ))
  # A backcross knows only A and H: the intercross codes are unknown to it.
  file <- write_lines_csv(c(tiny_cross_lines()[1:3], "a,1.5,0,A,H,H,A", "b,0,1,-,B,B,B"))
  expect_error(read_cross(file, type = "bc"), paste0(
    "line 5, column 5: unknown genotype code \"B\" for marker \"m2\"; expected one of A, H ",
    "or a missing code (2 more unknown codes in the file)."
  ), fixed = TRUE)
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
  cnd <- expect_sorvex_error(read_cross(file, type = "f2"), "file")
  expect_identical(c(cnd$line, cnd$column), c(6L, 1L))
  expect_match(conditionMessage(cnd), "already used on line 5", fixed = TRUE)
})

test_that("an intercross file without partly informative codes takes three codes", {
  # Three codes suffice: such a file needs no made-up codes for the partial calls.
  lines <- c("id,m1,m2", ",1,1", ",0,10", "a,AA,AB", "b,BB,-")
  cross <- read_cross(write_lines_csv(lines), "f2", genotypes = c("AA", "AB", "BB"))
  expect_identical(unname(cross$geno[["1"]]), matrix(c(1L, 3L, 2L, NA), 2L))
  cnd <- expect_sorvex_error(read_cross(write_lines_csv(replace(lines, 5, "b,BB,C")), "f2",
                                        genotypes = c("AA", "AB", "BB")), "file")
  expect_identical(c(cnd$line, cnd$column), c(5L, 3L))
})

test_that("bad arguments of read_cross() are rejected, naming the argument", {
  file <- write_lines_csv(tiny_cross_lines())
  cases <- list(
    list(arg = "type", args = list(type = "intercross")),
    list(arg = "type", args = list(type = NA)),
    list(arg = "genotypes", args = list(genotypes = c("A", "H", "B", "C"))),
    list(arg = "genotypes", args = list(type = "bc", genotypes = c("A", "H", "B"))),
    list(arg = "genotypes", args = list(genotypes = c("A", "H", "B", "C", "A"))),
    list(arg = "genotypes", args = list(genotypes = c("A", "H", ""))),
    list(arg = "na.strings", args = list(na.strings = "A")),
    list(arg = "na.strings", args = list(na.strings = NA_character_)),
    list(arg = "na.strings", args = list(na.strings = 1)),
    list(arg = "file", args = list(file = tempfile())),
    list(arg = "file", args = list(file = tempdir())),
    list(arg = "file", args = list(file = c(file, file))),
    list(arg = "file", args = list(file = NA))
  )
  for (case in cases) {
    args <- utils::modifyList(list(file = file, type = "f2"), case$args)
    expect_sorvex_error(do.call(read_cross, args), "argument", case$arg)
  }
  # The message says what was expected, for the cross type asked for.
  expect_error(read_cross(file, "f2", genotypes = c("A", "H", "B", "C")),
               "`genotypes` must be 5 or 3 distinct non-empty codes for type \"f2\"",
               fixed = TRUE)
  expect_error(read_cross(file, "f2", na.strings = "A"),
               "`genotypes` and `na.strings` share the code \"A\"", fixed = TRUE)
})

test_that("print() and summary() of a cross report counts and missing rates", {
  cross <- read_cross(write_lines_csv(tiny_cross_lines()), type = "f2")
  expect_identical(capture.output(print(cross)), c(
    "An intercross (F2): 3 individuals, 4 markers on 2 chromosomes.",
    "Markers per chromosome: 1: 3, 2: 1",
    "Sexes: 2 females, 1 male",
    "Traits and covariates: phe, sex"
  ))
  s <- summary(cross)
  expect_identical(s$chromosomes$n_markers, c(3L, 1L))
  expect_identical(s$chromosomes$missing, c(2 / 9, 0))
  expect_identical(s$missing, 2 / 12)
  expect_identical(capture.output(print(s)), c(
    "An intercross (F2) with 3 individuals and 4 markers.",
    "Sexes: 2 females, 1 male",
    "Traits and covariates: phe, sex",
    "Missing genotypes: 16.7%",
    " chr markers length_cM missing",
    "   1       3      25.0   22.2%",
    "   2       1       0.0    0.0%"
  ))
  # One of each, in the singular.
  one <- read_cross(write_lines_csv(c("id,m1", ",1", ",0", "a,A")), type = "bc")
  expect_identical(capture.output(print(one))[1],
                   "A backcross: 1 individual, 1 marker on 1 chromosome.")
  expect_identical(capture.output(print(summary(one)))[1],
                   "A backcross with 1 individual and 1 marker.")
})

test_that("the shipped example data are the read_cross() result of the shipped file", {
  file <- system.file("extdata", "example-cross.csv", package = "sorvex")
  expect_identical(read_cross(file, type = "f2"), sorvex::example_cross)
  expect_identical(dim(example_cross$pheno), c(300L, 4L))
  expect_identical(unname(vapply(example_cross$geno, ncol, 1L)),
                   c(11L, 11L, 12L, 10L, 11L, 9L))
  expect_identical(names(example_cross$is_x)[example_cross$is_x], "X")
  # Both sexes and both directions, about half each.
  expect_true(all(table(example_cross$sex, example_cross$cross_direction) > 50))
})
