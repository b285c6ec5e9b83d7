# Fixtures and nlme reference values of the population PK tests (tests/python/test_population.py).
# R 4.2 with r-cran-nlme 3.1: Rscript tests/data/population/make_reference.R (run from the
# repository root). Writes theoph.csv, indometh.csv and nlme_reference.json beside this script.
suppressMessages(library(nlme))
out <- "tests/data/population"

th <- as.data.frame(datasets::Theoph)
th$id <- as.integer(as.character(th$Subject)) - 1L
th <- th[order(th$id, th$Time), ]
write.csv(data.frame(id = th$id, time = th$Time, conc = th$conc, dose = th$Dose), file.path(out, "theoph.csv"),
          row.names = FALSE)

ind <- as.data.frame(datasets::Indometh)
ind$id <- as.integer(as.character(ind$Subject)) - 1L
ind <- ind[order(ind$id, ind$time), ]
write.csv(data.frame(id = ind$id, time = ind$time, conc = ind$conc), file.path(out, "indometh.csv"), row.names = FALSE)

# Theoph: SSfol with a full random-effect covariance (pdSymm), additive error.
fit <- nlme(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), data = th, fixed = lKe + lKa + lCl ~ 1,
            random = pdSymm(lKe + lKa + lCl ~ 1), groups = ~Subject, start = c(-2.5, 0.5, -3.2))
fe <- fixef(fit)
cl <- exp(fe[["lCl"]]); ke <- exp(fe[["lKe"]]); ka <- exp(fe[["lKa"]]); v <- cl / ke
# (lCl, lV = lCl - lKe, lKa) from (lKe, lKa, lCl)
a <- rbind(c(0, 0, 1), c(-1, 0, 1), c(0, 1, 0))
om <- a %*% (pdMatrix(fit$modelStruct$reStruct)[[1]] * fit$sigma^2)[c("lKe", "lKa", "lCl"), c("lKe", "lKa", "lCl")] %*% t(a)
vf <- fit$varFix[c("lKe", "lKa", "lCl"), c("lKe", "lKa", "lCl")]
vv <- a %*% vf %*% t(a)
theoph <- list(theta = c(cl, v, ka), omega_sd = sqrt(diag(om)), sigma = fit$sigma,
               se = c(cl, v, ka) * sqrt(diag(vv)))

# Indometh: SSbiexp with diagonal random effects on A1, lrc1, A2, mapped to (CL, V1, Q, V2) at 25 mg.
fi <- nlme(conc ~ SSbiexp(time, A1, lrc1, A2, lrc2), data = ind, fixed = A1 + lrc1 + A2 + lrc2 ~ 1,
           random = pdDiag(A1 + lrc1 + A2 ~ 1), groups = ~Subject, start = c(2.8, 0.8, 0.55, -1.3))
b <- fixef(fi)
alpha <- exp(b[["lrc1"]]); beta <- exp(b[["lrc2"]]); a1 <- b[["A1"]]; a2 <- b[["A2"]]
v1 <- 25 / (a1 + a2); k21 <- (a1 * beta + a2 * alpha) / (a1 + a2); k10 <- alpha * beta / k21
k12 <- alpha + beta - k21 - k10
indometh <- list(theta = c(k10 * v1, v1, k12 * v1, k12 * v1 / k21), fixef = unname(b))

writeLines(paste0(
  "{\n",
  "  \"theoph_pdsymm\": {\"theta\": [", paste(sprintf("%.10g", theoph$theta), collapse = ", "),
  "], \"omega_sd\": [", paste(sprintf("%.10g", theoph$omega_sd), collapse = ", "),
  "], \"sigma\": ", sprintf("%.10g", theoph$sigma),
  ", \"se\": [", paste(sprintf("%.10g", theoph$se), collapse = ", "), "]},\n",
  "  \"indometh_ssbiexp\": {\"theta\": [", paste(sprintf("%.10g", indometh$theta), collapse = ", "),
  "], \"fixef\": [", paste(sprintf("%.10g", indometh$fixef), collapse = ", "), "]}\n",
  "}"), file.path(out, "nlme_reference.json"))
