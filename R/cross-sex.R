# Sex, cross direction and the X chromosome of a cross read from a file (read_cross()):
# which chromosome is X, and each individual's sex and direction from their columns.

# Chromosome names that mean the X chromosome.
is_x_name <- function(chr_names) grepl("^(chr)?x$", chr_names, ignore.case = TRUE)

# The codes of the sex column, compared in lower case without white space, and what
# each means. The direction's codes are the design's (cross_info()).
sex_codes <- c(f = "female", female = "female", `0` = "female",
               m = "male", male = "male", `1` = "male")

# list(is_x, sex, cross_direction) of a cross read from `file`: `lines` are the file
# lines of the header and the chromosome row. With an X chromosome every individual
# needs a readable sex and direction (a missing column is an assumption, said in a
# message); without one a column that does not read throughout is left out (NULL).
read_sex_and_x <- function(body, header, layout, info, na.strings, lines, file) {
  is_x <- x_chromosome_flags(layout, header, lines[2L], file)
  x_chr <- names(is_x)[is_x]
  has_x <- length(x_chr) > 0L
  if (has_x && is.null(info$x)) {
    fail_file(file, lines[2L], layout$cols[match(x_chr, layout$chr)], paste0(
      "%s: chromosome \"%s\" is named as the X chromosome. Give it another name if it is ",
      "an autosome."), info$no_x, x_chr)
  }
  design <- info$x
  # The identifier column is never one of them.
  cols <- setdiff(which(!layout$is_marker), 1L)
  sex_col <- named_column(header, cols, "sex", "sex", lines[1L], file)
  dir_col <- named_column(header, cols, "cross_direction", "cross direction", lines[1L], file)
  sex <- if (!is.null(sex_col)) {
    coded_column(body, sex_col, sex_codes, "sex", "f, female or 0 (female), m, male or 1 (male)",
                 na.strings, has_x, file)
  } else if (has_x) {
    assume_female(length(body$line), x_chr)
  }
  direction <- if (!is.null(dir_col) && !is.null(design)) {
    coded_column(body, dir_col, design$direction_codes, "cross direction",
                 design$direction_text, na.strings, has_x, file)
  } else if (has_x) {
    assume_direction(length(body$line), info, x_chr)
  }
  if (has_x && !is.na(design$drop_direction) && !is.null(dir_col)) {
    check_one_direction(body, direction, dir_col, file)
  }
  ids <- body$cells[, 1L]
  list(is_x = is_x, sex = if (!is.null(sex)) stats::setNames(sex, ids),
       cross_direction = if (!is.null(direction)) stats::setNames(direction, ids))
}

# TRUE for the chromosome named as X, by chromosome name; two such names are an error
# located at the first marker of the second.
x_chromosome_flags <- function(layout, header, line, file) {
  is_x <- stats::setNames(is_x_name(layout$chr_names), layout$chr_names)
  if (sum(is_x) > 1L) {
    both <- layout$chr_names[is_x]
    fail_file(file, line, layout$cols[match(both[2L], layout$chr)],
              "chromosomes \"%s\" and \"%s\" both name the X chromosome; a cross has one.",
              both[1L], both[2L])
  }
  is_x
}

# The column among `cols` whose name is `name` in any case, or NULL; two are an error.
named_column <- function(header, cols, name, what, line, file) {
  hit <- cols[tolower(header[cols]) == name]
  if (length(hit) > 1L) {
    fail_file(file, line, hit[2L], "columns \"%s\" and \"%s\" both give the %s; keep one.",
              header[hit[1L]], header[hit[2L]], what)
  }
  if (length(hit)) hit
}

# The values that `codes` gives the cells of column `col`, or NULL when some cell is
# missing or not a code and the column is not `required`; when it is, the first such
# cell is the error.
coded_column <- function(body, col, codes, what, expected, na.strings, required, file) {
  text <- body$cells[, col]
  key <- tolower(gsub("[[:space:]]", "", text))
  value <- unname(codes[match(key, names(codes))])
  bad <- which(is.na(value))
  if (!length(bad)) return(value)
  if (!required) return(NULL)
  r <- bad[1L]
  id <- body$cells[r, 1L]
  if (text[r] == "" || text[r] %in% na.strings) {
    fail_file(file, body$line[r], col, paste0("%s of individual \"%s\" is missing; with an X ",
                                              "chromosome every individual needs one."), what, id)
  }
  fail_file(file, body$line[r], col, "%s \"%s\" of individual \"%s\" is not one of %s.", what,
            text[r], id, expected)
}

# Without a sex column every individual is taken as female: said, and kept in the cross.
assume_female <- function(n_ind, x_chr) {
  inform("sorvex_message_sex_assumed", list(chr = x_chr, n_ind = n_ind),
         paste0("No `sex` column: every individual is taken as female on the X chromosome ",
                "(%s); `cross$sex` records it."), x_chr)
  rep("female", n_ind)
}

# Without a direction column every individual is taken to be of direction 0: said, and
# kept in the cross.
assume_direction <- function(n_ind, info, x_chr) {
  inform("sorvex_message_direction_assumed", list(chr = x_chr, type = info$type),
         "No `cross_direction` column: %s on chromosome %s; `cross$cross_direction` records it.",
         info$x$direction_assumed, x_chr)
  integer(n_ind)
}

# A backcross with an X chromosome has one direction: X segregates in all of it or in
# none. The first individual of another direction than the first is the error.
check_one_direction <- function(body, direction, col, file) {
  r <- which(direction != direction[1L])
  if (!length(r)) return(invisible())
  r <- r[1L]
  parent <- c("mother", "father")
  fail_file(file, body$line[r], col, paste0(
    "individual \"%s\" has cross direction %d (F1 %s) but individual \"%s\" on line %d has %d ",
    "(F1 %s); the individuals of a backcross with an X chromosome need one direction."),
    body$cells[r, 1L], direction[r], parent[direction[r] + 1L], body$cells[1L, 1L],
    body$line[1L], direction[1L], parent[direction[1L] + 1L])
}
