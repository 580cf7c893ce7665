# The positions of each chromosome of the genotype probabilities, in cM.

# Positions per chromosome: the `map` argument, else a "map" attribute of the list or
# of each array, else 1, 2, ..., said in one message for the call, since numbered
# positions read as cM would misplace every peak. A map list that lacks a chromosome
# is an error, not a silent 1, 2, ...; positions must be in map order, as peaks and
# intervals assume.
position_maps <- function(genoprob, chrs, map) {
  given <- !is.null(map)
  if (!given) map <- attr(genoprob, "map")
  src <- map_source(given)
  if (!is.null(map) && !is.list(map)) {
    if (length(chrs) != 1L) {
      fail_arg("map", "`map` must be a list of numeric vectors named by chromosome when `genoprob` is a list.")
    }
    map <- stats::setNames(list(map), names(chrs))
  }
  if (!is.null(map) && is.null(names(map)) && length(map) != length(chrs)) {
    fail_arg(src$arg, "%s must hold one vector of positions per chromosome (%d), not %d.",
             src$what, length(chrs), length(map))
  }
  maps <- vector("list", length(chrs))
  names(maps) <- names(chrs)
  numbered <- character(0)
  for (chr in names(chrs)) {
    m <- if (!is.null(map)) {
      if (is.null(names(map))) map[[match(chr, names(chrs))]] else map[[chr]]
    }
    # only a list in the attribute of `genoprob` leaves a chromosome to its own
    # attribute; a `map` argument must cover every chromosome
    from <- src
    if (is.null(m) && !given) {
      m <- attr(chrs[[chr]], "map")
      from <- map_source(FALSE)
    }
    if (is.null(m) && !is.null(map)) {
      fail_arg(src$arg, "%s has no positions for chromosome '%s'; it names %s.", src$what,
               chr, name_list(names(map)))
    }
    if (is.null(m)) {
      numbered <- c(numbered, chr)
      m <- seq_len(dim(chrs[[chr]])[2L])
    }
    maps[[chr]] <- check_map(m, chr, dim(chrs[[chr]])[2L], from)
  }
  if (length(numbered)) inform_numbered(numbered, length(chrs))
  maps
}

# The one message of a call whose positions (of `numbered`, of the `n_chr`
# chromosomes) are numbered for want of a map.
inform_numbered <- function(numbered, n_chr) {
  which <- if (length(numbered) == n_chr) "" else {
    sprintf(" for %s %s", if (length(numbered) == 1L) "chromosome" else "chromosomes",
            name_list(numbered))
  }
  inform("sorvex_message_no_map", list(chr = numbered),
         "`genoprob` carries no map%s (no \"map\" attribute, no `map` argument): positions are numbered 1, 2, ... per chromosome; give `map =` for positions in cM.",
         which)
}

# Where positions came from, for the errors: an attribute is not the `map` argument.
map_source <- function(given) {
  if (given) list(arg = "map", what = "`map`")
  else list(arg = "genoprob", what = "The \"map\" attribute of `genoprob`")
}

check_map <- function(m, chr, n_pos, from) {
  if (!is.numeric(m) || length(m) != n_pos || anyNA(m)) {
    fail_arg(from$arg, "%s for chromosome '%s' must be %d numeric positions without NA, not %s.",
             from$what, chr, n_pos, describe(m))
  }
  if (is.unsorted(m)) {
    fail_arg(from$arg, "%s for chromosome '%s' must list its positions in increasing order.",
             from$what, chr)
  }
  as.double(m)
}
