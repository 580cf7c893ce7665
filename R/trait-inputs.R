# A trait's inputs lined up with the individuals of `genoprob`, and those left out: not
# named by `pheno`, or with a missing trait, flag or covariate.

# The inputs checked and in the order of the individuals of `genoprob` (checked, in
# `geno`), or of the first named input when `genoprob` has no individual names: such an
# input stands for the order and the other named inputs are matched to it, never
# silently taken in their own order. `flag` is 1 at the point mass. A named `pheno`
# may name only some individuals of `genoprob`: `present` (NULL when it names all)
# marks them, and the other inputs need cover only those.
aligned_inputs <- function(geno, pheno, mass, mass_flag, covar) {
  n_ind <- geno$n_ind
  ids <- geno$ids
  pheno <- check_pheno(pheno)
  if (!is.null(mass_flag)) mass_flag <- check_mass_flag(mass_flag)
  covar <- check_covar_type(covar)
  ref <- "`genoprob`"
  if (is.null(ids)) {
    named <- list(pheno = pheno, mass_flag = mass_flag, covar = covar)
    for (arg in names(named)) {
      nm <- if (is.null(named[[arg]])) NULL else row_ids(named[[arg]])
      if (!is.null(nm) && length(nm) == n_ind) {
        ids <- nm
        ref <- sprintf("`%s`", arg)
        break
      }
    }
  }
  present <- named_subset(pheno, geno$ids)
  pheno <- align_rows(pheno, ids, n_ind, "pheno", ref, present)
  if (is.null(mass_flag)) {
    check_number(mass)
    flag <- as.integer(pheno == mass)
  } else {
    flag <- align_rows(mass_flag, ids, n_ind, "mass_flag", ref, present)
  }
  if (!is.null(covar)) covar <- align_rows(covar, ids, n_ind, "covar", ref, present)
  list(geno = geno, ids = ids, pheno = pheno, flag = flag, covar = covar, mass = mass,
       by_flag = !is.null(mass_flag), present = present)
}

# Leaves out the individuals of `genoprob` that `pheno` does not name, with a message
# of their own; then, with one message, the individuals with a missing point-mass flag,
# a missing covariate, or a missing trait while off the point mass. The counts of the
# second message are counts of the individuals `pheno` names.
drop_missing <- function(inputs) {
  n_ind <- inputs$geno$n_ind
  absent <- if (is.null(inputs$present)) logical(n_ind) else !inputs$present
  if (any(absent)) {
    inform("sorvex_message_absent", list(n_absent = sum(absent), n_total = n_ind),
           "Leaving out %d of %s of `genoprob` that `pheno` does not name.", sum(absent),
           count_of(n_ind, "individual"))
  }
  flag <- inputs$flag
  drop <- is.na(flag) | (flag == 0L & is.na(inputs$pheno)) |
    covar_missing(inputs$covar, n_ind)
  drop[is.na(drop)] <- TRUE
  drop <- drop & !absent
  if (any(drop)) {
    who <- if (is.null(inputs$ids)) which(drop) else inputs$ids[drop]
    inform("sorvex_message_dropped",
           list(n_dropped = sum(drop), n_total = sum(!absent), ids = who),
           "Dropping %d of %s with a missing trait (off the point mass), point-mass flag or covariate: %s.",
           sum(drop), count_of(sum(!absent), "individual"), some_individuals(who))
  }
  keep <- which(!drop & !absent)
  flag <- flag[keep]
  list(keep = keep, flag = flag, pheno = unname(inputs$pheno[keep]),
       cont = which(flag == 0L), n_dropped = sum(drop),
       pool = if (any(absent)) which(!absent))
}

# The first few of the individuals `who` (names, or row numbers), as a message names
# them: "'a', 'b' and 3 more", or "rows 4, 9".
some_individuals <- function(who, n = 5L) {
  shown <- if (is.character(who)) paste0("'", utils::head(who, n), "'")
           else utils::head(who, n)
  txt <- paste(shown, collapse = ", ")
  if (!is.character(who)) txt <- paste(if (length(who) == 1L) "row" else "rows", txt)
  if (length(who) > n) txt <- sprintf("%s and %d more", txt, length(who) - n)
  txt
}

# Stops when the individuals left give either part of the model nothing to fit.
# Returns what the errors about the point mass say: by what it is decided (`by`), who
# was dropped (`dropped`) and the argument to blame (`blame`).
check_counts <- function(kept, inputs) {
  if (length(kept$keep) == 0L) {
    fail_data("No individual is left once those with a missing `pheno` (off the point mass), `mass_flag` or `covar` are dropped.")
  }
  blame <- if (inputs$by_flag) "mass_flag" else "pheno"
  by <- if (inputs$by_flag) "`mass_flag`"
        else sprintf("`pheno` against `mass` = %s", format(inputs$mass))
  # the dropped individuals may be the ones that were missing, so say where they went
  dropped <- if (kept$n_dropped) {
    sprintf(", once %d with a missing `pheno`, `mass_flag` or `covar` are dropped",
            kept$n_dropped)
  } else ""
  if (sum(kept$flag) == 0L) {
    fail_data("No individual is at the point mass%s%s; there is nothing for the logistic part to fit.",
              if (inputs$by_flag) " (`mass_flag` is never TRUE)"
              else sprintf(" (`pheno` never equals `mass` = %s)", format(inputs$mass)),
              dropped, arg = blame)
  }
  if (length(kept$cont) == 0L) {
    fail_data("Every individual is at the point mass (by %s)%s; there is nothing for the continuous part to fit.",
              by, dropped, arg = blame)
  }
  if (!all(is.finite(kept$pheno[kept$cont]))) {
    fail_arg("pheno", "`pheno` must be finite for the individuals off the point mass.")
  }
  list(by = by, dropped = dropped, blame = blame)
}

# The names of a vector or the row names of a matrix or data frame (NULL for the
# automatic 1, 2, ... of a data frame).
row_ids <- function(x) {
  if (is.null(dim(x))) names(x)
  else if (is.data.frame(x)) { if (.row_names_info(x) > 0L) rownames(x) else NULL }
  else rownames(x)
}

# Per individual, the rows of `x` (a vector or a matrix/data frame) in the order of
# `ids`, the individuals of `ref` (the genotype ids, or the names of another input when
# `genoprob` has none). Names on both sides are matched; otherwise lengths must agree.
# `need` (logical along `ids`, NULL for all) marks the individuals `x` must cover; the
# others may be left out of `x` and get NA.
align_rows <- function(x, ids, n_ind, arg, ref = "`genoprob`", need = NULL) {
  is_vec <- is.null(dim(x))
  n <- if (is_vec) length(x) else nrow(x)
  nm <- row_ids(x)
  if (is.null(ids) || is.null(nm)) {
    if (n != n_ind) {
      fail_arg(arg, "`%s` must have one %s per individual of `genoprob` (%d), not %d.", arg,
               if (is_vec) "value" else "row", n_ind, n)
    }
    return(x)
  }
  if (anyNA(nm) || anyDuplicated(nm)) fail_arg(arg, "`%s` names must be distinct and not NA.", arg)
  # names outside `ref` first: they say more about a wrongly named input than the
  # individuals it then lacks
  extra <- setdiff(nm, ids)
  if (length(extra)) {
    fail_arg(arg, "`%s` names %s that %s does not have: %s. Subset `%s` to the %s individuals.",
             arg, count_of(length(extra), "individual"), ref, name_list(extra), arg,
             if (ref == "`genoprob`") "genotyped" else "same")
  }
  missing <- setdiff(if (is.null(need)) ids else ids[need], nm)
  if (length(missing)) {
    fail_arg(arg, "`%s` has no %s for %s of %s%s: %s.", arg, if (is_vec) "value" else "row",
             count_of(length(missing), "individual"), ref,
             if (is.null(need)) "" else " that `pheno` names", name_list(missing))
  }
  idx <- match(ids, nm)
  if (is_vec) x[idx] else x[idx, , drop = FALSE]
}

# Which individuals of `genoprob` (its `ids`) a named `pheno` names, when it names only
# some of them and nothing else; NULL when all are named, or when the names cannot
# mark a subset (align_rows() then says what is wrong with them).
named_subset <- function(pheno, ids) {
  nm <- names(pheno)
  if (is.null(ids) || is.null(nm) || anyNA(nm) || anyDuplicated(nm) ||
      !all(nm %in% ids)) {
    return(NULL)
  }
  present <- ids %in% nm
  if (all(present)) NULL else present
}
