# Pieces shared by the Stan comparison scripts of the sampler benchmarks (sourced by them).
# Such a script is run as `Rscript <script> <which> <draws.csv> <cache dir> <seed>` and
# answers in the form bench/stan_peer.hpp reads.
suppressMessages(library(rstan))

# The four arguments of a comparison run.
peer_args <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  list(which = args[1], out = args[2], cache = args[3], seed = as.integer(args[4]))
}

# The compiled model of `code`. Its source is kept as <cache>/<name>.stan, rewritten only when
# the code changed, so that rstan reuses the compiled form cached next to it.
compiled_model <- function(code, cache, name) {
  rstan_options(auto_write = TRUE)
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(cache, paste0(name, ".stan"))
  if (!file.exists(file) || paste(readLines(file), collapse = "\n") != code) writeLines(code, file)
  suppressMessages(stan_model(file))
}

# Writes the kept draws of x as CSV rows "chain,x1,...,xn" to `out` and prints the summed
# elapsed time and the leapfrog total (warm-up included); with divergences = TRUE also the
# number of divergent kept draws.
report_run <- function(fit, out, divergences = FALSE) {
  et <- get_elapsed_time(fit)
  sp <- get_sampler_params(fit, inc_warmup = TRUE)
  lf <- sum(sapply(sp, function(p) sum(p[, "n_leapfrog__"])))
  draws <- as.array(fit, pars = "x")  # iterations x chains x parameters
  rows <- do.call(rbind, lapply(seq_len(dim(draws)[2]), function(c) cbind(c - 1, draws[, c, ])))
  write.table(rows, out, sep = ",", row.names = FALSE, col.names = FALSE)
  cat("elapsed", sprintf("%.17g", sum(et)), "\n")
  cat("leapfrogs", sprintf("%.0f", lf), "\n")
  if (divergences) {
    kept <- get_sampler_params(fit, inc_warmup = FALSE)
    cat("divergences", sprintf("%.0f", sum(sapply(kept, function(p) sum(p[, "divergent__"])))), "\n")
  }
}
