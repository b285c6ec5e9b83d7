# Writes the two bundled series and the fGarch reference fits.
#   Rscript tests/data/timeseries/make_series.R   (from the repository root)
# nile.txt: R datasets::Nile (annual flow at Aswan, 1871-1970, 100 values).
# dem2gbp.txt: fGarch's dem2gbp (DEM/GBP daily log-returns in percent, 1974 values).
# fgarch_reference.json: garchFit(~garch(1,1)) and garchFit(~aparch(1,1), delta = 2 fixed).
suppressMessages(library(fGarch))
out <- "tests/data/timeseries"
writeLines(sprintf("%.17g", as.numeric(Nile)), file.path(out, "nile.txt"))
data(dem2gbp)
x <- as.numeric(dem2gbp[, 1])
writeLines(sprintf("%.17g", x), file.path(out, "dem2gbp.txt"))

g <- garchFit(~ garch(1, 1), data = x, trace = FALSE)
a <- garchFit(~ aparch(1, 1), data = x, delta = 2, include.delta = FALSE, trace = FALSE)
cg <- coef(g)
ca <- coef(a)
# GJR form of the APARCH(delta = 2) fit: alpha_gjr = alpha (1 - gamma)^2, gamma_gjr = 4 alpha gamma.
gjr <- c(mu = ca[["mu"]], omega = ca[["omega"]], alpha = ca[["alpha1"]] * (1 - ca[["gamma1"]])^2,
         gamma = 4 * ca[["alpha1"]] * ca[["gamma1"]], beta = ca[["beta1"]])
fmt <- function(v) paste0("{", paste(sprintf('"%s": %.17g', names(v), v), collapse = ", "), "}")
writeLines(c("{",
             paste0('  "garch11": ', fmt(c(mu = cg[["mu"]], omega = cg[["omega"]], alpha = cg[["alpha1"]],
                                             beta = cg[["beta1"]])), ","),
             paste0('  "gjr_garch11": ', fmt(gjr)),
             "}"), file.path(out, "fgarch_reference.json"))
