# Pieces shared by the data-raw/ scripts that simulate the shipped example crosses:
# their marker maps and their comma-separated files. Sourced by each script; not run on
# its own (tools/make-data.sh runs data-raw/*.R only).

# Markers roughly every 10 cM on chromosomes of lengths `chr_length` (named), the first
# at 0 and the last at the chromosome's end, named <prefix><chr>M01, ...; the inner ones
# moved by up to 2 cM at random.
example_marker_map <- function(chr_length, prefix) {
  map <- lapply(names(chr_length), function(chr) {
    len <- chr_length[[chr]]
    n <- round(len / 10)
    inner <- seq(0, len, length.out = n + 1L)[-c(1L, n + 1L)]
    pos <- c(0, round(inner + stats::runif(length(inner), -2, 2), 1), len)
    stats::setNames(pos, sprintf("%s%sM%02d", prefix, chr, seq_along(pos)))
  })
  names(map) <- names(chr_length)
  map
}

# Writes the cross file `name` under OUT/inst/extdata in the layout read_cross() reads:
# id, trait, sex, cross_direction, then the markers of `marker_map` with the calls
# `geno_text` (a character matrix, one row per individual); returns its path.
write_example_csv <- function(out, name, id, trait, sex, direction, marker_map, geno_text) {
  trait_text <- ifelse(is.na(trait), "NA", format(trait, trim = TRUE, drop0trailing = TRUE))
  marker_chr <- rep(names(marker_map), lengths(marker_map))
  marker_pos <- unlist(marker_map, use.names = FALSE)
  lines <- c(
    paste(c("id", "trait", "sex", "cross_direction", colnames(geno_text)), collapse = ","),
    paste(c("", "", "", "", marker_chr), collapse = ","),
    paste(c("", "", "", "", format(marker_pos, trim = TRUE, drop0trailing = TRUE)),
          collapse = ","),
    vapply(seq_along(id), function(i) {
      paste(c(id[i], trait_text[i], sex[i], direction[i], geno_text[i, ]), collapse = ",")
    }, "")
  )
  csv <- file.path(out, "inst", "extdata", name)
  dir.create(dirname(csv), recursive = TRUE, showWarnings = FALSE)
  writeLines(lines, csv)
  csv
}

# A cross's integer calls as the text of its design's codes ("-" missing), one column
# per marker, chromosomes in order.
example_calls <- function(cross, codes) {
  do.call(cbind, lapply(cross$geno, function(g) {
    text <- codes[g]
    text[is.na(g)] <- "-"
    matrix(text, nrow(g), dimnames = dimnames(g))
  }))
}
