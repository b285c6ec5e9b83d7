# Fixtures of the pharmacometric data and bioequivalence tests, written by R (nlme, haven,
# jsonlite). Run from the repository root after make_ours.py:
#   Rscript tests/data/pmx/make_fixtures.R
suppressPackageStartupMessages({
  library(nlme)
  library(haven)
  library(jsonlite)
})
out <- "tests/data/pmx"
w <- function(x, f) writeLines(toJSON(x, auto_unbox = TRUE, digits = NA, null = "null", na = "null"), file.path(out, f))

# nlme::Phenobarb as a NONMEM table in file order; "." for NA.
p <- Phenobarb
csv <- data.frame(ID = as.character(p$Subject), TIME = p$time, AMT = p$dose, DV = p$conc, WT = p$Wt)
write.table(csv, file.path(out, "phenobarb.csv"), sep = ",", na = ".", quote = FALSE, row.names = FALSE)
# Observations in the reader's order: subjects by first appearance, then time, then row.
ids <- unique(csv$ID)
idx <- match(csv$ID, ids) - 1
ord <- order(idx, csv$TIME, seq_len(nrow(csv)))
obs <- ord[!is.na(csv$DV[ord])]
w(list(subject_ids = ids, times = csv$TIME[obs], dv = csv$DV[obs], subject_idx = idx[obs]), "phenobarb_expected.json")

# Paired and Welch t intervals (conf.level 0.9 = TOST at alpha 0.05) on the ratio scale.
be_case <- function(x, y) {
  pt <- t.test(x, y, paired = TRUE, conf.level = 0.9)
  wt <- t.test(x, y, var.equal = FALSE, conf.level = 0.9)
  list(test = x, ref = y,
       paired = list(ci = exp(as.numeric(pt$conf.int)), df = as.numeric(pt$parameter),
                     se = as.numeric(pt$stderr)),
       welch = list(ci = exp(as.numeric(wt$conf.int)), df = as.numeric(wt$parameter),
                    se = as.numeric(wt$stderr)))
}
tg <- datasets::ToothGrowth
w(list(worked = be_case(c(0.1, 0.2, 0.0, 0.15), c(0.0, 0.1, 0.05, 0.1)),
       toothgrowth = be_case(log(tg$len[tg$supp == "OJ"]), log(tg$len[tg$supp == "VC"]))),
  "be_reference.json")

# Transport files written by haven, and haven's own reading of them.
zeros <- data.frame(A = c(0, 0, 0))
write_xpt(zeros, file.path(out, "haven_zeros.xpt"), version = 5, name = "ZEROS")
mixed <- data.frame(
  ID = c("101", "102", "", "104"),
  TIME = c(0, 1.5, NA, -118.625),
  DV = c(0.1, 100, 1e-70, 0),
  stringsAsFactors = FALSE)
attr(mixed$ID, "label") <- "Subject identifier"
attr(mixed$TIME, "label") <- "Time after dose"
attr(mixed$TIME, "format.sas") <- "BEST12"
attr(mixed$DV, "format.sas") <- "8.2"
write_xpt(mixed, file.path(out, "haven_mixed.xpt"), version = 5, name = "MIXED", label = "Mixed columns")

describe <- function(path) {
  d <- read_xpt(path)
  vars <- lapply(names(d), function(n) {
    col <- d[[n]]
    list(name = n, label = if (is.null(attr(col, "label"))) "" else attr(col, "label"),
         format = if (is.null(attr(col, "format.sas"))) "" else attr(col, "format.sas"),
         values = if (is.numeric(col)) as.list(ifelse(is.na(col), NA, col)) else as.list(col))
  })
  list(label = if (is.null(attr(d, "label"))) "" else attr(d, "label"), n_rows = nrow(d), variables = vars)
}
w(describe(file.path(out, "haven_zeros.xpt")), "haven_zeros.json")
w(describe(file.path(out, "haven_mixed.xpt")), "haven_mixed.json")
# Our writer's files as haven reads them.
w(describe(file.path(out, "ours.xpt")), "ours_haven.json")
w(describe(file.path(out, "ours_zeros.xpt")), "ours_zeros_haven.json")
