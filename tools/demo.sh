#!/usr/bin/env bash
# Installs whatever is missing, builds sorvex, then runs the README's walkthrough on the
# shipped example cross: genotype probabilities, the scan with each part's LOD, its peaks,
# permutation thresholds, the LOD plot, and the fit of the highest peak with its effect
# plot. The LOD plot is written to the file given as the first argument (default
# sorvex-demo.png), the effect plot beside it with "-locus" added to the name; the
# README's figures are `bash tools/demo.sh man/figures/README-demo.png`.
set -euo pipefail
png_file=$(realpath -m "${1:-sorvex-demo.png}")
export SORVEX_DEMO_PNG=$png_file
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Only what the demo needs: R, a compiler, make and the packages sorvex imports.
# shellcheck source=tools/setup.sh
source "$here/setup.sh" demo
cd "$SORVEX_ROOT"
Rscript - <<'RSCRIPT'
library(sorvex, lib.loc = ".lib")
file <- system.file("extdata", "example-cross.csv", package = "sorvex")
cross <- read_cross(file, type = "f2")
print(cross)
probs <- calc_genoprob(cross, step = 1)

# trait and covariate named by individual, so they are matched to the genotypes
trait <- setNames(cross$pheno$trait, cross$pheno$id)
covar <- data.frame(sex = cross$pheno$sex, row.names = cross$pheno$id)
# parts = TRUE adds the LOD of each part alone: lod_bin, lod_cont
scan <- pmscan(probs, trait, covar, parts = TRUE)
print(scan)

# a modest number of permutations keeps the demo short; use 1000 or more in earnest
cores <- if (.Platform$OS.type == "unix") min(4L, parallel::detectCores()) else 1L
perm <- pmscan_perm(probs, trait, covar, parts = TRUE, n_perm = 100, seed = 20240601,
                    cores = cores)
print(summary(scan, perm = perm))

threshold <- summary(perm, alpha = 0.05)$lod
cat(sprintf("\nPeaks above the 5%% genome-wide threshold (LOD %.2f), with 1.5-LOD intervals:\n",
            threshold))
print(find_peaks(scan, threshold, drop = 1.5), row.names = FALSE)

png(Sys.getenv("SORVEX_DEMO_PNG"), width = 1000, height = 450, res = 110)
plot(scan, lodcolumn = c("joint", "bin", "cont"), threshold = perm, alpha = 0.05,
     main = "Example cross: joint and per-part LODs, 5% genome-wide thresholds")
invisible(dev.off())
cat("\nLOD plot written to", Sys.getenv("SORVEX_DEMO_PNG"), "\n")

# the highest peak in full: every effect with its standard error
top <- summary(scan)$peaks
top <- top[which.max(top$lod), ]
fit <- fit_locus(probs, trait, covar, chr = top$chr, pos = top$marker)
print(summary(fit))
locus_png <- sub("(\\.png)?$", "-locus.png", Sys.getenv("SORVEX_DEMO_PNG"))
png(locus_png, width = 1000, height = 450, res = 110)
plot(fit, which = 1)
invisible(dev.off())
cat("\nEffect plot written to", locus_png, "\n")
RSCRIPT
