# Runs the walkthrough (demo/walkthrough.R) as tools/demo.sh does, and any other script
# of demo/ that README.md names, and writes what they print into README.md, so that the README shows the session as it is, not as it was
# copied once:
#
#   Rscript tools/walkthrough.R [library]           # rewrites README.md and its figures
#   Rscript tools/walkthrough.R --check [library]   # exit 1, with a diff, if README.md differs
#
# library: where sorvex is installed (default .lib in this checkout). Two kinds of
# marker in README.md name what goes in the fenced block that follows each:
#   <!-- walkthrough: demo/walkthrough.R -->                 the script itself
#   <!-- walkthrough output: peaks; summary(fit) -->          those commands, each echoed
#                                                            as "> " / "+ " lines with
#                                                            its output and messages
#   <!-- walkthrough output (demo/other.R): ril; ... -->      the same, of another script
#                                                            of demo/
# Commands are named by their code as deparse() writes it on one line, without comments.
# Each script named runs once, in its own environment.
# The output holds no timings or paths and the permutations have fixed seeds, so the
# same package gives the same README wherever it runs. Writing also redraws the
# README's figures, man/figures/README-demo-<n>.png (README-<script>-<n>.png of another
# script); --check draws on a null device.

args <- commandArgs(TRUE)
check <- "--check" %in% args
args <- setdiff(args, "--check")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
root <- normalizePath(file.path(dirname(script), ".."))
lib <- if (length(args)) args[1] else file.path(root, ".lib")
readme_file <- file.path(root, "README.md")
demo_script <- "demo/walkthrough.R"

# What the output looks like must not depend on the terminal or the profile that runs it.
options(width = 80, digits = 7, scipen = 0, OutDec = ".", useFancyQuotes = TRUE,
        warn = 1, cli.num_colors = 1, cli.dynamic = FALSE, cli.width = 80)
if (!l10n_info()[["UTF-8"]]) invisible(Sys.setlocale("LC_CTYPE", "C.UTF-8"))
Sys.setenv(LANGUAGE = "en")

# the packages sorvex imports may be in the same library (a CRAN install by the set-up)
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(sorvex, lib.loc = lib))

key_of <- function(expr) paste(trimws(deparse(expr, width.cutoff = 500L)), collapse = " ")

# The script's expressions, each with its echo (the lines it spans, trailing comments
# included, as demo() echoes them) and its output.
run_walkthrough <- function(file) {
  exprs <- parse(file, keep.source = TRUE)
  lines <- readLines(file)
  env <- new.env(parent = globalenv())
  lapply(seq_along(exprs), function(i) {
    ref <- attr(exprs, "srcref")[[i]]
    code <- lines[ref[1]:ref[3]]
    echo <- paste0(c("> ", rep("+ ", length(code) - 1L)), code)
    out <- character()
    con <- textConnection("out", "w", local = TRUE)
    sink(con)
    sink(con, type = "message")
    done <- FALSE
    on.exit(if (!done) {
      sink(type = "message")
      sink()
    })
    withCallingHandlers(
      {
        res <- withVisible(eval(exprs[[i]], env))
        if (res$visible) print(res$value)
      },
      # as R prints a warning as it happens (warn = 1), call and all
      warning = function(w) {
        call <- conditionCall(w)
        cat("Warning", if (!is.null(call)) paste0(" in ", key_of(call), " "), ": ",
            conditionMessage(w), "\n", sep = "", file = stderr())
        invokeRestart("muffleWarning")
      }
    )
    done <- TRUE
    sink(type = "message")
    sink()
    close(con)
    list(key = key_of(exprs[[i]]), text = c(echo, out))
  })
}

# An output marker's script (the walkthrough's when it names none) and its commands, or
# NULL for a line that is no output marker.
output_marker <- "^<!-- walkthrough output(?: \\(([^)]+)\\))?: (.*) -->$"
parse_output_marker <- function(line) {
  if (!grepl(output_marker, line, perl = TRUE)) return(NULL)
  script <- sub(output_marker, "\\1", line, perl = TRUE)
  list(script = if (nzchar(script)) script else demo_script,
       wanted = trimws(strsplit(sub(output_marker, "\\2", line, perl = TRUE), ";",
                                fixed = TRUE)[[1]]))
}

# The README with every marked block replaced; stops on a marker that names nothing.
# `chunks`: per script (by its path in the checkout), the commands it ran.
fill_readme <- function(readme, code, chunks) {
  out <- character()
  i <- 1L
  while (i <= length(readme)) {
    line <- readme[i]
    out <- c(out, line)
    i <- i + 1L
    block <- NULL
    marker <- parse_output_marker(line)
    if (line == paste0("<!-- walkthrough: ", demo_script, " -->")) {
      block <- code
    } else if (!is.null(marker)) {
      ran <- chunks[[marker$script]]
      keys <- vapply(ran, `[[`, "", "key")
      at <- match(marker$wanted, keys)
      if (anyNA(at)) {
        stop("README.md line ", i - 1L, ": no command of ", marker$script, " is ",
             paste0("'", marker$wanted[is.na(at)], "'", collapse = ", "), call. = FALSE)
      }
      block <- unlist(lapply(ran[at], function(ch) c("", ch$text)))[-1]
    }
    if (is.null(block)) next
    if (i > length(readme) || !grepl("^```", readme[i])) {
      stop("README.md line ", i - 1L, ": the marker is not followed by a fenced block",
           call. = FALSE)
    }
    end <- i + match("```", readme[-seq_len(i)])
    if (is.na(end)) stop("README.md line ", i, ": the block does not end", call. = FALSE)
    out <- c(out, readme[i], block, "```")
    i <- end + 1L
  }
  out
}

readme <- readLines(readme_file, encoding = "UTF-8")
scripts <- unique(c(demo_script, unlist(lapply(readme, function(line) {
  parse_output_marker(line)$script
}))))
missing <- scripts[!file.exists(file.path(root, scripts))]
if (length(missing)) {
  stop("README.md names ", paste0("'", missing, "'", collapse = ", "),
       ", not a script of this checkout", call. = FALSE)
}

# The figures as tools/demo.sh draws them: the walkthrough's README-demo-<n>.png, another
# script's README-<script>-<n>.png; a check needs no PNG device, only one of the same
# size, in case a plot's messages depend on it.
chunks <- list()
for (file in scripts) {
  # the walkthrough's LOD curves are wide; a heat map of pairs wants a square
  size <- if (file == demo_script) c(1000, 450) else c(800, 760)
  if (check) {
    pdf(NULL, width = size[1] / 110, height = size[2] / 110)
  } else {
    name <- if (file == demo_script) "demo" else sub("[.]R$", "", basename(file))
    png(file.path(root, "man", "figures", paste0("README-", name, "-%d.png")),
        width = size[1], height = size[2], res = 110)
  }
  chunks[[file]] <- run_walkthrough(file.path(root, file))
  invisible(dev.off())
}

new <- fill_readme(readme, readLines(file.path(root, demo_script)), chunks)
if (identical(new, readme)) {
  cat("README.md is the walkthrough's output\n")
} else if (check) {
  tmp <- tempfile(fileext = ".md")
  writeLines(new, tmp, useBytes = TRUE)
  system2("diff", c("-u", shQuote(readme_file), shQuote(tmp)))
  cat("README.md differs from the walkthrough's output: run Rscript tools/walkthrough.R\n")
  quit(status = 1)
} else {
  writeLines(new, readme_file, useBytes = TRUE)
  cat("README.md rewritten from the walkthrough's output\n")
}
