# Genotype probabilities on the X chromosome: every individual follows a one-meiosis
# chain (the X from its F1 mother), whose two states are labelled by its sex and cross
# direction. The chain is the backcross one, run by the native forward-backward pass on
# calls recoded into "first state", "second state" or no information.

# The X chromosome's set-up for calc_genoprob(), or NULL for a cross without one:
# list(chr, drop (leave X out), first, second (each individual's two states), classes
# (those someone has, in the design's order), direction (per individual), design (the
# design's X entry)). A design without sex chromosomes is an error.
x_chain <- function(cross, info) {
  is_x <- cross$is_x
  if (!any(is_x)) return(NULL)
  chr <- names(is_x)[is_x]
  design <- info$x
  if (is.null(design)) {
    fail_data("%s: chromosome %s is named as the X chromosome. Give it another name if it is an autosome.",
              info$no_x, chr, arg = "cross")
  }
  direction <- cross$cross_direction
  if (is.null(direction)) direction <- assume_direction(length(cross$id), info, chr)
  direction <- as.integer(direction)
  drop <- design$drop_direction
  if (!is.na(drop) && length(unique(direction)) > 1L) {
    fail_data(paste0("`cross` is a backcross of both directions (%s with the F1 parent as ",
                     "father); the X chromosome %s segregates in one direction only."),
              count_of(sum(direction == drop), "individual"), chr, arg = "cross")
  }
  states <- design$states(cross$sex == "male", direction)
  list(chr = chr, drop = !is.na(drop) && length(direction) && all(direction == drop),
       first = states$first, second = states$second,
       classes = design$classes[design$classes %in% c(states$first, states$second)],
       direction = stats::setNames(direction, cross$id), design = design)
}

# The X chromosome's chain for calc_genoprob() and the joint probabilities: the calls
# `geno` recoded as each individual's two states (with one message for calls of a class
# it cannot have), the two-state chain's model and sets, and per individual the classes
# of its first and second state, among `classes`.
x_markers <- function(geno, x) {
  calls <- recode_x_calls(geno, x)
  if (calls$n_impossible > 0L) {
    inform("sorvex_message_x_impossible_calls", list(chr = x$chr, n_calls = calls$n_impossible),
           paste0("Chromosome %s: %s of a genotype the individual cannot have on X (%s); ",
                  "taken as typing errors, they carry no information."),
           x$chr, count_of(calls$n_impossible, "call"), x$design$impossible)
  }
  list(geno = calls$recoded, model = x$design$chain, sets = matrix(c(1L, 0L, 0L, 1L), 2L),
       first = x$first, second = x$second, classes = x$classes)
}

# The two-state chain's posteriors `two` (n_ind x n_pos x 2) as probabilities of the X
# classes of `chain` (from x_markers()): each individual's two states get the chain's
# posteriors, every other class exactly 0.
x_classes <- function(two, chain) {
  prob <- array(0, c(dim(two)[1:2], length(chain$classes)))
  for (j in seq_along(chain$classes)) {
    for (s in 1:2) {
      rows <- which((if (s == 1L) chain$first else chain$second) == chain$classes[j])
      prob[rows, , j] <- two[rows, , s]
    }
  }
  prob
}

# The calls as codes of each individual's two-state chain: 1 for a call whose set holds
# its first state only, 2 for its second only, NA for one that holds both or neither
# (no information about which state it is in), and the number of calls holding neither.
recode_x_calls <- function(geno, x) {
  sets <- x$design$codes
  n_ind <- nrow(geno)
  to <- matrix(NA_integer_, n_ind, length(sets))
  impossible <- matrix(FALSE, n_ind, length(sets))
  for (code in seq_along(sets)) {
    in_first <- x$first %in% sets[[code]]
    in_second <- x$second %in% sets[[code]]
    to[in_first & !in_second, code] <- 1L
    to[in_second & !in_first, code] <- 2L
    impossible[, code] <- !in_first & !in_second
  }
  cell <- cbind(rep(seq_len(n_ind), ncol(geno)), as.vector(geno))
  recoded <- matrix(to[cell], n_ind, ncol(geno))
  list(recoded = recoded, n_impossible = sum(impossible[cell], na.rm = TRUE))
}

# The sex, direction and X marks of a cross made by hand are those read_cross() gives,
# and an X chromosome needs the sex of everyone.
check_cross_sex <- function(cross) {
  n_ind <- length(cross$id)
  is_x <- cross$is_x
  if (!is.null(is_x)) {
    if (!is.logical(is_x) || anyNA(is_x) || !identical(names(is_x), names(cross$geno))) {
      fail_arg("cross", paste0("`cross$is_x` must be TRUE or FALSE for each chromosome of ",
                               "`cross$geno`, named by chromosome in their order."))
    }
    if (sum(is_x) > 1L) {
      fail_arg("cross", "`cross$is_x` marks %d chromosomes as X (%s); a cross has one.",
               sum(is_x), name_list(names(is_x)[is_x]))
    }
  }
  sex <- cross$sex
  if (!is.null(sex) && (!is.character(sex) || length(sex) != n_ind ||
                          !all(sex %in% c("female", "male")))) {
    fail_arg("cross", "`cross$sex` must be \"female\" or \"male\" for each of the %s.",
             count_of(n_ind, "individual"))
  }
  dir <- cross$cross_direction
  if (!is.null(dir) && (!is.numeric(dir) || length(dir) != n_ind || !all(dir %in% 0:1))) {
    fail_arg("cross", "`cross$cross_direction` must be 0 or 1 for each of the %s.",
             count_of(n_ind, "individual"))
  }
  if (any(is_x) && is.null(sex)) {
    fail_arg("cross", paste0("`cross` has an X chromosome (%s) but no `cross$sex`: give each ",
                             "individual's sex as \"female\" or \"male\" in `cross$sex`."),
             names(is_x)[is_x])
  }
  invisible(cross)
}
