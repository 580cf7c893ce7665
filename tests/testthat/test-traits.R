# Several traits at once: each trait's scan and permutations are those of the
# single-trait calls, the permutations are shared by all traits, and the methods read
# each trait with its own thresholds.

# Three traits on one cross, each missing for other individuals: `a` at the point mass
# 0, `b` (another trait) at the point mass 1, `c` a copy of `a` with other missing values.
traits_case <- function() {
  x <- sim_cross(n = 80, n_chr = 2, len = 20, step = 5, qtl = 3, seed = 41)
  a <- x$pheno
  b <- with_test_seed(2, ifelse(runif(80) < 0.4, 1, a + rnorm(80)))
  c <- a
  a[which(a != 0)[1:2]] <- NA
  b[which(b != 1)[3]] <- NA
  c[which(c != 0)[5:8]] <- NA
  pheno <- cbind(a = a, b = b, c = c)
  list(genoprob = x$genoprob, pheno = pheno, covar = x$covar)
}

test_that("each trait's scan is identical to its single-trait scan", {
  d <- traits_case()
  flag <- d$pheno == c(0, 1, 0)[col(d$pheno)]
  flag_df <- as.data.frame(flag)
  df <- as.data.frame(d$pheno)
  cases <- list(
    list(pheno = d$pheno, mass = c(b = 1, a = 0, c = 0), mass_flag = NULL),
    list(pheno = df, mass = 0, mass_flag = flag_df)
  )
  for (case in cases) {
    multi <- suppressMessages(pmscan(d$genoprob, case$pheno, d$covar, mass = case$mass,
                                     mass_flag = case$mass_flag, parts = TRUE))
    expect_s3_class(multi, "pmscan_multi")
    expect_named(multi, c("a", "b", "c"))
    for (t in names(multi)) {
      one <- suppressMessages(pmscan(
        d$genoprob, d$pheno[, t], d$covar,
        mass = if (is.null(case$mass_flag)) case$mass[[t]] else 0,
        mass_flag = if (!is.null(case$mass_flag)) flag[, t], parts = TRUE))
      expect_identical(strip(multi[[t]]), strip(one))
    }
  }
})

test_that("several traits run on forked and cluster workers give identical scans", {
  d <- traits_case()
  run <- function(...) {
    strip_all <- function(m) lapply(unclass(m), strip)
    strip_all(suppressMessages(pmscan(d$genoprob, d$pheno, d$covar, mass = c(0, 1, 0),
                                      ...)))
  }
  ref <- run()
  expect_identical(run(chunk_size = 2), ref)
  skip_on_os("windows")
  expect_identical(run(cores = 3), ref)
  cl <- local_psock(2L)
  expect_identical(run(cl = cl), ref)
})

test_that("the genotype side speaks once and each trait's messages name it", {
  d <- traits_case()
  g <- d$genoprob
  g[[1]][1, 1, ] <- g[[1]][1, 1, ] * (1 - 5e-4)
  msgs <- character(0)
  withCallingHandlers(pmscan(g, d$pheno, d$covar, mass = c(0, 1, 0)),
                      message = function(m) {
                        msgs <<- c(msgs, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  expect_length(grep("rescal", msgs, ignore.case = TRUE), 1L)
  dropped <- grep("Dropping", msgs, value = TRUE)
  expect_length(dropped, 3L)
  expect_match(dropped, "^Trait '[abc]': Dropping")
})

test_that("permutations are shared: each trait's maxima are its single-trait run's", {
  d <- traits_case()
  pheno <- cbind(d$pheno, a2 = d$pheno[, "a"])
  run <- function(p, mass, ...) {
    suppressMessages(pmscan_perm(d$genoprob, p, d$covar, mass = mass, parts = TRUE,
                                 n_perm = 4, seed = 17, ...))
  }
  multi <- run(pheno, c(0, 1, 0, 0))
  expect_s3_class(multi, "pmscan_perm_multi")
  expect_identical(attr(multi, "seed"), 17L)
  for (t in colnames(pheno)) {
    expect_identical(multi[[t]], run(pheno[, t], if (t == "b") 1 else 0))
  }
  # the same trait twice: the same permutations, so the same maxima
  expect_identical(multi$a2, multi$a)
  skip_on_os("windows")
  expect_identical(run(pheno, c(0, 1, 0, 0), cores = 3), multi)
  cl <- local_psock(2L)
  expect_identical(run(pheno, c(0, 1, 0, 0), cl = cl), multi)
})

test_that("permutation summaries give thresholds per trait and per LOD column", {
  d <- traits_case()
  perm <- suppressMessages(pmscan_perm(d$genoprob, d$pheno, d$covar, mass = c(0, 1, 0),
                                       parts = TRUE, n_perm = 5, seed = 3))
  th <- summary(perm, alpha = c(0.05, 0.2))
  expect_named(th, c("trait", "alpha", "lod", "lod_bin", "lod_cont"))
  expect_identical(th$trait, rep(c("a", "b", "c"), each = 2))
  for (t in c("a", "b", "c")) {
    one <- summary(perm[[t]], alpha = c(0.05, 0.2))
    got <- th[th$trait == t, -1L]
    rownames(got) <- NULL
    expect_identical(got, one)
  }
  expect_identical(summary(perm, alpha = 0.1, trait = "b")$lod_cont,
                   summary(perm$b, alpha = 0.1)$lod_cont)
  expect_output(print(perm), "3 traits")
  expect_s3_class(perm["c"], "pmscan_perm_multi")
  expect_named(perm[c("c", "a")], c("c", "a"))
})

test_that("summary, find_peaks, lod_interval and plot read each trait with its own thresholds", {
  d <- traits_case()
  mass <- c(0, 1, 0)
  scans <- suppressMessages(pmscan(d$genoprob, d$pheno, d$covar, mass = mass))
  perm <- suppressMessages(pmscan_perm(d$genoprob, d$pheno, d$covar, mass = mass,
                                       n_perm = 5, seed = 3))
  s <- summary(scans, perm = perm, alpha = 0.2)
  expect_s3_class(s, "summary.pmscan_multi")
  for (t in names(scans)) {
    expect_identical(s[[t]], summary(scans[[t]], perm = perm[[t]], alpha = 0.2))
  }
  expect_output(print(s), "== Trait 'b' ==")
  expect_named(summary(scans, trait = c("c", "a")), c("c", "a"))
  # one threshold per trait, by name: only `a` is searched low enough for peaks
  pk <- find_peaks(scans, threshold = c(b = 50, c = 50, a = 1))
  expect_s3_class(pk, "pmscan_peaks")
  one <- find_peaks(scans$a, threshold = 1)
  expect_identical(unique(pk$trait), "a")
  expect_identical(unclass(pk)[-1L], unclass(as.data.frame(one, row.names = NULL))[names(one)])
  by_perm <- find_peaks(scans, threshold = perm, alpha = 0.2)
  for (t in names(scans)) {
    want <- find_peaks(scans[[t]], threshold = perm[[t]], alpha = 0.2)
    expect_identical(by_perm$pos[by_perm$trait == t], want$pos)
  }
  expect_identical(lod_interval(scans, trait = "b", chr = "1", drop = 1),
                   lod_interval(scans$b, chr = "1", drop = 1))
  expect_output(print(scans), "3 traits")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  before <- graphics::par("mfrow")
  # three traits, room for two on this device
  expect_message(expect_invisible(plot(scans, threshold = perm, alpha = 0.2)),
                 class = "sorvex_message_plot_pages")
  plot(scans, trait = 2, lodcolumn = "lod", threshold = 3)
  expect_identical(graphics::par("mfrow"), before)
})

test_that("lod_interval() without one trait gives every trait's interval in one table", {
  d <- traits_case()
  scans <- suppressMessages(pmscan(d$genoprob, d$pheno, d$covar, mass = c(0, 1, 0),
                                   parts = TRUE))
  cases <- list(list(trait = NULL, args = list(chr = "1")),
                list(trait = c("c", "a"), args = list(chr = "2", drop = 1)),
                list(trait = NULL, args = list(chr = "2", method = "bayes", prob = 0.9,
                                               lodcolumn = "cont")))
  for (case in cases) {
    iv <- do.call(lod_interval, c(list(scans, trait = case$trait), case$args))
    traits <- case$trait %||% names(scans)
    expect_s3_class(iv, "pmscan_peaks")
    expect_identical(iv$trait, rep(traits, each = 3L))
    expect_identical(rownames(iv), paste(rep(traits, each = 3L), c("ci_lo", "peak", "ci_hi"),
                                         sep = ":"))
    for (t in traits) {
      one <- do.call(lod_interval, c(list(scans[[t]]), case$args))
      got <- iv[iv$trait == t, -1L]
      rownames(got) <- rownames(one)
      for (a in c("method", "drop", "prob")) attr(got, a) <- attr(iv, a)
      expect_identical(got, one)
    }
  }
})

test_that("bad inputs of several traits are errors that name the argument and trait", {
  d <- traits_case()
  g <- d$genoprob
  chr_df <- data.frame(a = d$pheno[, "a"], b = as.character(d$pheno[, "b"]))
  dup <- d$pheno
  colnames(dup) <- c("a", "a", "c")
  never <- d$pheno
  never[, "b"][never[, "b"] == 1] <- 2
  cases <- list(
    list(quote(pmscan(g, chr_df)), "argument", "pheno", "trait 'b'"),
    list(quote(pmscan(g, dup)), "argument", "pheno", "distinct"),
    list(quote(pmscan(g, d$pheno, mass = c(0, 1))), "argument", "mass", "one per trait"),
    list(quote(pmscan(g, d$pheno, mass = c(a = 0, b = 1, x = 0))), "argument", "mass", "names"),
    list(quote(pmscan(g, d$pheno, mass_flag = d$pheno[, 1:2] == 0)), "argument",
         "mass_flag", "shape"),
    list(quote(pmscan(g, d$pheno, mass_flag = d$pheno == 0 | TRUE)), "data",
         "mass_flag", "Trait 'a'"),
    list(quote(pmscan(g, never, mass = c(0, 1, 0))), "data", "pheno", "Trait 'b'"),
    list(quote(pmscan_perm(g, never, mass = c(0, 1, 0), n_perm = 2, seed = 1)),
         "data", "pheno", "Trait 'b'")
  )
  for (case in cases) {
    err <- expect_sorvex_error(suppressMessages(eval(case[[1]])), case[[2]], case[[3]])
    expect_match(conditionMessage(err), case[[4]], fixed = TRUE)
  }
  scans <- suppressMessages(pmscan(g, d$pheno, mass = c(0, 1, 0)))
  expect_sorvex_error(summary(scans, trait = "x"), "argument", "trait")
  expect_sorvex_error(lod_interval(scans, trait = "x", chr = "1"), "argument", "trait")
  expect_sorvex_error(find_peaks(scans, threshold = c(1, 2)), "argument",
                      "threshold")
  expect_sorvex_error(summary(scans, perm = 3), "argument", "perm")
})
