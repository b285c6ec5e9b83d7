# Regenerates the marginal mixed-model fixtures: nlme's Orthodont growth curves as CSV and the
# lme4 (1.1) optima of Reaction ~ Days on lme4::sleepstudy and distance ~ age on Orthodont with
# an uncorrelated random intercept and slope, by ML and REML, also with the response rescaled.
#   cd tests/data/mixed && Rscript lmm_reference.R
# Each "nll" drops the 2*pi constant as the model does: -logLik - (n/2) log(2 pi) under ML and
# -logLik - ((n - k)/2) log(2 pi) under REML (k fixed-effect coefficients).
suppressMessages({ library(lme4); library(nlme) })
num <- function(x) sprintf("%.17g", x)
vec <- function(x) paste0("[", paste(num(x), collapse = ", "), "]")
out <- character()
put <- function(key, value) out <<- c(out, sprintf('  "%s": %s', key, value))

orth <- as.data.frame(nlme::Orthodont)
orth$subject <- as.integer(factor(as.character(orth$Subject), levels = unique(as.character(orth$Subject)))) - 1L
write.csv(data.frame(distance = orth$distance, age = orth$age, subject = orth$subject), "orthodont.csv",
          row.names = FALSE)
sleep <- lme4::sleepstudy
sleep$subject <- as.integer(sleep$Subject) - 1L

tight <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                     check.conv.singular = "ignore")
fit_one <- function(key, formula, data, reml) {
  f <- lmer(formula, data = data, REML = reml, control = tight)
  n <- nrow(data)
  k <- length(fixef(f))
  nll <- -as.numeric(logLik(f)) - (if (reml) n - k else n) / 2 * log(2 * pi)
  sd <- as.data.frame(VarCorr(f))$sdcor  # intercept SD, slope SD, residual SD
  # The model's parameter order: coefficients, log sigma_y, log tau_alpha, log tau_u.
  put(key, vec(c(fixef(f), log(sd[3]), log(sd[1]), log(sd[2]), nll)))
}
for (reml in c(FALSE, TRUE)) {
  tag <- if (reml) "reml" else "ml"
  for (scale in c(1, 1e-3, 1e4)) {
    st <- if (scale == 1) "" else sprintf("_x%s", format(scale, scientific = TRUE))
    d <- transform(sleep, Reaction = Reaction * scale)
    fit_one(paste0("sleepstudy_", tag, st), Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), d, reml)
    d <- transform(orth, distance = distance * scale)
    fit_one(paste0("orthodont_", tag, st), distance ~ age + (1 | Subject) + (0 + age | Subject), d, reml)
  }
}
writeLines(c("{", paste(out, collapse = ",\n"), "}"), "lmm_reference.json")
