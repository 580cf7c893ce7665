# A permutation run as pmscan_perm() makes it, from given maxima (a matrix with LOD
# columns, or the joint LODs alone): `maxima` of the autosomes (NULL when only X was
# scanned) with the counts in `...`, and `x_maxima` of the X chromosomes `x_chr` (NULL
# without X).
perm_run_of <- function(maxima, x_maxima = NULL, lengths = NULL, x_chr = "X", seed = 1L,
                        ...) {
  as_maxima <- function(m) if (is.matrix(m)) m else cbind(lod = m)
  on_x <- !is.null(x_maxima)
  structure(list(A = if (!is.null(maxima)) c(list(maxima = as_maxima(maxima)), list(...)),
                 X = if (on_x) list(maxima = as_maxima(x_maxima)),
                 seed = seed, x_chr = if (on_x) x_chr else character(0),
                 lengths = lengths %||% c(A = 100, X = if (on_x) 100 else 0)),
            class = "pmscan_perm")
}
