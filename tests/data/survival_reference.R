# Regenerates the survival fixtures: the lung and mgus2 data as CSV and the reference values of
# R's survival (3.5) and cmprsk (2.2) packages that the survival tests compare against.
#   cd tests/data && Rscript survival_reference.R
suppressMessages({ library(survival); library(cmprsk) })
num <- function(x) sprintf("%.17g", x)
vec <- function(x) paste0("[", paste(num(x), collapse = ", "), "]")
out <- character()
put <- function(key, value) out <<- c(out, sprintf('  "%s": %s', key, value))

# lung: events are status == 2.
lung0 <- survival::lung
lung <- data.frame(time = lung0$time, status = as.integer(lung0$status == 2), age = lung0$age,
                   sex = lung0$sex)
write.csv(lung, "survival_lung.csv", row.names = FALSE)
ev <- lung$status == 1

# Right-censored parametric fits (log_k = -log(scale), log_lambda = intercept for the Weibull).
f <- survreg(Surv(time, ev) ~ 1, data = lung, dist = "exponential")
put("lung_exponential", vec(c(-coef(f), -f$loglik[1])))
f <- survreg(Surv(time, ev) ~ 1, data = lung, dist = "weibull")
put("lung_weibull", vec(c(-log(f$scale), coef(f), -f$loglik[1])))
f <- survreg(Surv(time, ev) ~ 1, data = lung, dist = "lognormal")
put("lung_lognormal", vec(c(coef(f), log(f$scale), -f$loglik[1])))

# Banded lung: an event at t falls in (30 ceil(t/30) - 30, 30 ceil(t/30)]; "left" when the band
# starts at 0, "exact" when t mod 7 == 0; censored rows are "right" at t.
band_hi <- 30 * ceiling(lung$time / 30)
band_lo <- band_hi - 30
kind <- ifelse(!ev, "right", ifelse(lung$time %% 7 == 0, "exact", ifelse(band_lo == 0, "left", "interval")))
lower <- ifelse(kind %in% c("right", "exact"), lung$time, ifelse(kind == "left", 0, band_lo))
upper <- ifelse(kind %in% c("right", "exact"), lung$time, band_hi)
banded <- data.frame(lower = lower, upper = upper, kind = kind, age = lung$age, sex = lung$sex)
write.csv(banded, "survival_lung_banded.csv", row.names = FALSE)
l2 <- ifelse(kind == "left", NA, lower)
u2 <- ifelse(kind == "right", NA, upper)
f <- survreg(Surv(l2, u2, type = "interval2") ~ 1, dist = "exponential")
put("banded_exponential", vec(c(-coef(f), -f$loglik[1])))
f <- survreg(Surv(l2, u2, type = "interval2") ~ 1, dist = "weibull")
put("banded_weibull", vec(c(-log(f$scale), coef(f), -f$loglik[1])))
f <- survreg(Surv(l2, u2, type = "interval2") ~ 1, dist = "lognormal")
put("banded_lognormal", vec(c(coef(f), log(f$scale), -f$loglik[1])))
# Weibull AFT without intercept on centred [age, sex], times in years: scale 1 at the mean
# covariates, so the fit is survreg's without intercept. survreg's log-likelihood counts exact
# rows on another scale, so the NLL is checked against scipy in the tests.
ac <- lung$age - mean(lung$age); sc <- lung$sex - mean(lung$sex)
f <- survreg(Surv(l2 / 365, u2 / 365, type = "interval2") ~ ac + sc - 1, dist = "weibull")
put("banded_weibull_aft", vec(c(-log(f$scale), coef(f))))
put("banded_counts", vec(as.numeric(table(factor(kind, levels = c("exact", "right", "left", "interval"))))))

# Cox on lung ~ age + sex.
for (ties in c("efron", "breslow")) {
  f <- coxph(Surv(time, ev) ~ age + sex, data = lung, ties = ties)
  put(paste0("cox_", ties), vec(c(coef(f), sqrt(diag(vcov(f))), -f$loglik[2])))
}

# Kaplan-Meier (log-log interval) and the log-rank test by sex.
km <- survfit(Surv(time, ev) ~ 1, data = lung, conf.type = "log-log")
keep <- km$n.event > 0
put("km_time", vec(km$time[keep]))
put("km_n_risk", vec(km$n.risk[keep]))
put("km_survival", vec(km$surv[keep]))
put("km_variance", vec((km$std.err[keep] * km$surv[keep])^2))
put("km_lower", vec(km$lower[keep]))
put("km_upper", vec(km$upper[keep]))
put("km_median", num(summary(km)$table[["median"]]))
lr <- survdiff(Surv(time, ev) ~ sex, data = lung)
put("logrank_sex", vec(c(lr$chisq, pchisq(lr$chisq, 1, lower.tail = FALSE), lr$obs, lr$exp)))

# mgus2, the competing-risk event as the survival package's competing-risks vignette builds it:
# etime = ifelse(pstat == 0, futime, ptime), event = ifelse(pstat == 0, 2 * death, 1); event 1 is
# progression to PCM, 2 death, 0 censored.
m <- survival::mgus2
etime <- with(m, ifelse(pstat == 0, futime, ptime))
event <- with(m, ifelse(pstat == 0, 2 * death, 1))
male <- as.integer(m$sex == "M")
mg <- data.frame(etime = etime, event = event, age = m$age, male = male)
write.csv(mg, "survival_mgus2.csv", row.names = FALSE)
cr <- crr(mg$etime, mg$event, cbind(mg$age, mg$male), failcode = 1, cencode = 0)
put("fg_coef", vec(cr$coef))
put("fg_loglik", num(cr$loglik))
# Model-based errors from crr's information matrix (its `var` is the robust one).
put("fg_se_model", vec(sqrt(diag(solve(cr$inf)))))
ci <- cuminc(mg$etime, mg$event, cencode = 0)
# cuminc lists each time twice (before and after its jump): keep the last value of every time
# at which the incidence rises.
ct <- ci[["1 1"]]$time; ce <- ci[["1 1"]]$est
last <- !duplicated(ct, fromLast = TRUE)
ct <- ct[last]; ce <- ce[last]
cv <- ci[["1 1"]]$var[last]
rise <- c(FALSE, diff(ce) > 0)
put("cif1_time", vec(ct[rise]))
put("cif1_est", vec(ce[rise]))
# cuminc's variance of the estimate at the same times.
put("cif1_var", vec(cv[rise]))
# Gray's test of the subdistribution hazards by sex, rho = 0: cuminc(...)$Tests, rows cause 1
# and cause 2, columns statistic, p-value, df.
gt <- cuminc(mg$etime, mg$event, mg$male, rho = 0, cencode = 0)$Tests
put("gray_cuminc_sex", vec(c(gt[1, ], gt[2, ])))
# The cause-specific log-rank test of the same comparison, for contrast.
for (cause in 1:2) {
  sd <- survdiff(Surv(mg$etime, mg$event == cause) ~ mg$male)
  put(paste0("gray_cause", cause), vec(c(sd$chisq, pchisq(sd$chisq, 1, lower.tail = FALSE))))
}

writeLines(c("{", paste(out, collapse = ",\n"), "}"), "survival_reference.json")
