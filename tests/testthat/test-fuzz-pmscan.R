# Malformed arguments of pmscan(), pmscan_perm(), find_peaks() and lod_interval(), each
# call in a child process: the call either returns a valid result or stops with an R
# error that names the argument at fault. tools/fuzz.sh runs more seeds.

# A valid argument list for pmscan(): 16 named individuals, two chromosomes (3 and 2
# positions, a map on each), two or three genotypes, a factor and a numeric covariate.
fuzz_pmscan_base <- function(n_gen = 3L, n_ind = 16L) {
  ids <- sprintf("i%02d", seq_len(n_ind))
  gen <- c("AA", "AB", "BB")[seq_len(n_gen)]
  chrom <- function(n_pos, start) {
    p <- array(stats::runif(n_ind * n_pos * n_gen), c(n_ind, n_pos, n_gen))
    p <- p / as.vector(rowSums(p, dims = 2L))
    dimnames(p) <- list(ids, sprintf("m%d", start + seq_len(n_pos)), gen)
    attr(p, "map") <- seq(0, by = 10, length.out = n_pos)
    p
  }
  pheno <- stats::setNames(round(stats::rnorm(n_ind, 10), 3), ids)
  pheno[c(1L, 4L, 7L, 9L, 14L)] <- 0
  covar <- data.frame(sex = rep(c("F", "M"), length.out = n_ind), age = stats::rnorm(n_ind, 50, 8),
                      row.names = ids, stringsAsFactors = TRUE)
  list(genoprob = list("1" = chrom(3L, 0L), "2" = chrom(2L, 3L)), pheno = pheno, covar = covar)
}

fuzz_bad_values <- function() {
  list(NULL, NA, NA_real_, NaN, Inf, -Inf, -1, 0, 0.5, 1, 2, "1", TRUE, FALSE, c(1, 2),
       numeric(0), character(0), list(), list(1), factor("a"), 1e300, -1e300,
       .Machine$integer.max, 2^31, 1i, as.raw(1), matrix(1, 2, 2), data.frame(a = 1),
       function(x) x, quote(x), Sys.Date())
}

# The mutations of one argument of pmscan(): functions of the valid argument list that
# return a new value for `arg`.
fuzz_pmscan_mutations <- function(arg, ok) {
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  n <- length(ok$pheno)
  g1 <- ok$genoprob[[1L]]
  ids <- names(ok$pheno)
  cell <- function(x, v) { x[sample.int(length(x), 1L)] <- v; x }
  switch(arg,
    genoprob = list(
      function() g1,
      function() unname(ok$genoprob),
      function() stats::setNames(ok$genoprob, c("1", "1")),
      function() stats::setNames(ok$genoprob, c("1", NA)),
      function() list("1" = g1, "2" = ok$genoprob[[2L]][-1L, , , drop = FALSE]),
      function() list("1" = g1, "2" = ok$genoprob[[2L]][, , -1L, drop = FALSE]),
      function() g1[, 0L, , drop = FALSE],
      function() g1[0L, , , drop = FALSE],
      function() g1[, , 0L, drop = FALSE],
      function() g1[, 1L, , drop = FALSE],
      function() g1[1L, , , drop = FALSE],
      function() g1[-1L, , , drop = FALSE],
      function() g1[, , 1L, drop = FALSE],
      function() g1[, , 1L],
      function() aperm(g1, c(2L, 1L, 3L)),
      function() array(g1, c(dim(g1), 1L)),
      function() cell(g1, pick(list(NA, NaN, Inf, -Inf, -0.5, 1.5, 1e300))),
      function() { x <- g1; x[2L, 1L, ] <- x[2L, 1L, ] * 1.0005; x },
      function() { x <- g1; x[2L, 1L, ] <- x[2L, 1L, ] * 1.1; x },
      function() { x <- g1; storage.mode(x) <- "character"; x },
      function() { x <- g1; x[] <- round(x); x[, , 1L] <- 1 - rowSums(x[, , -1L, drop = FALSE], dims = 2L); x },
      function() { x <- g1; x[] <- 1 / dim(x)[3L]; x },
      function() { x <- g1; dimnames(x)[[1L]] <- rev(ids); x },
      function() { x <- g1; dimnames(x)[[1L]] <- paste0("z", ids); x },
      function() { x <- g1; dimnames(x)[[1L]][2L] <- ids[1L]; x },
      function() { x <- g1; dimnames(x)[[1L]][2L] <- NA; x },
      function() { x <- g1; dimnames(x) <- NULL; attr(x, "map") <- NULL; x },
      function() { x <- g1; attr(x, "map") <- pick(list(c(0, 5), c(10, 5, 0), c(0, NA, 5), letters[1:3], c(0, Inf, Inf))); x },
      function() { x <- array(1 / 200, c(n, 2L, 200L)); dimnames(x)[[1L]] <- ids; x },
      function() { x <- array(1 / 46341, c(n, 1L, 46341L)); dimnames(x)[[1L]] <- ids; x },
      function() { x <- array(0, c(n, 3000L, 2L)); x[, , 1L] <- 1; dimnames(x)[[1L]] <- ids; x },
      function() as.data.frame(g1[, 1L, ]),
      function() pick(fuzz_bad_values())
    ),
    pheno = list(
      function() unname(ok$pheno),
      function() ok$pheno[-1L],
      function() unname(ok$pheno)[-1L],
      function() c(ok$pheno, extra = 1),
      function() rev(ok$pheno),
      function() stats::setNames(ok$pheno, paste0("z", ids)),
      function() stats::setNames(ok$pheno, c(ids[-1L], ids[2L])),
      function() stats::setNames(ok$pheno, replace(ids, 2L, NA)),
      function() cell(ok$pheno, pick(list(NA, NaN, Inf, -Inf, 1e308, -1e308))),
      function() replace(ok$pheno, ok$pheno != 0, pick(list(NA, NaN, Inf, 1e308, 1e-320))),
      function() replace(ok$pheno, ok$pheno != 0, sample(c(1e308, -1e308), sum(ok$pheno != 0), TRUE)),
      function() replace(ok$pheno, TRUE, 0),
      function() replace(ok$pheno, TRUE, NA),
      function() replace(ok$pheno, ok$pheno == 0, 1),
      function() replace(ok$pheno, ok$pheno != 0, 5),
      function() replace(ok$pheno, which(ok$pheno != 0)[-(1:3)], 0),
      function() as.character(ok$pheno),
      function() factor(ok$pheno),
      function() as.list(ok$pheno),
      function() ok$pheno != 0,
      function() as.integer(round(ok$pheno)),
      function() matrix(ok$pheno, ncol = 1L, dimnames = list(ids, "y")),
      function() cbind(ok$pheno, ok$pheno),
      function() data.frame(y = ok$pheno, row.names = ids),
      function() data.frame(y = as.character(ok$pheno)),
      function() pick(fuzz_bad_values())
    ),
    covar = list(
      function() NULL,
      function() ok$covar$age,
      function() stats::setNames(ok$covar$age, ids),
      function() as.character(ok$covar$sex),
      function() ok$covar$sex == "M",
      function() ok$covar[-1L, , drop = FALSE],
      function() ok$covar[, 0L, drop = FALSE],
      function() matrix(0, n, 0L),
      function() matrix(ok$covar$age, ncol = 1L),
      function() matrix(ok$covar$age, nrow = 1L),
      function() as.matrix(ok$covar),
      function() cbind(ok$covar, k = 1),
      function() cbind(ok$covar, a2 = 2 * ok$covar$age),
      function() cbind(ok$covar, s = factor(rep("F", n))),
      function() cbind(ok$covar, s = sample(c("x", "y", NA), n, TRUE)),
      function() cbind(ok$covar, s = factor(seq_len(n))),
      function() cbind(ok$covar, d = Sys.Date() + seq_len(n)),
      function() { x <- ok$covar; x$age <- as.list(x$age); x },
      function() { x <- ok$covar; x$age[sample.int(n, 1L)] <- pick(list(NA, NaN, Inf, -Inf)); x },
      function() { x <- ok$covar; x$age <- x$age * pick(list(1e300, 1e-300, 1e308, 1e-320)); x },
      function() { x <- ok$covar; x$age <- sample(c(-1e308, 1e308), n, TRUE); x },
      function() { x <- ok$covar; x$age <- 1e15 + seq_len(n) * 1e-3; x },
      function() { x <- ok$covar; x$age <- pick(list(NA, NA_character_)); x },
      function() { x <- ok$covar; rownames(x) <- rev(ids); x },
      function() { x <- ok$covar; rownames(x) <- paste0("z", ids); x },
      function() { x <- ok$covar; rownames(x) <- NULL; x },
      function() matrix(stats::rnorm(n * 20L), n, 20L),
      function() matrix(stats::rnorm(n * 46340L), n, 46340L),
      function() matrix(stats::rnorm(n * 46339L), n, 46339L),
      function() matrix("a", n, 1L),
      function() list(sex = ok$covar$sex),
      function() pick(fuzz_bad_values())
    ),
    mass = c(list(function() 10, function() ok$pheno[2L], function() c(0, 1)),
             lapply(fuzz_bad_values(), function(v) function() v)),
    mass_flag = list(
      function() ok$pheno == 0,
      function() as.integer(ok$pheno == 0),
      function() unname(ok$pheno == 0),
      function() (ok$pheno == 0)[-1L],
      function() rev(ok$pheno == 0),
      function() stats::setNames(ok$pheno == 0, paste0("z", ids)),
      function() cell(ok$pheno == 0, NA),
      function() rep(TRUE, n),
      function() rep(FALSE, n),
      function() rep(NA, n),
      function() replace(as.integer(ok$pheno == 0), 1L, 2L),
      function() as.character(ok$pheno == 0),
      function() factor(ok$pheno == 0),
      function() matrix(ok$pheno == 0, ncol = 1L),
      function() pick(fuzz_bad_values())
    ),
    start = list(
      function() rep(0, 5L),
      function() rep(0, 4L),
      function() rep(0, 6L),
      function() cell(rep(0, 5L), pick(list(NA, NaN, Inf, -Inf))),
      function() rep(pick(list(1e300, -1e300, 1e308, 50, -50)), 5L),
      function() as.character(rep(0, 5L)),
      function() as.list(rep(0, 5L)),
      function() pick(fuzz_bad_values())
    ),
    map = list(
      function() list("1" = c(0, 5, 10), "2" = c(0, 1)),
      function() list(c(0, 5, 10), c(0, 1)),
      function() list("1" = c(0, 5, 10)),
      function() list("1" = c(0, 5, 10), "3" = c(0, 1)),
      function() list("1" = c(10, 5, 0), "2" = c(0, 1)),
      function() list("1" = c(0, NA, 10), "2" = c(0, 1)),
      function() list("1" = c(0, 5), "2" = c(0, 1)),
      function() list("1" = c(-Inf, 0, Inf), "2" = c(1e300, 1e300)),
      function() list("1" = letters[1:3], "2" = c(0, 1)),
      function() list("1" = c(0, 5, 10), "2" = list(0, 1)),
      function() c(0, 5, 10),
      function() pick(fuzz_bad_values())
    ),
    lapply(fuzz_bad_values(), function(v) function() v)
  )
}

# One malformed call. `arg` is the argument that an error must name (or the names,
# one of which it must give).
pmscan_fuzz_case <- function(seed, scan) {
  local_test_seed(seed)
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  fn <- pick(c(rep(list("pmscan"), 16L), list("pmscan_perm", "find_peaks", "lod_interval")))
  if (fn %in% c("find_peaks", "lod_interval")) return(peaks_fuzz_case(fn, scan, pick))
  ok <- fuzz_pmscan_base(n_gen = pick(list(2L, 3L)))
  args <- ok
  if (runif(1) < 0.2) args$mass_flag <- ok$pheno == 0
  targets <- c("genoprob", "genoprob", "pheno", "pheno", "covar", "covar", "mass",
               "mass_flag", "start", "maxit", "tol", "map", "cores", "cl", "progress",
               "chunk_size")
  if (fn == "pmscan_perm") targets <- c(targets, "n_perm", "n_perm", "seed", "seed")
  arg <- pick(targets)
  value <- if (arg == "n_perm") {
    pick(list(0, -1, NA, NaN, Inf, 1.5, "3", c(2, 3), 1, 2, NULL, 2^31, 1e300, TRUE))
  } else if (arg == "seed") {
    pick(list(NA, 1.5, -5, 0, 2^31, -2^31, "1", NULL, Inf, c(1, 2), TRUE))
  } else if (arg == "cores") {
    # more cores than positions only forks one worker per position
    pick(c(fuzz_bad_values(), list(2L, 3L)))
  } else if (arg == "cl") {
    pick(list("localhost", 2L, list(), structure(list(), class = "cluster"),
              structure(list(1, 2), class = "cluster"),
              structure(list(), class = c("SOCKcluster", "cluster")), NA, TRUE))
  } else if (arg == "progress") {
    pick(c(fuzz_bad_values(), list(TRUE, FALSE, c(TRUE, FALSE), "yes")))
  } else {
    pick(fuzz_pmscan_mutations(arg, ok))()
  }
  if (fn == "pmscan_perm" && arg == "cores" && !is.numeric(value)) value <- 2L
  args[arg] <- list(value)
  if (fn == "pmscan_perm" && is.null(args$n_perm) && arg != "n_perm") args$n_perm <- 3L
  # cores and n_perm that would pass and then fork thousands of workers or run for
  # hours are not malformed, only large; their checks are covered by the bad values
  if (fn == "pmscan_perm" && arg == "cores" && isTRUE(value > 3)) args$cores <- 3L
  # a position that never converges runs all of a valid maxit: 2^31 - 1 takes hours
  if (arg == "maxit" && identical(value, .Machine$integer.max)) args$maxit <- 1e4
  if (fn == "pmscan_perm" && arg == "n_perm" && isTRUE(value > 3)) args$n_perm <- NA
  list(fn = fn, args = args, arg = arg)
}

# find_peaks() and lod_interval() on a scan, with one argument (or the scan) mutated.
peaks_fuzz_case <- function(fn, scan, pick) {
  lods <- list(NA_real_, NaN, Inf, -Inf, 1e308, -1e308, 0)
  args <- if (fn == "find_peaks") list(scan = scan, threshold = 0.5) else list(scan = scan, chr = "1")
  arg <- pick(c(names(args), "drop", if (fn == "find_peaks") "alpha" else "peak",
                "scan", "scan"))
  names_ok <- arg
  if (arg == "scan") {
    # a scan cut down to one chromosome may leave `chr` naming the other
    if (fn == "lod_interval") names_ok <- c("scan", "chr")
    args["scan"] <- list(pick(list(
      function() scan[0L, ],
      function() scan[scan$chr == "2", ],
      function() { s <- scan; s$lod[] <- NA_real_; s },
      function() { s <- scan; s$lod[sample.int(nrow(s), 2L)] <- NA_real_; s },
      function() { s <- scan; s$lod[sample.int(nrow(s), 1L)] <- pick(lods); s },
      function() { s <- scan; s$lod <- as.character(s$lod); s },
      function() { s <- scan; s$lod <- NULL; s },
      function() { s <- scan; s$chr <- NULL; s },
      function() { s <- scan; s$pos <- rev(s$pos); s },
      function() { s <- scan; s$pos[1L] <- NA; s },
      function() as.data.frame(unclass(scan)),
      function() unclass(scan),
      function() pick(fuzz_bad_values())
    ))())
  } else if (arg == "threshold") {
    perm <- perm_run_of(c(1, 2, NA, 3))
    args["threshold"] <- list(pick(c(fuzz_bad_values(),
                                     list(perm, structure(NA_real_, class = "pmscan_perm"),
                                          structure(numeric(0), class = "pmscan_perm")))))
  } else if (arg == "chr") {
    args["chr"] <- list(pick(c(fuzz_bad_values(), list("3", c("1", "2"), 2L, NA_character_))))
  } else if (arg == "peak") {
    args["peak"] <- list(pick(c(fuzz_bad_values(), list(scan$pos[2L], 1e9, c(0, 10)))))
  } else {
    args[arg] <- list(pick(fuzz_bad_values()))
  }
  if (arg == "alpha") {
    args$threshold <- perm_run_of(c(1, 2, 3))
  }
  list(fn = fn, args = args, arg = names_ok)
}

# Runs in the child and checks the value there, so that only a verdict travels back.
run_pmscan_fuzz_call <- function(case) {
  # quote: a symbol among the values is a value, not a variable of the child
  v <- do.call(getExportedValue("sorvex", case$fn), case$args, quote = TRUE)
  finite_or_na <- function(x) is.double(x) && !any(is.nan(x)) && all(is.na(x) | is.finite(x))
  # a matrix or data frame of traits is valid input: each trait's scan must be valid
  several <- inherits(v, c("pmscan_multi", "pmscan_perm_multi"))
  values <- if (several) unclass(v) else list(v)
  if (case$fn == "pmscan") {
    g <- case$args$genoprob
    n_pos <- if (is.list(g)) sum(vapply(g, function(a) dim(a)[2L], 1L)) else dim(g)[2L]
    for (v in values) {
      if (!inherits(v, "pmscan") || !is.data.frame(v)) return("pmscan() returned no pmscan object")
      if (nrow(v) != n_pos) return(sprintf("%d rows for %d positions", nrow(v), n_pos))
      if (!finite_or_na(v$lod) || !finite_or_na(v$loglik)) return("a LOD is NaN or infinite")
      if (!is.finite(attr(v, "null_loglik"))) return("the no-locus log10 likelihood is not finite")
      if (!identical(attr(v, "n_failed")[["lod"]], sum(is.na(v$lod)))) return("n_failed differs from the NA LODs")
      if (!is.logical(v$refit) || anyNA(v$refit)) return("the refit marks are not TRUE/FALSE")
    }
    return("valid")
  }
  if (case$fn == "pmscan_perm") {
    n_perm <- if (is.null(case$args$n_perm)) 1000 else case$args$n_perm
    for (v in values) {
      if (!inherits(v, "pmscan_perm")) return("pmscan_perm() returned no pmscan_perm object")
      m <- v$A$maxima
      if (!is.matrix(m) || nrow(m) != n_perm) return(sprintf("%d maxima for %s permutations", NROW(m), n_perm))
      if (!finite_or_na(m)) return("a permutation maximum is NaN or infinite")
    }
    return("valid")
  }
  if (!is.data.frame(v)) return(paste(case$fn, "returned no data frame"))
  if (!all(c("chr", "pos", "lod") %in% names(v))) return(paste(case$fn, "lacks chr, pos or lod"))
  if (case$fn == "lod_interval" && nrow(v) != 3L) return("lod_interval() has no three rows")
  if (!finite_or_na(v$lod) || anyNA(v$lod)) return("a peak LOD is NA, NaN or infinite")
  "valid"
}

# A call passes when its value is valid or its error names the argument, backquoted.
pmscan_fuzz_problem <- function(case, res) {
  if (res$status == "error") {
    named <- vapply(sprintf("`%s`", case$arg), grepl, NA, res$message, fixed = TRUE)
    if (any(named)) return(character(0))
    return(paste("error does not name", toString(case$arg), ":", res$message))
  }
  if (!identical(res$value, "valid")) return(res$value)
  character(0)
}

# Runs n cases from seed0 and returns list(counts, problems).
fuzz_pmscan <- function(n, seed0) {
  base <- with_test_seed(seed0, fuzz_pmscan_base())
  scan <- suppressWarnings(pmscan(base$genoprob, base$pheno, base$covar))
  seeds <- seed0 + seq_len(n)
  cases <- lapply(seeds, pmscan_fuzz_case, scan = scan)
  fuzz_run(cases, run_pmscan_fuzz_call, pmscan_fuzz_problem, function(case, k) {
    sprintf("%s seed %d (%s)", case$fn, seeds[k], toString(case$arg))
  })
}

test_that("pmscan() and its companions answer malformed input with a valid result or a named error", {
  skip_fuzz()
  n <- as.integer(Sys.getenv("SORVEX_FUZZ_PMSCAN_N", "300"))
  seed0 <- as.integer(Sys.getenv("SORVEX_FUZZ_SEED", "5000"))
  res <- fuzz_pmscan(n, seed0)
  expect_identical(res$problems, character(0))
  expect_identical(res$counts[["crash"]], 0L)
  expect_identical(sum(res$counts), n)
})
