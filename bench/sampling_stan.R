# Stan's NUTS (r-cran-rstan) on the reference models of the sampling benchmark and tests.
#
#   Rscript bench/sampling_stan.R bench <eight_schools|funnel_ncp> <cache dir> <seed> <chains> <warmup> <draws>
#     one core, chains run one after another; prints "elapsed <s>", and per parameter
#     "ess <name> <bulk ESS>" and "mean <name> <posterior mean>".
#   Rscript bench/sampling_stan.R fixture <out.json> <cache dir>
#     the long eight-schools run whose posterior means the sampling tests compare with.
#   Rscript bench/sampling_stan.R ess <draws file>
#     Stan's bulk ESS (rstan::monitor) of draws made elsewhere; the file holds a line
#     "<chains> <draws>", then per parameter a line "<name> <values chain after chain>";
#     prints "ess <name> <bulk ESS>" per parameter.
#
# The programs are the densities of EightSchoolsModel and FunnelNcpModel (dim 10).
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
    "model { v ~ normal(0, 3); z ~ std_normal(); }", sep = "\n"))
datasets <- list(
  eight_schools = list(J = 8, y = c(28, 8, -3, 7, -1, 1, 18, 12), sigma = c(15, 10, 16, 11, 9, 11, 10, 18)),
  funnel_ncp = list())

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
  sm <- compiled(which, cache)
  fit <- sampling(sm, data = datasets[[which]], chains = chains, iter = warmup + draws, warmup = warmup,
                  seed = seed, cores = 1, refresh = 0)
  cat("elapsed", sprintf("%.17g", sum(get_elapsed_time(fit))), "\n")
  arr <- as.array(fit)
  mon <- monitor(arr, warmup = 0, print = FALSE)
  for (p in setdiff(rownames(mon), "lp__")) {
    cat("ess", p, sprintf("%.17g", mon[p, "Bulk_ESS"]), "\n")
    cat("mean", p, sprintf("%.17g", mon[p, "mean"]), "\n")
  }
} else if (mode == "ess") {
  lines <- readLines(args[2])
  shape <- as.integer(strsplit(lines[1], " ")[[1]])
  for (line in lines[-1]) {
    fields <- strsplit(line, " ")[[1]]
    values <- as.numeric(fields[-1])
    arr <- array(values, dim = c(shape[2], shape[1], 1))  # draws x chains x 1, chain after chain
    mon <- monitor(arr, warmup = 0, print = FALSE)
    cat("ess", fields[1], sprintf("%.17g", mon[1, "Bulk_ESS"]), "\n")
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
