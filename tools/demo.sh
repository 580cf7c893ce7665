#!/usr/bin/env bash
# Installs whatever is missing, builds sorvex, then runs the README's walkthrough on the
# shipped example cross: genotype probabilities, the scan, its peaks, a permutation
# threshold and the LOD plot, written to the file given as the first argument (default
# sorvex-demo.png; the README's figure is `bash tools/demo.sh man/figures/README-demo.png`).
set -euo pipefail
png_file=$(realpath -m "${1:-sorvex-demo.png}")
export SORVEX_DEMO_PNG=$png_file
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/setup.sh
source "$here/setup.sh"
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
scan <- pmscan(probs, trait, covar)
print(scan)

# a modest number of permutations keeps the demo short; use 1000 or more in earnest
cores <- if (.Platform$OS.type == "unix") min(4L, parallel::detectCores()) else 1L
perm <- pmscan_perm(probs, trait, covar, n_perm = 100, seed = 20240601, cores = cores)
print(summary(scan, perm = perm))

threshold <- summary(perm, alpha = 0.05)$lod
cat(sprintf("\nPeaks above the 5%% genome-wide threshold (LOD %.2f), with 1.5-LOD intervals:\n",
            threshold))
print(find_peaks(scan, threshold, drop = 1.5), row.names = FALSE)

png(Sys.getenv("SORVEX_DEMO_PNG"), width = 1000, height = 450, res = 110)
plot(scan, threshold = perm, alpha = c(0.05, 0.10),
     main = "Example cross: point-mass scan, 5% and 10% genome-wide thresholds")
invisible(dev.off())
cat("\nLOD plot written to", Sys.getenv("SORVEX_DEMO_PNG"), "\n")
RSCRIPT
