# The layout of results that every kind of LOD shares. A scan's LOD column of kind
# `joint` is `lod`, that of any other kind `lod_<kind>`; its refit mark is `refit` or
# `refit_<kind>`. Permutation maxima and thresholds have one column per LOD column,
# named like it.

# The kinds of LOD, by their column names.
lod_kinds <- c(joint = "lod", bin = "lod_bin", cont = "lod_cont")

# The LOD columns among `names`, in the order of lod_kinds, named by kind.
lod_columns <- function(names) lod_kinds[lod_kinds %in% names]

# The refit mark of LOD column `lodcolumn`.
refit_column <- function(lodcolumn) sub("^lod", "refit", lodcolumn)
