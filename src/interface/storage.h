// storage.h -- the transient allocators and the array views over flat arrays. Used by
// the entry point to lay its views, by the scan driver for its scratch, and by the tests.
#ifndef SORVEX_STORAGE_H
#define SORVEX_STORAGE_H

#include <R_ext/Visibility.h>

extern "C" {

// Fresh vector of n_elem doubles from R's transient allocator, stored in *vector.
// Not zeroed. n_elem may be 0 (the stored address is then never to be read through).
attribute_visible void allocate_double(int n_elem, double **vector);

// Row-pointer matrix of n_rows rows of n_cols doubles: one row table, one block in
// which the rows lie one after another; (*matrix)[r][c] is block element r*n_cols + c.
// The row table is never shorter than one entry, so n_rows 0 is safe.
attribute_visible void allocate_dmatrix(int n_rows, int n_cols, double ***matrix);

// Column view over the caller's column-major n_rows x n_cols array: (*view)[c] points
// at element c*n_rows, so (*view)[c][r] is element r + c*n_rows. Nothing is copied.
// The column table is never shorter than one entry, so n_cols 0 is safe.
attribute_visible void reorg_errlod(int n_rows,
                                    int n_cols,
                                    double *array,
                                    double ***view);

// Three-level view over genoprob (individual fastest, then position, then genotype):
// (*view)[g][pos][i] is element i + n_ind*(pos + n_pos*g). Nothing is copied.
// The genotype table is never shorter than one entry, so n_gen 0 is safe.
attribute_visible void reorg_genoprob(
    int n_ind, int n_pos, int n_gen, double *genoprob, double ****view);

}  // extern "C"

#endif
