#!/usr/bin/env python3
"""Checks the #include lines below src/ against the layer table.

Each directory below src/ is a component; a file may include headers of its own component and of
the components listed for it in LAYERS. Nothing below src/ includes pybind11 or the Python API.
A directory below src/ that is not in the table is an error too, so a new component has to be
placed in a layer before it builds cleanly.

Usage: check_layers.py [--root DIR]   (DIR holds src/; default: the repository)
Exit status 0 when every include is allowed, 1 otherwise (one line per violation).
"""

import argparse
import pathlib
import re
import sys

BASE = ("support",)
KERNEL = BASE + ("core",)
LOWER = KERNEL + ("prob", "ad", "compute")
ENGINES = ("inference/optimizer", "inference/estimators", "inference/mcmc", "inference/ode")

# component directory (relative to src/) -> components it may include besides itself
LAYERS = {
    "support": (),
    "core": BASE,
    "prob": KERNEL,
    "ad": KERNEL,
    "compute": KERNEL,
    # Engines: the optimizer stands alone; estimators and MCMC may use each other and it.
    "inference/optimizer": LOWER,
    "inference/estimators": LOWER + ENGINES,
    "inference/mcmc": LOWER + ENGINES,
    # ODE solvers: generic over the system concepts.
    "inference/ode": LOWER,
    # Families: engines and the translate documents, never another family or a procedure.
    "inference/reference": LOWER + ENGINES + ("translate",),
    "inference/histfactory": LOWER + ENGINES + ("translate",),
    "inference/regression": LOWER + ENGINES,
    "inference/survival": LOWER + ENGINES,
    "inference/econometrics": LOWER + ENGINES,
    # Reserving, extremes and fault trees.
    "inference/risk": LOWER + ENGINES,
    "inference/timeseries": LOWER + ENGINES,
    "inference/ads": LOWER + ENGINES,
    "inference/variance_reduction": LOWER + ENGINES,
    # Compartment PK/PD models; the ODE ones integrate with the engine solvers.
    "inference/pk": LOWER + ENGINES,
    # Population PK estimators over the compartment forms, error models and regimens.
    "inference/population": LOWER + ENGINES + ("inference/pk",),
    # Mixed models and pooling build on the regression design matrix.
    "inference/hierarchical": LOWER + ENGINES + ("inference/regression",),
    # Procedures: generic over the model concepts, so no family.
    "inference/frequentist": LOWER + ENGINES,
    # Event-level densities and event stores, filled from ROOT trees and Parquet files.
    "inference/unbinned": LOWER + ENGINES + ("root",),
    # Documents; the XML import reads its histograms with the ROOT reader.
    "translate": KERNEL + ("root",),
    # The ROOT file reader and branch expressions: outside input only, no model.
    "root": BASE,
    # Columnar ingest builds workspaces; its export reads compiled HistFactory models.
    "translate_arrow": KERNEL + ("translate", "inference/histfactory"),
    # Documents converted straight into a family's model records.
    "translate/hs3": KERNEL + ("translate", "inference/histfactory"),
    # Plot artifacts: records read from outside JSON, and curves built by the frequentist procedures.
    "viz": LOWER + ENGINES + ("inference/frequentist",),
    # Plot rendering: draws the artifact records; knows no model.
    "viz_render": KERNEL + ("viz",),
    # Pharmacometric data files, bioequivalence planning and the tools around a population fit
    # (covariate search, diagnostics, trial simulation) over the PK forms and Omega.
    "workflows/pharmacometrics": KERNEL + ("compute", "inference/pk", "inference/population"),
    # Churn analytics over the survival, regression and econometric estimators.
    "workflows/churn": LOWER + ENGINES + ("inference/survival", "inference/regression", "inference/econometrics"),
    # Bayesian trial designs: documents, conjugate analyses and their simulations.
    "workflows/bayes_design": KERNEL,
    # Measurement combination: documents, tables and manifests, and the solvers over the optimizer.
    "workflows/measurement_combine": LOWER + ENGINES,
}

FORBIDDEN = re.compile(r"^(pybind11/|Python\.h$)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc"}


def component_of(rel_path):
    """The component owning a path relative to src/ (longest matching directory), or None."""
    parts = pathlib.PurePosixPath(rel_path).parts
    for n in range(len(parts), 0, -1):
        key = "/".join(parts[:n])
        if key in LAYERS:
            return key
    return None


def check(root):
    src = root / "src"
    errors = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()):
        rel = path.relative_to(src).as_posix()
        owner = component_of(rel)
        if owner is None:
            errors.append(f"src/{rel}: directory not in the layer table (scripts/check_layers.py)")
            continue
        allowed = set(LAYERS[owner]) | {owner}
        for lineno, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            delim, target = m.groups()
            where = f"src/{rel}:{lineno}"
            if FORBIDDEN.match(target):
                errors.append(f"{where}: includes {target} (only bindings/ may use Python)")
                continue
            if delim == "<":
                continue
            # Quoted includes name a path below src/, or one beside the including file.
            beside = path.parent / target
            if beside.is_file() and not (src / target).is_file():
                try:
                    target = beside.resolve().relative_to(src.resolve()).as_posix()
                except ValueError:
                    errors.append(f"{where}: includes {m.group(2)} from outside src/")
                    continue
            used = component_of(target)
            if used is not None and used not in allowed:
                errors.append(f"{where}: {owner} includes {target} ({used} is not below {owner})")
    return errors


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    if not (args.root / "src").is_dir():
        print(f"check_layers: no src/ below {args.root}", file=sys.stderr)
        return 2
    errors = check(args.root)
    for e in errors:
        print(e)
    print(f"check_layers: {len(errors)} disallowed include(s)" if errors else "check_layers: ok")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
