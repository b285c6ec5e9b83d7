# Stan's NUTS on the densities of samplers_bench: 4 chains x (1000 warm-up + 1000 draws),
# one core, sequential, default settings.
# Usage: Rscript samplers_bench.R <normal100|funnel10> <draws.csv> <cache dir> <seed>
# Prints the summed elapsed time, the leapfrog total (warm-up included) and the number of
# divergent draws; writes the kept draws as CSV rows "chain,x1,...,xn".
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "stan_peer.R"))
a <- peer_args()
if (a$which == "normal100") {
  code <- "parameters { vector[100] x; } model { x ~ std_normal(); }"
} else {
  # Coordinate 1 is v ~ N(0, 3^2); coordinates 2..10 are N(0, e^v), as in samplers_bench.cpp.
  code <- "parameters { vector[10] x; } model { x[1] ~ normal(0, 3); x[2:10] ~ normal(0, exp(x[1] / 2)); }"
}
sm <- compiled_model(code, a$cache, paste0("samplers_", a$which))
fit <- suppressWarnings(sampling(sm, chains = 4, iter = 2000, warmup = 1000, seed = a$seed, cores = 1, refresh = 0))
report_run(fit, a$out, divergences = TRUE)
