# The volatility log-likelihoods (variance recursion started at the unconditional variance, as
# the fits do) maximised by R's nlminb and polished by Nelder-Mead; fGarch's garchFit starts its
# recursion differently and is kept apart in fgarch_reference.json.
#   Rscript tests/data/timeseries/volatility_reference.R   (from the repository root)
# Writes tests/data/timeseries/volatility_r_reference.json.
out <- "tests/data/timeseries"
y <- as.numeric(readLines(file.path(out, "dem2gbp.txt")))
ln2pi <- log(2 * pi)

garch_ll <- function(v, gjr) {
  mu <- v[1]; omega <- v[2]; alpha <- v[3]
  gamma <- if (gjr) v[4] else 0; beta <- if (gjr) v[5] else v[4]
  d <- 1 - (gamma / 2 + alpha + beta)
  if (!(omega > 0 && d > 1e-12) || alpha < 0 || beta < 0 || gamma < 0) return(-1e30)
  e <- y - mu
  h <- numeric(length(y)); h[1] <- omega / d
  for (t in 2:length(y)) {
    ep <- e[t - 1]
    h[t] <- omega + alpha * ep^2 + gamma * ep^2 * (ep < 0) + beta * h[t - 1]
  }
  sum(-0.5 * (e^2 / h + log(h) + ln2pi))
}

egarch_ll <- function(v) {
  mu <- v[1]; omega <- v[2]; alpha <- v[3]; gamma <- v[4]; beta <- v[5]
  if (abs(beta) >= 1) return(-1e30)
  e <- y - mu; cz <- sqrt(2 / pi)
  g <- min(max(omega / (1 - beta), -50), 50); ll <- 0
  for (t in seq_along(y)) {
    h <- max(exp(g), 1e-30)
    ll <- ll - 0.5 * (g + ln2pi + e[t]^2 / h)
    z <- e[t] / sqrt(h)
    g <- min(max(beta * g + omega + gamma * z + alpha * (abs(z) - cz), -50), 50)
  }
  ll
}

fit <- function(f, start, lower, upper) {
  a <- nlminb(start, function(v) -f(v), lower = lower, upper = upper,
              control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-14, x.tol = 1e-12))
  b <- optim(a$par, function(v) -f(v), method = "Nelder-Mead",
             control = list(reltol = 1e-15, maxit = 20000, parscale = pmax(abs(a$par), 1e-3)))
  p <- if (b$value < a$objective) b$par else a$par
  list(params = p, log_likelihood = f(p))
}

m <- mean(y); v <- mean((y - m)^2)
res <- list(
  garch11 = fit(function(p) garch_ll(p, FALSE), c(m, 0.1 * v, 0.05, 0.9),
                c(-Inf, 1e-12, 0, 0), c(Inf, Inf, 0.999999, 0.999999)),
  gjr_garch11 = fit(function(p) garch_ll(p, TRUE), c(m, 0.1 * v, 0.03, 0.05, 0.9),
                    c(-Inf, 1e-12, 0, 0, 0), c(Inf, Inf, 0.999999, 0.999999, 0.999999)),
  egarch11 = fit(egarch_ll, c(m, 0.05 * log(v), 0.1, -0.05, 0.95),
                 c(-Inf, -Inf, -Inf, -Inf, -0.999999), c(Inf, Inf, Inf, Inf, 0.999999))
)
fmt <- function(r) sprintf('{"params": [%s], "log_likelihood": %.17g}',
                           paste(sprintf("%.17g", r$params), collapse = ", "), r$log_likelihood)
writeLines(c("{", paste0('  "', names(res), '": ', sapply(res, fmt), c(rep(",", length(res) - 1), "")), "}"),
           file.path(out, "volatility_r_reference.json"))
