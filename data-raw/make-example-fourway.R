# Simulates the example four-way cross (A x B) x (C x D) shipped with the package (five
# autosomes and an X chromosome) with the package's breeding simulator, and writes
# inst/extdata/example-fourway.csv under OUT. Run it through tools/make-data.sh, which
# installs sorvex into a temporary library LIB and calls:
#   Rscript data-raw/make-example-fourway.R LIB OUT
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) {
  stop("usage: Rscript data-raw/make-example-fourway.R LIB OUT", call. = FALSE)
}
library(sorvex, lib.loc = args[1L])
out <- args[2L]
# The map and file layout shared by the example crosses.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
source(file.path(dirname(script), "helpers", "example-files.R"))
# Every RNG kind is named, so that a change of R's defaults cannot change the data.
set.seed(20261228, kind = "Mersenne-Twister", normal.kind = "Inversion",
         sample.kind = "Rejection")

n_ind <- 300L
chr_length <- c(`1` = 102, `2` = 95, `3` = 108, `4` = 90, `5` = 99, X = 82)
qtl <- list(chr = "4", pos = 57.2)

# Markers roughly every 10 cM, the first at 0 and the last at the chromosome's end.
marker_map <- example_marker_map(chr_length, "F")

# The trait locus is bred as one more position of its chromosome; sexes at random, the
# father's X of strain C (direction 0) or D (1) about half each.
bred_map <- marker_map
bred_map[[qtl$chr]] <- sort(c(marker_map[[qtl$chr]], qtl = qtl$pos))
direction <- stats::rbinom(n_ind, 1L, 0.5)
sim <- sorvex:::breed_cross("fourway", n_ind, bred_map, direction = direction, x_chr = "X")
qtl_class <- sim$geno[[qtl$chr]][, "qtl"]
sim$geno[[qtl$chr]] <- sim$geno[[qtl$chr]][, names(marker_map[[qtl$chr]]), drop = FALSE]
sim$map <- marker_map
cross <- sorvex:::as_cross(sim, error_prob = 0.002, missing = 0.03)
info <- sorvex:::cross_info("fourway")
geno_text <- lapply(cross$geno, function(g) {
  matrix(info$codes[g], nrow(g), dimnames = dimnames(g))
})

# Partly informative markers, as when two of the four strains share an allele. Where
# the father's C and D look alike only the mother's allele is called (A, B); where the
# mother's look alike only the father's (C, D; nothing in a male); where A looks like D
# and B like C, AC and BD are both heterozygous for the same pair (AC/BD); where A looks
# like C and B like D, AD and BC are (AD/BC).
patterns <- list(
  mother = c(AC = "A", AD = "A", BC = "B", BD = "B"),
  father = c(AC = "C", AD = "D", BC = "C", BD = "D", A = NA, B = NA),
  ac_bd = c(AC = "AC/BD", BD = "AC/BD"),
  ad_bc = c(AD = "AD/BC", BC = "AD/BC")
)
recode <- function(calls, pattern) {
  hit <- !is.na(calls) & calls %in% names(pattern)
  calls[hit] <- pattern[calls[hit]]
  calls
}
for (chr in names(geno_text)) {
  g <- geno_text[[chr]]
  kinds <- if (chr == "X") c("mother", "ac_bd") else names(patterns)
  cols <- sample(ncol(g), length(kinds))
  for (k in seq_along(kinds)) g[, cols[k]] <- recode(g[, cols[k]], patterns[[kinds[k]]])
  g[is.na(g)] <- "-"
  geno_text[[chr]] <- g
}
geno_text <- do.call(cbind, geno_text)

# A trait with a point mass at 0. The locus acts through the mother's allele (B against
# A) on both parts, and through the father's (D against C) on the level off 0 only.
m <- ifelse(substr(qtl_class, 1L, 1L) == "B", 0.5, -0.5)
f <- ifelse(substr(qtl_class, 2L, 2L) == "D", 0.5, -0.5)
at_zero <- stats::runif(n_ind) < stats::plogis(-0.4 - 1.2 * m)
trait <- ifelse(at_zero, 0, round(stats::rnorm(n_ind, 12 + 1.0 * m + 1.0 * f, 1.5), 2))
trait[sample(n_ind, 3L)] <- NA

id <- sprintf("fw%03d", seq_len(n_ind))
sex <- ifelse(cross$sex == "male", "m", "f")
invisible(write_example_csv(out, "example-fourway.csv", id, trait, sex, direction,
                            marker_map, geno_text))
cat(sprintf(paste0("%d individuals (%d males), %d markers (%d partly informative), %.1f%% ",
                   "at 0, QTL on chromosome %s at %.1f cM\n"),
            n_ind, sum(sex == "m"), ncol(geno_text), 4L * 5L + 2L,
            100 * mean(trait == 0, na.rm = TRUE), qtl$chr, qtl$pos))
