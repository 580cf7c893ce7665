// interface.h -- the host entry point. Called from R through .C; the allocators and
// views it lays over the host's arrays are in storage.h.
#ifndef SORVEX_INTERFACE_H
#define SORVEX_INTERFACE_H

#include <R_ext/Visibility.h>

extern "C" {

// The .C entry point: twenty pointers to R vectors (counts, flat arrays, outputs);
// lays the views over the flat arrays and runs the scan. Outputs have n_pos elements.
attribute_visible void R_pmscan_covar(int *n_ind,
                                      int *n_cont,
                                      int *n_pos,
                                      int *n_gen,
                                      double *genoprob,
                                      double *covar,
                                      double *covar_cont,
                                      int *n_covar,
                                      double *pheno,
                                      double *pheno_cont,
                                      int *mass_flag,
                                      double *start,
                                      double *loglik,
                                      double *bin_coef0,
                                      double *bin_coef1,
                                      double *cont_coef0,
                                      double *cont_coef1,
                                      int *maxit,
                                      double *tol,
                                      int *verbose);

}  // extern "C"

#endif
