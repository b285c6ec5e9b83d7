# Writes the R data sets and nls reference fits the PK/PD tests compare against:
#   Rscript tests/data/pk/make_pk_data.R   (from the repository root; needs jsonlite)
suppressMessages(library(jsonlite))
out <- list()
th <- as.data.frame(datasets::Theoph)
th$Subject <- as.integer(as.character(th$Subject))
out$theoph <- lapply(sort(unique(th$Subject)), function(s) {
  d <- th[th$Subject == s, ]
  list(subject = s, dose = d$Dose[1], time = d$Time, conc = d$conc)
})
d1 <- th[th$Subject == 1, ]
f1 <- nls(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), data = d1)
cf <- coef(f1)
out$theoph1_nls <- list(lKe = unname(cf["lKe"]), lKa = unname(cf["lKa"]), lCl = unname(cf["lCl"]),
                        cl = unname(exp(cf["lCl"])), v = unname(exp(cf["lCl"] - cf["lKe"])),
                        ka = unname(exp(cf["lKa"])))
ind <- as.data.frame(datasets::Indometh)
i1 <- ind[as.character(ind$Subject) == "1", ]
out$indometh1 <- list(time = i1$time, conc = i1$conc)
f2 <- nls(conc ~ SSbiexp(time, A1, lrc1, A2, lrc2), data = i1)
out$indometh1_nls <- as.list(coef(f2))
pur <- datasets::Puromycin[datasets::Puromycin$state == "treated", ]
f3 <- nls(rate ~ Vm * conc / (K + conc), data = pur, start = list(Vm = 200, K = 0.05))
out$puromycin_treated <- list(conc = pur$conc, rate = pur$rate, Vm = unname(coef(f3)["Vm"]),
                              K = unname(coef(f3)["K"]), fitted = unname(fitted(f3)))
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, pretty = TRUE), "tests/data/pk/pk_reference.json")
