# Reading a cross from the comma-separated layout: header, chromosome row, position row,
# then one row per individual.

#' Read an experimental cross from a comma-separated file
#'
#' Reads the common layout of a cross: a header row of column names
#' (an identifier column first, then trait and covariate columns, then one column per
#' marker); a second row giving each marker's chromosome, blank under the other
#' columns; a third row giving each marker's position in cM, blank under the other
#' columns; then one row per individual. A column is a marker exactly when its
#' chromosome cell is not blank (a cell holding one of `na.strings` counts as blank in
#' the chromosome and position rows). Blank lines and rows of empty cells are skipped,
#' as are empty cells after the last column name; fields may be quoted, and white space
#' around a field, inside quotes or not, is dropped. The file must be UTF-8 (or ASCII)
#' text; line endings may be those of Unix, Windows or old Mac OS.
#'
#' A non-marker column reads as numbers when most of its distinct values are numbers;
#' a cell there that is neither a number nor missing is then an error naming the
#' column, its first such cells with their lines, and the `na.strings` that would read
#' them as missing. Other columns (categories, such as strain names, one of which may be
#' a number) are read as text or logical values. The `sex` and `cross_direction`
#' columns are read by their own codes.
#'
#' Within a chromosome, markers keep their order in the file, and positions must not
#' decrease along it (two markers may share a position). Chromosomes keep the order in
#' which they first appear.
#'
#' @section Genotype codes:
#' Each genotype is stored as the integer code of its cell: the place of the cell's
#' code in `genotypes`, whose default for each design is in the table; a missing
#' genotype is `NA`. A code stands for one class or, when the call is partly
#' informative, for any of a few (see [cross-types] for the designs).
#'
#' | `type` | integer code = default file code: classes | codes in `genotypes` |
#' |---|---|---|
#' | `"bc"`, `"bc2"`, `"bc3"`, ... | 1 = `A`: AA; 2 = `H`: AB | 2 |
#' | `"f2"`, `"f3"`, ...; `"bc1f2"`, `"bc2f3"`, ... | 1 = `A`: AA; 2 = `H`: AB; 3 = `B`: BB | 5, or 3 |
#' | | 4 = `C`: AA or AB (not BB); 5 = `D`: AB or BB (not AA) | |
#' | `"dh"`, `"ril_self"`, `"ril_sib"` | 1 = `A`: AA; 2 = `B`: BB | 2 |
#' | `"haploid"` | 1 = `A`: A; 2 = `B`: B | 2 |
#' | `"fourway"` | 1 = `AC`, 2 = `AD`, 3 = `BC`, 4 = `BD`: that class | 10, or 4 |
#' | | 5 = `A`: AC or AD; 6 = `B`: BC or BD | |
#' | | 7 = `C`: AC or BC; 8 = `D`: AD or BD | |
#' | | 9 = `AC/BD`: AC or BD; 10 = `AD/BC`: AD or BC | |
#'
#' With fewer codes than the most in `genotypes`, a file has only the first ones: the
#' full calls.
#'
#' In a four-way cross (A × B) × (C × D) the first letter is the allele from the mother
#' (the A × B hybrid), the second the one from the father (C × D). `A` or `B` is a call
#' of the mother's allele alone, the father's unknown; `C` or `D` one of the father's
#' alone; `AC/BD` and `AD/BC` are calls that tell only which of two pairs the
#' individual has, as when an allele of the mother and one of the father look alike.
#' The later generations and advanced backcrosses read as the design of their classes:
#' F_t and BC_sF_t as an intercross, BC_s as a backcross.
#'
#' @section Sex, cross direction and the X chromosome:
#' A chromosome named `X` or `chrX` (in any case) is the X chromosome; every other
#' chromosome is an autosome. A file may name one X chromosome, for the designs that
#' have one: the backcross, the F2, lines by sib mating and the four-way cross. In a
#' file of any other design (doubled haploids, haploids, lines by selfing, later
#' generations and advanced backcrosses) a chromosome named as X is an error at its
#' first marker.
#'
#' The sex comes from a non-marker column named `sex` (in any case). Its codes are read
#' in any case with white space dropped: `f`, `female` or `0` for a female, `m`, `male`
#' or `1` for a male (so `0` means female).
#'
#' The cross direction comes from a column named `cross_direction` (in any case), read
#' with the codes of the design:
#'
#' | `type` | direction 0 | direction 1 |
#' |---|---|---|
#' | `"bc"` | `0` or `mother`: the F1 parent is the mother | `1` or `father`: the F1 parent is the father |
#' | `"f2"` | `0` or `A`: the F1 father's mother was of strain A | `1` or `B`: she was of strain B |
#' | `"ril_sib"` | `0` or `A`: the lines descend from an A mother and a B father | `1` or `B`: from a B mother |
#' | `"fourway"` | `0` or `C`: the father's X is of strain C | `1` or `D`: of strain D |
#'
#' In an intercross every daughter receives her F1 father's X unrecombined, and in a
#' four-way cross her father's; in a backcross of direction 1 the offspring's X does
#' not segregate, and [calc_genoprob()] leaves it out. The individuals of a backcross
#' with an X chromosome must all have one direction.
#'
#' With an X chromosome, a missing or unreadable sex or direction is an error located at
#' its cell. Without one, both play no part in the genotypes: a column whose codes do not
#' all read leaves `sex` (or `cross_direction`) `NULL`. A cross with an X chromosome and
#' no `sex` column has every individual taken as female, said in a message of class
#' `sorvex_message_sex_assumed`; without a `cross_direction` column every individual is
#' taken to be of direction 0, said in a message of class
#' `sorvex_message_direction_assumed`. Either way the assumption is in the result, never
#' silent. The columns stay in `pheno` as read.
#'
#' Males are hemizygous on X, and are typed with the codes of their one X:
#'
#' | `type` | a male's codes on X |
#' |---|---|
#' | `"bc"` | `A`: AY; `H`: BY |
#' | `"f2"` | `A`: AY; `B`: BY; `C` ("not BB"): AY; `D` ("not AA"): BY |
#' | `"ril_sib"` | `A`: AY; `B`: BY |
#' | `"fourway"` | `A`: AY; `B`: BY (the mother's allele) |
#'
#' A female's codes on X are those of the autosomes. Calls that an individual cannot
#' have on X (a heterozygous call in an intercross male, BB in a female whose other X is
#' A, AA in one whose other X is B; in a four-way cross a call of the father's allele in
#' a male, or one of the strain her father's X is not in a female) are read and kept as
#' they are in `geno`: [calc_genoprob()] takes them as typing errors that carry no
#' information, and says how many there are.
#'
#' @param file path of the file to read.
#' @param type the design, one of those of [cross-types]: `"bc"` for a backcross
#'   (the default), `"f2"` for an intercross, `"f3"`, ... for later generations,
#'   `"bc2"`, `"bc1f2"`, ... for advanced backcrosses, `"dh"`, `"haploid"`,
#'   `"ril_self"`, `"ril_sib"` or `"fourway"`.
#' @param genotypes the codes used in the file, in the order of the integer codes (see
#'   "Genotype codes"): as many as the table allows for `type`. The default is the
#'   design's default codes. Codes are compared after white space is dropped, and case
#'   matters.
#' @param na.strings cell values that mean "missing", for genotypes and for the other
#'   columns alike. An empty cell is always missing.
#' @return An object of class `cross`, a list with
#'   * `pheno`: data frame of the non-marker columns, one row per individual, the
#'     identifier column first (values converted with [utils::type.convert()]);
#'   * `id`: character vector of the individuals' identifiers;
#'   * `geno`: named list, one integer matrix per chromosome (individuals in rows,
#'     named by `id`; markers in columns, named by marker);
#'   * `map`: named list, one named numeric vector of marker positions (cM) per
#'     chromosome;
#'   * `type`: the design's name, in lower case (`"bc1"` is `"bc"`);
#'   * `codes`: the genotype codes that were read;
#'   * `sex`: `NULL`, or a character vector of `"female"` and `"male"`, one per
#'     individual, named by `id`;
#'   * `cross_direction`: `NULL`, or an integer vector of 0 and 1, one per individual,
#'     named by `id`;
#'   * `is_x`: a logical vector named by chromosome (those of `geno`), `TRUE` for the X
#'     chromosome.
#'
#' A `cross` made by hand without `sex`, `cross_direction` and `is_x` has no X
#' chromosome: all its chromosomes are autosomes.
#'
#' Errors name the file, the line and the column of the first problem found: an
#' unknown genotype code, a position that is missing, not a number or smaller than the
#' one before it on the same chromosome, a position under a column without a
#' chromosome, a duplicated identifier or column name, an empty column name, a row whose
#' number of fields differs from the header's, text that is not UTF-8, two chromosomes
#' named as X, an X chromosome in a design without one, two columns for the sex or the
#' direction, or (with an X chromosome) a missing or unknown sex or direction code and a
#' backcross of both directions. Such an error has class `sorvex_error_file` and carries
#' the place in its fields `file`, `line` and `column` (`NA` where the problem has no
#' single place, such as a file with too few lines); a bad argument is a
#' `sorvex_error_argument` (see [sorvex-conditions]).
#'
#' The same errors come from a column of numbers with cells that are not (see above),
#' and from a NUL byte anywhere in the file (`column` `NA`), which would otherwise cut
#' its line short. The error for an unknown genotype code, when `genotypes` is not
#' given and every code of the file is a default code of another design, says to read
#' the file with that `type`: of the designs whose codes fit, those with the fewest
#' codes (the inbred designs and haploids, which share `A` and `B`, are named together).
#'
#' Three example files are shipped, each simulated by a script of the package's
#' `data-raw/` with five autosomes, an X chromosome and a trait with a point mass at 0:
#' `example-cross.csv`, an F2 of 300 individuals (read into [example_cross]);
#' `example-ril.csv`, 200 recombinant inbred lines by sib mating (`type = "ril_sib"`);
#' and `example-fourway.csv`, a four-way cross of 300 individuals with partly
#' informative markers of each kind (`type = "fourway"`).
#' @examples
#' file <- system.file("extdata", "example-cross.csv", package = "sorvex")
#' cross <- read_cross(file, type = "f2")
#' cross
#' summary(cross)
#'
#' lines <- read_cross(system.file("extdata", "example-ril.csv", package = "sorvex"),
#'                     type = "ril_sib")
#' lines
#' fourway <- read_cross(system.file("extdata", "example-fourway.csv", package = "sorvex"),
#'                       type = "fourway")
#' table(unlist(lapply(fourway$geno, function(g) fourway$codes[g])))
#' @export
read_cross <- function(file, type = "bc", genotypes = NULL, na.strings = c("-", "NA")) {
  type_given <- !missing(type)
  info <- check_cross_type(type)
  type <- info$type
  # Without codes of their own, a file's codes may show it to be of another type.
  other_types <- if (is.null(genotypes)) setdiff(suggested_types, type) else character(0)
  genotypes <- check_read_args(file, info, genotypes, na.strings)
  rows <- drop_padding(read_fields(file), file)
  header <- check_header(rows, file)
  layout <- marker_layout(rows, header, na.strings, file)
  body <- individual_rows(rows, file)
  id <- check_ids(body, na.strings, file)
  geno <- genotype_matrix(body, layout$cols, header, genotypes, na.strings, file,
                          other_types, type_given)
  by_chr <- split_by_chromosome(geno, layout, header, id)
  sexes <- read_sex_and_x(body, header, layout, info, na.strings, rows$line[1:2], file)
  pheno <- pheno_frame(body, which(!layout$is_marker), header, id, info, na.strings, file)
  structure(list(pheno = pheno, id = id, geno = by_chr$geno, map = by_chr$map, type = type,
                 codes = genotypes, sex = sexes$sex, cross_direction = sexes$cross_direction,
                 is_x = sexes$is_x), class = "cross")
}

# Checks the arguments other than `type`, in the order a user reads them, and returns
# the genotype codes (the default ones of the cross type when `genotypes` is NULL).
check_read_args <- function(file, info, genotypes, na.strings) {
  if (is.null(genotypes)) genotypes <- info$codes
  check_codes(genotypes, info$code_counts, info$type, na.strings)
  if (!is.character(na.strings) || anyNA(na.strings)) {
    fail_arg("na.strings", "`na.strings` must be a character vector without NA.")
  }
  check_cross_file(file)
  genotypes
}

check_cross_file <- function(file) {
  ok <- is.character(file) && length(file) == 1L && !is.na(file) && file.exists(file) &&
    !dir.exists(file)
  if (!ok) fail_arg("file", "`file` must name an existing file, not %s.", deparse(file)[1])
  invisible(file)
}

check_codes <- function(genotypes, n_codes, type, na.strings) {
  ok <- is.character(genotypes) && length(genotypes) %in% n_codes && !anyNA(genotypes) &&
    all(genotypes != "") && !anyDuplicated(genotypes)
  if (!ok) {
    fail_arg("genotypes",
             "`genotypes` must be %s distinct non-empty codes for type \"%s\", not %s.",
             paste(n_codes, collapse = " or "), type, deparse(genotypes)[1])
  }
  # The codes are valid on their own: the missing codes are what overlap them.
  clash <- intersect(genotypes, na.strings)
  if (length(clash)) {
    fail_arg("na.strings", "`genotypes` and `na.strings` share the code \"%s\".", clash[1L])
  }
  invisible(genotypes)
}

# Every non-blank line of the file as a character vector of fields (quotes honoured,
# white space around fields dropped), with the line numbers they came from.
read_fields <- function(file) {
  check_no_nul(file)
  lines <- readLines(file, warn = FALSE, encoding = "UTF-8")
  bad <- which(!validUTF8(lines))
  if (length(bad)) {
    fail_file(file, bad[1L], NA, "not valid UTF-8 text; save the file with UTF-8 encoding.")
  }
  keep <- grepl("[^[:space:]]", lines)
  line_no <- which(keep)
  lines <- lines[keep]
  if (!length(lines)) return(list(fields = list(), line = integer(0)))
  counts <- utils::count.fields(textConnection(lines), sep = ",", quote = "\"",
                                blank.lines.skip = FALSE, comment.char = "")
  if (anyNA(counts)) fail_file(file, line_no[which(is.na(counts))[1L]], NA, "unbalanced quotes.")
  flat <- scan(text = lines, what = "", sep = ",", quote = "\"", strip.white = TRUE,
               na.strings = character(0), quiet = TRUE, blank.lines.skip = FALSE,
               comment.char = "", allowEscapes = FALSE)
  if (length(flat) != sum(counts)) {
    fail_file(file, NA, NA, "could not split the file into fields.")
  }
  # scan() strips white space outside quotes only; codes compare without it everywhere.
  flat <- trimws(flat)
  list(fields = unname(split(flat, rep.int(seq_along(counts), counts))), line = line_no)
}

# readLines() ends a line at a NUL byte without a word, which drops the rest of the line
# (a row, when the NUL comes first), so a NUL anywhere is the error, at its line. The
# file is scanned as bytes, a block at a time; a compressed file is scanned as the text
# readLines() would see.
check_no_nul <- function(file, block = 1048576L) {
  con <- gzfile(file, "rb")
  on.exit(close(con))
  offset <- 0
  repeat {
    bytes <- readBin(con, "raw", block)
    if (!length(bytes)) return(invisible())
    at <- grepRaw(as.raw(0L), bytes, fixed = TRUE)
    if (length(at)) break
    offset <- offset + length(bytes)
  }
  close(con)
  on.exit()
  con <- gzfile(file, "rb")
  on.exit(close(con))
  before <- readBin(con, "raw", offset + at - 1)
  # Lines end at LF, CRLF or a lone CR, as readLines() ends them.
  lf <- before == as.raw(10L)
  cr <- before == as.raw(13L)
  lone_cr <- cr & !c(lf[-1L], FALSE)
  line <- 1L + sum(lf) + sum(lone_cr)
  bom <- before[seq_len(min(2L, length(before)))]
  utf16 <- length(bom) == 2L && (identical(bom, as.raw(c(0xff, 0xfe))) ||
                                 identical(bom, as.raw(c(0xfe, 0xff))))
  if (utf16) {
    fail_file(file, line, NA, "the file is UTF-16 text; save it with UTF-8 encoding.")
  }
  fail_file(file, line, NA, paste0("a NUL byte (code 0), which text never holds; remove it, ",
                                   "or save the file again as plain text."))
}

# Requires the three leading rows, and drops the empty cells that spreadsheets leave
# after the last column name.
drop_padding <- function(rows, file) {
  n_rows <- length(rows$fields)
  if (n_rows < 3L) {
    fail_file(file, NA, NA, "expected a header row, a chromosome row and a position row, found %s.",
              count_of(n_rows, "non-blank line"))
  }
  n_col <- max(c(0L, which(rows$fields[[1L]] != "")))
  rows$fields <- lapply(rows$fields, function(f) {
    if (length(f) > n_col && all(f[-seq_len(n_col)] == "")) f[seq_len(n_col)] else f
  })
  rows
}

# The column names: every row as wide as the header, no name empty or used twice.
check_header <- function(rows, file) {
  header <- rows$fields[[1L]]
  n_col <- length(header)
  if (n_col == 0L) fail_file(file, rows$line[1L], 1L, "empty column name.")
  lens <- lengths(rows$fields)
  bad <- which(lens != n_col)
  if (length(bad)) {
    k <- bad[1L]
    fail_file(file, rows$line[k], min(lens[k], n_col) + 1L, "%s where the header has %d.",
              count_of(lens[k], "field"), n_col)
  }
  empty <- which(header == "")
  if (length(empty)) fail_file(file, rows$line[1L], empty[1L], "empty column name.")
  dup <- which(duplicated(header))
  if (length(dup)) {
    fail_file(file, rows$line[1L], dup[1L], "duplicate column name \"%s\".", header[dup[1L]])
  }
  header
}

# Which columns are markers (those with a chromosome), their chromosomes and positions:
# list(is_marker, cols, chr, pos, chr_names), chromosomes in the order they first appear.
marker_layout <- function(rows, header, na.strings, file) {
  # A missing code under a non-marker column is a blank cell: write.csv() writes NA.
  chr_row <- rows$fields[[2L]]
  chr_row[chr_row %in% na.strings] <- ""
  pos_row <- rows$fields[[3L]]
  pos_row[pos_row %in% na.strings & chr_row == ""] <- ""
  is_marker <- chr_row != ""
  if (is_marker[1L]) {
    fail_file(file, rows$line[2L], 1L,
              "the first column holds the identifiers and has no chromosome.")
  }
  if (!any(is_marker)) {
    fail_file(file, rows$line[2L], 2L, "no column has a chromosome, so the file has no markers.")
  }
  stray <- which(!is_marker & pos_row != "")
  if (length(stray)) {
    fail_file(file, rows$line[3L], stray[1L],
              "column \"%s\" has a position but no chromosome on line %d.", header[stray[1L]],
              rows$line[2L])
  }
  cols <- which(is_marker)
  pos <- marker_positions(pos_row[cols], header[cols], cols, rows$line[3L], file)
  chr <- chr_row[cols]
  chr_names <- unique(chr)
  check_marker_order(pos, chr, chr_names, header[cols], cols, rows$line[3L], file)
  list(is_marker = is_marker, cols = cols, chr = chr, pos = pos, chr_names = chr_names)
}

# The markers' positions in cM as numbers; `text` is their cells on the position row.
marker_positions <- function(text, markers, cols, line, file) {
  pos <- suppressWarnings(as.numeric(text))
  bad <- which(!is.finite(pos))
  if (length(bad)) {
    k <- bad[1L]
    fail_file(file, line, cols[k], "position of marker \"%s\" is %s, not a number in cM.",
              markers[k], if (text[k] == "") "missing" else sprintf("\"%s\"", text[k]))
  }
  pos
}

# Positions must not decrease along a chromosome (markers keep their order in the file).
check_marker_order <- function(pos, chr, chr_names, markers, cols, line, file) {
  for (name in chr_names) {
    idx <- which(chr == name)
    down <- which(diff(pos[idx]) < 0)
    if (length(down)) {
      k <- idx[down[1L] + 1L]
      fail_file(file, line, cols[k],
                "marker \"%s\" at %s cM lies before the previous marker of chromosome %s (%s cM).",
                markers[k], format(pos[k]), name, format(pos[idx[down[1L]]]))
    }
  }
}

# The rows after the position row, as a matrix of cells (one row per individual) and
# the file lines they came from. Rows of empty cells (",,,," as spreadsheets leave
# them) are blank lines too.
individual_rows <- function(rows, file) {
  body <- rows$fields[-(1:3)]
  lines <- rows$line[-(1:3)]
  filled <- vapply(body, function(f) any(f != ""), logical(1))
  body <- body[filled]
  if (!length(body)) fail_file(file, NA, NA, "no individuals after the position row.")
  list(cells = matrix(unlist(body, use.names = FALSE), nrow = length(body), byrow = TRUE),
       line = lines[filled])
}

# The identifiers, from the first column: present and distinct.
check_ids <- function(body, na.strings, file) {
  id <- body$cells[, 1L]
  bad <- which(id == "" | id %in% na.strings)
  if (length(bad)) fail_file(file, body$line[bad[1L]], 1L, "missing identifier.")
  dup <- which(duplicated(id))
  if (length(dup)) {
    k <- dup[1L]
    fail_file(file, body$line[k], 1L, "identifier \"%s\" already used on line %d.", id[k],
              body$line[match(id[k], id)])
  }
  id
}

# Integer genotype codes of every individual (rows) at every marker (columns): the
# position of the cell's code in `genotypes`, NA for a missing cell. The first unknown
# code in reading order is the error; it names any of `other_types` whose default
# codes fit every cell, and that the type was the default one unless `type_given`.
genotype_matrix <- function(body, cols, header, genotypes, na.strings, file,
                            other_types = character(0), type_given = TRUE) {
  text <- body$cells[, cols, drop = FALSE]
  missing <- text == "" | text %in% na.strings
  geno <- match(text, genotypes)
  dim(geno) <- dim(text)
  bad <- which(is.na(geno) & !missing, arr.ind = TRUE)
  if (length(bad)) {
    bad <- bad[order(bad[, 1L], bad[, 2L]), , drop = FALSE]
    r <- bad[1L, 1L]
    j <- cols[bad[1L, 2L]]
    more <- nrow(bad) - 1L
    fail_file(file, body$line[r], j, paste0("unknown genotype code \"%s\" for marker \"%s\"; ",
                                            "expected one of %s or a missing code%s.%s"),
              body$cells[r, j], header[j], paste(genotypes, collapse = ", "),
              if (more > 0L) sprintf(" (%s in the file)", count_of(more, "more unknown code"))
              else "", type_hint(text[!missing], other_types, type_given))
  }
  geno
}

# " The codes are those of an intercross (F2): ..." when the codes present all belong to
# the default codes of some of `types`, else "". Many designs share codes (every inbred
# design uses A and B, and an intercross's codes include them), so the hint names the
# designs of fewest codes that still hold every code of the file: a tie is named
# together.
type_hint <- function(codes, types, type_given) {
  codes <- unique(codes)
  info <- lapply(types, cross_info)
  fits <- vapply(info, function(d) all(codes %in% d$codes), logical(1))
  if (!any(fits)) return("")
  info <- info[fits]
  size <- vapply(info, function(d) length(d$codes), integer(1))
  info <- info[size == min(size)]
  labels <- vapply(info, `[[`, "", "label")
  names <- sprintf("\"%s\"", vapply(info, `[[`, "", "type"))
  names[1L] <- paste("type =", names[1L])
  sprintf(" The codes are those of %s: read it with %s%s.", or_list(labels),
          or_list(sprintf("`%s`", names)),
          if (type_given) "" else " (without `type`, a file is read as a backcross)")
}

# One genotype matrix (named rows and columns) and one named position vector per
# chromosome.
split_by_chromosome <- function(geno, layout, header, id) {
  out <- list(geno = list(), map = list())
  for (chr in layout$chr_names) {
    idx <- which(layout$chr == chr)
    markers <- header[layout$cols[idx]]
    g <- geno[, idx, drop = FALSE]
    dimnames(g) <- list(id, markers)
    out$geno[[chr]] <- g
    out$map[[chr]] <- stats::setNames(layout$pos[idx], markers)
  }
  out
}

# The non-marker columns as a data frame, values converted by type, the identifiers
# (as read) first. A column of numbers with a few cells that are not is an error (see
# check_numbers()).
pheno_frame <- function(body, cols, header, id, info, na.strings, file) {
  pheno <- lapply(cols, function(j) {
    v <- body$cells[, j]
    v[v == "" | v %in% na.strings] <- NA
    v <- utils::type.convert(v, as.is = TRUE, na.strings = character(0))
    if (is.character(v) && j != 1L) {
      check_numbers(v, j, header[j], info, body$line, na.strings, file)
    }
    v
  })
  names(pheno) <- header[cols]
  pheno <- as.data.frame(pheno, stringsAsFactors = FALSE, optional = TRUE)
  pheno[[1L]] <- id
  rownames(pheno) <- NULL
  pheno
}

# A trait whose cells are numbers but for an "n.d." or a typo would be read as text, to
# fail later far from its cause. A column is taken as numbers when more of its distinct
# values are numbers than not: a categorical column has few values, of which a strain
# name such as "129" may be a number, while a trait has many numbers and few stray codes.
# The sex and direction columns are read by their own codes, which mix digits and words.
check_numbers <- function(v, col, name, info, lines, na.strings, file) {
  codes <- switch(tolower(name), sex = sex_codes, cross_direction = info$x$direction_codes)
  present <- !is.na(v)
  if (!is.null(codes) && all(tolower(gsub("[[:space:]]", "", v[present])) %in% names(codes))) {
    return(invisible())
  }
  # NaN is read as a number, though as.numeric() gives it as NA.
  is_number <- present & (!is.na(suppressWarnings(as.numeric(v))) | v == "NaN")
  stray <- which(present & !is_number)
  if (length(unique(v[is_number])) <= length(unique(v[stray]))) return(invisible())
  shown <- utils::head(stray, 3L)
  cells <- paste(sprintf("%s on line %d", encodeString(v[shown], quote = "\""), lines[shown]),
                 collapse = ", ")
  more <- length(stray) - length(shown)
  if (more > 0L) cells <- sprintf("%s and %d more", cells, more)
  add <- utils::head(unique(v[stray]), 5L)
  fail_file(file, lines[stray[1L]], col, paste0(
    "column \"%s\" holds numbers but %s that %s not: %s. If they mean a missing value, ",
    "declare them missing: `na.strings = %s`."),
    name, count_of(length(stray), "cell"), if (length(stray) == 1L) "is" else "are", cells,
    paste(deparse(c(na.strings, add)), collapse = ""))
}
