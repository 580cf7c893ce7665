# A small two-locus scan made by hand, laid out as pmscan2() lays out its results, for
# the methods to be read against: three chromosomes (4, 3 and 2 positions), every pair
# within and between them, LODs from a fixed formula with a tie and a few NAs.

fake_scan2 <- function(parts = FALSE) {
  one <- data.frame(chr = rep(c("1", "2", "3"), c(4, 3, 2)),
                    pos = c(0, 10, 20, 30, 0, 15, 30, 5, 12),
                    marker = c("m1", "c1.loc10", "m2", "m3", "m4", "c2.loc15", "m5", "m6",
                               "m7"),
                    stringsAsFactors = FALSE)
  one$lod <- c(0.5, 1.2, 2.4, 0.9, 0.3, 0.8, 0.4, 1.5, 1.1)
  chrs <- unique(one$chr)
  rows <- list()
  for (a in seq_along(chrs)) {
    for (b in a:length(chrs)) {
      ia <- which(one$chr == chrs[a])
      ib <- which(one$chr == chrs[b])
      pairs <- expand.grid(j = ib, i = ia)[, c("i", "j")]
      if (a == b) pairs <- pairs[pairs$i < pairs$j, ]
      rows[[length(rows) + 1L]] <- pairs
    }
  }
  idx <- do.call(rbind, rows)
  i <- idx$i
  j <- idx$j
  n <- length(i)
  res <- data.frame(chr1 = one$chr[i], pos1 = one$pos[i], marker1 = one$marker[i],
                    chr2 = one$chr[j], pos2 = one$pos[j], marker2 = one$marker[j],
                    stringsAsFactors = FALSE)
  single <- pmax(one$lod[i], one$lod[j])
  lods <- function(shift) {
    add <- single + ((seq_len(n) * 7 + shift) %% 11) / 10
    full <- add + ((seq_len(n) * 5 + shift) %% 13) / 10
    list(full = full, add = add, int = full - add, fv1 = full - single, av1 = add - single)
  }
  main <- lods(0)
  # a tie for the best full LOD between chromosomes 1 and 2, the first of them to win
  on12 <- which(res$chr1 == "1" & res$chr2 == "2")
  top <- max(main$full[on12])
  tied <- on12[which(main$full[on12] == top)[1L]]
  later <- on12[on12 > tied][2L]
  main$full[later] <- top
  # failed fits: one pair on chromosome 1, and the whole pair of chromosomes 2 and 3 in
  # the full model
  main$full[c(2L, which(res$chr1 == "2" & res$chr2 == "3"))] <- NA
  main$int <- main$full - main$add
  main$fv1 <- main$full - single
  for (k in names(main)) res[[k]] <- main[[k]]
  kinds <- names(main)
  if (parts) {
    for (p in c("bin", "cont")) {
      part <- lods(if (p == "bin") 3 else 6)
      for (k in names(part)) res[[paste0(p, "_", k)]] <- part[[k]]
    }
    kinds <- c(kinds, paste0("bin_", names(main)), paste0("cont_", names(main)))
    one$lod_bin <- one$lod / 2
    one$lod_cont <- one$lod / 3
  }
  null <- -150
  res$loglik_full <- null + res$full
  res$loglik_add <- null + res$add
  class(res) <- c("pmscan2", "data.frame")
  structure(res, one_locus = one, lod_kinds = kinds, null_loglik = null, n_ind = 120L,
            classes = list(`1` = c("AA", "AB", "BB"), `2` = c("AA", "AB", "BB"),
                           `3` = c("AA", "AB", "BB")),
            call = quote(pmscan2(genoprob = probs, pheno = trait)), cross_type = "f2")
}

# Permutation maxima of the kinds of `scan`, laid out as pmscan2_perm() returns them.
fake_perm2 <- function(scan = fake_scan2(), n_perm = 9L) {
  kinds <- attr(scan, "lod_kinds")
  maxima <- vapply(seq_along(kinds), function(k) (seq_len(n_perm) * (k + 2)) %% 7 / 2 + 1,
                   numeric(n_perm))
  maxima <- matrix(maxima, n_perm, dimnames = list(NULL, kinds))
  structure(list(maxima = maxima, seed = 5L, n_perm = n_perm, n_ind = 120L,
                 lod_kinds = kinds, call = quote(pmscan2_perm(genoprob = probs, pheno = trait,
                                                              n_perm = 9, seed = 5))),
            class = "pmscan2_perm")
}
