# Writes survival's lung data (lung.csv) and the reference values of R 4.2.2 / survival 3.5
# that tests/python/test_churn*.py compare against (reference_r.json).
# Run: Rscript tests/data/churn/make_reference.R  (from the repository root)
suppressMessages(library(survival))
suppressMessages(library(jsonlite))
out_dir <- "tests/data/churn"
lung <- survival::lung
write.csv(lung[, c("time", "status", "age", "sex", "ph.ecog")], file.path(out_dir, "lung.csv"),
          row.names = FALSE, na = "")
d <- lung[!is.na(lung$ph.ecog), ]
d$event <- d$status == 2
lung$event <- lung$status == 2
ref <- list()

km_curve <- function(t, e) {
  f <- survfit(Surv(t, e) ~ 1)
  keep <- f$n.event > 0
  list(time = I(f$time[keep]), survival = I(f$surv[keep]), median = unname(summary(f)$table["median"]), n = length(t),
       n_events = sum(e))
}
ref$retention <- list(overall = km_curve(d$time, d$event),
                      by_group = lapply(sort(unique(d$ph.ecog)), function(g) {
                        s <- d[d$ph.ecog == g, ]
                        c(list(group = g), km_curve(s$time, s$event))
                      }))
sd <- survdiff(Surv(time, event) ~ ph.ecog, data = d)
ref$log_rank <- list(chi_squared = sd$chisq, df = length(sd$n) - 1,
                     p_value = pchisq(sd$chisq, length(sd$n) - 1, lower.tail = FALSE))

fit <- coxph(Surv(time, event) ~ age + sex + ph.ecog, data = d, ties = "efron")
ref$cox <- list(coefficients = unname(coef(fit)), se = unname(sqrt(diag(vcov(fit)))),
                nll = -fit$loglik[2], hr_ci_lower = unname(exp(confint(fit))[, 1]),
                hr_ci_upper = unname(exp(confint(fit))[, 2]))

# Jackknife acceleration of log hazard ratios over all leave-one-out fits (age, sex; 228 rows).
loo <- t(sapply(seq_len(nrow(lung)), function(i) {
  coef(coxph(Surv(time, event) ~ age + sex, data = lung[-i, ], ties = "efron"))
}))
accel <- apply(loo, 2, function(th) {
  dd <- mean(th) - th
  sum(dd^3) / (6 * sum(dd^2)^1.5)
})
ref$jackknife_acceleration <- unname(accel)

# Survival uplift without covariates: arms sex == 2 (treated) and sex == 1, all 228 rows.
arm <- function(s) {
  f <- survfit(Surv(time, event) ~ 1, data = lung[lung$sex == s, ])
  list(rmst = unname(summary(f, rmean = 365)$table["rmean"]), median = unname(summary(f)$table["median"]),
       survival = summary(f, times = c(90, 180, 365, 730), extend = TRUE)$surv)
}
ref$uplift_survival <- list(treated = arm(2), control = arm(1))

# Pairwise log-rank tests by ph.ecog with Benjamini-Hochberg adjustment.
groups <- sort(unique(d$ph.ecog))
pairs <- list()
for (i in seq_along(groups)) for (j in seq_along(groups)) if (i < j) {
  s <- d[d$ph.ecog %in% groups[c(i, j)], ]
  t <- survdiff(Surv(time, event) ~ ph.ecog, data = s)
  pairs[[length(pairs) + 1]] <- list(group_a = groups[i], group_b = groups[j], chi_squared = t$chisq,
                                     p_value = pchisq(t$chisq, 1, lower.tail = FALSE))
}
p <- sapply(pairs, function(x) x$p_value)
adj <- p.adjust(p, "BH")
for (k in seq_along(pairs)) pairs[[k]]$p_adjusted <- adj[k]
ref$pairwise_bh <- pairs

writeLines(toJSON(ref, auto_unbox = TRUE, digits = NA, pretty = TRUE), file.path(out_dir, "reference_r.json"))
