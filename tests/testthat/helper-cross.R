# Builders for crosses: a CSV file from lines of text, and small crosses made directly.

# Writes lines to a temporary .csv file and returns its path.
write_lines_csv <- function(lines) {
  file <- tempfile(fileext = ".csv")
  writeLines(lines, file, useBytes = TRUE)  # keeps bytes that are not UTF-8 as written
  file
}

# A valid small F2 file: id, one trait, four markers on two chromosomes, three rows.
tiny_cross_lines <- function() {
  c("id,phe,sex,m1,m2,m3,m4",
    ",,,1,1,1,2",
    ",,,0,10,25,5",
    "a,1.5,0,A,H,B,C",
    "b,0,1,-,B,D,A",
    "c,NA,0,H,H,NA,B")
}

# A cross object made directly from genotype matrices (rows individuals) and maps.
make_cross <- function(geno, map, type) {
  n_ind <- nrow(geno[[1L]])
  id <- sprintf("i%d", seq_len(n_ind))
  for (chr in names(geno)) {
    storage.mode(geno[[chr]]) <- "integer"
    dimnames(geno[[chr]]) <- list(id, names(map[[chr]]))
  }
  structure(list(pheno = data.frame(id = id, stringsAsFactors = FALSE), id = id,
                 geno = geno, map = map, type = type,
                 codes = c("A", "H", "B", "C", "D")[seq_len(if (type == "bc") 2L else 5L)]),
            class = "cross")
}

# A small file with an autosome (m1, m2) and an X chromosome named `x_name` (m3, m4):
# one row per element of `sex` and `direction` (codes as written in the file; NULL
# leaves the column out), genotypes from `geno` (one string of four codes per row).
x_cross_lines <- function(sex = c("f", "m", "f", "m"), direction = c("0", "0", "1", "1"),
                          geno = c("A,H,A,H", "H,A,A,H", "A,H,H,H", "H,H,H,A"),
                          x_name = "X") {
  n <- max(length(sex), length(direction))
  extra <- c(if (!is.null(sex)) "sex", if (!is.null(direction)) "cross_direction")
  blank <- paste(rep("", length(extra) + 2L), collapse = ",")
  rows <- vapply(seq_len(n), function(i) {
    paste(c(sprintf("i%d", i), "1", sex[i], direction[i], geno[i]), collapse = ",")
  }, "")
  c(paste(c("id", "phe", extra, "m1,m2,m3,m4"), collapse = ","),
    paste0(blank, ",1,1,", x_name, ",", x_name),
    paste0(blank, ",0,10,0,20"),
    rows)
}
