# Stan's NUTS on the densities of nuts_bench: 4 chains x (1000 warm-up + 1000 draws), one
# core, sequential. Usage: Rscript nuts_stan.R <normal100|corr50> <draws.csv> <cache dir> <seed>
# Prints the summed elapsed sampling time and the leapfrog total; writes the kept draws as
# CSV rows "chain,x1,...,xn".
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "stan_peer.R"))
a <- peer_args()
if (a$which == "normal100") {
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
sm <- compiled_model(code, a$cache, a$which)
fit <- sampling(sm, data = data, chains = 4, iter = 2000, warmup = 1000, seed = a$seed, cores = 1,
                refresh = 0, control = list(metric = metric))
report_run(fit, a$out)
