# Reading a cross from the comma-separated layout: header, chromosome row, position row,
# then one row per individual.

#' Read an experimental cross from a comma-separated file
#'
#' Reads the common layout of a backcross or intercross: a header row of column names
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
#' Genotypes are stored as integers: `1` for AA, `2` for AB, `3` for BB, and for an
#' intercross `4` for "not BB" (AA or AB) and `5` for "not AA" (AB or BB); a missing
#' genotype is `NA`. Every chromosome is treated as an autosome; one named `X` (or
#' `chrX`) gets a warning saying so.
#'
#' Within a chromosome, markers keep their order in the file, and positions must not
#' decrease along it (two markers may share a position). Chromosomes keep the order in
#' which they first appear.
#'
#' @param file path of the file to read.
#' @param type `"bc"` for a backcross (genotypes AA and AB), `"f2"` for an intercross
#'   (AA, AB, BB and the partly informative "not BB" and "not AA").
#' @param genotypes the codes used in the file, in the order of the integer codes
#'   above: for a backcross two codes (default `c("A", "H")`), for an intercross five
#'   (default `c("A", "H", "B", "C", "D")`), or three when the file has no partly
#'   informative codes. Codes are compared after white space is dropped, and case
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
#'   * `type`: `"bc"` or `"f2"`;
#'   * `codes`: the genotype codes that were read.
#'
#' Errors name the file, the line and the column of the first problem found: an
#' unknown genotype code, a position that is missing, not a number or smaller than the
#' one before it on the same chromosome, a position under a column without a
#' chromosome, a duplicated identifier or column name, an empty column name, a row whose
#' number of fields differs from the header's, or text that is not UTF-8.
#' @examples
#' file <- system.file("extdata", "example-cross.csv", package = "sorvex")
#' cross <- read_cross(file, type = "f2")
#' cross
#' summary(cross)
#' @export
read_cross <- function(file, type = c("bc", "f2"), genotypes = NULL,
                       na.strings = c("-", "NA")) {
  type <- match_choice(type, c("bc", "f2"), "type")
  n_codes <- if (type == "bc") 2L else c(5L, 3L)
  if (is.null(genotypes)) genotypes <- c("A", "H", "B", "C", "D")[seq_len(n_codes[1L])]
  check_codes(genotypes, n_codes, type, na.strings)
  if (!is.character(na.strings) || anyNA(na.strings)) {
    stop("`na.strings` must be a character vector without NA.", call. = FALSE)
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !file.exists(file) ||
      dir.exists(file)) {
    stop(sprintf("`file` must name an existing file, not %s.", deparse(file)[1]),
         call. = FALSE)
  }
  rows <- read_fields(file)
  where <- function(line, col) sprintf("%s, line %d, column %d", basename(file), line, col)
  fail <- function(line, col, ...) stop(where(line, col), ": ", ..., call. = FALSE)

  if (length(rows$fields) < 3L) {
    stop(sprintf("%s: expected a header row, a chromosome row and a position row, ",
                 basename(file)), sprintf("found %d non-blank line(s).", length(rows$fields)),
         call. = FALSE)
  }
  # Spreadsheets pad rows with empty cells after the last column: drop them.
  n_col <- max(c(0L, which(rows$fields[[1L]] != "")))
  rows$fields <- lapply(rows$fields, function(f) {
    if (length(f) > n_col && all(f[-seq_len(n_col)] == "")) f[seq_len(n_col)] else f
  })
  header <- rows$fields[[1L]]
  if (n_col == 0L) fail(rows$line[1L], 1L, "empty column name.")
  lens <- lengths(rows$fields)
  bad <- which(lens != n_col)
  if (length(bad)) {
    k <- bad[1L]
    fail(rows$line[k], min(lens[k], n_col) + 1L,
         sprintf("%d fields where the header has %d.", lens[k], n_col))
  }
  empty <- which(header == "")
  if (length(empty)) fail(rows$line[1L], empty[1L], "empty column name.")
  dup <- which(duplicated(header))
  if (length(dup)) {
    fail(rows$line[1L], dup[1L], sprintf("duplicate column name \"%s\".", header[dup[1L]]))
  }

  # A missing code under a non-marker column is a blank cell: write.csv() writes NA.
  chr_row <- rows$fields[[2L]]
  chr_row[chr_row %in% na.strings] <- ""
  pos_row <- rows$fields[[3L]]
  pos_row[pos_row %in% na.strings & chr_row == ""] <- ""
  is_marker <- chr_row != ""
  if (is_marker[1L]) {
    fail(rows$line[2L], 1L, "the first column holds the identifiers and has no chromosome.")
  }
  if (!any(is_marker)) {
    fail(rows$line[2L], 2L, "no column has a chromosome, so the file has no markers.")
  }
  stray <- which(!is_marker & pos_row != "")
  if (length(stray)) {
    fail(rows$line[3L], stray[1L], sprintf(
      "column \"%s\" has a position but no chromosome on line %d.", header[stray[1L]],
      rows$line[2L]))
  }
  marker_cols <- which(is_marker)
  pos_text <- pos_row[marker_cols]
  pos <- suppressWarnings(as.numeric(pos_text))
  bad <- which(!is.finite(pos))
  if (length(bad)) {
    j <- marker_cols[bad[1L]]
    fail(rows$line[3L], j, sprintf("position of marker \"%s\" is %s, not a number in cM.",
                                   header[j], if (pos_text[bad[1L]] == "") "missing"
                                   else sprintf("\"%s\"", pos_text[bad[1L]])))
  }
  marker_chr <- chr_row[marker_cols]
  chr_names <- unique(marker_chr)
  for (chr in chr_names) {
    idx <- which(marker_chr == chr)
    down <- which(diff(pos[idx]) < 0)
    if (length(down)) {
      k <- idx[down[1L] + 1L]
      fail(rows$line[3L], marker_cols[k],
           sprintf("marker \"%s\" at %s cM lies before the previous marker of chromosome %s (%s cM).",
                   header[marker_cols[k]], format(pos[k]), chr, format(pos[idx[down[1L]]])))
    }
  }

  # Rows of empty cells (",,,," as spreadsheets leave them) are blank lines too.
  body <- rows$fields[-(1:3)]
  body_lines <- rows$line[-(1:3)]
  filled <- vapply(body, function(f) any(f != ""), logical(1))
  body <- body[filled]
  body_lines <- body_lines[filled]
  if (!length(body)) stop(sprintf("%s: no individuals after the position row.",
                                  basename(file)), call. = FALSE)
  cells <- matrix(unlist(body, use.names = FALSE), nrow = length(body), byrow = TRUE)
  id <- cells[, 1L]
  bad <- which(id == "" | id %in% na.strings)
  if (length(bad)) fail(body_lines[bad[1L]], 1L, "missing identifier.")
  dup <- which(duplicated(id))
  if (length(dup)) {
    first <- match(id[dup[1L]], id)
    fail(body_lines[dup[1L]], 1L, sprintf("identifier \"%s\" already used on line %d.",
                                          id[dup[1L]], body_lines[first]))
  }

  gen_text <- cells[, marker_cols, drop = FALSE]
  missing <- gen_text == "" | gen_text %in% na.strings
  geno_all <- match(gen_text, genotypes)
  dim(geno_all) <- dim(gen_text)
  bad <- which(is.na(geno_all) & !missing, arr.ind = TRUE)
  if (length(bad)) {
    bad <- bad[order(bad[, 1L], bad[, 2L]), , drop = FALSE]
    r <- bad[1L, 1L]
    j <- marker_cols[bad[1L, 2L]]
    more <- nrow(bad) - 1L
    fail(body_lines[r], j, sprintf(
      "unknown genotype code \"%s\" for marker \"%s\"; expected one of %s or a missing code%s.",
      cells[r, j], header[j], paste(genotypes, collapse = ", "),
      if (more > 0L) sprintf(" (%d more unknown code(s) in the file)", more) else ""))
  }
  geno_all[missing] <- NA_integer_
  storage.mode(geno_all) <- "integer"

  geno <- list()
  map <- list()
  for (chr in chr_names) {
    idx <- which(marker_chr == chr)
    g <- geno_all[, idx, drop = FALSE]
    dimnames(g) <- list(id, header[marker_cols[idx]])
    geno[[chr]] <- g
    map[[chr]] <- stats::setNames(pos[idx], header[marker_cols[idx]])
  }

  x_chr <- chr_names[grepl("^(chr)?x$", chr_names, ignore.case = TRUE)]
  if (length(x_chr)) {
    warning(sprintf(paste0("chromosome %s is read as an autosome: calc_genoprob() ",
                           "gives no special treatment to the X chromosome."), x_chr[1L]),
            call. = FALSE)
  }

  other <- which(!is_marker)
  pheno <- lapply(other, function(j) {
    v <- cells[, j]
    v[v == "" | v %in% na.strings] <- NA
    utils::type.convert(v, as.is = TRUE, na.strings = character(0))
  })
  names(pheno) <- header[other]
  pheno <- as.data.frame(pheno, stringsAsFactors = FALSE, optional = TRUE)
  pheno[[1L]] <- id
  rownames(pheno) <- NULL

  structure(list(pheno = pheno, id = id, geno = geno, map = map, type = type,
                 codes = genotypes), class = "cross")
}

check_codes <- function(genotypes, n_codes, type, na.strings) {
  ok <- is.character(genotypes) && length(genotypes) %in% n_codes && !anyNA(genotypes) &&
    all(genotypes != "") && !anyDuplicated(genotypes)
  if (!ok) {
    stop(sprintf("`genotypes` must be %s distinct non-empty codes for type \"%s\", not %s.",
                 paste(n_codes, collapse = " or "), type, deparse(genotypes)[1]),
         call. = FALSE)
  }
  clash <- intersect(genotypes, na.strings)
  if (length(clash)) {
    stop(sprintf("`genotypes` and `na.strings` share the code \"%s\".", clash[1L]),
         call. = FALSE)
  }
  invisible(genotypes)
}

# Every non-blank line of the file as a character vector of fields (quotes honoured,
# white space around fields dropped), with the line numbers they came from.
read_fields <- function(file) {
  lines <- readLines(file, warn = FALSE, encoding = "UTF-8")
  bad <- which(!validUTF8(lines))
  if (length(bad)) {
    stop(sprintf("%s, line %d: not valid UTF-8 text; save the file with UTF-8 encoding.",
                 basename(file), bad[1L]), call. = FALSE)
  }
  keep <- grepl("[^[:space:]]", lines)
  line_no <- which(keep)
  lines <- lines[keep]
  if (!length(lines)) return(list(fields = list(), line = integer(0)))
  counts <- utils::count.fields(textConnection(lines), sep = ",", quote = "\"",
                                blank.lines.skip = FALSE, comment.char = "")
  if (anyNA(counts)) {
    k <- which(is.na(counts))[1L]
    stop(sprintf("%s, line %d: unbalanced quotes.", basename(file), line_no[k]),
         call. = FALSE)
  }
  flat <- scan(text = lines, what = "", sep = ",", quote = "\"", strip.white = TRUE,
               na.strings = character(0), quiet = TRUE, blank.lines.skip = FALSE,
               comment.char = "", allowEscapes = FALSE)
  if (length(flat) != sum(counts)) {
    stop(sprintf("%s: could not split the file into fields.", basename(file)),
         call. = FALSE)
  }
  # scan() strips white space outside quotes only; codes compare without it everywhere.
  flat <- trimws(flat)
  list(fields = unname(split(flat, rep.int(seq_along(counts), counts))), line = line_no)
}
