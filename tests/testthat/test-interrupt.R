# A user interrupt lands at the check at the top of an EM iteration and abandons the
# .C call there. The R session must survive it, come back to its prompt, and the next
# scan must not be affected by whatever the abandoned one left behind. A forked run
# interrupted must leave neither a worker nor a FIFO behind.

interrupt_scan_inputs <- function(n_pos) {
  local_test_seed(7)
  n_ind <- 300L
  n_gen <- 3L
  gp <- array(runif(n_ind * n_pos * n_gen), c(n_ind, n_pos, n_gen))
  gp <- gp / as.vector(apply(gp, 1:2, sum))
  mass <- rbinom(n_ind, 1, 0.3)
  list(
    genoprob = gp, pheno = ifelse(mass == 1, 0, rnorm(n_ind, 5)), mass_flag = mass,
    covar = cbind(rnorm(n_ind), rnorm(n_ind)), start = rep(0, 5),
    # tol -Inf: every position runs all maxit iterations, so the scan takes a steady,
    # predictable time (about 13 ms a position here) and is long enough to interrupt.
    maxit = 200L, tol = -Inf
  )
}

test_that("an interrupted scan leaves the session usable and later scans bitwise unchanged", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  inputs <- interrupt_scan_inputs(n_pos = 150L)
  marker <- tempfile("scan-started-")
  rs <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  withr::defer(rs$close())

  # The child writes the marker just before entering the scan, then catches the
  # interrupt condition, as a user's tryCatch() would, and reports what happened.
  rs$call(function(inputs, marker) {
    writeLines("started", marker)
    tryCatch(
      {
        suppressWarnings(do.call(sorvex:::scan_native, inputs))
        "finished"
      },
      interrupt = function(e) "interrupted"
    )
  }, args = list(inputs = inputs, marker = marker))
  deadline <- Sys.time() + 60
  while (!file.exists(marker) && Sys.time() < deadline) Sys.sleep(0.02)
  expect_true(file.exists(marker))
  Sys.sleep(0.3) # well inside the scan, which takes about two seconds
  rs$interrupt()
  expect_identical(rs$poll_process(30000), "ready")
  first <- rs$read()
  expect_null(first$error)
  expect_identical(first$result, "interrupted")
  expect_true(rs$is_alive())
  expect_identical(rs$get_state(), "idle")

  # The same scan again in the interrupted session, against a fresh process.
  again <- rs$run(function(inputs) suppressWarnings(do.call(sorvex:::scan_native, inputs)),
                  args = list(inputs = inputs))
  fresh <- callr::r(function(inputs) suppressWarnings(do.call(sorvex:::scan_native, inputs)),
                    args = list(inputs = inputs), libpath = .libPaths())
  expect_identical(again, fresh)
  expect_length(fresh$loglik, 150L)
})

test_that("an interrupted forked run kills and reaps its workers and removes its FIFOs", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  rs <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  withr::defer(rs$close())

  # each task leaves its worker's process id, then would run for a minute
  rs$call(function(dir) {
    fun <- function(i) {
      writeLines(format(Sys.getpid()), file.path(dir, i))
      Sys.sleep(60)
      i
    }
    tryCatch(
      {
        sorvex:::run_forked(4L, fun, 2L, function(i) NULL)
        "finished"
      },
      interrupt = function(e) "interrupted"
    )
  }, args = list(dir = dir))
  deadline <- Sys.time() + 60
  while (length(list.files(dir)) < 2L && Sys.time() < deadline) Sys.sleep(0.02)
  expect_length(list.files(dir), 2L)
  rs$interrupt()
  expect_identical(rs$poll_process(30000), "ready")
  expect_identical(rs$read()$result, "interrupted")
  pids <- vapply(list.files(dir, full.names = TRUE), function(f) as.integer(readLines(f)), 1L)
  # signal 0 reaches a zombie too: the workers must be gone, not only killed
  expect_false(any(vapply(pids, tools::pskill, NA, signal = 0L)))
  left <- rs$run(function() list.files(tempdir(), "^sorvex-(queue|done)-"))
  expect_identical(left, character(0))
})
