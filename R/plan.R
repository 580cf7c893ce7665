# A trait's scan as segments, each a prepared scan (prepare_trait()) of some of the
# chromosomes with the model fitted there: the autosomes with the plain model, the X
# chromosomes with the X models (sex-specific genotype classes, sex and cross
# direction as covariates). With an interacting covariate, or the full X model, a
# segment also carries its split (split_setup()): the positions are then fitted twice,
# with the locus effect the same at every level and differing between the levels.

# The segments of one trait, named "A" (autosomes) and "X", those present.
prepare_plan <- function(geno, pheno, covar, mass, mass_flag, start, run, control, parts,
                         interact = NULL, x_model = "additive") {
  # each segment's model without a locus may be separated: one warning says it for all
  found <- list()
  segs <- withCallingHandlers(
    plan_segments_of(geno, pheno, covar, mass, mass_flag, start, run, control, parts,
                     interact, x_model),
    sorvex_warning_separation = function(w) {
      found <<- c(found, w$found)
      invokeRestart("muffleWarning")
    })
  if (length(found)) warn_separation(found)
  segs
}

# The segments themselves, as prepare_plan() describes them.
plan_segments_of <- function(geno, pheno, covar, mass, mass_flag, start, run, control,
                             parts, interact, x_model) {
  segs <- list()
  if (length(geno$chrs)) {
    a <- prepare_trait(geno, pheno, covar, mass, mass_flag, start, run, control, parts)
    a$region <- "A"
    if (!is.null(interact)) {
      level <- kept_levels(a, interact_levels(a$covar_in, interact))
      a$split <- split_setup(a, level, split_names, sprintf("`interact` ('%s')", interact))
    }
    segs$A <- a
  }
  if (!is.null(geno$x)) {
    x <- quote(prepare_x_segment(geno, pheno, covar, mass, mass_flag, run, control, parts,
                                 interact, x_model))
    # the same individuals are left out on X: say so once
    segs$X <- if (length(segs)) {
      withCallingHandlers(eval(x), sorvex_message_dropped = muffle_message,
                          sorvex_message_absent = muffle_message)
    } else eval(x)
  }
  segs
}

muffle_message <- function(m) invokeRestart("muffleMessage")

# The warning that covariates separate the point mass in the model without a locus.
# `found` has one entry per model: the covariate columns whose slope runs off
# (`columns`, perhaps none) and the chromosomes it is of (`where`, NULL for the
# autosomes).
warn_separation <- function(found) {
  said <- vapply(found, function(f) {
    cols <- f$columns
    who <- if (length(cols)) {
      sprintf("covariate %s %s", if (length(cols) == 1L) "column" else "columns",
              paste0("`", cols, "`", collapse = ", "))
    } else "the covariates"
    if (is.null(f$where)) who else sprintf("on %s %s", f$where, who)
  }, "")
  cols <- unique(unlist(lapply(found, `[[`, "columns")))
  n_named <- sum(lengths(lapply(found, `[[`, "columns")))
  how <- if (!n_named) "the logistic fit reaches probabilities of 0 or 1"
         else if (n_named == 1L) "its logistic slope runs off to infinity"
         else "their logistic slopes run off to infinity"
  warn("sorvex_warning_separation", list(columns = cols %||% character(0), found = found),
       "In the model without a locus, %s %s the individuals at the point mass from the others: %s, and the likelihood is reached only in that limit. The LODs are taken there; `fit_locus()` reports the logistic terms that run off as -Inf or Inf, without standard errors.",
       paste(said, collapse = ", and "), if (n_named == 1L) "separates" else "separate", how)
}

# The X segment: the additive X model (males pooled into the female class that shares
# their allele, sex and direction as covariates) and, with `interact` or the full X
# model, its split: by sex that split is the full model of sex-specific classes.
prepare_x_segment <- function(geno, pheno, covar, mass, mass_flag, run, control, parts,
                              interact, x_model) {
  gx <- geno$x
  g <- geno
  g[c("chrs", "renorm", "n_gen", "gen_names", "maps")] <-
    gx[c("chrs", "renorm", "n_gen", "gen_names", "maps")]
  where <- if (length(gx$chrs) == 1L) sprintf("chromosome %s", names(gx$chrs))
           else sprintf("the X chromosomes (%s)", name_list(names(gx$chrs)))
  # a user's start is in the terms of the autosomes' model
  x <- prepare_trait(g, pheno, covar, mass, mass_flag, NULL, run, control, parts,
                     extra = x_covariates(gx), where = where)
  x <- drop_empty_classes(x)
  x$region <- "X"
  # the scan reports the terms of the first two classes in the design's order
  shown <- design_order(x$gen_names)
  if (x$n_gen >= 2L && !identical(shown[1:2], 1:2)) x$term_classes <- shown[1:2]
  x$strata <- paste(gx$sex, gx$direction)
  keep <- x$keep %||% seq_len(x$n_ind)
  x$prior_pos <- lapply(x$chrs, function(a) prior_positions(a[keep, , , drop = FALSE]))
  say_prior_positions(x$prior_pos)
  sex <- factor(gx$sex[keep], levels = c("female", "male"))
  if (!is.null(interact)) {
    level <- kept_levels(x, interact_levels(x$covar_in, interact))
    by_sex <- same_partition(level, sex)
    if (x_model == "full" && !by_sex) {
      fail_arg("x_model", "`x_model = \"full\"` splits chromosome X by sex; with `interact` = '%s' it is split by that instead, so give one or the other.",
               interact)
    }
    names_of <- if (by_sex) x_sex_names(gx$pool) else split_names
    if (by_sex) level <- droplevels(sex)
    x$split <- split_setup(x, level, names_of, sprintf("`interact` ('%s')", interact))
  } else if (x_model == "full") {
    x$split <- split_setup(x, droplevels(sex), x_sex_names(gx$pool),
                           "sex (for `x_model = \"full\"`)")
  }
  x
}

# Says which X chromosomes have positions without genotype information (`blank`,
# logical per position, one vector per chromosome): their LODs are 0, not fitted.
say_prior_positions <- function(blank) {
  n <- vapply(blank, sum, 1)
  for (chr in names(blank)[n > 0]) {
    inform("sorvex_message_x_no_information", list(chr = chr, n_pos = n[[chr]]),
           paste0("Chromosome %s: at %s of %d every individual's genotype probabilities ",
                  "are its prior (no genotype information there); %s 0, without a fit."),
           chr, count_of(n[[chr]], "position"), length(blank[[chr]]),
           if (n[[chr]] == 1) "its LOD is" else "their LODs are")
  }
  invisible()
}

# Segment `prep` without the genotype classes that none of its kept individuals can
# have (on X, AB when only males are scanned): with no weight anywhere such a class
# would make every fit singular. The start gives the remaining classes the same term.
drop_empty_classes <- function(prep) {
  rows <- prep$keep %||% seq_len(prep$n_ind)
  weight <- Reduce(`+`, lapply(prep$chrs, function(x) {
    colSums(x[rows, , , drop = FALSE], dims = 2L)
  }))
  keep <- which(weight > 0)
  if (length(keep) == prep$n_gen) return(prep)
  n_gen <- prep$n_gen
  prep$chrs <- lapply(prep$chrs, function(x) x[, , keep, drop = FALSE])
  slopes <- function(b) c(rep(b[1L], length(keep)), b[-seq_len(n_gen)])
  prep$start <- slopes(prep$start)
  prep$default_start <- slopes(prep$default_start)
  prep$n_gen <- length(keep)
  prep$gen_names <- prep$gen_names[keep]
  prep
}

# The levels of the kept individuals of segment `prep`.
kept_levels <- function(prep, level) {
  droplevels(if (is.null(prep$keep)) level else level[prep$keep])
}

# Whether two factors over the same individuals group them alike.
same_partition <- function(a, b) {
  t <- table(a, b)
  all(rowSums(t > 0) == 1L) && all(colSums(t > 0) == 1L)
}

# The segments of every trait as one list, and the tasks of all of them, each task
# carrying in `trait` the number of its segment in that list.
plan_segments <- function(plans) {
  segs <- unlist(unname(plans), recursive = FALSE)
  trait <- rep(seq_along(plans), lengths(plans))
  list(segs = unname(segs), trait = trait)
}

