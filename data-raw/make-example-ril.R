# Simulates the example panel of recombinant inbred lines by sib mating shipped with the
# package (five autosomes and an X chromosome) with the package's breeding simulator,
# and writes inst/extdata/example-ril.csv under OUT. Run it through tools/make-data.sh,
# which installs sorvex into a temporary library LIB and calls:
#   Rscript data-raw/make-example-ril.R LIB OUT
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript data-raw/make-example-ril.R LIB OUT", call. = FALSE)
library(sorvex, lib.loc = args[1L])
out <- args[2L]
# Every RNG kind is named, so that a change of R's defaults cannot change the data.
set.seed(20261226, kind = "Mersenne-Twister", normal.kind = "Inversion",
         sample.kind = "Rejection")

n_lines <- 200L
chr_length <- c(`1` = 98, `2` = 110, `3` = 87, `4` = 104, `5` = 92, X = 76)
qtl <- list(chr = "3", pos = 41.7)

# Markers roughly every 10 cM, the first at 0 and the last at the chromosome's end.
marker_map <- lapply(names(chr_length), function(chr) {
  len <- chr_length[[chr]]
  n <- round(len / 10)
  inner <- seq(0, len, length.out = n + 1L)[-c(1L, n + 1L)]
  pos <- c(0, round(inner + stats::runif(length(inner), -2, 2), 1), len)
  stats::setNames(pos, sprintf("R%sM%02d", chr, seq_along(pos)))
})
names(marker_map) <- names(chr_length)

# The lines are bred with the trait locus as one more position of its chromosome; the
# sex is that of the animals phenotyped, and each line descends from an A mother and a
# B father (direction 0) or the reverse (1).
bred_map <- marker_map
bred_map[[qtl$chr]] <- sort(c(marker_map[[qtl$chr]], qtl = qtl$pos))
direction <- stats::rbinom(n_lines, 1L, 0.5)
sim <- sorvex:::breed_cross("ril_sib", n_lines, bred_map, direction = direction, x_chr = "X")
qtl_bb <- sim$geno[[qtl$chr]][, "qtl"] == "BB"
sim$geno[[qtl$chr]] <- sim$geno[[qtl$chr]][, names(marker_map[[qtl$chr]]), drop = FALSE]
sim$map <- marker_map
cross <- sorvex:::as_cross(sim, error_prob = 0.002, missing = 0.03)

# A trait with a point mass at 0 (lines that never show it): the locus moves both the
# chance of sitting at 0 and the level of the others, BB against AA.
a <- ifelse(qtl_bb, 0.5, -0.5)
at_zero <- stats::runif(n_lines) < stats::plogis(0.2 - 1.4 * a)
trait <- ifelse(at_zero, 0, round(stats::rnorm(n_lines, 6 + 1.2 * a, 1.2), 2))
trait[sample(n_lines, 2L)] <- NA

info <- sorvex:::cross_info("ril_sib")
geno_text <- do.call(cbind, lapply(cross$geno, function(g) {
  text <- info$codes[g]
  text[is.na(g)] <- "-"
  matrix(text, nrow(g), dimnames = dimnames(g))
}))
id <- sprintf("RIL%03d", seq_len(n_lines))
sex <- ifelse(cross$sex == "male", "m", "f")
trait_text <- ifelse(is.na(trait), "NA", format(trait, trim = TRUE, drop0trailing = TRUE))
marker_chr <- rep(names(marker_map), lengths(marker_map))
marker_pos <- unlist(marker_map, use.names = FALSE)
lines <- c(
  paste(c("id", "trait", "sex", "cross_direction", colnames(geno_text)), collapse = ","),
  paste(c("", "", "", "", marker_chr), collapse = ","),
  paste(c("", "", "", "", format(marker_pos, trim = TRUE, drop0trailing = TRUE)),
        collapse = ","),
  vapply(seq_len(n_lines), function(i) {
    paste(c(id[i], trait_text[i], sex[i], direction[i], geno_text[i, ]), collapse = ",")
  }, "")
)
csv <- file.path(out, "inst", "extdata", "example-ril.csv")
dir.create(dirname(csv), recursive = TRUE, showWarnings = FALSE)
writeLines(lines, csv)
cat(sprintf("%d lines (%d phenotyped in males), %d markers, %.1f%% at 0, QTL on chromosome %s at %.1f cM\n",
            n_lines, sum(sex == "m"), ncol(geno_text), 100 * mean(trait == 0, na.rm = TRUE),
            qtl$chr, qtl$pos))
