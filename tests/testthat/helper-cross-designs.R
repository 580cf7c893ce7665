# Small crosses of every design, written out here rather than taken from the package's
# cross-type table, so that the tests compare the table with what the designs are.

# Per design: its classes, their frequencies in the simulated crosses (any that give
# every class a fair share will do), the file code of each class's full call (its
# position in the design's codes), the label print() uses, the contrasts fit_locus()
# reports and, for a design with an X chromosome, each X class's code, the directions
# simulated, whether the direction enters the X model and each individual's two X
# classes by sex and direction.
design_facts <- list(
  bc = list(classes = c("AA", "AB"), freq = c(0.5, 0.5), codes = 1:2,
            label = "a backcross", effects = "AB - AA",
            x_codes = c(AA = 1L, AB = 2L, AY = 1L, BY = 2L), directions = 0L,
            x_pair = function(male, dir) if (male) c("AY", "BY") else c("AA", "AB")),
  f2 = list(classes = c("AA", "AB", "BB"), freq = c(0.25, 0.5, 0.25), codes = 1:3,
            label = "an intercross (F2)", effects = c("additive", "dominance"),
            x_codes = c(AA = 1L, AB = 2L, BB = 3L, AY = 1L, BY = 3L), directions = 0:1,
            direction_enters = TRUE,
            x_pair = function(male, dir) {
              if (male) c("AY", "BY") else if (dir == 1L) c("AB", "BB") else c("AA", "AB")
            }),
  f3 = list(classes = c("AA", "AB", "BB"), freq = c(0.375, 0.25, 0.375), codes = 1:3,
            label = "an F3 generation", effects = c("additive", "dominance")),
  bc2 = list(classes = c("AA", "AB"), freq = c(0.75, 0.25), codes = 1:2,
             label = "a BC2 backcross generation", effects = "AB - AA"),
  bc1f2 = list(classes = c("AA", "AB", "BB"), freq = c(0.625, 0.25, 0.125), codes = 1:3,
               label = "a BC1F2 generation", effects = c("additive", "dominance")),
  dh = list(classes = c("AA", "BB"), freq = c(0.5, 0.5), codes = 1:2,
            label = "doubled haploids", effects = c("BB - AA", "additive")),
  haploid = list(classes = c("A", "B"), freq = c(0.5, 0.5), codes = 1:2,
                 label = "haploids", effects = "B - A"),
  ril_self = list(classes = c("AA", "BB"), freq = c(0.5, 0.5), codes = 1:2,
                  label = "recombinant inbred lines by selfing",
                  effects = c("BB - AA", "additive")),
  ril_sib = list(classes = c("AA", "BB"), freq = c(0.5, 0.5), codes = 1:2,
                 label = "recombinant inbred lines by sib mating",
                 effects = c("BB - AA", "additive"),
                 x_codes = c(AA = 1L, BB = 2L, AY = 1L, BY = 2L), directions = 0:1,
                 x_pair = function(male, dir) {
                   p <- if (male) c("AY", "BY") else c("AA", "BB")
                   if (dir == 1L) rev(p) else p
                 }),
  fourway = list(classes = c("AC", "AD", "BC", "BD"), freq = rep(0.25, 4), codes = 1:4,
                 label = "a four-way cross", effects = c("mother", "father", "interaction"),
                 x_codes = c(AC = 1L, AD = 2L, BC = 3L, BD = 4L, AY = 5L, BY = 6L),
                 directions = 0:1, direction_enters = TRUE,
                 x_pair = function(male, dir) {
                   if (male) c("AY", "BY") else if (dir == 1L) c("AD", "BD") else c("AC", "BC")
                 })
)

# Classes along `n_pos` positions for `n` individuals: a class drawn from `freq` at the
# first position, kept to the next with probability `keep`, else drawn afresh.
linked_classes <- function(classes, freq, n, n_pos, keep = 0.8) {
  s <- matrix(0L, n, n_pos)
  s[, 1L] <- sample.int(length(classes), n, TRUE, freq)
  for (k in seq_len(n_pos)[-1L]) {
    fresh <- sample.int(length(classes), n, TRUE, freq)
    s[, k] <- ifelse(stats::runif(n) < keep, s[, k - 1L], fresh)
  }
  matrix(classes[s], n, n_pos)
}

# Each individual's X classes: its two classes by sex and direction, the first or the
# second at each position, switching with probability 1 - `keep`.
linked_x_classes <- function(facts, male, direction, n_pos, keep = 0.8) {
  n <- length(male)
  first <- matrix(0L, n, n_pos)
  first[, 1L] <- stats::rbinom(n, 1L, 0.5)
  for (k in seq_len(n_pos)[-1L]) {
    flip <- stats::runif(n) > keep
    first[, k] <- ifelse(flip, 1L - first[, k - 1L], first[, k - 1L])
  }
  out <- matrix("", n, n_pos)
  for (i in seq_len(n)) out[i, ] <- facts$x_pair(male[i], direction[i])[first[i, ] + 1L]
  out
}

# A trait with a point mass at 0 moved by the class of each individual (`shift`, one
# value per class, or per individual).
point_mass_trait <- function(shift) {
  at_zero <- stats::runif(length(shift)) < stats::plogis(-0.2 - shift)
  ifelse(at_zero, 0, stats::rnorm(length(shift), 10 + shift, 1))
}

# A cross of design `type` for calc_genoprob(): chromosome 1 of `n_pos` markers 10 cM
# apart and, where the design has one and `x` is TRUE, an X chromosome of as many; the
# trait moved by the class at marker `qtl` of chromosome 1 (`effect` per class step).
design_cross <- function(type, n = 200, n_pos = 6, x = FALSE, qtl = 3L, effect = 1,
                         seed = 1) {
  local_test_seed(seed)
  facts <- design_facts[[type]]
  id <- sprintf("i%03d", seq_len(n))
  map <- seq(0, 10 * (n_pos - 1), by = 10)
  auto <- linked_classes(facts$classes, facts$freq, n, n_pos)
  geno <- list(`1` = matrix(facts$codes[match(auto, facts$classes)], n))
  maps <- list(`1` = stats::setNames(map, sprintf("m%d", seq_len(n_pos))))
  cross <- list(id = id, type = type)
  if (x) {
    cross$sex <- sample(c("female", "male"), n, replace = TRUE)
    cross$cross_direction <- sample(facts$directions, n, replace = TRUE)
    xc <- linked_x_classes(facts, cross$sex == "male", cross$cross_direction, n_pos)
    geno$X <- matrix(facts$x_codes[xc], n)
    maps$X <- stats::setNames(map, sprintf("x%d", seq_len(n_pos)))
    cross$is_x <- c(`1` = FALSE, X = TRUE)
  }
  for (chr in names(geno)) {
    storage.mode(geno[[chr]]) <- "integer"
    dimnames(geno[[chr]]) <- list(id, names(maps[[chr]]))
  }
  step <- match(auto[, qtl], facts$classes) - 1
  y <- point_mass_trait(effect * (step - mean(step)))
  cross$geno <- geno
  cross$map <- maps
  cross$pheno <- data.frame(id = id, trait = y, stringsAsFactors = FALSE)
  list(cross = structure(cross, class = "cross"), pheno = stats::setNames(y, id),
       qtl = names(maps[["1"]])[qtl])
}

# The 0/1 probabilities of classes `cls` (an individuals x positions matrix of class
# names) over `classes`.
known_array <- function(cls, classes, ids, positions) {
  a <- array(0, c(dim(cls), length(classes)), dimnames = list(ids, positions, classes))
  for (g in seq_along(classes)) a[, , g] <- cls == classes[g]
  a
}

# Genotype probabilities of known genotypes (0/1) of design `type`, made directly, with
# the attributes calc_genoprob() records: chromosome 1 and, with `x`, an X chromosome,
# individuals of both sexes and the design's directions (or `directions`). The trait
# is moved at position `qtl` by `shift` (by class of chromosome 1), `x_shift` (by X
# class) and `sex_shift` (males). Returns the probabilities, the trait, each
# individual's classes at `qtl` and its sex and direction.
known_design_probs <- function(type, n = 300, n_pos = 5, qtl = 3L, shift = NULL,
                               x = FALSE, x_shift = NULL, sex_shift = 0,
                               directions = NULL, seed = 1) {
  local_test_seed(seed)
  facts <- design_facts[[type]]
  ids <- sprintf("i%03d", seq_len(n))
  map <- seq(0, 10 * (n_pos - 1), by = 10)
  pos <- sprintf("m%d", seq_len(n_pos))
  auto <- linked_classes(facts$classes, facts$freq, n, n_pos)
  probs <- list(`1` = known_array(auto, facts$classes, ids, pos))
  maps <- list(`1` = stats::setNames(map, pos))
  attrs <- list(cross_type = type, step = 0, error_prob = 1e-4, map_function = "haldane")
  move <- if (is.null(shift)) numeric(n) else unname(shift[auto[, qtl]])
  out <- list(auto = auto[, qtl], ids = ids)
  if (x) {
    sex <- sample(c("female", "male"), n, replace = TRUE)
    direction <- sample(directions %||% facts$directions, n, replace = TRUE)
    xc <- linked_x_classes(facts, sex == "male", direction, n_pos)
    x_classes <- names(facts$x_codes)[names(facts$x_codes) %in% xc]
    xpos <- sprintf("x%d", seq_len(n_pos))
    probs$X <- known_array(xc, x_classes, ids, xpos)
    maps$X <- stats::setNames(map, xpos)
    attrs$sex <- stats::setNames(sex, ids)
    # as calc_genoprob() records it: where the direction enters the X model
    if (isTRUE(facts$direction_enters)) attrs$cross_direction <- stats::setNames(direction, ids)
    if (!is.null(x_shift)) move <- move + unname(x_shift[xc[, qtl]])
    move <- move + sex_shift * (sex == "male")
    out <- c(out, list(x = xc[, qtl], sex = sex, direction = direction))
  }
  attrs$is_x <- stats::setNames(names(probs) == "X", names(probs))
  out$probs <- do.call(structure, c(list(probs, map = maps), attrs, class = "genoprob"))
  out$pheno <- stats::setNames(point_mass_trait(move), ids)
  out
}

# glm() of being at the point mass and the ML normal linear model of the others, on the
# model matrix `x`: coefficients, standard errors (lm's rescaled to maximum likelihood)
# and log10 likelihoods.
glm_lm_fit <- function(x, flag, y) {
  bin <- suppressWarnings(glm(flag ~ 0 + x, family = binomial(),
                              control = glm.control(epsilon = 1e-14, maxit = 100)))
  off <- flag == 0
  lin <- lm(y[off] ~ 0 + x[off, , drop = FALSE])
  n_c <- sum(off)
  ml <- (n_c - ncol(x)) / n_c
  list(bin = stats::setNames(coef(bin), colnames(x)),
       cont = stats::setNames(coef(lin), colnames(x)),
       se_bin = stats::setNames(sqrt(diag(vcov(bin))), colnames(x)),
       se_cont = stats::setNames(sqrt(diag(vcov(lin)) * ml), colnames(x)),
       ll_bin = as.numeric(logLik(bin)) / log(10),
       ll_cont = as.numeric(logLik(lin, REML = FALSE)) / log(10))
}
