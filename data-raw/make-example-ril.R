# Simulates the example panel of recombinant inbred lines by sib mating shipped with the
# package (five autosomes and an X chromosome) with the package's breeding simulator,
# and writes inst/extdata/example-ril.csv under OUT. Run it through tools/make-data.sh,
# which installs sorvex into a temporary library LIB and calls:
#   Rscript data-raw/make-example-ril.R LIB OUT
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript data-raw/make-example-ril.R LIB OUT", call. = FALSE)
library(sorvex, lib.loc = args[1L])
out <- args[2L]
# The map and file layout shared by the example crosses.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
source(file.path(dirname(script), "helpers", "example-files.R"))
# Every RNG kind is named, so that a change of R's defaults cannot change the data.
set.seed(20261226, kind = "Mersenne-Twister", normal.kind = "Inversion",
         sample.kind = "Rejection")

n_lines <- 200L
chr_length <- c(`1` = 98, `2` = 110, `3` = 87, `4` = 104, `5` = 92, X = 76)
qtl <- list(chr = "3", pos = 41.7)

# Markers roughly every 10 cM, the first at 0 and the last at the chromosome's end.
marker_map <- example_marker_map(chr_length, "R")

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
geno_text <- example_calls(cross, info$codes)
id <- sprintf("RIL%03d", seq_len(n_lines))
sex <- ifelse(cross$sex == "male", "m", "f")
invisible(write_example_csv(out, "example-ril.csv", id, trait, sex, direction, marker_map,
                            geno_text))
cat(sprintf("%d lines (%d phenotyped in males), %d markers, %.1f%% at 0, QTL on chromosome %s at %.1f cM\n",
            n_lines, sum(sex == "m"), ncol(geno_text), 100 * mean(trait == 0, na.rm = TRUE),
            qtl$chr, qtl$pos))
