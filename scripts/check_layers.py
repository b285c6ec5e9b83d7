#!/usr/bin/env python3
"""Checks the #include lines below src/ against the layer table.

Each directory below src/ is a component; a file may include headers of its own component and of
the components listed for it in LAYERS. Nothing below src/ includes pybind11 or the Python API.
A directory below src/ that is not in the table is an error too, so a new component has to be
placed in a layer before it builds cleanly.

Machine-specific code (intrinsics and their headers, vector types, target attributes and
pragmas, the vector math library's symbols, the instruction-set macros of compute/lanes.hpp)
lives in the components of MACHINE_SPECIFIC only; everywhere else code is written over the
lane primitives of src/compute.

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
    "root": KERNEL + ("compute",),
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

# The components that hold machine-specific code: the lane primitives, and the generator, the
# codecs and the pool below them.
MACHINE_SPECIFIC = ("compute", "support")
# Files that still hold their own until their rewrite lands (then they leave this list).
MACHINE_SPECIFIC_PENDING = (
)
MACHINE_CODE = [
    (re.compile(r"#\s*include\s*<\w*intrin\.h>|#\s*include\s*<arm_\w+\.h>"), "an intrinsics header"),
    (re.compile(r"__attribute__\s*\(\(\s*vector_size|\[\[\s*gnu::vector_size"), "a vector type"),
    (re.compile(r"__attribute__\s*\(\(\s*target|\[\[\s*gnu::target"), "a target attribute"),
    (re.compile(r"(#\s*pragma\s+|_Pragma\s*\(\s*\")(GCC\s+target|clang\s+attribute)"), "a target pragma"),
    (re.compile(r"\b_ZGV\w+"), "a vector math library symbol"),
    (re.compile(r"\b(__m(64|128|256|512)[di]?|_mm(256|512)?_\w+|_MM_\w+|__builtin_ia32_\w+|__builtin_cpu_\w+)\b"),
     "an intrinsic"),
    (re.compile(r"\bTL_(TARGET_PUSH_\w+|TARGET_POP|HAVE_AVX2_LANES)\b"), "an instruction-set macro"),
]
LINE_COMMENT = re.compile(r"//.*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc", ".inl"}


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
        machine_ok = owner in MACHINE_SPECIFIC or rel in MACHINE_SPECIFIC_PENDING
        for lineno, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            if not machine_ok:
                code = LINE_COMMENT.sub("", line)
                for pattern, what in MACHINE_CODE:
                    if pattern.search(code):
                        errors.append(f"src/{rel}:{lineno}: {what} outside {', '.join(MACHINE_SPECIFIC)} "
                                      "(write it over the lanes of src/compute)")
                        break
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
