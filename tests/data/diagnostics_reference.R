# Regenerates diagnostics_reference.txt: fixed draw sets with the R-hat, bulk ESS and tail
# ESS of R's `posterior` package (Debian r-cran-posterior), for the diagnostics tests.
#   Rscript tests/data/diagnostics_reference.R > tests/data/diagnostics_reference.txt
suppressMessages(library(posterior))
set.seed(20240601)
ar1 <- function(n, rho, shift = 0) {
  x <- numeric(n); x[1] <- rnorm(1) / sqrt(1 - rho^2)
  for (i in 2:n) x[i] <- rho * x[i - 1] + rnorm(1)
  x + shift
}
sets <- list(
  iid_normal = sapply(1:4, function(c) rnorm(400)),
  ar1_07 = sapply(1:4, function(c) ar1(400, 0.7)),
  shifted_means = sapply(1:4, function(c) ar1(300, 0.5, shift = 0.4 * c)),
  odd_heavy_tail = sapply(1:2, function(c) rt(201, df = 3)),
  exp_skewed = sapply(1:3, function(c) rexp(250)),
  ar1_09 = sapply(1:4, function(c) ar1(1000, 0.9))
)
cat("# name n_chains n_draws rhat ess_bulk ess_tail, then one line of draws per chain\n")
for (name in names(sets)) {
  m <- sets[[name]]
  cat(name, ncol(m), nrow(m), sprintf("%.17g", rhat(m)), sprintf("%.17g", ess_bulk(m)),
      sprintf("%.17g", ess_tail(m)), "\n")
  for (c in seq_len(ncol(m))) cat(sprintf("%.17g", m[, c]), "\n")
}
