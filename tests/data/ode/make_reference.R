# deSolve reference values of the ODE tests (run: Rscript make_reference.R); writes
# reference_desolve.json beside this script. The tests read the file and need no R.
library(deSolve)

robertson <- function(t, y, p) {
  list(c(-0.04 * y[1] + 1e4 * y[2] * y[3],
         0.04 * y[1] - 1e4 * y[2] * y[3] - 3e7 * y[2]^2,
         3e7 * y[2]^2))
}
rob <- radau(c(1, 0, 0), c(0, 40), robertson, NULL, rtol = 1e-12, atol = 1e-16)

# y'(t) = -y(t - 1) with y(s) = 1 for s <= 0: y(2) = -1/2, y(3) = -1/6 exactly.
dde <- function(t, y, p) {
  lag <- if (t - 1 <= 0) 1 else lagvalue(t - 1)
  list(-lag)
}
d <- dede(1, c(0, 2, 3), dde, NULL, rtol = 1e-10, atol = 1e-12)

num <- function(x) formatC(x, digits = 17, format = "g")
lines <- c(
  "{",
  sprintf(' "desolve_version": "%s",', as.character(packageVersion("deSolve"))),
  sprintf(' "robertson_t40_radau": [%s],', paste(num(rob[2, 2:4]), collapse = ", ")),
  sprintf(' "dde_neg_delay_t2": %s,', num(d[2, 2])),
  sprintf(' "dde_neg_delay_t3": %s', num(d[3, 2])),
  "}"
)
here <- dirname(normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))))
writeLines(lines, file.path(here, "reference_desolve.json"))
