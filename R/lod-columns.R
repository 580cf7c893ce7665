# The layout of results that every kind of LOD shares. A scan's LOD column of kind
# `joint` is `lod`, that of any other kind `lod_<kind>`; its refit mark is `refit` or
# `refit_<kind>`. Permutation maxima and thresholds have one column per LOD column,
# named like it.

# The kinds of LOD that are fitted, by their column names.
lod_kinds <- c(joint = "lod", bin = "lod_bin", cont = "lod_cont")

# The interaction LOD of each kind (the model with the locus effect differing between
# the levels of a covariate against the one with the same effect at every level): a
# difference of two fits, never fitted on its own.
int_kinds <- c(joint = "lod_int", bin = "lod_int_bin", cont = "lod_int_cont")

# Every LOD column a scan or a permutation run may have.
lod_names <- c(lod_kinds, int_kinds)

# The LOD columns among `names`, in the order of lod_names, named by column.
lod_columns <- function(names) {
  cols <- lod_names[lod_names %in% names]
  stats::setNames(cols, cols)
}

# The refit mark of LOD column `lodcolumn`.
refit_column <- function(lodcolumn) sub("^lod", "refit", lodcolumn)
