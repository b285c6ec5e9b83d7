# Regenerates survival_gray_reference.json: Gray's K-sample test (cmprsk 2.2, cuminc's Tests,
# rho = 0) on small competing-risks samples with censoring and two causes, in 2 to 5 groups.
# "cases" have distinct times (cause 1); "tied_cases" have times on a coarse grid, so most
# times carry several failures, with the test of cause 1 and of cause 2.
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
set.seed(20261230)
tied <- character()
# n subjects, k groups, times on a grid of nt values (multiples of 0.5).
for (spec in list(c(12, 2, 3), c(30, 2, 4), c(50, 3, 6), c(80, 4, 8), c(200, 2, 12), c(40, 3, 3),
                  c(120, 3, 20), c(300, 2, 30))) {
  n <- spec[1]; k <- spec[2]; nt <- spec[3]
  # Drawn again until every group is present and both tests are regular and positive.
  repeat {
    t <- sample(seq_len(nt), n, replace = TRUE) / 2
    e <- sample(0:2, n, replace = TRUE, prob = c(.25, .45, .3))
    g <- sample(0:(k - 1), n, replace = TRUE)
    if (length(unique(g)) < k || length(unique(e[e > 0])) < 2) next
    tst <- cuminc(t, e, g, rho = 0, cencode = 0)$Tests
    if (all(tst[, 1] > 0)) break
  }
  tied <- c(tied, sprintf('    {"times": %s, "events": %s, "groups": %s, "statistic": %s, "p_value": %s, "df": %s}',
                          vec(t), vec(e), vec(g), vec(tst[, 1]), vec(tst[, 2]), vec(tst[, 3])))
}
writeLines(c('{', '  "cases": [', paste(cases, collapse = ",\n"), '  ],', '  "tied_cases": [',
             paste(tied, collapse = ",\n"), '  ]', '}'), "survival_gray_reference.json")
