/* floor.c -- the mandated-call loop: only the transcendental calls that the operations of
 * the native scan must make, with the scan's own arguments, so that their cost is the
 * floor under the scan's time. Built at run time by bench/floor.R; not part of the
 * package.
 *
 * Per position: the set-up pass (the first likelihood: one exp per individual and
 * genotype, one Rf_dnorm4 per continuous individual and genotype, one log10 per
 * individual), then for each of its EM iterations three exp per individual and genotype
 * (E-step, Newton step, likelihood), two Rf_dnorm4 per continuous individual and genotype
 * (E-step, likelihood) and one log10 per individual (likelihood). */
#include <math.h>

#include <R.h>
#include <Rmath.h>

/* eta[g * n_ind + i]: the binary predictor of individual i under genotype g; pheno[i]
 * and mass_flag[i] the trait; mu[g] and sd the continuous mean and sd; iters[pos] the
 * iterations of each position. The results go into *sink so that none is dropped. */
void floor_loop(int *n_ind_p, int *n_gen_p, int *n_pos_p, double *eta, double *pheno,
                int *mass_flag, double *mu, double *sd_p, int *iters, double *sink) {
    const int n_ind = *n_ind_p, n_gen = *n_gen_p, n_pos = *n_pos_p;
    const double sd = *sd_p;
    double acc = 0.0;
    for (int pos = 0; pos < n_pos; pos++) {
        for (int pass = 0; pass <= iters[pos]; pass++) {
            /* Pass 0 is the set-up pass; each later pass is one EM iteration. */
            const int n_exp = pass == 0 ? 1 : 3, n_dnorm = pass == 0 ? 1 : 2;
            for (int i = 0; i < n_ind; i++) {
                double total = 0.0;
                for (int g = 0; g < n_gen; g++) {
                    const double x = eta[(size_t)g * n_ind + i];
                    for (int c = 0; c < n_exp; c++) total += exp(x);
                    if (mass_flag[i] != 0) continue;
                    for (int c = 0; c < n_dnorm; c++)
                        total += Rf_dnorm4(pheno[i], mu[g], sd, 0);
                }
                acc += log10(total);
            }
        }
    }
    *sink = acc;
}
