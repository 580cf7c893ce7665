# The scan plan: everything a scan or a permutation run needs, checked once and held in
# one classed object. pmscan() and pmscan_perm() make it from their arguments
# (scan_setup()); R/tasks.R cuts it into tasks, R/parallel.R runs them and
# R/assemble.R turns their outputs into results.
#
# A plan (class "sorvex_scan_plan", made by new_scan_plan()) holds
#   data      the data: the genotype side checked once (`genome`, from prepare_geno())
#             and the trait names (`traits`, NULL for one trait given as a vector,
#             whose result is a `pmscan`)
#   segments  the segments of every trait, in trait order (see new_segment())
#   trait_of  the trait number of each segment
#   model     what is fitted (see scan_model())
#   run       where and how the tasks run (see run_settings())
# A segment is one trait's scan of one region: the autosomes with the plain model, or
# the X chromosomes with the X models. Each trait has one segment per region present.

# The plan of a call of pmscan() or pmscan_perm(), from the environment `a` that binds
# pmscan()'s arguments (pmscan()'s own frame, or scan_arguments()). The arguments are
# checked in the order of their errors' importance: the settings, the traits, then
# the genotypes, and each trait's inputs against them.
scan_setup <- function(a) {
  control <- eval(control_of_call, a)
  x_model <- match_choice(a$x_model, c("additive", "full"), "x_model")
  traits <- split_traits(a$pheno, a$mass, a$mass_flag)
  check_flag(a$parts, "parts")
  run <- run_settings(a$cores, a$cl, control)
  genome <- prepare_geno(a$genoprob, a$map)
  model <- scan_model(a$start, a$parts, a$interact, x_model)
  covar <- a$covar
  segments <- if (is.null(traits)) {
    list(trait_segments(genome, list(pheno = a$pheno, mass = a$mass,
                                     mass_flag = a$mass_flag), covar, model))
  } else {
    per_trait(traits, function(t) trait_segments(genome, t, covar, model))
  }
  new_scan_plan(list(genome = genome, traits = names(traits)), segments, model, run)
}

# The control object of a call, evaluated in the frame of its arguments: `control`
# when given, else pmscan_control() of the settings in `...`.
control_of_call <- quote(control_from(!missing(control), control, ...))

# The plan from its parts, each field set here and checked: `segments` is a list of
# each trait's segments (named "A" and "X", those present).
new_scan_plan <- function(data, segments, model, run) {
  ok <- is.list(data$genome) && (is.null(data$traits) || is.character(data$traits)) &&
    length(segments) == max(1L, length(data$traits)) &&
    inherits(model, "sorvex_scan_model") && inherits(run, "sorvex_run_settings")
  if (!ok) fail_internal("A scan plan needs the genome, its traits' segments, a model and run settings.")
  flat <- unlist(unname(segments), recursive = FALSE)
  if (!all(vapply(flat, inherits, NA, "sorvex_segment"))) {
    fail_internal("Every part of a scan plan must be a segment made by new_segment().")
  }
  structure(list(data = data, segments = unname(flat),
                 trait_of = rep(seq_along(segments), lengths(segments)),
                 model = model, run = run),
            class = "sorvex_scan_plan")
}

# What a scan fits: the user's start of the autosomes' logistic part (NULL for the
# no-locus fit), the kinds of LOD (`kinds`: "joint", and "bin" and "cont" with `parts`),
# the interacting covariate and the X model.
scan_model <- function(start, parts, interact, x_model) {
  structure(list(start = start, kinds = if (parts) names(lod_kinds) else "joint",
                 interact = interact, x_model = x_model),
            class = "sorvex_scan_model")
}

# Where and how the tasks of a run go: `cores` forked workers or the cluster `cl` (or
# "future"), checked; `workers`, the tasks that can run at once; `backend`, what runs
# them (see run_backend()); `control`, the pmscan_control() settings (the fit's maxit
# and tol, the chunk size, the seconds a task and progress).
run_settings <- function(cores, cl, control) {
  cores <- check_count(cores)
  if (identical(cl, "future")) check_future(cores) else check_cluster(cl, cores)
  structure(list(cores = cores, cl = cl, workers = n_workers(cores, cl),
                 backend = run_backend(cores, cl), control = control),
            class = "sorvex_run_settings")
}

# "serial", "fork", "cluster", "future" (a future plan on this machine or a cluster's
# sessions) or "scheduler" (any other future plan, such as a batch scheduler's).
run_backend <- function(cores, cl) {
  if (is.null(cl)) return(if (cores > 1L) "fork" else "serial")
  if (!identical(cl, "future")) return("cluster")
  future_backend(future::plan())
}

# The back end of the future plan `strategy` (what future::plan() returns).
future_backend <- function(strategy) {
  local <- c("multisession", "multicore", "cluster", "sequential")
  if (inherits(strategy, local)) "future" else "scheduler"
}

# One trait's segments, named "A" (autosomes) and "X", those present. `trait` is
# list(pheno, mass, mass_flag). Each segment's model without a locus may be separated:
# one warning says it for all.
trait_segments <- function(genome, trait, covar, model) {
  found <- list()
  segs <- withCallingHandlers(
    region_segments(genome, trait, covar, model),
    sorvex_warning_separation = function(w) {
      found <<- c(found, w$found)
      invokeRestart("muffleWarning")
    })
  if (length(found)) warn_separation(found)
  segs
}

# The segments themselves, as trait_segments() describes them.
region_segments <- function(genome, trait, covar, model) {
  segs <- list()
  if (length(genome$chrs)) segs$A <- autosome_segment(genome, trait, covar, model)
  if (!is.null(genome$x)) {
    x <- quote(x_segment(genome, trait, covar, model))
    # the same individuals are left out on X: say so once
    segs$X <- if (length(segs)) {
      withCallingHandlers(eval(x), sorvex_message_dropped = muffle_message,
                          sorvex_message_absent = muffle_message)
    } else eval(x)
  }
  segs
}

muffle_message <- function(m) invokeRestart("muffleMessage")

# The autosomes' segment: the plain model, split by the levels of `interact` if given.
autosome_segment <- function(genome, trait, covar, model) {
  base <- trait_base(genome, trait, covar, model$start)
  split <- NULL
  if (!is.null(model$interact)) {
    level <- kept_levels(base, interact_levels(base$covar_in, model$interact))
    split <- split_setup(base, level, split_names,
                         sprintf("`interact` ('%s')", model$interact))
  }
  new_segment(base, "A", model, split)
}

# The X segment: the additive X model (males pooled into the female class that shares
# their allele, sex and direction as covariates) and, with `interact` or the full X
# model, its split: by sex that split is the full model of sex-specific classes.
x_segment <- function(genome, trait, covar, model) {
  gx <- genome$x
  g <- genome
  g[c("chrs", "renorm", "n_gen", "gen_names", "maps")] <-
    gx[c("chrs", "renorm", "n_gen", "gen_names", "maps")]
  where <- if (length(gx$chrs) == 1L) sprintf("chromosome %s", names(gx$chrs))
           else sprintf("the X chromosomes (%s)", name_list(names(gx$chrs)))
  # a user's start is in the terms of the autosomes' model
  base <- trait_base(g, trait, covar, NULL, x_covariates(gx), where)
  kept <- pool_for_kept(gx, base$keep)
  if (!identical(kept$pool, gx$pool)) {
    base$chrs <- kept$chrs
    gx <- kept
  }
  base <- drop_empty_classes(base)
  # the scan reports the terms of the first two classes in the design's order
  shown <- design_order(base$gen_names)
  terms <- if (base$n_gen >= 2L && !identical(shown[1:2], 1:2)) shown[1:2]
  keep <- base$keep %||% seq_len(base$n_ind)
  # the rows of the kept individuals, copied only when some are dropped
  prior_pos <- lapply(base$chrs, function(a) {
    prior_positions(if (is.null(base$keep)) a else a[keep, , , drop = FALSE])
  })
  say_prior_positions(prior_pos)
  sex <- factor(gx$sex[keep], levels = c("female", "male"))
  split <- NULL
  interact <- model$interact
  if (!is.null(interact)) {
    level <- kept_levels(base, interact_levels(base$covar_in, interact))
    by_sex <- same_partition(level, sex)
    if (model$x_model == "full" && !by_sex) {
      fail_arg("x_model", "`x_model = \"full\"` splits chromosome X by sex; with `interact` = '%s' it is split by that instead, so give one or the other.",
               interact)
    }
    names_of <- if (by_sex) x_sex_names(gx$pool) else split_names
    if (by_sex) level <- droplevels(sex)
    split <- split_setup(base, level, names_of, sprintf("`interact` ('%s')", interact))
  } else if (model$x_model == "full") {
    split <- split_setup(base, droplevels(sex), x_sex_names(gx$pool),
                         "sex (for `x_model = \"full\"`)")
  }
  x <- list(pool = gx$pool, strata = paste(gx$sex, gx$direction), prior_pos = prior_pos,
            by_sex = !is.null(split) && (is.null(interact) || by_sex))
  new_segment(base, "X", model, split, terms, x)
}

# A segment from the prepared trait `base` (see trait_base()), every field set here:
#   region        "A" or "X"
#   chrs, renorm, maps    the region's genotype arrays (every individual of
#                 `genoprob`), whether each is rescaled, and its positions
#   ids, n_ind    the individuals of `genoprob`
#   pool          those `pheno` names (indices), NULL for all
#   keep          the kept individuals (indices), NULL for all
#   pheno, flag, covar    the kept individuals' centred trait, 0/1 point-mass flag and
#                 scaled covariates
#   covar_names, added, centre   the covariate columns, those the region adds (X), and
#                 the centring and scaling (see scan_design())
#   n_gen, gen_names      the genotype classes
#   null          c(joint, bin, cont): log10 likelihoods without a locus
#   start, default_start, user_start   the logistic part's start, the no-locus one,
#                 and whether `start` is the user's
#   n_mass, n_cont        individuals at and off the point mass
#   term_classes  the two classes whose terms are reported (NULL: the first two)
#   split         NULL, or the split of the classes by level (see split_setup())
#   interact      the interacting covariate, or NULL
#   model         "autosome", "interact", "x_additive", "x_full" or "x_interact"
#   x_pool        on X, the class each X class is pooled into; else NULL
#   strata        on X, each individual's sex and direction; else NULL
#   prior_pos     on X, per chromosome, the positions without genotype information
new_segment <- function(base, region, model, split = NULL, term_classes = NULL, x = NULL) {
  kind <- if (region == "A") {
    if (is.null(split)) "autosome" else "interact"
  } else if (is.null(split)) "x_additive" else if (x$by_sex) "x_full" else "x_interact"
  structure(list(
    region = region, chrs = base$chrs, renorm = base$renorm, maps = base$maps,
    ids = base$ids, n_ind = base$n_ind, pool = base$pool, keep = base$keep,
    pheno = base$pheno, flag = base$flag, covar = base$covar,
    covar_names = base$covar_names, added = base$added, centre = base$centre,
    n_gen = base$n_gen, gen_names = base$gen_names, null = base$null,
    start = base$start, default_start = base$default_start, user_start = base$user_start,
    n_mass = base$n_mass, n_cont = base$n_cont, term_classes = term_classes,
    split = split, interact = model$interact, model = kind, x_pool = x$pool,
    strata = x$strata, prior_pos = x$prior_pos
  ), class = "sorvex_segment")
}

# One trait prepared on the genotypes `genome` (from prepare_geno(), or its X part):
# its inputs aligned, the individuals kept, the design, the fit without a locus and the
# start. `extra` (a matrix, one row per individual of `genoprob`) holds covariate
# columns that the model of these chromosomes adds to the user's (see
# add_covariates()), `where` names those chromosomes in messages.
trait_base <- function(genome, trait, covar, start, extra = NULL, where = NULL) {
  inputs <- aligned_inputs(genome, trait$pheno, trait$mass, trait$mass_flag, covar)
  kept <- drop_missing(inputs)
  who <- check_counts(kept, inputs)
  design <- scan_design(kept, inputs, who, extra, where)
  null <- null_fit(kept$flag, design$pheno, design$covar, kept$cont, genome$n_gen)
  if (!is.finite(null$loglik)) {
    y <- kept$pheno[kept$cont]
    fail_data("The model without a locus has a log10 likelihood of %s: `pheno` off the point mass (from %s to %s) or `covar` is too extreme to fit.",
              format(null$loglik), format(min(y)), format(max(y)))
  }
  if (!is.null(null$separation)) {
    warn_separation(list(list(columns = design$covar_names[null$separation],
                              where = where)))
  }
  user <- if (!is.null(start)) {
    start_in(start, genome$n_gen, design$centre$covar, design$centre$covar_scale,
             design$covar_names)
  }
  n_ind <- genome$n_ind
  list(chrs = genome$chrs, renorm = genome$renorm, maps = genome$maps, ids = inputs$ids,
       n_ind = n_ind, pool = kept$pool,
       keep = if (length(kept$keep) == n_ind) NULL else kept$keep,
       pheno = design$pheno, flag = kept$flag, covar = design$covar,
       covar_in = inputs$covar, covar_names = design$covar_names, added = design$added,
       centre = design$centre, n_gen = genome$n_gen,
       gen_names = genome$gen_names %||% paste0("g", seq_len(genome$n_gen)),
       null = c(joint = null$loglik, bin = null$loglik_bin, cont = null$loglik_cont),
       start = user %||% null$start, default_start = null$start,
       user_start = !is.null(user), n_mass = sum(kept$flag), n_cont = length(kept$cont))
}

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

# The prepared trait `base` without the genotype classes that none of its kept
# individuals can have (on X, AB when only males are scanned): with no weight anywhere
# such a class would make every fit singular. The start gives the remaining classes
# the same term.
drop_empty_classes <- function(base) {
  weight <- Reduce(`+`, lapply(base$chrs, function(x) {
    colSums(if (is.null(base$keep)) x else x[base$keep, , , drop = FALSE], dims = 2L)
  }))
  keep <- which(weight > 0)
  if (length(keep) == base$n_gen) return(base)
  n_gen <- base$n_gen
  base$chrs <- lapply(base$chrs, function(x) x[, , keep, drop = FALSE])
  slopes <- function(b) c(rep(b[1L], length(keep)), b[-seq_len(n_gen)])
  base$start <- slopes(base$start)
  base$default_start <- slopes(base$default_start)
  base$n_gen <- length(keep)
  base$gen_names <- base$gen_names[keep]
  base
}

# The levels of the kept individuals of the prepared trait `base`.
kept_levels <- function(base, level) {
  droplevels(if (is.null(base$keep)) level else level[base$keep])
}

# Whether two factors over the same individuals group them alike.
same_partition <- function(a, b) {
  t <- table(a, b)
  all(rowSums(t > 0) == 1L) && all(colSums(t > 0) == 1L)
}

# The genotype side of a scan, checked once however many traits are scanned: the
# chromosomes (see check_genoprob()) and their positions (`maps`).
prepare_geno <- function(genoprob, map = NULL) {
  x_chr <- genoprob_x_chr(genoprob)
  if (!length(x_chr)) {
    geno <- check_genoprob(genoprob)
    geno$maps <- position_maps(genoprob, geno$chrs, map)
    return(geno)
  }
  # the X chromosomes have classes of their own, so they are checked apart
  auto <- setdiff(names(genoprob), x_chr)
  geno <- if (length(auto)) check_genoprob(unclass(genoprob)[auto])
  first <- geno %||% check_genoprob(unclass(genoprob)[x_chr], need_classes = FALSE)
  gx <- prepare_geno_x(genoprob, x_chr, first$n_ind, first$ids)
  if (is.null(geno)) {
    geno <- list(chrs = list(), ids = first$ids, renorm = logical(0), n_ind = first$n_ind,
                 n_gen = gx$n_gen, gen_names = gx$gen_names)
  }
  maps <- position_maps(genoprob, c(geno$chrs, gx$real$chrs)[names(genoprob)], map)
  geno$maps <- maps[auto]
  gx$maps <- maps[x_chr]
  geno$x <- gx
  geno$order <- names(genoprob)
  geno
}
