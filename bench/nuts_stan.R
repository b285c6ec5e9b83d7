# Stan's NUTS on the densities of nuts_bench: 4 chains x (1000 warm-up + 1000 draws), one
# core, sequential. Usage: Rscript nuts_stan.R <normal100|corr50> <draws.csv> <cache dir> <seed>
# Prints the summed elapsed sampling time and the leapfrog total; writes the kept draws as
# CSV rows "chain,x1,...,xn".
args <- commandArgs(trailingOnly = TRUE)
which <- args[1]; out <- args[2]; cache <- args[3]; seed <- as.integer(args[4])
suppressMessages(library(rstan))
rstan_options(auto_write = TRUE)
dir.create(cache, showWarnings = FALSE, recursive = TRUE)
if (which == "normal100") {
  code <- "parameters { vector[100] x; } model { x ~ std_normal(); }"
  data <- list()
  metric <- "diag_e"
} else {
  # Covariance s_i s_j 0.9^|i-j| with s_i = exp(-1 + 2 i / 49), i = 0..49 (as in nuts_bench.cpp).
  n <- 50
  s <- exp(-1 + 2 * (0:(n - 1)) / (n - 1))
  sigma <- outer(s, s) * 0.9^abs(outer(0:(n - 1), 0:(n - 1), "-"))
  code <- paste("data { int N; cholesky_factor_cov[N] L; } parameters { vector[N] x; }",
                "model { x ~ multi_normal_cholesky(rep_vector(0, N), L); }")
  data <- list(N = n, L = t(chol(sigma)))
  metric <- "dense_e"
}
file <- file.path(cache, paste0(which, ".stan"))
if (!file.exists(file) || paste(readLines(file), collapse = "\n") != code) writeLines(code, file)
sm <- suppressMessages(stan_model(file))
fit <- sampling(sm, data = data, chains = 4, iter = 2000, warmup = 1000, seed = seed, cores = 1,
                refresh = 0, control = list(metric = metric))
et <- get_elapsed_time(fit)
sp <- get_sampler_params(fit, inc_warmup = TRUE)
lf <- sum(sapply(sp, function(p) sum(p[, "n_leapfrog__"])))
draws <- as.array(fit, pars = "x")  # iterations x chains x parameters
rows <- do.call(rbind, lapply(seq_len(dim(draws)[2]), function(c) cbind(c - 1, draws[, c, ])))
write.table(rows, out, sep = ",", row.names = FALSE, col.names = FALSE)
cat("elapsed", sprintf("%.17g", sum(et)), "\n")
cat("leapfrogs", sprintf("%.0f", lf), "\n")
