# The classes of the conditions sorvex raises are those its help topic lists.

test_that("every condition class the code names is documented, and only those", {
  # the classes as the installed code spells them, in every function and object
  ns <- asNamespace("sorvex")
  code <- unlist(lapply(ls(ns, all.names = TRUE), function(n) deparse(get(n, envir = ns))))
  pattern <- "sorvex_(error|warning|message)_[a-z_]+"
  named <- sort(unique(unlist(regmatches(code, gregexpr(pattern, code)))))
  # the classes the help topic gives an item of its own
  rd <- tools::Rd_db("sorvex", lib.loc = dirname(system.file(package = "sorvex")))
  topic <- paste(as.character(rd[["sorvex-conditions.Rd"]]), collapse = "")
  items <- regmatches(topic, gregexpr(paste0("\\\\item \\\\code\\{", pattern, "\\}"), topic))
  documented <- sort(unique(sub(".*\\{(.*)\\}", "\\1", items[[1L]])))
  # the code raises (or handles) these; a guard against a pattern that matches nothing
  expect_true(all(c("sorvex_error_argument", "sorvex_warning_native_fits",
                    "sorvex_message_covar_absorbed") %in% named))
  expect_identical(setdiff(named, documented), character(0))
  expect_identical(setdiff(documented, named), character(0))
})
