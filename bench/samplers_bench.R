# Stan's NUTS on the densities of samplers_bench: 4 chains x (1000 warm-up + 1000 draws),
# one core, sequential, default settings.
# Usage: Rscript samplers_bench.R <normal100|funnel10> <draws.csv> <cache dir> <seed>
# Prints the summed elapsed time, the leapfrog total (warm-up included) and the number of
# divergent draws; writes the kept draws as CSV rows "chain,x1,...,xn".
args <- commandArgs(trailingOnly = TRUE)
which <- args[1]; out <- args[2]; cache <- args[3]; seed <- as.integer(args[4])
suppressMessages(library(rstan))
rstan_options(auto_write = TRUE)
dir.create(cache, showWarnings = FALSE, recursive = TRUE)
if (which == "normal100") {
  code <- "parameters { vector[100] x; } model { x ~ std_normal(); }"
} else {
  # Coordinate 1 is v ~ N(0, 3^2); coordinates 2..10 are N(0, e^v), as in samplers_bench.cpp.
  code <- "parameters { vector[10] x; } model { x[1] ~ normal(0, 3); x[2:10] ~ normal(0, exp(x[1] / 2)); }"
}
file <- file.path(cache, paste0("samplers_", which, ".stan"))
if (!file.exists(file) || paste(readLines(file), collapse = "\n") != code) writeLines(code, file)
sm <- suppressMessages(stan_model(file))
fit <- suppressWarnings(sampling(sm, chains = 4, iter = 2000, warmup = 1000, seed = seed, cores = 1, refresh = 0))
et <- get_elapsed_time(fit)
sp <- get_sampler_params(fit, inc_warmup = TRUE)
lf <- sum(sapply(sp, function(p) sum(p[, "n_leapfrog__"])))
kept <- get_sampler_params(fit, inc_warmup = FALSE)
div <- sum(sapply(kept, function(p) sum(p[, "divergent__"])))
draws <- as.array(fit, pars = "x")  # iterations x chains x parameters
rows <- do.call(rbind, lapply(seq_len(dim(draws)[2]), function(c) cbind(c - 1, draws[, c, ])))
write.table(rows, out, sep = ",", row.names = FALSE, col.names = FALSE)
cat("elapsed", sprintf("%.17g", sum(et)), "\n")
cat("leapfrogs", sprintf("%.0f", lf), "\n")
cat("divergences", sprintf("%.0f", div), "\n")
