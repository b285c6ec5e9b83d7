"""Reference values of the simulated econometrics fixtures, from statsmodels, numpy and scipy.

Run: /usr/bin/python3 make_reference_py.py > reference_py.json (needs python3-statsmodels). The
tests carry the numbers written here; they do not need statsmodels.
"""

import json

import numpy as np
import scipy.stats as st
import statsmodels.api as sm


def did_fixture():
    rows = [(u, t) for u in range(40) for t in range(4)]
    u = np.array([r[0] for r in rows])
    t = np.array([r[1] for r in rows])
    treat = (u < 16).astype(float)
    post = (t >= 2).astype(float)
    y = 2 + 0.5 * treat + 0.3 * t + 1.5 * treat * post + ((7 * u + 3 * t) % 11) / 4
    x = np.column_stack([np.ones_like(y), treat, post, treat * post])
    ols = sm.OLS(y, x).fit()
    cl = sm.OLS(y, x).fit(cov_type="cluster", cov_kwds={"groups": u})
    cell = {
        "mean_treated_post": y[(treat == 1) & (post == 1)].mean(),
        "mean_treated_pre": y[(treat == 1) & (post == 0)].mean(),
        "mean_control_post": y[(treat == 0) & (post == 1)].mean(),
        "mean_control_pre": y[(treat == 0) & (post == 0)].mean(),
    }
    return {"att": ols.params[3], "se": ols.bse[3], "se_cluster": cl.bse[3], **cell}


def event_study_fixture():
    rows = [(u, t) for u in range(30) for t in range(10) if (3 * u + t) % 7 != 0]
    u = np.array([r[0] for r in rows])
    t = np.array([r[1] for r in rows])
    rel = np.where(u < 20, t - (3 + u % 5), 99)
    eff = np.where((rel >= 0) & (rel <= 3), 0.5 * (rel + 1), 0.0)
    y = 0.1 * u + 0.2 * t + eff + ((5 * u + 3 * t) % 9) / 6
    times = [-3, -2, 0, 1, 2, 3]
    ev = np.column_stack([(rel == k).astype(float) for k in times])
    unit = np.eye(30)[u][:, 1:]
    period = np.eye(10)[t][:, 1:]
    x = np.column_stack([ev, np.ones(len(y)), unit, period])
    fit = sm.OLS(y, x).fit(cov_type="cluster", cov_kwds={"groups": u})
    return {"n_obs": len(y), "relative_times": times, "coefficients": list(fit.params[:6]),
            "se_cluster": list(fit.bse[:6])}


def aipw_fixture():
    i = np.arange(20)
    treat = i % 2
    e = 0.005 + 0.05 * i
    mu1 = 1 + 0.1 * i
    mu0 = 0.5 + 0.05 * i
    y = np.where(treat == 1, mu1, mu0) + ((3 * i % 5) - 2) / 10
    keep = (e >= 0.01) & (e <= 0.99)
    psi = mu1 - mu0 + treat * (y - mu1) / e - (1 - treat) * (y - mu0) / (1 - e)
    psi, e_k = psi[keep], e[keep]
    ate = psi.mean()
    se = np.sqrt(((psi - ate) ** 2).sum() / len(psi) ** 2)
    return {"ate": ate, "se": se, "n_treated": int(treat[keep].sum()), "n_control": int((1 - treat[keep]).sum()),
            "mean_propensity": e_k.mean()}


def rosenbaum_fixture():
    k = np.arange(1, 21)
    yt = 11 + ((37 * k) % 23) / 2 + 0.01 * k
    yc = 10 + ((11 * k) % 17) / 2
    d = yt - yc
    d = d[d != 0]
    n = len(d)
    ranks = st.rankdata(np.abs(d))
    t_plus = ranks[d > 0].sum()
    s1, s2 = ranks.sum(), (ranks ** 2).sum()

    def bound(p):
        return st.norm.sf((t_plus - p * s1) / np.sqrt(p * (1 - p) * s2))

    return {
        "n_pairs": n,
        "wilcoxon_gamma_1": st.wilcoxon(d, alternative="greater", correction=False, method="approx").pvalue,
        "p_upper": [bound(g / (1 + g)) for g in (1.0, 1.5, 2.0)],
        "p_lower": [bound(1 / (1 + g)) for g in (1.0, 1.5, 2.0)],
    }


def plain(v):
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple, np.ndarray)):
        return [plain(x) for x in v]
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, np.floating):
        return float(v)
    return v


print(json.dumps(plain({"did": did_fixture(), "event_study": event_study_fixture(), "aipw": aipw_fixture(),
                        "rosenbaum": rosenbaum_fixture()}), indent=2))
