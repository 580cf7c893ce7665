# Malformed arguments of read_cross() and calc_genoprob(), each call in a child
# process: the call either returns a valid object or stops with a sorvex argument error
# whose `arg` is the argument at fault (or, for the contents of a file, a file error
# for that file). tools/fuzz.sh runs more seeds.

# A valid cross for calc_genoprob(): n_ind individuals, two chromosomes.
fuzz_base_cross <- function(n_ind = 4L, type = "f2") {
  max_code <- if (type == "bc") 2L else 5L
  geno <- list(
    "1" = matrix(sample(c(seq_len(max_code), NA), n_ind * 3L, replace = TRUE), n_ind, 3L),
    "2" = matrix(sample(seq_len(max_code), n_ind * 2L, replace = TRUE), n_ind, 2L)
  )
  map <- list("1" = c(m1 = 0, m2 = 10, m3 = 25), "2" = c(m4 = 5, m5 = 7.5))
  make_cross(geno, map, type)
}

# One malformed calc_genoprob() call: the mutated arguments and the argument that an
# error must name.
genoprob_fuzz_case <- function(seed) {
  local_test_seed(seed)
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  type <- pick(list("bc", "f2"))
  cross <- fuzz_base_cross(pick(list(1L, 2L, 4L, 30L)), type)
  args <- list(cross = cross, step = pick(list(0, 1, 2.5)), error_prob = 1e-4,
               map_function = pick(list("haldane", "kosambi")))
  # Grids of millions of positions take minutes to fill; only the long run asks for them.
  huge <- nzchar(Sys.getenv("SORVEX_FUZZ_HUGE"))
  huge_map <- c(list(NA, NaN, Inf, -Inf), if (huge) list(1e300, -1e300))
  huge_scale <- c(list(1, 0, 1e-12), if (huge) list(1e6))
  bad_values <- c(list(NULL, NA, NaN, Inf, -Inf, -1, 0, 1, "1", TRUE, c(1, 2), numeric(0),
                       list(1), factor("a"), 1e300, .Machine$integer.max, 1i),
                  if (huge) list(1e-300))
  target <- pick(list("cross", "cross", "cross", "step", "error_prob", "map_function"))
  if (target == "cross") {
    chr <- pick(list("1", "2"))
    g <- cross$geno[[chr]]
    mutate <- pick(list(
      function(x) pick(list(NULL, list(), 1:3, "cross", data.frame(a = 1), unclass(x))),
      function(x) { x$type <- pick(list("xx", NA, c("bc", "f2"), 1L, NULL)); x },
      function(x) { storage.mode(x$geno[[chr]]) <- "double"; x },
      function(x) { x$geno[[chr]] <- g[, 0L, drop = FALSE]; x$map[[chr]] <- numeric(0); x },
      function(x) { x$geno[[chr]] <- g[-1L, , drop = FALSE]; x },
      function(x) { x$geno[[chr]][1L] <- pick(list(0L, -1L, 6L, 3L, .Machine$integer.max)); x },
      function(x) { x$geno[[chr]][] <- NA_integer_; x },
      function(x) { x$map[[chr]] <- x$map[[chr]][-1L]; x },
      function(x) { x$map[[chr]][1L] <- pick(huge_map); x },
      function(x) { x$map[[chr]] <- rev(x$map[[chr]]) + c(0, 0, 0)[seq_along(x$map[[chr]])]; x },
      function(x) { x$map[[chr]] <- as.character(x$map[[chr]]); x },
      function(x) { names(x$map) <- c("1", "3"); x },
      function(x) { x$geno <- unname(x$geno); x },
      function(x) { x$geno <- list(); x$map <- list(); x },
      function(x) { x$id <- character(0); x$geno <- lapply(x$geno, function(m) m[0L, , drop = FALSE]); x },
      function(x) { x$id <- rep("a", length(x$id)); x },
      function(x) { x$map[[chr]] <- x$map[[chr]] * pick(huge_scale); x }
    ))
    args["cross"] <- list(mutate(cross))
  } else if (target == "map_function") {
    args$map_function <- pick(c(list("foo", "Haldane", ""), bad_values))
  } else {
    args[target] <- list(pick(bad_values))
  }
  list(fn = "calc_genoprob", args = args, arg = target)
}

# One malformed read_cross() call, mostly through the contents of its file.
read_cross_fuzz_case <- function(seed) {
  local_test_seed(seed)
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  lines <- c("id,phe,sex,m1,m2,m3,m4", ",,,1,1,1,2", ",,,0,10,25,5",
             "a,1.5,0,A,H,B,C", "b,0,1,-,B,D,A", "c,NA,0,H,H,NA,B")
  args <- list(type = "f2")
  target <- pick(list("file", "file", "file", "file", "type", "genotypes", "na.strings"))
  if (target == "file") {
    edit <- pick(list(
      function(l) l[-sample(seq_along(l), 1L)],
      function(l) { k <- sample(seq_along(l), 1L); l[k] <- paste0(l[k], ",X"); l },
      function(l) { k <- sample(4:6, 1L); l[k] <- sub(",[^,]*$", "", l[k]); l },
      function(l) { l[sample(4:6, 1L)] <- sub("H", pick(list("Z", "", "\"", "h", "1")), l[4L]); l },
      function(l) { l[3L] <- sub("10", pick(list("abc", "NaN", "Inf", "-Inf", "", "1e999", "-5")), l[3L]); l },
      function(l) { l[2L] <- sub("2$", pick(list("", "1", "X")), l[2L]); l },
      function(l) { l[5L] <- sub("^b", "a", l[5L]); l },
      function(l) { l[1L] <- sub("m2", "m1", l[1L]); l },
      function(l) l[1:3],
      function(l) character(0),
      function(l) "",
      function(l) c(l[1:3], rep(l[4L], 0L), sprintf("i%d,1,0,A,H,B,A", 1:500)),
      function(l) paste0(l, "\r"),
      function(l) { l[4L] <- paste0("\"", l[4L]); l },
      function(l) c(l[1:3], "x,1,0,A,H,B,A"),
      function(l) rawToChar(as.raw(sample(c(1:9, 11:255), 200L, replace = TRUE)))
    ))
    file <- tempfile(fileext = ".csv")
    writeLines(edit(lines), file, useBytes = TRUE)
    args$file <- file
  } else {
    file <- tempfile(fileext = ".csv")
    writeLines(lines, file)
    args$file <- file
    bad <- list(NULL, NA, 1, c("A", "H"), c("A", "A", "B", "C", "D"), character(0),
                c("A", "H", "B", "C", NA), c("A", "H", "B", "C", ""), factor("f2"), "xx")
    args[target] <- list(pick(bad))
  }
  if (target == "file" && runif(1) < 0.1) {
    args["file"] <- list(pick(list(NA, 1, c(file, file), tempdir(),
                                   file.path(tempdir(), "absent.csv"), NULL, character(0))))
  }
  list(fn = "read_cross", args = args, arg = target, file = if (is.character(args$file)) args$file else "")
}

# Runs in the child, and checks a value there, so that only a verdict travels back
# (a valid answer to a "huge count" can be large). A sorvex error comes back as its
# class and fields, which is what the verdict needs of it.
run_fuzz_call <- function(case) {
  v <- tryCatch(do.call(getExportedValue("sorvex", case$fn), case$args),
                sorvex_error = function(e) e)
  if (inherits(v, "sorvex_error")) {
    return(list(class = class(v)[1L], arg = v$arg, file = v$file))
  }
  if (case$fn == "read_cross") return(if (inherits(v, "cross")) "valid" else "read_cross() returned no cross")
  if (!inherits(v, "genoprob")) return("calc_genoprob() returned no genoprob")
  for (p in unclass(v)) {
    if (!is.double(p) || length(dim(p)) != 3L) return("a chromosome is not a 3-d array")
    if (any(!is.finite(p)) || any(p < 0 | p > 1)) return("probabilities outside [0, 1]")
    # Independent check: the genotype probabilities of a position sum to 1.
    if (length(p) && max(abs(rowSums(p, dims = 2L) - 1)) > 1e-9) {
      return("probabilities do not sum to 1")
    }
  }
  "valid"
}

# Errors found by this fuzz whose fix belongs to the R code, each with a focused test in
# test-fuzz-findings.R. Remove a pattern once its fix lands.
# Under the child's address-space limit a huge (but representable) grid runs out of
# memory: R's own clean error, not a crash or a wrong answer.
known_unnamed_errors <- c("cannot allocate vector of size", "memory exhausted")

# The arguments an error may blame when a case mutates `target`: a map stretched far
# enough gives more positions than one array holds, which is reported as `step`.
blamed_args <- function(target) if (target == "cross") c("cross", "step") else target

# A sorvex error passes when it blames the mutated argument, or when it is a file error
# about the case's file (other `na.strings` or `genotypes` can make a valid file unreadable).
sorvex_error_problem <- function(case, err) {
  blames <- isTRUE(err$arg %in% blamed_args(case$arg))
  if (identical(err$class, "sorvex_error_argument") && blames) return(character(0))
  if (identical(err$class, "sorvex_error_file") && identical(err$file, case$file)) {
    return(character(0))
  }
  sprintf("%s does not blame %s (arg %s)", err$class, case$arg, toString(err$arg))
}

# A call passes when its value is valid or its error is a sorvex error that blames the
# argument (or the file).
fuzz_call_problem <- function(case, res) {
  if (res$status == "error") {
    known <- any(vapply(known_unnamed_errors, grepl, NA, res$message, fixed = TRUE))
    if (known) return(character(0))
    return(paste("error that is not a sorvex error:", res$message))
  }
  if (is.list(res$value)) return(sorvex_error_problem(case, res$value))
  if (!identical(res$value, "valid")) return(res$value)
  character(0)
}

fuzz_calls <- function(cases) {
  fuzz_run(cases, run_fuzz_call, fuzz_call_problem,
           function(case, k) sprintf("%s case %d (%s)", case$fn, k, case$arg))
}

test_that("calc_genoprob() and read_cross() answer malformed input with a valid result or a named error", {
  skip_fuzz()
  n <- as.integer(Sys.getenv("SORVEX_FUZZ_N", "400"))
  seed0 <- as.integer(Sys.getenv("SORVEX_FUZZ_SEED", "7000"))
  cases <- c(lapply(seed0 + seq_len(n), genoprob_fuzz_case),
             lapply(seed0 + seq_len(n %/% 2L), read_cross_fuzz_case))
  res <- fuzz_calls(cases)
  expect_identical(res$problems, character(0))
  expect_identical(res$counts[["crash"]], 0L)
  expect_identical(sum(res$counts), length(cases))
})
