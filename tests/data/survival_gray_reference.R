# Regenerates survival_gray_reference.json: Gray's K-sample test (cmprsk 2.2, cuminc's Tests,
# rho = 0, cause 1) on small competing-risks samples with distinct times, censoring and two
# causes, in 2 to 5 groups.
#   cd tests/data && Rscript survival_gray_reference.R
suppressMessages(library(cmprsk))
num <- function(x) sprintf("%.17g", x)
vec <- function(x) paste0("[", paste(num(x), collapse = ", "), "]")
set.seed(20261229)
cases <- character()
for (spec in list(c(15, 2), c(30, 3), c(60, 4), c(40, 3), c(80, 2), c(25, 5))) {
  n <- spec[1]; k <- spec[2]
  # Exponential times rounded to 1e-6, made distinct by a tiny offset per subject; drawn
  # again until the covariance is regular (cuminc reports -1 otherwise).
  repeat {
    t <- round(rexp(n), 6) + seq_len(n) * 1e-7
    e <- sample(0:2, n, replace = TRUE, prob = c(.3, .4, .3))
    g <- sample(0:(k - 1), n, replace = TRUE)
    tst <- cuminc(t, e, g, rho = 0, cencode = 0)$Tests
    if (tst[1, 1] >= 0) break
  }
  cases <- c(cases, sprintf('    {"times": %s, "events": %s, "groups": %s, "statistic": %s, "p_value": %s, "df": %d}',
                            vec(t), vec(e), vec(g), num(tst[1, 1]), num(tst[1, 2]), as.integer(tst[1, 3])))
}
writeLines(c('{', '  "cases": [', paste(cases, collapse = ",\n"), '  ]', '}'), "survival_gray_reference.json")
