# Goodness-of-fit reference of the PK diagnostics tests (tests/python/test_pmx_tools.py): nlme's
# population and individual predictions and Pearson residuals on all 132 rows of datasets::Theoph.
# R 4.2 with r-cran-nlme; run from the repository root:
#   Rscript tests/data/pmx_tools/make_theoph_gof.R
suppressPackageStartupMessages(library(nlme))
th <- as.data.frame(datasets::Theoph)
fit <- nlme(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), data = th, fixed = lKe + lKa + lCl ~ 1,
            random = pdDiag(lKe + lKa + lCl ~ 1), groups = ~Subject, start = c(-2.5, 0.5, -3.2))
fe <- fixef(fit)
re <- ranef(fit)
ids <- as.character(1:12)
# theta = (CL, V, Ka) with V = CL / ke; eta = (b_lCl, b_lCl - b_lKe, b_lKa) per subject 1..12.
theta <- unname(c(exp(fe[["lCl"]]), exp(fe[["lCl"]] - fe[["lKe"]]), exp(fe[["lKa"]])))
eta <- lapply(ids, function(s) unname(c(re[s, "lCl"], re[s, "lCl"] - re[s, "lKe"], re[s, "lKa"])))
num <- function(x) paste0("[", paste(sprintf("%.17g", x), collapse = ", "), "]")
field <- function(name, x) paste0("  \"", name, "\": ", x)
lines <- c(
  field("theta", num(theta)), field("sigma", sprintf("%.17g", fit$sigma)),
  field("eta", paste0("[", paste(sapply(eta, num), collapse = ", "), "]")),
  field("dose", num(unname(tapply(th$Dose, as.integer(as.character(th$Subject)), function(d) d[1])))),
  field("subject_idx", num(as.integer(as.character(th$Subject)) - 1L)),
  field("time", num(th$Time)), field("conc", num(th$conc)),
  field("pred", num(fitted(fit, level = 0))), field("ipred", num(fitted(fit, level = 1))),
  field("cwres", num(residuals(fit, level = 0, type = "pearson"))),
  field("iwres", num(residuals(fit, level = 1, type = "pearson"))))
writeLines(c("{", paste(lines, collapse = ",\n"), "}"), "tests/data/pmx_tools/theoph_gof.json")
