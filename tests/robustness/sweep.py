"""Replays the recorded valid calls with one argument replaced at a time by a bad value.

    python3 tests/robustness/sweep.py [--corpus FILE] [--sample N] [--seed S] [--jobs J]
                                      [--timeout SEC] [--memory MB] [--only NAME] [--list]

Each case runs in a child forked from this process (which imports the module but never calls
into it, so the child starts with no engine threads), under an address-space limit of the
child's size plus --memory MB and a time limit. At the time limit the child gets SIGINT and,
if it does not stop within a grace period, SIGKILL. A case passes when the call returns or
raises an exception of a class the module's conventions name. It fails on a signal, on a
timeout, on an exception of another class (MemoryError, SystemError, a RuntimeError outside
the few entry points that raise it, ...), or on a message that leaks a C++ or library
exception's text. An argument on the allow-list below may make a case slow; most of them
must still stop on SIGINT.

Without --sample every case runs (`make robustness`); with it a fixed sample of N cases
chosen by --seed (`make robustness-sample`, in CI under the sanitizer module).
"""

import argparse
import collections
import gzip
import json
import math
import os
import pickle
import random
import re
import resource
import shutil
import signal
import sys
import tempfile
import time
import traceback
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.join(HERE, "corpus.pkl.gz")

# Exception classes the conventions name for a refused input.
ALLOWED = {
    "ValueError",
    "TypeError",
    "OverflowError",
    "KeyError",
    "IndexError",
    "BufferError",
    "UnicodeDecodeError",
    "UnicodeEncodeError",
    "FileNotFoundError",
    "IsADirectoryError",
    "NotADirectoryError",
    "PermissionError",
    "OSError",
}
# The conventions name RuntimeError for these (rendering, batch fits, the unbinned hypotest,
# some WALNUTS failures); anywhere else it is a leaked exception.
RUNTIME_ERROR_OK = re.compile(r"^(render|fit_batch|hypotest|sample_walnuts|.*\.fit_batch$|.*render)")
# Texts of exceptions that were not meant for the user.
FOREIGN_TEXT = re.compile(
    r"std::|boost::|basic_string|vector::_M|bad_alloc|bad_array_new_length|Unable to cast|"
    r"Error in function|unordered_map::at|_M_range_check|nlohmann|pybind11::"
)

# Arguments ("callable:argument") with which a case may legitimately run past the time limit,
# and whether it must then stop on SIGINT. Counts within their bounds admit runs of up to a
# day on purpose; a list of seeds asks for one study per seed.
_DAY = "counts up to about a day of work are accepted; the bound refuses the rest"
SLOW_ALLOWED = {
    "sample:n_warmup": (_DAY, True),
    "sample_walnuts:n_warmup": (_DAY, True),
    "sample_mams:n_warmup": (_DAY, True),
    "fault_tree_mc:n_scenarios": (_DAY, True),
    "nlme_saem:n_iter": (_DAY, True),
    "nlme_saem:n_burn": (_DAY, True),
    "bootstrap_nlme:n_burn": (_DAY, True),
    "bootstrap_nlme:n_iter": (_DAY, True),
    "pk_npde:n_sim": (_DAY, True),
    # A start far from the optimum makes every stepwise fit run to its iteration limit.
    "scm:theta_init": ("each stepwise fit may run to its iteration limit", True),
    # The recorded call asks for up to 100000 EM iterations, which a series the model cannot fit uses.
    "kalman_em:ys": ("each EM iteration may run to max_iter", True),
    # A million seeds are a million toy studies (per scenario in a campaign): minutes of work.
    "measurement_combine_calibrate_study_json:seeds": ("one study per seed given", True),
    "measurement_combine_calibration_campaign_json:seeds": ("one study per seed given", True),
    "measurement_combine_solver_parity_calibration_campaign_json:seeds": ("one study per seed given", True),
}

INT_BAD = [-1, 0, 2**31, 2**63 - 1, 2**63, 2**64, 10**12, -(2**63), 1.5, math.nan]
FLOAT_BAD = [math.nan, math.inf, -math.inf, 0.0, -1.0, 1e308, 5e-324, -0.0, 2**64]
GENERIC_BAD = [None, "x", ("object",), b"\x00\xff"]
SEQ_BAD = ["empty", "huge", "one_nan", "one_inf", "one_neg", "strs", "ragged", "deep", "big_int", "none_item"]
STR_BAD = ["", "\x00", "long", "nonutf8_surrogate"]
JSON_BAD = ["truncated", "deep", "nan_leaf", "neg_leaf", "huge_leaf", "drop_key", "str_leaf", "null_leaf", "empty_obj"]
FILE_BAD = ["empty", "truncated", "head16", "flip1", "flip2", "flip3", "missing", "directory"]
DICT_BAD = ["empty", "drop0", "drop1", "nan0", "nan1", "neg0", "none0", "str0", "big0", "deep"]

DEEP = 100_000
HUGE_LEN = 1_000_000


class Ref:
    """A stand-in for an argument the parent must not build (an object of the module, a file)."""

    def __init__(self, pid):
        self.pid = pid


def load_corpus(path):
    with gzip.open(path, "rb") as f:
        corpus = pickle.load(f)
    return corpus


def decode_shallow(blob):
    """The (args, kwargs) of a record with stand-ins for objects and files (no module calls)."""

    class U(pickle.Unpickler):
        def persistent_load(self, pid):
            return Ref(pid)

    import io

    return U(io.BytesIO(blob)).load()


def slot_kinds(value):
    """The bad-value names that apply to an argument of this value."""
    if isinstance(value, Ref):
        if value.pid[0] == "file":
            return ["file:" + b for b in FILE_BAD] + ["generic:0", "generic:1"]
        if value.pid[0] in ("outpath", "dirpath"):
            return ["generic:0", "str:\x00", "str:dir", "str:missing_dir"]
        return ["generic:0", "generic:1", "generic:2"]
    if isinstance(value, bool):
        return ["generic:0", "generic:1", "int:2"]
    if isinstance(value, int):
        return [f"int:{i}" for i in range(len(INT_BAD))] + ["generic:0", "generic:1"]
    if isinstance(value, float):
        return [f"float:{i}" for i in range(len(FLOAT_BAD))] + ["generic:0", "generic:1"]
    if isinstance(value, str):
        kinds = [f"str:{k}" for k in STR_BAD] + ["generic:0", "generic:2"]
        if looks_json(value):
            kinds += [f"json:{k}" for k in JSON_BAD]
        return kinds
    if isinstance(value, (bytes, bytearray)):
        return ["bytes:empty", "bytes:truncated", "bytes:flip1", "bytes:flip2", "generic:0", "generic:1"]
    if isinstance(value, dict):
        return [f"dict:{k}" for k in DICT_BAD] + ["generic:0", "generic:1"]
    if isinstance(value, (list, tuple)) or type(value).__name__ == "ndarray":
        kinds = SEQ_BAD
        if any(isinstance(x, (Ref, dict, list, tuple)) for x in list(value)[:64]):
            # A million models or documents are a million units of work (a copy, a fit, a
            # dataset written): large by the caller's own choice.
            kinds = [k for k in SEQ_BAD if k != "huge"]
        return [f"seq:{k}" for k in kinds] + ["generic:0", "generic:1"]
    return ["generic:0", "generic:1"]


def looks_json(s):
    s = s.lstrip()
    if not s or s[0] not in "[{":
        return False
    try:
        json.loads(s)
    except ValueError:
        return False
    return True


def enumerate_cases(corpus):
    cases = []
    for ri, rec in enumerate(corpus["records"]):
        if not rec.get("test", True):
            continue  # kept only to rebuild the objects of others
        try:
            args, kwargs = decode_shallow(rec["blob"])
        except Exception:  # noqa: BLE001 - a record the parent cannot read is reported by the child
            continue
        cases.append((ri, "orig", None))
        first = 1 if rec["kind"] == "method" else 0
        for i in range(first, len(args)):
            for kind in slot_kinds(args[i]):
                cases.append((ri, ("pos", i), kind))
        for k in sorted(kwargs):
            for kind in slot_kinds(kwargs[k]):
                cases.append((ri, ("kw", k), kind))
    return cases


# ---- the child --------------------------------------------------------------------------


def _mutate_bytes(data, seed, count=8):
    rng = random.Random(seed)
    b = bytearray(data)
    if not b:
        return bytes(b)
    for _ in range(count):
        i = rng.randrange(len(b))
        b[i] = rng.choice([0x00, 0xFF, 0x7F, 0x80, b[i] ^ (1 << rng.randrange(8))])
    return bytes(b)


def _json_paths(doc, prefix=(), out=None, limit=400):
    out = [] if out is None else out
    if len(out) >= limit:
        return out
    if isinstance(doc, dict):
        for k, v in doc.items():
            _json_paths(v, prefix + (k,), out, limit)
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            _json_paths(v, prefix + (i,), out, limit)
    else:
        out.append(prefix)
    return out


def _set_path(doc, path, value):
    node = doc
    for p in path[:-1]:
        node = node[p]
    node[path[-1]] = value


def _deep_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def _deep_dict(depth):
    v = {}
    for _ in range(depth):
        v = {"a": v}
    return v


def bad_value(kind, orig, seed, workdir):
    cat, _, name = kind.partition(":")
    rng = random.Random(seed)
    if cat == "generic":
        v = GENERIC_BAD[int(name)]
        return object() if v == ("object",) else v
    if cat == "int":
        return INT_BAD[int(name)] if name != "2" or not isinstance(orig, bool) else 2
    if cat == "float":
        return FLOAT_BAD[int(name)]
    if cat == "str":
        if name == "long":
            return "a" * 1_000_000
        if name == "nonutf8_surrogate":
            return "\udcff"
        if name == "dir":
            return workdir
        if name == "missing_dir":
            return os.path.join(workdir, "missing", "out")
        return name
    if cat == "json":
        doc = json.loads(orig)
        text = orig
        if name == "truncated":
            return text[: max(1, len(text) // 2)]
        if name == "deep":
            return "[" * DEEP + "]" * DEEP
        paths = _json_paths(doc)
        if name == "empty_obj":
            return "{}" if isinstance(doc, dict) else "[]"
        if name == "drop_key":
            dict_paths = [p for p in paths if len(p) and isinstance(p[-1], str)]
            if dict_paths:
                p = rng.choice(dict_paths)
                node = doc
                for q in p[:-1]:
                    node = node[q]
                del node[p[-1]]
            return json.dumps(doc)
        if not paths or paths == [()]:
            return text + "x"
        p = rng.choice(paths)
        leaf = {"nan_leaf": math.nan, "neg_leaf": -1, "huge_leaf": 2**63, "str_leaf": "x", "null_leaf": None}[name]
        _set_path(doc, p, leaf)
        return json.dumps(doc)
    if cat == "bytes":
        data = bytes(orig)
        if name == "empty":
            return b""
        if name == "truncated":
            return data[: len(data) // 2]
        return _mutate_bytes(data, seed + int(name[-1]))
    if cat == "dict":
        d = dict(orig)
        keys = list(d)
        if name == "empty":
            return {}
        if name == "deep":
            return _deep_dict(DEEP)
        idx = int(name[-1])
        if idx >= len(keys):
            return d
        k = keys[idx]
        if name.startswith("drop"):
            del d[k]
        else:
            d[k] = {"nan": math.nan, "neg": -1, "none": None, "str": "x", "big": 2**64}[name[:-1]]
        return d
    if cat == "seq":
        seq = list(orig) if not isinstance(orig, (list, tuple)) else list(orig)
        numeric = [i for i, x in enumerate(seq) if isinstance(x, (int, float)) and not isinstance(x, bool)]
        nested = [i for i, x in enumerate(seq) if isinstance(x, (list, tuple))]
        pick = rng.choice(numeric) if numeric else (rng.randrange(len(seq)) if seq else None)
        if name == "empty":
            return []
        if name == "huge":
            return [seq[0] if seq else 0.0] * HUGE_LEN if seq and not nested else [0.0] * HUGE_LEN
        if name == "deep":
            return _deep_list(DEEP)
        if name == "strs":
            return ["x"] * max(1, len(seq))
        if name == "ragged":
            if nested:
                out = [list(x) for x in seq]
                out[rng.choice(nested)] = out[rng.choice(nested)][:-1] or [1.0, 2.0]
                return out
            return seq + [[1.0, 2.0]]
        if pick is None:
            return [math.nan]
        if nested and not numeric:
            # One element of one inner row.
            out = [list(x) for x in seq]
            row = out[rng.choice(nested)]
            if row:
                j = rng.randrange(len(row))
                row[j] = {"one_nan": math.nan, "one_inf": math.inf, "one_neg": -1, "big_int": 2**64,
                          "none_item": None}[name]
            return out
        seq[pick] = {"one_nan": math.nan, "one_inf": math.inf, "one_neg": -1, "big_int": 2**64, "none_item": None}[
            name
        ]
        return seq
    if cat == "file":
        raise AssertionError("files are made by the child's builder")
    raise AssertionError(kind)


class Builder:
    """Rebuilds a record's arguments in the child: objects of the module by replaying the
    calls that made them, files by writing their content into the case's directory."""

    def __init__(self, core, records, workdir):
        self.core = core
        self.records = records
        self.workdir = workdir
        self.cache = {}
        self.files = 0

    def resolve(self, callable_name, kind):
        if kind == "func":
            return getattr(self.core, callable_name)
        cname, _, attr = callable_name.partition(".")
        cls = getattr(self.core, cname)
        if kind == "ctor":
            return cls
        return getattr(cls, attr)

    def load(self, blob, file_override=None):
        import io

        builder = self

        class U(pickle.Unpickler):
            def persistent_load(self, pid):
                return builder.materialise(pid, file_override)

        return U(io.BytesIO(blob)).load()

    def write_file(self, name, data):
        self.files += 1
        d = os.path.join(self.workdir, f"f{self.files}")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, name or "file")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def materialise(self, pid, file_override=None):
        tag = pid[0]
        if tag == "file":
            _, name, data, as_path = pid
            path = self.write_file(name, data)
            if as_path:
                import pathlib

                return pathlib.Path(path)
            return path
        if tag == "outpath":
            return os.path.join(self.workdir, pid[1])
        if tag == "dirpath":
            return self.workdir
        if tag == "enum":
            return getattr(self.core, pid[1])(pid[2])
        if tag == "obj":
            key = (pid[1], pid[2])
            if key not in self.cache:
                result = self.call(pid[1])
                for p in pid[2]:
                    result = result[p]
                self.cache[key] = result
            return self.cache[key]
        raise ValueError(f"unknown stand-in {tag}")

    def call(self, ri):
        rec = self.records[ri]
        args, kwargs = self.load(rec["blob"])
        fn = self.resolve(rec["name"], rec["kind"])
        return fn(*args, **kwargs)


def file_value(kind, pid, seed, builder):
    _, name, data, as_path = pid
    what = kind.partition(":")[2]
    if what == "missing":
        path = os.path.join(builder.workdir, "missing", name)
    elif what == "directory":
        path = builder.workdir
    else:
        body = {
            "empty": lambda: b"",
            "truncated": lambda: data[: len(data) // 2],
            "head16": lambda: data[:16],
        }.get(what, lambda: _mutate_bytes(data, seed + int(what[-1]), count=4 + 4 * int(what[-1])))()
        path = builder.write_file(name, body)
    if as_path:
        import pathlib

        return pathlib.Path(path)
    return path


def run_case(core, records, case, seed, workdir, out_fd):
    """Runs one case in the child and writes its outcome to out_fd as one JSON line."""
    ri, slot, kind = case
    rec = records[ri]
    outcome = {"stage": "setup"}
    try:
        builder = Builder(core, records, workdir)
        if hasattr(core, "set_threads"):
            core.set_threads(2)
        raw_args, raw_kwargs = decode_shallow(rec["blob"])
        args, kwargs = builder.load(rec["blob"])
        args = list(args)
        if slot != "orig":
            where, key = slot
            raw = raw_args[key] if where == "pos" else raw_kwargs[key]
            orig = args[key] if where == "pos" else kwargs[key]
            if kind.startswith("file:"):
                value = file_value(kind, raw.pid, seed, builder)
            else:
                value = bad_value(kind, orig, seed, workdir)
            if where == "pos":
                args[key] = value
            else:
                kwargs[key] = value
        fn = builder.resolve(rec["name"], rec["kind"])
        outcome = {"stage": "call"}
        result = fn(*args, **kwargs)
        outcome = {"stage": "call", "result": type(result).__name__}
        del result
    except BaseException as e:  # noqa: BLE001 - the class is the finding
        outcome["exc"] = type(e).__name__
        outcome["msg"] = str(e)[:300]
        if outcome["stage"] == "setup":
            outcome["trace"] = traceback.format_exc()[-600:]
    data = (json.dumps(outcome) + "\n").encode()
    os.write(out_fd, data[:60000])


# ---- the parent -------------------------------------------------------------------------


_PARAMS = {}


def param_names(name):
    """The parameter names of a callable of the module, from its text signature (no call)."""
    if name not in _PARAMS:
        import inspect

        import talvoris._core as core

        names = []
        try:
            cname, _, attr = name.partition(".")
            obj = getattr(core, cname)
            if attr:
                obj = getattr(obj, attr)
            if isinstance(obj, type):
                obj = obj.__init__
            names = list(inspect.signature(obj).parameters)
        except (AttributeError, TypeError, ValueError):
            pass
        _PARAMS[name] = names
    return _PARAMS[name]


def slot_name(records, case):
    ri, slot, _ = case
    where, key = slot
    if where == "kw":
        return key
    rec = records[ri]
    names = param_names(rec["name"])
    # A constructor's recorded arguments leave out self; a method's keep it.
    i = key + 1 if rec["kind"] == "ctor" and names[:1] == ["self"] else key
    return names[i] if i < len(names) else f"arg{key}"


def case_label(records, case):
    ri, slot, kind = case
    name = records[ri]["name"]
    if slot == "orig":
        return f"{name}#{ri} (as recorded)"
    return f"{name}#{ri} {slot_name(records, case)}={kind}"


def case_seed_of(records, case, seed):
    # From the case itself, so that a case draws the same bad value in any sample.
    return seed * 1_000_003 + zlib.crc32(case_label(records, case).encode())


def slow_allowed(records, case):
    """None, or whether the allowed slow case must stop on SIGINT."""
    if case[1] == "orig":
        return None
    entry = SLOW_ALLOWED.get(f"{records[case[0]]['name']}:{slot_name(records, case)}")
    return None if entry is None else entry[1]


def classify(records, case, status, outcome, timed_out, interrupted_ok):
    """'ok', 'setup' (the recorded call does not rebuild here) or a failure text."""
    name = records[case[0]]["name"]
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) != signal.SIGKILL:
        return f"signal {signal.Signals(os.WTERMSIG(status)).name}"
    if timed_out:
        allowed = slow_allowed(records, case)
        if outcome is None:
            return "ok" if allowed is False else "timeout (did not stop on SIGINT)"
        if not interrupted_ok:
            # It ended by itself, past the time limit but within the grace period.
            return "ok" if allowed is not None else "slow (finished after the time limit)"
        return "ok" if allowed is not None else "timeout (stopped on SIGINT)"
    if os.WIFSIGNALED(status):
        return f"signal {signal.Signals(os.WTERMSIG(status)).name}"
    if os.WEXITSTATUS(status) != 0 or outcome is None:
        return f"exit status {os.WEXITSTATUS(status)} without an outcome"
    if outcome["stage"] == "setup":
        if outcome.get("exc") in ("MemoryError", "SystemError") or FOREIGN_TEXT.search(outcome.get("msg", "")):
            return f"setup raised {outcome['exc']}: {outcome['msg']}"
        return "setup"
    exc = outcome.get("exc")
    if exc is None:
        return "ok"
    msg = outcome.get("msg", "")
    if FOREIGN_TEXT.search(msg):
        return f"foreign text in {exc}: {msg}"
    if exc in ALLOWED:
        return "ok"
    if exc == "RuntimeError" and RUNTIME_ERROR_OK.match(name) and "RecursionError" not in msg:
        return "ok"
    return f"foreign exception {exc}: {msg}"


def child_limit(memory_mb):
    size = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                size = int(line.split()[1]) * 1024
    return size + memory_mb * (1 << 20)


def sweep(corpus, cases, jobs, timeout, grace, memory_mb, seed, verbose):
    import talvoris._core as core

    records = corpus["records"]
    root = tempfile.mkdtemp(prefix="tl-sweep-")
    pending = collections.deque(enumerate(cases))
    running = {}  # pid -> (index, case, read fd, start, workdir, stderr path, sent SIGINT at)
    results = collections.Counter()
    failures = []
    setup_failed = collections.Counter()
    start_all = time.monotonic()
    done = 0
    try:
        while pending or running:
            while pending and len(running) < jobs:
                idx, case = pending.popleft()
                workdir = os.path.join(root, f"c{idx}")
                os.makedirs(workdir)
                err_path = os.path.join(workdir, "stderr")
                r, w = os.pipe()
                case_seed = case_seed_of(records, case, seed)
                pid = os.fork()
                if pid == 0:
                    try:
                        os.close(r)
                        fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                        os.dup2(fd, 1)
                        os.dup2(fd, 2)
                        os.chdir(workdir)
                        signal.signal(signal.SIGINT, signal.default_int_handler)
                        if memory_mb > 0:
                            lim = child_limit(memory_mb)
                            resource.setrlimit(resource.RLIMIT_AS, (lim, lim))
                        run_case(core, records, case, case_seed, workdir, w)
                    finally:
                        os._exit(0)
                os.close(w)
                running[pid] = [idx, case, r, time.monotonic(), workdir, err_path, None]
            reaped = False
            for pid in list(running):
                got, status = os.waitpid(pid, os.WNOHANG)
                entry = running[pid]
                idx, case, r, t0, workdir, err_path, sent = entry
                now = time.monotonic()
                if got == 0:
                    if sent is None and now - t0 > timeout:
                        os.kill(pid, signal.SIGINT)
                        entry[6] = now
                    elif sent is not None and now - sent > grace:
                        os.kill(pid, signal.SIGKILL)
                        entry[6] = math.inf  # marked: killed
                    continue
                reaped = True
                del running[pid]
                raw = b""
                while True:
                    chunk = os.read(r, 65536)
                    if not chunk:
                        break
                    raw += chunk
                os.close(r)
                outcome = json.loads(raw.decode()) if raw.strip() else None
                timed_out = sent is not None
                interrupted_ok = (
                    timed_out and sent != math.inf and outcome is not None and outcome.get("exc") == "KeyboardInterrupt"
                )
                verdict = classify(records, case, status, outcome, timed_out, interrupted_ok)
                if verdict == "ok" and not timed_out:
                    if outcome is not None and outcome.get("exc") == "KeyboardInterrupt":
                        verdict = "KeyboardInterrupt without an interrupt"
                if verdict == "setup":
                    setup_failed[records[case[0]]["name"]] += 1
                    results["setup"] += 1
                elif verdict == "ok":
                    results["ok"] += 1
                    results["slow"] += timed_out
                else:
                    results["failed"] += 1
                    tail = ""
                    try:
                        with open(err_path, "rb") as f:
                            f.seek(0, 2)
                            f.seek(max(0, f.tell() - 3000))
                            tail = f.read().decode(errors="replace")
                    except OSError:
                        pass
                    failures.append((case_label(records, case), verdict, tail))
                    print(f"FAIL {case_label(records, case)}: {verdict}", flush=True)
                    if verbose and tail:
                        print(tail, flush=True)
                shutil.rmtree(workdir, ignore_errors=True)
                done += 1
                if done % 1000 == 0:
                    print(
                        f"... {done}/{len(cases)} cases, {results['failed']} failed, "
                        f"{time.monotonic() - start_all:.0f} s",
                        flush=True,
                    )
            if not reaped:
                time.sleep(0.003)
    finally:
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
        shutil.rmtree(root, ignore_errors=True)
    return results, failures, setup_failed, time.monotonic() - start_all


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=DEFAULT_CORPUS)
    ap.add_argument("--sample", type=int, default=0, help="run a fixed sample of this many cases (0: all)")
    ap.add_argument("--seed", type=int, default=76)
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds before a case gets SIGINT")
    ap.add_argument("--grace", type=float, default=10.0, help="seconds after SIGINT before SIGKILL")
    ap.add_argument("--memory", type=int, default=3072, help="address space (MB) a case may add (0: no limit)")
    ap.add_argument("--huge", type=int, default=HUGE_LEN, help="length of the huge containers")
    ap.add_argument("--only", default=None, help="only callables matching this regular expression")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--repro", default=None, help="run the case of this label in this process (no limits)")
    ap.add_argument("-v", "--verbose", action="store_true")
    opts = ap.parse_args(argv)

    globals()["HUGE_LEN"] = opts.huge  # the children inherit it
    corpus = load_corpus(opts.corpus)
    cases = enumerate_cases(corpus)
    records = corpus["records"]
    if opts.only:
        pat = re.compile(opts.only)
        cases = [c for c in cases if pat.search(records[c[0]]["name"])]
    total = len(cases)
    if opts.sample and opts.sample < len(cases):
        chosen = sorted(random.Random(opts.seed).sample(range(len(cases)), opts.sample))
        cases = [cases[i] for i in chosen]
    if opts.repro:
        import talvoris._core as core

        for i, case in enumerate(cases):
            if case_label(records, case) == opts.repro:
                signal.signal(signal.SIGINT, signal.default_int_handler)
                workdir = tempfile.mkdtemp(prefix="tl-repro-")
                os.chdir(workdir)
                print(f"case {i}: workdir {workdir}", flush=True)
                run_case(core, records, case, case_seed_of(records, case, opts.seed), workdir, 1)
                return 0
        print("no such case", file=sys.stderr)
        return 2
    if opts.list:
        for case in cases:
            print(case_label(records, case))
        return 0
    names = {records[c[0]]["name"] for c in cases}
    print(f"sweep: {len(cases)} of {total} cases over {len(names)} callables, {opts.jobs} at a time", flush=True)
    results, failures, setup_failed, elapsed = sweep(
        corpus, cases, opts.jobs, opts.timeout, opts.grace, opts.memory, opts.seed, opts.verbose
    )
    print(
        f"sweep: {results['ok']} passed ({results['slow']} of them slow as allowed), {results['failed']} failed, "
        f"{results['setup']} could not rebuild their recorded call, in {elapsed:.0f} s"
    )
    if setup_failed:
        worst = ", ".join(f"{n} ({k})" for n, k in setup_failed.most_common(10))
        print(f"sweep: records that did not rebuild (most): {worst}")
    if failures:
        for label, verdict, tail in failures[:10]:
            if tail.strip():
                print(f"---- {label}: {verdict}; the end of its output:\n{tail[-1500:]}")
        kinds = collections.Counter(v.split(":")[0] for _, v, _ in failures)
        print("sweep: failures by kind: " + ", ".join(f"{k} ({n})" for k, n in kinds.most_common()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
