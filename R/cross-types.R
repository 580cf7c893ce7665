# The cross types: for each design its genotype classes, the codes a file may use and
# the classes each stands for, its X chromosome (which classes each sex and direction
# can have, how a file codes the direction, how the additive X model pools the sexes),
# its contrasts, and the native model of its genotypes along a chromosome. Every other
# file asks cross_info() and never looks at a type's name.

#' Cross types
#'
#' The designs that [read_cross()], [calc_genoprob()] and the scans know, by the name
#' given as `type`:
#'
#' | type | design | classes | X chromosome |
#' |---|---|---|---|
#' | `"bc"` | backcross of the F1 to strain A (BC1) | AA, AB | yes |
#' | `"f2"` | intercross of F1s | AA, AB, BB | yes |
#' | `"f3"`, `"f4"`, ... | intercross after t − 1 selfings of the F1 (F_t) | AA, AB, BB | no |
#' | `"bc2"`, `"bc3"`, ... | s generations of backcrossing to A (BC_s) | AA, AB | no |
#' | `"bc1f2"`, `"bc2f3"`, ... | BC_s, then t − 1 selfings (BC_sF_t) | AA, AB, BB | no |
#' | `"dh"` | doubled haploids of the F1 | AA, BB | no |
#' | `"haploid"` | haploids (gametes) of the F1 | A, B | no |
#' | `"ril_self"` | recombinant inbred lines by selfing | AA, BB | no |
#' | `"ril_sib"` | recombinant inbred lines by sib mating | AA, BB | yes |
#' | `"fourway"` | (A × B) × (C × D), phase-known F1 parents | AC, AD, BC, BD | yes |
#'
#' `"bc1"` and `"bc1f1"` are `"bc"`; `"bcsf1"` is `"bcs"`. The generation is part of the
#' name: `"f5"` is the F5, `"bc2f3"` two backcrosses to A and two selfings.
#'
#' @section The genotypes along a chromosome:
#' Each design is a hidden Markov chain along the chromosome (see [calc_genoprob()]):
#' its state frequencies at one position, and the chance of each state at the next
#' position given this one, at recombination fraction `r`.
#' * Backcross, doubled haploids, haploids: one meiosis of the F1, so the state is kept
#'   with `1 - r`.
#' * F2: two independent meioses.
#' * Recombinant inbred lines: the line is fixed for one strain at each position,
#'   recombinant between two positions with `R = 2r / (1 + 2r)` by selfing and
#'   `R = 4r / (1 + 6r)` by sib mating (Haldane and Waddington).
#' * The X chromosome of lines by sib mating: a line from an A mother and a B father
#'   starts from an F1 pair whose three X chromosomes are two of A and one of B, so a
#'   position is fixed for A with frequency 2/3, and the line is recombinant between two
#'   positions with `R = (8/3) r / (1 + 4r)`: from A the next position is B with
#'   `2r / (1 + 4r)`, from B it is A with `4r / (1 + 4r)`.
#' * Four-way cross: the mother's allele (A or B) and the father's (C or D) each follow
#'   one meiosis, independently.
#' * Later intercross generations and advanced backcrosses: the genotypes at two
#'   positions of such a generation are not those of a Markov chain of closed form.
#'   Their exact frequencies are found by following the two positions' haplotypes
#'   through the mating system (the F1, then each backcross or selfing), and the chain
#'   along the chromosome uses, between neighbouring positions, the conditional
#'   frequencies of these two-position genotypes. Over three or more positions this
#'   chain is an approximation (the true process remembers more than the last
#'   position); the frequencies of any two neighbours are exact.
#' @name cross-types
NULL

# The native model's kinds (as the forward-backward pass numbers them).
model_kinds <- c(one_meiosis = 1L, intercross = 2L, ril_self = 3L, ril_sib = 4L,
                 ril_sib_x = 5L, generations = 6L, fourway = 7L)

# c(kind, n_gen, backcrosses, selfings): a cross model as the native code takes it.
native_model <- function(kind, n_gen, backcrosses = 0L, selfings = 0L) {
  as.integer(c(model_kinds[[kind]], n_gen, backcrosses, selfings))
}

# The codes of a backcross's classes, of an intercross's (with the partly informative
# "not BB" and "not AA") and of two inbred classes.
bc_codes <- list(A = "AA", H = "AB")
f2_codes <- list(A = "AA", H = "AB", B = "BB", C = c("AA", "AB"), D = c("AB", "BB"))
inbred_codes <- list(A = "AA", B = "BB")

# A four-way cross's codes: the four full calls, then the mother's allele alone, the
# father's alone, and the two pairs a call tells apart when the mother's and father's
# alleles look alike.
fourway_codes <- list(AC = "AC", AD = "AD", BC = "BC", BD = "BD",
                      A = c("AC", "AD"), B = c("BC", "BD"), C = c("AC", "BC"),
                      D = c("AD", "BD"), `AC/BD` = c("AC", "BD"), `AD/BC` = c("AD", "BC"))

# The contrasts of the designs, as weights on their classes (rows the effects).
two_class_contrast <- function(classes) {
  matrix(c(-1, 1), 1L, dimnames = list(paste(classes[2L], "-", classes[1L]), classes))
}
three_class_contrasts <- function(classes) {
  rbind(additive = c(-0.5, 0, 0.5), dominance = c(-0.5, 1, -0.5))
}
inbred_contrasts <- rbind(`BB - AA` = c(-1, 1), additive = c(-0.5, 0.5))
fourway_contrasts <- rbind(mother = c(-0.5, -0.5, 0.5, 0.5),
                           father = c(-0.5, 0.5, -0.5, 0.5),
                           interaction = c(0.5, -0.5, -0.5, 0.5))

# How the X chromosome of a design works: classes (in the order shown), the classes
# each file code stands for on X, each individual's two states by sex and direction
# (`states(male, direction)`, first and second), the class each is pooled into by the
# additive model, whether the direction enters the X model, the native chain, the
# direction's codes, and the directions in which X does not segregate.
x_design <- function(classes, codes, states, pool, direction_enters, chain,
                     direction_codes, direction_text, direction_labels, direction_assumed,
                     impossible, drop_direction = NA_integer_) {
  list(classes = classes, codes = codes, states = states, pool = pool,
       direction_enters = direction_enters, chain = chain,
       direction_codes = direction_codes, direction_text = direction_text,
       direction_labels = direction_labels, direction_assumed = direction_assumed,
       impossible = impossible, drop_direction = drop_direction)
}

# The calls an intercross or backcross individual cannot have on X.
f2_impossible <- paste0("a heterozygous male, or a female homozygous for the strain her ",
                        "father's X is not")

bc_x <- x_design(
  classes = c("AA", "AB", "AY", "BY"),
  codes = list(c("AA", "AY"), c("AB", "BY")),
  states = function(male, direction) {
    list(first = ifelse(male, "AY", "AA"), second = ifelse(male, "BY", "AB"))
  },
  pool = c(AA = "AA", AB = "AB", AY = "AA", BY = "AB"),
  direction_enters = FALSE, chain = native_model("one_meiosis", 2L),
  direction_codes = c(`0` = 0L, mother = 0L, `1` = 1L, father = 1L),
  direction_text = "0 or mother (the F1 parent is the mother), 1 or father (the F1 parent is the father)",
  direction_labels = c("F1 mother", "F1 father"),
  direction_assumed = "the F1 parent of every individual is taken to be the mother, so the X chromosome segregates",
  impossible = f2_impossible, drop_direction = 1L)

f2_x <- x_design(
  classes = c("AA", "AB", "BB", "AY", "BY"),
  codes = list(c("AA", "AY"), "AB", c("BB", "BY"), c("AA", "AB", "AY"), c("AB", "BB", "BY")),
  states = function(male, direction) {
    high <- direction == 1L
    list(first = ifelse(male, "AY", ifelse(high, "AB", "AA")),
         second = ifelse(male, "BY", ifelse(high, "BB", "AB")))
  },
  pool = c(AA = "AA", AB = "AB", BB = "BB", AY = "AA", BY = "BB"),
  direction_enters = TRUE, chain = native_model("one_meiosis", 2L),
  direction_codes = c(`0` = 0L, a = 0L, `1` = 1L, b = 1L),
  direction_text = "0 or A (the F1 father's mother was of strain A), 1 or B (of strain B)",
  direction_labels = c("F1 father's X from A", "from B"),
  direction_assumed = "every individual is taken to be of direction 0 (its F1 father's X from strain A)",
  impossible = f2_impossible)

# Lines by sib mating: the first state is the founding mother's strain, at 2/3.
ril_sib_x <- x_design(
  classes = c("AA", "BB", "AY", "BY"),
  codes = list(c("AA", "AY"), c("BB", "BY")),
  states = function(male, direction) {
    high <- direction == 1L
    a <- ifelse(male, "AY", "AA")
    b <- ifelse(male, "BY", "BB")
    list(first = ifelse(high, b, a), second = ifelse(high, a, b))
  },
  pool = c(AA = "AA", BB = "BB", AY = "AA", BY = "BB"),
  direction_enters = FALSE, chain = native_model("ril_sib_x", 2L),
  direction_codes = c(`0` = 0L, a = 0L, `1` = 1L, b = 1L),
  direction_text = "0 or A (the lines descend from a mother of strain A and a father of strain B), 1 or B (from a mother of strain B)",
  direction_labels = c("founding mother of strain A", "of strain B"),
  direction_assumed = "every line is taken to descend from a mother of strain A and a father of strain B (direction 0)",
  impossible = "none: every call is one of the two strains")

# The four-way cross: the mother's two X (A, B) segregate; a daughter has her father's
# one X, of strain C or D by the direction; a son has no paternal X.
fourway_x <- x_design(
  classes = c("AC", "AD", "BC", "BD", "AY", "BY"),
  codes = list("AC", "AD", "BC", "BD", c("AC", "AD", "AY"), c("BC", "BD", "BY"),
               c("AC", "BC"), c("AD", "BD"), c("AC", "BD"), c("AD", "BC")),
  states = function(male, direction) {
    high <- direction == 1L
    list(first = ifelse(male, "AY", ifelse(high, "AD", "AC")),
         second = ifelse(male, "BY", ifelse(high, "BD", "BC")))
  },
  pool = c(AC = "AC", AD = "AD", BC = "BC", BD = "BD", AY = "AC", BY = "BC"),
  direction_enters = TRUE, chain = native_model("one_meiosis", 2L),
  direction_codes = c(`0` = 0L, c = 0L, `1` = 1L, d = 1L),
  direction_text = "0 or C (the father's X is of strain C), 1 or D (of strain D)",
  direction_labels = c("father's X from C", "from D"),
  direction_assumed = "every individual is taken to be of direction 0 (its father's X from strain C)",
  impossible = "a call of the father's allele in a male, or of the strain her father's X is not in a female")

# One design's entry of the table. `breeding` says how the design is bred, for the
# simulation that checks its model: list(system, backcrosses, selfings), the system one
# of "generations" (the F1, `backcrosses` backcrosses to A, then `selfings` selfings;
# an F2 is no backcross and one selfing, as an F1 x F1 intercross is), "dh", "haploid",
# "ril_self", "ril_sib" or "fourway".
cross_design <- function(type, label, classes, codes, code_counts, model, phase,
                         contrasts, x = NULL, no_x = NULL, breeding = NULL) {
  list(type = type, label = label, classes = classes, codes = names(codes),
       sets = unname(codes), code_counts = code_counts, model = model, phase = phase,
       contrasts = contrasts, x = x, no_x = no_x, breeding = breeding)
}

breeding <- function(system, backcrosses = 0L, selfings = 0L) {
  list(system = system, backcrosses = as.integer(backcrosses), selfings = as.integer(selfings))
}

no_sex_chromosomes <- function(what) {
  sprintf("%s have no sex chromosomes", what)
}

# The designs of fixed name.
fixed_designs <- list(
  bc = cross_design("bc", "a backcross", c("AA", "AB"), bc_codes, 2L,
                    native_model("one_meiosis", 2L), "not needed: one parent is inbred",
                    two_class_contrast(c("AA", "AB")), x = bc_x,
                    breeding = breeding("generations", 1L, 0L)),
  f2 = cross_design("f2", "an intercross (F2)", c("AA", "AB", "BB"), f2_codes, c(5L, 3L),
                    native_model("intercross", 3L), "unknown: AB from either parent",
                    three_class_contrasts(), x = f2_x,
                    breeding = breeding("generations", 0L, 1L)),
  dh = cross_design("dh", "doubled haploids", c("AA", "BB"), inbred_codes, 2L,
                    native_model("one_meiosis", 2L), "not needed: lines are inbred",
                    inbred_contrasts, no_x = no_sex_chromosomes("Doubled haploids"),
                    breeding = breeding("dh")),
  haploid = cross_design("haploid", "haploids", c("A", "B"), list(A = "A", B = "B"), 2L,
                         native_model("one_meiosis", 2L), "not needed: one allele",
                         two_class_contrast(c("A", "B")),
                         no_x = no_sex_chromosomes("Haploids"),
                         breeding = breeding("haploid")),
  ril_self = cross_design("ril_self", "recombinant inbred lines by selfing", c("AA", "BB"),
                          inbred_codes, 2L, native_model("ril_self", 2L),
                          "not needed: lines are inbred", inbred_contrasts,
                          no_x = no_sex_chromosomes("Recombinant inbred lines by selfing"),
                          breeding = breeding("ril_self")),
  ril_sib = cross_design("ril_sib", "recombinant inbred lines by sib mating", c("AA", "BB"),
                         inbred_codes, 2L, native_model("ril_sib", 2L),
                         "not needed: lines are inbred", inbred_contrasts, x = ril_sib_x,
                         breeding = breeding("ril_sib")),
  fourway = cross_design("fourway", "a four-way cross", c("AC", "AD", "BC", "BD"),
                         fourway_codes, c(10L, 4L), native_model("fourway", 4L),
                         "known: each parent's alleles are traced to its strains",
                         fourway_contrasts, x = fourway_x,
                         breeding = breeding("fourway"))
)

# The design of s backcrosses to A, then `selfings` selfings; s = 1 without a selfing is
# the backcross, s = 0 with one the F2.
generation_design <- function(backcrosses, selfings) {
  t <- selfings + 1L
  if (backcrosses == 1L && selfings == 0L) return(fixed_designs$bc)
  if (backcrosses == 0L && t == 2L) return(fixed_designs$f2)
  type <- if (backcrosses == 0L) sprintf("f%d", t)
          else if (selfings == 0L) sprintf("bc%d", backcrosses)
          else sprintf("bc%df%d", backcrosses, t)
  what <- if (backcrosses == 0L) sprintf("F%d", t) else toupper(type)
  article <- if (backcrosses == 0L) "an" else "a"
  if (selfings == 0L) {
    return(cross_design(type, sprintf("a %s backcross generation", what), c("AA", "AB"),
                        bc_codes, 2L, native_model("generations", 2L, backcrosses, 0L),
                        "not needed: one parent is inbred", two_class_contrast(c("AA", "AB")),
                        no_x = sprintf("The X chromosome of a %s generation is not modelled", what),
                        breeding = breeding("generations", backcrosses, 0L)))
  }
  cross_design(type, sprintf("%s %s generation", article, what), c("AA", "AB", "BB"), f2_codes,
               c(5L, 3L), native_model("generations", 3L, backcrosses, selfings),
               "unknown: AB from either parent", three_class_contrasts(),
               no_x = sprintf("%s %s generation by selfing has no sex chromosomes",
                              if (backcrosses == 0L) "An" else "A", what),
               breeding = breeding("generations", backcrosses, selfings))
}

# The most generations a type name may give: the chain of a thousand is the inbred one.
max_generations <- 1000L

# The design of a type name, or NULL when the name is none.
cross_info <- function(type) {
  if (!is.character(type) || length(type) != 1L || is.na(type)) return(NULL)
  key <- tolower(type)
  if (!is.null(fixed_designs[[key]])) return(fixed_designs[[key]])
  m <- regmatches(key, regexec("^(bc([0-9]+))?(f([0-9]+))?$", key))[[1L]]
  if (!length(m) || key == "") return(NULL)
  s <- if (nzchar(m[3L])) as.numeric(m[3L]) else 0
  t <- if (nzchar(m[5L])) as.numeric(m[5L]) else 1
  ok <- (s >= 1 || t >= 2) && t >= 1 && s <= max_generations && t <= max_generations + 1
  if (!ok) return(NULL)
  generation_design(as.integer(s), as.integer(t - 1))
}

# The design of `type`, or an argument error (on `arg`) listing the designs.
check_cross_type <- function(type, arg = "type") {
  info <- cross_info(type)
  if (is.null(info)) {
    fail_arg(arg, paste0("`%s` must be a cross type: \"bc\", \"f2\", \"f3\", ... (later ",
                         "intercross generations), \"bc2\", \"bc1f2\", ... (advanced ",
                         "backcrosses), \"dh\", \"haploid\", \"ril_self\", \"ril_sib\" or ",
                         "\"fourway\" (see ?`cross-types`), not %s."),
             arg, describe(type))
  }
  info
}

# The designs whose file codes a reader may suggest, in the order suggested.
suggested_types <- c("bc", "f2", "ril_sib", "ril_self", "dh", "haploid", "fourway")

# State frequencies of a design at any position (names its classes).
cross_prior <- function(info) {
  stats::setNames(cross_model_native(info$model, numeric(0))$prior, info$classes)
}

# Per code (rows) and class (columns), 1 where the code stands for the class: the
# readings of a file as the native model takes them.
code_set_matrix <- function(sets, classes) {
  m <- vapply(sets, function(s) as.integer(classes %in% s), integer(length(classes)))
  m <- matrix(m, nrow = length(classes))
  t(m)
}

# The contrasts of `classes` (one level's classes, named by genotype): those of the
# design whose classes they are (AA, BB of inbred lines; AC, AD, BC, BD of a four-way
# cross), else the difference of two classes, or the additive and dominance effects of
# three; none for other numbers.
class_contrasts <- function(classes) {
  for (d in fixed_designs) {
    if (identical(unname(classes), d$classes)) {
      w <- d$contrasts
      colnames(w) <- NULL
      return(w)
    }
  }
  if (length(classes) == 3L) return(three_class_contrasts())
  if (length(classes) == 2L) {
    w <- two_class_contrast(classes)
    colnames(w) <- NULL
    return(w)
  }
  NULL
}
