#!/usr/bin/env bash
# Installs whatever is missing, builds sorvex, then runs a demo scan.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/setup.sh
source "$here/setup.sh"
cd "$SORVEX_ROOT"
Rscript -e '
library(sorvex, lib.loc = ".lib")
set.seed(1)
n_ind <- 200; n_pos <- 8; n_gen <- 2
# Genotypes along one chromosome with 20% recombination between neighbours;
# the locus at position 4 shifts both parts of the trait.
geno <- matrix(0L, n_ind, n_pos)
geno[, 1] <- rbinom(n_ind, 1, 0.5)
for (p in 2:n_pos) geno[, p] <- ifelse(runif(n_ind) < 0.2, 1L - geno[, p - 1], geno[, p - 1])
prob <- array(0, c(n_ind, n_pos, n_gen))
prob[, , 1] <- ifelse(geno == 0L, 0.95, 0.05)
prob[, , 2] <- 1 - prob[, , 1]
sex <- rbinom(n_ind, 1, 0.5)
at_mass <- rbinom(n_ind, 1, plogis(-0.5 + 1.2 * geno[, 4]))
pheno <- ifelse(at_mass == 1, 0, rnorm(n_ind, 10 + 2 * geno[, 4] + sex, 1))
res <- sorvex:::scan_native(prob, pheno, at_mass, cbind(sex = sex), start = c(0, 0, 0),
                            maxit = 4000L, tol = 1e-4)
print(data.frame(position = seq_len(n_pos), log10_lik = res$loglik))
'
