# Writes the extreme-value fixtures and their reference fits (R 4.2.2, r-cran-evd 2.3-6.1):
#   Rscript evd_reference.R   (in this directory) -> evd_reference.json
# Port Pirie annual maximum sea levels (65 years) and the lossalae liability losses above
# 100 000, as excesses in thousands over the threshold 100.
library(evd)
library(jsonlite)
data(portpirie)
data(lossalae)
x <- as.numeric(portpirie)
g <- fgev(x, std.err = TRUE)
y <- lossalae$Loss[lossalae$Loss > 100000] / 1000 - 100
p <- fpot(y, threshold = 0, model = "gpd", std.err = TRUE)
out <- list(
  portpirie = x,
  gev = list(loc = unname(g$estimate["loc"]), scale = unname(g$estimate["scale"]),
             shape = unname(g$estimate["shape"]), deviance = g$deviance,
             std_err = unname(g$std.err),
             qgev_099 = qgev(0.99, g$estimate["loc"], g$estimate["scale"], g$estimate["shape"])),
  lossalae_excess = y,
  gpd = list(scale = unname(p$estimate["scale"]), shape = unname(p$estimate["shape"]),
             deviance = p$deviance, std_err = unname(p$std.err),
             qgpd_099 = qgpd(0.99, 0, p$estimate["scale"], p$estimate["shape"]))
)
writeLines(toJSON(out, digits = I(17), auto_unbox = TRUE, pretty = TRUE), "evd_reference.json")
