"""Records the valid calls the Python test suite makes into `talvoris._core`.

Run as a script (arguments after the options go to pytest; default: tests/python):

    python3 tests/robustness/record.py [-o corpus.pkl.gz] [pytest args...]

or load it as a pytest plugin (`-p record`, with this directory on sys.path and
TL_RECORD_OUT naming the corpus file). Every module function, class constructor and method of
`_core` is wrapped for the run; each call that returns normally is stored once (per distinct
argument pickle, at most a few per callable) with its arguments. Arguments that are objects of
the module are stored as the recorded call that produced them, so a replay rebuilds them; files
named by a path argument are stored by content. A call whose arguments cannot be stored (a
Python callback, an object of unknown origin) is counted and left out.
"""

import collections
import gzip
import hashlib
import io
import os
import pathlib
import pickle
import sys
import tempfile
import threading
import weakref

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
DEFAULT_OUT = os.path.join(HERE, "corpus.pkl.gz")

# Distinct argument sets kept per callable, and the largest argument pickle and file kept.
MAX_PER_CALLABLE = 6
MAX_BLOB = 256 * 1024
MAX_FILE = 2 * 1024 * 1024
CORPUS_VERSION = 1
PLAIN_MODULES = {"builtins", "numpy", "collections", "pathlib", "array", "fractions", "decimal", "datetime"}
TMP_ROOTS = tuple({tempfile.gettempdir() + os.sep, "/tmp/"})


class Unrecordable(Exception):
    pass


def is_module_object(obj, mod_name):
    return getattr(type(obj), "__module__", None) == mod_name


def is_enum_value(obj):
    return hasattr(type(obj), "__members__") and hasattr(obj, "value")


class Recorder:
    def __init__(self, core):
        self.core = core
        self.mod_name = core.__name__
        # Each entry: {"name": callable, "kind": "func"|"ctor"|"method"|"static", "blob": bytes}.
        self.records = []
        self.by_hash = {}
        self.kept = collections.Counter()
        # Objects of the module → (record index, path into the result); weakly keyed by id.
        self.origin = {}
        self.skipped = collections.Counter()
        self.local = threading.local()
        self.lock = threading.Lock()

    # -- argument pickling ------------------------------------------------------------------
    def _pickle(self, payload):
        rec = self

        class P(pickle.Pickler):
            def persistent_id(self, obj):
                if isinstance(obj, (str, pathlib.PurePath)) and not isinstance(obj, bool):
                    path = os.fspath(obj)
                    if len(path) < 4096 and "\x00" not in path and os.path.isfile(path):
                        size = os.path.getsize(path)
                        if size > MAX_FILE:
                            raise Unrecordable("file too large")
                        with open(path, "rb") as f:
                            data = f.read()
                        return ("file", os.path.basename(path), data, isinstance(obj, pathlib.PurePath))
                    # A place in a test's temporary directory, gone by the time of a replay.
                    if os.path.isabs(path) and path.startswith(TMP_ROOTS):
                        if os.path.isdir(path):
                            return ("dirpath",)
                        return ("outpath", os.path.basename(path))
                    return None
                if is_module_object(obj, rec.mod_name) and not isinstance(obj, type):
                    if is_enum_value(obj):
                        return ("enum", type(obj).__name__, int(obj.value))
                    hit = rec.origin.get(id(obj))
                    if hit is None or hit[0]() is not obj:
                        raise Unrecordable("object of unknown origin: " + type(obj).__name__)
                    return ("obj", hit[1], hit[2])
                if callable(obj) and not isinstance(obj, type) and type(obj).__module__ != "numpy":
                    raise Unrecordable("callable argument")
                mod = (obj if isinstance(obj, type) else type(obj)).__module__ or ""
                if mod.partition(".")[0] not in PLAIN_MODULES:
                    # A test's own class would not load in the replay.
                    raise Unrecordable("argument of a test's own class")
                return None

        buf = io.BytesIO()
        try:
            P(buf, protocol=4).dump(payload)
        except Unrecordable:
            raise
        except Exception as e:  # noqa: BLE001 - anything pickle refuses is left out
            raise Unrecordable(f"{type(e).__name__}") from e
        return buf.getvalue()

    def _store(self, name, kind, blob, keep_for_origin):
        digest = hashlib.sha1(name.encode() + b"\0" + blob).digest()
        idx = self.by_hash.get(digest)
        if idx is not None:
            return idx
        if not keep_for_origin and self.kept[name] >= MAX_PER_CALLABLE:
            return None
        self.kept[name] += 1
        idx = len(self.records)
        self.records.append({"name": name, "kind": kind, "blob": blob})
        self.by_hash[digest] = idx
        return idx

    def _note_origin(self, obj, idx, path):
        if is_module_object(obj, self.mod_name) and not is_enum_value(obj) and not isinstance(obj, type):
            try:
                ref = weakref.ref(obj)
            except TypeError:
                return
            self.origin[id(obj)] = (ref, idx, path)
        elif isinstance(obj, (tuple, list)) and len(path) == 0:
            for i, item in enumerate(obj[:64]):
                self._note_origin(item, idx, (i,))
        elif isinstance(obj, dict) and len(path) == 0:
            for k, item in list(obj.items())[:64]:
                if isinstance(k, str):
                    self._note_origin(item, idx, (k,))

    def _produces_objects(self, obj):
        if is_module_object(obj, self.mod_name) and not is_enum_value(obj):
            return True
        if isinstance(obj, (tuple, list)):
            return any(is_module_object(x, self.mod_name) and not is_enum_value(x) for x in obj[:64])
        if isinstance(obj, dict):
            return any(is_module_object(x, self.mod_name) and not is_enum_value(x) for x in list(obj.values())[:64])
        return False

    def record(self, name, kind, args, kwargs, result, new_self=None):
        with self.lock:
            makes = new_self is not None or self._produces_objects(result)
            if not makes and self.kept[name] >= MAX_PER_CALLABLE:
                return
            try:
                blob = self._pickle((args, kwargs))
            except Unrecordable as e:
                self.skipped[f"{name}: {e}"] += 1
                return
            if len(blob) > MAX_BLOB and not makes:
                self.skipped[f"{name}: arguments too large"] += 1
                return
            idx = self._store(name, kind, blob, makes)
            if idx is None:
                return
            if new_self is not None:
                self._note_origin(new_self, idx, ())
            elif makes:
                self._note_origin(result, idx, ())

    # -- wrapping ---------------------------------------------------------------------------
    def _wrap(self, name, kind, fn):
        rec = self

        def wrapper(*args, **kwargs):
            if getattr(rec.local, "busy", False):
                return fn(*args, **kwargs)
            rec.local.busy = True
            try:
                result = fn(*args, **kwargs)
            finally:
                rec.local.busy = False
            try:
                if kind == "ctor":
                    rec.record(name, kind, args[1:], kwargs, None, new_self=args[0])
                else:
                    rec.record(name, kind, args, kwargs, result)
            except Exception as e:  # noqa: BLE001 - recording never changes a test's outcome
                rec.skipped[f"{name}: recorder {type(e).__name__}"] += 1
            return result

        wrapper.__name__ = getattr(fn, "__name__", name)
        wrapper.__doc__ = getattr(fn, "__doc__", None)
        wrapper.__wrapped__ = fn
        return wrapper

    def install(self):
        core = self.core
        for attr, obj in list(vars(core).items()):
            if attr.startswith("_"):
                continue
            if isinstance(obj, type):
                if getattr(obj, "__module__", None) != self.mod_name or hasattr(obj, "__members__"):
                    continue
                self._install_class(attr, obj)
            elif callable(obj) and type(obj).__name__ == "builtin_function_or_method":
                setattr(core, attr, self._wrap(attr, "func", obj))

    def _install_class(self, cname, cls):
        for attr, obj in list(vars(cls).items()):
            if attr.startswith("__") and attr not in ("__init__", "__call__"):
                continue
            name = f"{cname}.{attr}"
            if attr == "__init__":
                if type(obj).__name__ != "instancemethod" and not callable(obj):
                    continue
                fn = getattr(cls, "__init__")
                setattr(cls, "__init__", self._wrap(name, "ctor", fn))
            elif isinstance(obj, staticmethod):
                setattr(cls, attr, staticmethod(self._wrap(name, "static", obj.__func__)))
            elif type(obj).__name__ == "instancemethod":
                setattr(cls, attr, self._wrap(name, "method", getattr(cls, attr)))
            elif type(obj).__name__ == "builtin_function_or_method":
                # pybind11 static methods sit in the class dict as plain builtins.
                setattr(cls, attr, staticmethod(self._wrap(name, "static", obj)))

    def save(self, path):
        corpus = prune({"version": CORPUS_VERSION, "module": self.mod_name, "records": self.records})
        tmp = path + ".tmp"
        with open(tmp, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=9, mtime=0) as f:
            pickle.dump(corpus, f, protocol=4)
        os.replace(tmp, path)


class _Ref:
    def __init__(self, pid):
        self.pid = pid


def _shallow(blob):
    class U(pickle.Unpickler):
        def persistent_load(self, pid):
            return _Ref(pid)

    return U(io.BytesIO(blob)).load()


def _refs(value, out):
    if isinstance(value, _Ref):
        if value.pid[0] == "obj":
            out.add(value.pid[1])
    elif isinstance(value, (list, tuple)):
        for v in value:
            _refs(v, out)
    elif isinstance(value, dict):
        for v in value.values():
            _refs(v, out)


def prune(corpus):
    """Keeps the first MAX_PER_CALLABLE records of each callable (the ones a sweep replays,
    marked "test") and the records they need to rebuild their objects, renumbered."""
    records = corpus["records"]
    per_name = collections.Counter()
    tested = []
    for i, rec in enumerate(records):
        if per_name[rec["name"]] < MAX_PER_CALLABLE:
            per_name[rec["name"]] += 1
            tested.append(i)
    deps = {}

    def needs(i):
        # The records i rebuilds from, itself included; None when one of them does not load.
        if i in deps:
            return deps[i]
        deps[i] = None
        try:
            found = set()
            _refs(_shallow(records[i]["blob"]), found)
        except Exception:  # noqa: BLE001 - a record recorded by an older recorder
            return None
        out = {i}
        for j in found:
            sub = needs(j) if j < i else None
            if sub is None:
                return None
            out |= sub
        deps[i] = out
        return out

    tested = [i for i in tested if needs(i) is not None]
    keep = set()
    for i in tested:
        keep |= deps[i]
    order = sorted(keep)
    new_index = {old: new for new, old in enumerate(order)}
    tested_set = set(tested)

    class P(pickle.Pickler):
        def persistent_id(self, obj):
            if isinstance(obj, _Ref):
                pid = obj.pid
                if pid[0] == "obj":
                    return ("obj", new_index[pid[1]], pid[2])
                return pid
            return None

    out = []
    for old in order:
        rec = dict(records[old])
        buf = io.BytesIO()
        P(buf, protocol=4).dump(_shallow(rec["blob"]))
        rec["blob"] = buf.getvalue()
        rec["test"] = old in tested_set
        rec.pop("origin", None)
        out.append(rec)
    return dict(corpus, records=out)


_recorder = None


def pytest_configure(config):
    global _recorder
    import talvoris._core as core

    _recorder = Recorder(core)
    _recorder.install()


def pytest_sessionfinish(session, exitstatus):
    if _recorder is None:
        return
    out = os.environ.get("TL_RECORD_OUT", DEFAULT_OUT)
    _recorder.save(out)
    names = {r["name"] for r in _recorder.records}
    print(f"\nrecorder: {len(_recorder.records)} calls of {len(names)} callables -> {out}", file=sys.stderr)
    for reason, n in _recorder.skipped.most_common(15):
        print(f"  skipped {n:6d} x {reason}", file=sys.stderr)


def main(argv):
    out = DEFAULT_OUT
    if len(argv) >= 2 and argv[0] == "-o":
        out, argv = os.path.abspath(argv[1]), argv[2:]
    os.environ["TL_RECORD_OUT"] = out
    sys.path.insert(0, HERE)
    args = argv or [os.path.join(ROOT, "tests", "python")]
    return pytest.main(["-q", "-p", "no:cacheprovider", "-p", "record", *args])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
