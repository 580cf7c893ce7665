// storage.cpp -- transient storage and pointer tables over flat arrays. Every request
// goes to R_alloc, which the host reclaims when the .C call ends; nothing is freed here.
#include "exact_fp.h"

#include <cstddef>

#include <R.h>

#include "storage.h"

namespace {

// R_alloc returns a null pointer for 0 elements; a table whose first entry is always
// stored must therefore have room for at least one.
std::size_t table_length(int n) { return n > 0 ? static_cast<std::size_t>(n) : 1; }

}  // namespace

void allocate_double(int n_elem, double **vector) {
    *vector = reinterpret_cast<double *>(
        R_alloc(static_cast<std::size_t>(n_elem), sizeof(double)));
}

void allocate_dmatrix(int n_rows, int n_cols, double ***matrix) {
    double **rows =
        reinterpret_cast<double **>(R_alloc(table_length(n_rows), sizeof(double *)));
    *matrix = rows;
    const std::size_t block =
        static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_cols);
    rows[0] = reinterpret_cast<double *>(R_alloc(block, sizeof(double)));
    for (int r = 1; r < n_rows; r++) rows[r] = rows[r - 1] + n_cols;
}

void reorg_errlod(int n_rows, int n_cols, double *array, double ***view) {
    double **cols =
        reinterpret_cast<double **>(R_alloc(table_length(n_cols), sizeof(double *)));
    *view = cols;
    cols[0] = array;
    for (int c = 1; c < n_cols; c++) cols[c] = cols[c - 1] + n_rows;
}

void reorg_genoprob(int n_ind, int n_pos, int n_gen, double *genoprob, double ****view) {
    double ***gen =
        reinterpret_cast<double ***>(R_alloc(table_length(n_gen), sizeof(double **)));
    *view = gen;
    const std::size_t n_tab =
        static_cast<std::size_t>(n_gen) * static_cast<std::size_t>(n_pos);
    gen[0] = reinterpret_cast<double **>(R_alloc(n_tab, sizeof(double *)));
    for (int g = 1; g < n_gen; g++) gen[g] = gen[g - 1] + n_pos;
    const std::ptrdiff_t block = static_cast<std::ptrdiff_t>(n_pos) * n_ind;
    for (int g = 0; g < n_gen; g++) {
        double *run = genoprob + g * block;
        for (int pos = 0; pos < n_pos; pos++) {
            gen[g][pos] = run;
            run += n_ind;
        }
    }
}
