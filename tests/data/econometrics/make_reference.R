# Writes the Grunfeld and CigarettesSW fixtures and the reference values the econometrics
# tests compare with. Run: Rscript make_reference.R (needs r-cran-plm, r-cran-aer,
# r-cran-sandwich, r-cran-lmtest). The tests read only the files written here.
suppressPackageStartupMessages({
  library(plm)
  library(AER)
  library(sandwich)
})
options(digits = 17)

data("Grunfeld", package = "plm")
g <- Grunfeld[, c("firm", "year", "inv", "value", "capital")]
write.csv(g, "grunfeld.csv", row.names = FALSE)

pg <- pdata.frame(g, index = c("firm", "year"))
two <- plm(inv ~ value + capital, data = pg, model = "within", effect = "twoways")
one <- plm(inv ~ value + capital, data = pg, model = "within", effect = "individual")
lsdv2 <- lm(inv ~ value + capital + factor(firm) + factor(year), data = g)
cl2 <- sqrt(diag(vcovCL(lsdv2, cluster = ~firm, type = "HC1")))[c("value", "capital")]

gu <- g[(g$firm + g$year) %% 4 != 0, ]
lsdvu <- lm(inv ~ value + capital + factor(firm) + factor(year), data = gu)
clu <- sqrt(diag(vcovCL(lsdvu, cluster = ~firm, type = "HC1")))[c("value", "capital")]

data("CigarettesSW", package = "AER")
c95 <- subset(CigarettesSW, year == "1995")
c95$rprice <- with(c95, price / cpi)
c95$rincome <- with(c95, income / population / cpi)
c95$tdiff <- with(c95, (taxs - tax) / cpi)
c95$taxcpi <- with(c95, tax / cpi)
cig <- data.frame(state = as.character(c95$state), packs = c95$packs, rprice = c95$rprice,
                  rincome = c95$rincome, tdiff = c95$tdiff, taxcpi = c95$taxcpi)
write.csv(cig, "cigarettes_1995.csv", row.names = FALSE)
iv2 <- ivreg(log(packs) ~ log(rincome) + log(rprice) | log(rincome) + tdiff + taxcpi, data = cig)
s2 <- summary(iv2, diagnostics = TRUE)
iv1 <- ivreg(log(packs) ~ log(rincome) + log(rprice) | log(rincome) + tdiff, data = cig)
s1 <- summary(iv1, diagnostics = TRUE)
fs <- lm(log(rprice) ~ log(rincome) + tdiff + taxcpi, data = cig)
fr <- lm(log(rprice) ~ log(rincome), data = cig)

ref <- list(
  grunfeld_twoways = list(coefficients = unname(coef(two)), se_ols = unname(sqrt(diag(vcov(two)))),
                          r_squared_within = unname(summary(two)$r.squared["rsq"]), se_cluster = unname(cl2)),
  grunfeld_oneway = list(coefficients = unname(coef(one)), se_ols_plm = unname(sqrt(diag(vcov(one))))),
  grunfeld_unbalanced = list(coefficients = unname(coef(lsdvu)[c("value", "capital")]),
                             se_ols = unname(sqrt(diag(vcov(lsdvu)))[c("value", "capital")]),
                             se_cluster = unname(clu)),
  cigarettes = list(coefficients = unname(coef(iv2)), se = unname(sqrt(diag(vcov(iv2)))),
                    f_stat = unname(s2$diagnostics["Weak instruments", "statistic"]),
                    f_stat_tdiff = unname(s1$diagnostics["Weak instruments", "statistic"]),
                    r_squared = summary(fs)$r.squared,
                    partial_r_squared = (sum(resid(fr)^2) - sum(resid(fs)^2)) / sum(resid(fr)^2))
)
writeLines(jsonlite::toJSON(ref, digits = NA, auto_unbox = FALSE, pretty = TRUE), "reference.json")
