# Simulates the example intercross shipped with the package (five autosomes and an X
# chromosome) and writes inst/extdata/example-cross.csv and data/example_cross.rda (the
# read_cross() result) under OUT. Run it through tools/make-data.sh, which installs
# sorvex into a temporary library LIB and calls: Rscript data-raw/make-example-cross.R LIB OUT
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript data-raw/make-example-cross.R LIB OUT", call. = FALSE)
library(sorvex, lib.loc = args[1L])
out <- args[2L]
# The map and file layout shared by the example crosses.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
source(file.path(dirname(script), "helpers", "example-files.R"))
# Every RNG kind is named, so that a change of R's defaults cannot change the data.
set.seed(20240605, kind = "Mersenne-Twister", normal.kind = "Inversion",
         sample.kind = "Rejection")

n_ind <- 300L
chr_length <- c(105, 96, 112, 88, 100)
names(chr_length) <- as.character(seq_along(chr_length))
qtl <- list(chr = "2", pos = 52.3)

# Markers roughly every 10 cM, the first at 0 and the last at the chromosome's end.
marker_map <- example_marker_map(chr_length, "D")

# One gamete along ordered positions under no interference: switch the parental origin
# of the allele with the Haldane recombination fraction between neighbours.
gamete <- function(pos) {
  r <- 0.5 * (1 - exp(-2 * diff(pos) / 100))
  allele <- integer(length(pos))
  allele[1L] <- stats::rbinom(1L, 1L, 0.5)
  for (k in seq_along(r)) {
    allele[k + 1L] <- if (stats::runif(1L) < r[k]) 1L - allele[k] else allele[k]
  }
  allele
}

# Number of B alleles (0, 1, 2) at the markers, and at the trait locus on its chromosome.
n_b <- list()
qtl_b <- integer(n_ind)
for (chr in names(marker_map)) {
  pos <- marker_map[[chr]]
  with_qtl <- chr == qtl$chr
  all_pos <- if (with_qtl) sort(c(pos, qtl = qtl$pos)) else pos
  g <- t(vapply(seq_len(n_ind), function(i) gamete(all_pos) + gamete(all_pos),
                integer(length(all_pos))))
  colnames(g) <- names(all_pos)
  if (with_qtl) qtl_b <- g[, "qtl"]
  n_b[[chr]] <- g[, names(pos), drop = FALSE]
}

# Sex (1 male) and cross direction (1: the F1 fathers' X came from strain B), about
# half each.
sex <- stats::rbinom(n_ind, 1L, 0.5)
direction <- stats::rbinom(n_ind, 1L, 0.5)

# The X chromosome: everyone's X from the F1 mother is one recombinant gamete; a
# daughter's other X is the F1 father's whole X, A or B by the direction; a son has
# none. Calls count B alleles as on the autosomes, a male's BY as 2 (typed B).
x_len <- 80
x_qtl <- list(chr = "X", pos = 35.4)
x_pos <- c(0, round(seq(10, 70, by = 10) + stats::runif(7L, -2, 2), 1), x_len)
names(x_pos) <- sprintf("DXM%02d", seq_along(x_pos))
marker_map$X <- x_pos
x_all <- sort(c(x_pos, qtl = x_qtl$pos))
maternal <- t(vapply(seq_len(n_ind), function(i) gamete(x_all), integer(length(x_all))))
colnames(maternal) <- names(x_all)
x_b <- maternal + direction
x_b[sex == 1L, ] <- 2L * maternal[sex == 1L, ]
n_b$X <- x_b[, names(x_pos), drop = FALSE]
x_qtl_by <- maternal[, "qtl"]

# Observed codes: typing errors, then missing cells, then partly informative typing.
codes <- c("A", "H", "B")
observed <- lapply(n_b, function(g) {
  obs <- matrix(codes[g + 1L], nrow(g), dimnames = dimnames(g))
  err <- which(stats::runif(length(g)) < 0.004)
  obs[err] <- vapply(g[err], function(b) sample(codes[-(b + 1L)], 1L), "")
  obs[stats::runif(length(g)) < 0.05] <- "-"
  obs
})
# One dominant marker typed only as AA versus "not AA" (code D), and a few cells of
# other markers read as "not BB" (C) where the B allele could not be scored.
dom <- "D3M05"
col <- observed[["3"]][, dom]
col[col %in% c("H", "B")] <- "D"
observed[["3"]][, dom] <- col
for (chr in c("1", "4")) {
  g <- observed[[chr]]
  cells <- which(g %in% c("A", "H"))
  g[sample(cells, 6L)] <- "C"
  observed[[chr]] <- g
}

# A trait with a point mass at 0. The chromosome 2 locus moves both the chance of
# sitting at 0 and the mean of the positive values, in both sexes; the X locus acts in
# males only, BY against AY, in both parts too.
a <- qtl_b - 1
# +1/2 for a BY male, -1/2 for an AY male, 0 for a female: males keep the sex effects
# on average.
x_dev <- sex * (x_qtl_by - 0.5)
at_zero <- stats::runif(n_ind) < stats::plogis(-0.3 - 0.9 * a + 0.3 * sex - 1.0 * x_dev)
trait <- ifelse(at_zero, 0,
                round(stats::rnorm(n_ind, 10 + 1.2 * a + 0.5 * sex + 1.0 * x_dev, 1.5), 3))
trait[sample(n_ind, 2L)] <- NA

id <- sprintf("ind%03d", seq_len(n_ind))
geno_text <- do.call(cbind, observed)
n_mar <- ncol(geno_text)
csv <- write_example_csv(out, "example-cross.csv", id, trait, sex, direction, marker_map,
                         geno_text)

example_cross <- read_cross(csv, type = "f2")
rda <- file.path(out, "data", "example_cross.rda")
dir.create(dirname(rda), recursive = TRUE, showWarnings = FALSE)
save(example_cross, file = rda, compress = "xz", version = 2)
cat(sprintf(paste0("%d individuals (%d males), %d markers, %.1f%% at 0, QTL on chromosome %s ",
                   "at %.1f cM, male-only QTL on X at %.1f cM\n"),
            n_ind, sum(sex), n_mar, 100 * mean(trait == 0, na.rm = TRUE), qtl$chr, qtl$pos,
            x_qtl$pos))
