# The X chromosome's genotype classes: along X they depend on each individual's sex
# (and, in an intercross, the cross direction). The classes each individual can have,
# how the additive X model pools males into the female classes, the covariates X adds
# and the order classes are shown in.

# The chromosomes of `genoprob` that calc_genoprob() marked as X, in its order.
genoprob_x_chr <- function(genoprob) {
  is_x <- attr(genoprob, "is_x")
  if (is.null(is_x) || !is.list(genoprob) || is.null(names(genoprob))) return(character(0))
  names(genoprob)[names(genoprob) %in% names(is_x)[is_x %in% TRUE]]
}

# The X design of the genotype probabilities' cross type (see cross_info()): probabilities
# of no known type are taken to be an intercross's, as calc_genoprob() made them before
# it recorded other designs. In the design, each X class has the class it is pooled into
# by the additive model: a male is counted with the female who carries his allele on
# the X she got from her mother.
x_design_of <- function(cross_type) {
  info <- cross_info(cross_type %||% "f2") %||% fixed_designs$f2
  if (is.null(info$x)) {
    fail_arg("genoprob", "`genoprob` marks an X chromosome, but %s.", tolower_first(info$no_x))
  }
  info$x
}

tolower_first <- function(s) paste0(tolower(substr(s, 1L, 1L)), substring(s, 2L))

# Every class name of every design, in the order classes are shown: each design's own
# (AA, AB, BB; AC, AD, BC, BD; ...), then the X classes that only males have.
class_order <- unique(c(unlist(lapply(fixed_designs, `[[`, "classes")),
                        unlist(lapply(fixed_designs, function(d) d$x$classes))))

# The male classes of an X pooling (`pool`, as in the designs' X entries): those counted
# in another class, the female one that shares their allele.
x_male_classes <- function(pool) names(pool)[names(pool) != pool]

# The order in which classes are shown: the design's (AA, AB, BB, then AY, BY), within
# each level of `level`. The pooled classes of the additive X model need not come in
# that order (in an intercross of direction 1 alone they are AB, BB, AA); the fits keep
# the order they come in, since the order enters the native sums, and only what is
# shown is permuted. Classes of other names keep their order.
design_order <- function(classes, level = integer(length(classes))) {
  key <- match(classes, class_order)
  if (anyNA(key)) return(seq_along(classes))
  order(level, key)
}

# The genotype side of the X chromosomes: their checked arrays (`real`, the classes of
# calc_genoprob(), sex-specific), the additive model's pooled arrays (`chrs`), the
# sex and cross direction of every individual, and the pooling. `ids` are those of
# the autosomes' arrays, which the X arrays must share. Classes that none of these
# individuals can have by sex and direction (AY and BY when only females are left)
# leave the arrays, as they leave the model when `pheno` names only some.
prepare_geno_x <- function(genoprob, x_chr, n_ind, ids) {
  real <- check_genoprob(unclass(genoprob)[x_chr], need_classes = FALSE)
  if (real$n_ind != n_ind || !identical(real$ids, ids)) {
    fail_arg("genoprob", "`genoprob` chromosome X must list the same individuals, in the same order, as the other chromosomes.")
  }
  cross_type <- attr(genoprob, "cross_type")
  design <- x_design_of(cross_type)
  pool <- design$pool
  if (is.null(real$gen_names) || !all(real$gen_names %in% names(pool))) {
    fail_arg("genoprob", "`genoprob` chromosome X must have the classes of `calc_genoprob()` (%s), not %s.",
             name_list(names(pool)), name_list(real$gen_names %||% "none"))
  }
  sex <- x_individual_attr(genoprob, "sex", ids, n_ind)
  if (is.null(sex)) {
    fail_arg("genoprob", "`genoprob` has an X chromosome but no `sex` attribute of \"female\" and \"male\", one per individual, as `calc_genoprob()` records it.")
  }
  check_x_values(sex, c("female", "male"), "sex", "\"female\" or \"male\"", ids)
  direction <- x_individual_attr(genoprob, "cross_direction", ids, n_ind)
  if (is.null(direction)) {
    direction <- integer(n_ind)
  } else {
    check_x_values(direction, 0:1, "cross_direction", "0 or 1", ids)
  }
  direction <- as.integer(direction)
  allowed <- x_allowed_classes(sex, direction, design, real$gen_names)
  check_x_classes(real, allowed, sex, direction, design, ids)
  real <- keep_x_classes(real, colSums(allowed) > 0L)
  pool <- pool_present(pool, design$pool_fallback, real$gen_names)
  pooled <- unique(pool[real$gen_names])
  chrs <- lapply(real$chrs, pool_classes, pool = pool[real$gen_names], into = pooled)
  list(chrs = chrs, real = real, renorm = real$renorm, n_gen = length(pooled),
       gen_names = pooled, sex = sex, direction = direction,
       pool = pool[real$gen_names], cross_type = cross_type, design = design)
}

# A per-individual attribute of `genoprob`, in the order of its individuals.
x_individual_attr <- function(genoprob, which, ids, n_ind) {
  v <- attr(genoprob, which)
  if (is.null(v)) return(NULL)
  if (!is.null(names(v)) && !is.null(ids)) v <- v[ids]
  if (length(v) != n_ind) return(NULL)
  unname(v)
}

# "individual 'i007'" by id, or "individual 12" by row when `genoprob` has no ids.
individual_label <- function(ids, i) {
  if (is.null(ids)) sprintf("individual %d", i) else sprintf("individual '%s'", ids[i])
}

# Stops on the first individual whose attribute `which` is missing or not one of
# `values` (`expected` in words): on X it decides the classes the individual can have.
check_x_values <- function(v, values, which, expected, ids) {
  bad <- which(is.na(v) | !(v %in% values))
  if (!length(bad)) return(invisible())
  i <- bad[1L]
  fail_arg("genoprob", "`genoprob` attribute `%s` must be %s for every individual; %s has %s%s.",
           which, expected, individual_label(ids, i),
           if (is.na(v[i])) "none (NA)"
           else if (is.character(v)) sprintf("\"%s\"", v[i]) else format(v[i]),
           if (length(bad) > 1L) sprintf(" (and %s more)", count_of(length(bad) - 1L, "individual"))
           else "")
}

# Per individual (rows) and class of `classes` (columns), whether the individual can
# have the class on X: one of its two states by sex and direction (a male AY or BY; in
# an intercross a female her father's allele with either of her mother's, so AA or AB,
# and of direction 1 AB or BB).
x_allowed_classes <- function(sex, direction, design, classes) {
  states <- design$states(sex == "male", direction)
  can <- lapply(classes, function(g) states$first == g | states$second == g)
  matrix(unlist(can), nrow = length(sex), dimnames = list(NULL, classes))
}

# Stops on the first individual with probability on an X class it cannot have (a male
# on a female class, a female on one of the other direction): such arrays were not
# made for these sexes and directions.
check_x_classes <- function(real, allowed, sex, direction, design, ids) {
  for (chr in names(real$chrs)) {
    x <- real$chrs[[chr]]
    for (g in which(colSums(!allowed) > 0L)) {
      rows <- which(!allowed[, g])
      hit <- rows[rowSums(x[rows, , g, drop = FALSE] > 0) > 0L]
      if (length(hit)) {
        i <- hit[1L]
        fail_arg("genoprob", "`genoprob` (chromosome '%s') gives %s, %s%s, probability on class '%s', which it cannot have; check the `sex` and `cross_direction` attributes.",
                 chr, individual_label(ids, i), sex[i],
                 if (sex[i] == "female" && design$direction_enters) {
                   sprintf(" of cross direction %d", direction[i])
                 } else "", colnames(allowed)[g])
      }
    }
  }
  invisible()
}

# `real` (checked X arrays) with only the classes `keep`, which must then each be held
# by someone: the scan has one term per class.
keep_x_classes <- function(real, keep) {
  if (!all(keep)) {
    real$chrs <- lapply(real$chrs, function(x) x[, , keep, drop = FALSE])
    real$gen_names <- real$gen_names[keep]
    real$n_gen <- sum(keep)
  }
  for (chr in names(real$chrs)) {
    check_classes_present(real$chrs[[chr]], sprintf("`genoprob` (chromosome '%s')", chr))
  }
  real
}

# The design's pooling with each male class whose female class is not among `classes`
# (no female can have it) pooled into its fallback, where the design gives one that is.
pool_present <- function(pool, fallback, classes) {
  if (is.null(fallback)) return(pool)
  away <- names(fallback)[!pool[names(fallback)] %in% classes & fallback %in% classes]
  pool[away] <- fallback[away]
  pool
}

# The X genotypes `gx` (from prepare_geno_x()) pooled for the individuals `keep` of a
# trait (NULL: all): where the design pools a male class into a female class that none
# of them can have (in a four-way cross of both directions, sons into AC and BC when
# the trait keeps only daughters of direction 1), into its fallback, as when the
# genotype probabilities hold those individuals alone. The pooled classes stay those
# of all individuals, so that the classes nobody kept has leave the model as they
# always do.
pool_for_kept <- function(gx, keep) {
  fallback <- gx$design$pool_fallback
  if (is.null(fallback) || is.null(keep)) return(gx)
  classes <- gx$real$gen_names
  allowed <- x_allowed_classes(gx$sex[keep], gx$direction[keep], gx$design, classes)
  present <- classes[colSums(allowed) > 0L]
  pool <- pool_present(gx$design$pool, fallback, present)[classes]
  into <- unique(pool)
  if (identical(pool[present], gx$pool[present]) || !setequal(into, gx$gen_names)) return(gx)
  gx$chrs <- lapply(gx$real$chrs, pool_classes, pool = pool, into = gx$gen_names)
  gx$pool <- pool[present]
  gx
}

# The array `x` with its classes summed into the classes `into` (`pool` names, for each
# class of `x`, the class it goes into). Every individual has weight on the classes of
# one sex only, so each sum adds exact zeros and the probabilities are unchanged.
pool_classes <- function(x, pool, into) {
  d <- dim(x)
  out <- array(0, c(d[1L], d[2L], length(into)),
               dimnames = list(dimnames(x)[[1L]], dimnames(x)[[2L]], into))
  for (k in seq_along(into)) {
    for (g in which(pool == into[k])) out[, , k] <- out[, , k] + x[, , g]
  }
  out
}

# The sex and cross direction as covariate columns of every individual of `genoprob`:
# the additive X model and its null carry them (the direction only in an intercross).
x_covariates <- function(gx) {
  cols <- cbind(sex_male = as.double(gx$sex == "male"))
  if (gx$design$direction_enters) cols <- cbind(cols, cross_direction = gx$direction)
  cols
}

