# Stan's NUTS (r-cran-rstan) on the reference models of the sampling benchmark and tests.
#
#   Rscript bench/sampling_stan.R bench <eight_schools|funnel_ncp|std_normal_N> <cache dir> <seed> <chains>
#                                 <warmup> <draws>
#     the chains in parallel (one core each); prints "elapsed <s>" (the slowest chain's warm-up
#     plus sampling), and per parameter "ess <name> <bulk ESS>" (posterior::ess_bulk) and
#     "mean <name> <posterior mean>".
#   Rscript bench/sampling_stan.R fixture <out.json> <cache dir>
#     the long eight-schools run whose posterior means the sampling tests compare with.
#   Rscript bench/sampling_stan.R ess <draws file> <params> <chains> <draws>
#     posterior::ess_bulk of draws made elsewhere; the file holds little-endian float64 values,
#     parameter after parameter, chain after chain; prints "ess <index> <bulk ESS>" per parameter.
#
# The programs are the densities of EightSchoolsModel, FunnelNcpModel (dim 10) and
# StdNormalModel (std_normal_N: dim N).
args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
suppressMessages(library(rstan))

programs <- list(
  eight_schools = paste(
    "data { int J; vector[J] y; vector<lower=0>[J] sigma; }",
    "parameters { real mu; real<lower=0> tau; vector[J] theta_raw; }",
    "model { mu ~ normal(0, 5); tau ~ cauchy(0, 5); theta_raw ~ normal(0, 1);",
    "        y ~ normal(mu + tau * theta_raw, sigma); }", sep = "\n"),
  funnel_ncp = paste(
    "parameters { real v; vector[9] z; }",
    "model { v ~ normal(0, 3); z ~ std_normal(); }", sep = "\n"),
  std_normal = paste(
    "data { int N; }",
    "parameters { vector[N] x; }",
    "model { x ~ std_normal(); }", sep = "\n"))
datasets <- list(
  eight_schools = list(J = 8, y = c(28, 8, -3, 7, -1, 1, 18, 12), sigma = c(15, 10, 16, 11, 9, 11, 10, 18)),
  funnel_ncp = list())
# std_normal_N: the std_normal program with N = N.
program_of <- function(which) if (startsWith(which, "std_normal_")) "std_normal" else which
data_of <- function(which) {
  if (startsWith(which, "std_normal_")) return(list(N = as.integer(sub("std_normal_", "", which))))
  datasets[[which]]
}

compiled <- function(which, cache) {
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(cache, paste0(which, ".stan"))
  code <- programs[[which]]
  if (!file.exists(file) || paste(readLines(file), collapse = "\n") != code) writeLines(code, file)
  rstan_options(auto_write = TRUE)
  suppressMessages(stan_model(file))
}

if (mode == "bench") {
  which <- args[2]; cache <- args[3]; seed <- as.integer(args[4])
  chains <- as.integer(args[5]); warmup <- as.integer(args[6]); draws <- as.integer(args[7])
  suppressMessages(library(posterior))
  sm <- compiled(program_of(which), cache)
  fit <- sampling(sm, data = data_of(which), chains = chains, iter = warmup + draws, warmup = warmup,
                  seed = seed, cores = chains, refresh = 0)
  cat("elapsed", sprintf("%.17g", max(rowSums(get_elapsed_time(fit)))), "\n")
  arr <- as.array(fit)  # draws x chains x parameters
  for (p in setdiff(dimnames(arr)[[3]], "lp__")) {
    cat("ess", p, sprintf("%.17g", posterior::ess_bulk(arr[, , p])), "\n")
    cat("mean", p, sprintf("%.17g", mean(arr[, , p])), "\n")
  }
} else if (mode == "ess") {
  suppressMessages(library(posterior))
  n_par <- as.integer(args[3]); chains <- as.integer(args[4]); draws <- as.integer(args[5])
  con <- file(args[2], "rb")
  values <- readBin(con, "double", n = n_par * chains * draws, size = 8, endian = "little")
  close(con)
  for (p in seq_len(n_par)) {
    block <- values[((p - 1) * chains * draws + 1):(p * chains * draws)]
    cat("ess", p, sprintf("%.17g", posterior::ess_bulk(matrix(block, nrow = draws, ncol = chains))), "\n")
  }
} else if (mode == "fixture") {
  out <- args[2]; cache <- args[3]
  sm <- compiled("eight_schools", cache)
  seed <- 20240601
  fit <- sampling(sm, data = datasets$eight_schools, chains = 8, iter = 52000, warmup = 2000, seed = seed,
                  cores = 8, refresh = 0, control = list(adapt_delta = 0.9))
  s <- summary(fit, pars = c("mu", "tau"))$summary
  entry <- function(p) sprintf('{"mean": %.17g, "sd": %.17g, "mcse": %.17g}', s[p, "mean"], s[p, "sd"], s[p, "se_mean"])
  src <- sprintf(paste("rstan %s (Debian r-cran-rstan), bench/sampling_stan.R fixture: non-centred eight schools,",
                       "8 chains x 50000 draws after 2000 warm-up, adapt_delta 0.9, seed %d"),
                 as.character(packageVersion("rstan")), seed)
  writeLines(c("{", sprintf('  "source": "%s",', src), sprintf('  "mu": %s,', entry("mu")),
               sprintf('  "tau": %s', entry("tau")), "}"), out)
}
