#!/usr/bin/python3
"""Writes rfc6902_cases.json: the RFC 6902 Appendix A examples (A.13, a document with a
repeated "op" key, cannot be expressed after json.loads and is tested separately) and a few
further cases (not an array index with a leading zero: jsonpointer 2.3 takes "01" as 1, which
RFC 6901 refuses), each with the result of Debian's python3-jsonpatch 1.32
(`jsonpatch.apply_patch`) or the name of the exception it raised.

Run from this directory: /usr/bin/python3 make_rfc6902_cases.py
"""

import copy
import json

import jsonpatch
import jsonpointer

CASES = [
    ("A.1 adding an object member", {"foo": "bar"}, [{"op": "add", "path": "/baz", "value": "qux"}]),
    ("A.2 adding an array element", {"foo": ["bar", "baz"]}, [{"op": "add", "path": "/foo/1", "value": "qux"}]),
    ("A.3 removing an object member", {"baz": "qux", "foo": "bar"}, [{"op": "remove", "path": "/baz"}]),
    ("A.4 removing an array element", {"foo": ["bar", "qux", "baz"]}, [{"op": "remove", "path": "/foo/1"}]),
    ("A.5 replacing a value", {"baz": "qux", "foo": "bar"}, [{"op": "replace", "path": "/baz", "value": "boo"}]),
    ("A.6 moving a value", {"foo": {"bar": "baz", "waldo": "fred"}, "qux": {"corge": "grault"}},
     [{"op": "move", "from": "/foo/waldo", "path": "/qux/thud"}]),
    ("A.7 moving an array element", {"foo": ["all", "grass", "cows", "eat"]},
     [{"op": "move", "from": "/foo/1", "path": "/foo/3"}]),
    ("A.8 testing a value: success", {"baz": "qux", "foo": ["a", 2, "c"]},
     [{"op": "test", "path": "/baz", "value": "qux"}, {"op": "test", "path": "/foo/1", "value": 2}]),
    ("A.9 testing a value: error", {"baz": "qux"}, [{"op": "test", "path": "/baz", "value": "bar"}]),
    ("A.10 adding a nested member object", {"foo": "bar"},
     [{"op": "add", "path": "/child", "value": {"grandchild": {}}}]),
    ("A.11 ignoring unrecognized elements", {"foo": "bar"},
     [{"op": "add", "path": "/baz", "value": "qux", "xyz": 123}]),
    ("A.12 adding to a nonexistent target", {"foo": "bar"}, [{"op": "add", "path": "/baz/bat", "value": "qux"}]),
    ("A.14 escape ordering", {"/": 9, "~1": 10}, [{"op": "test", "path": "/~01", "value": 10}]),
    ("A.15 comparing strings and numbers", {"/": 9, "~1": 10}, [{"op": "test", "path": "/~01", "value": "10"}]),
    ("A.16 adding an array value", {"foo": ["bar"]}, [{"op": "add", "path": "/foo/-", "value": ["abc", "def"]}]),
    # Further cases.
    ("copy then replace the copy", {"a": {"b": [1, 2.5]}},
     [{"op": "copy", "from": "/a", "path": "/c"}, {"op": "replace", "path": "/c/b/0", "value": None}]),
    ("replace and add at the root", {"a": 1},
     [{"op": "replace", "path": "", "value": [1]}, {"op": "add", "path": "/0", "value": {"x": -2}}]),
    ("move onto itself", {"a": [1, 2]}, [{"op": "move", "from": "/a/0", "path": "/a/0"}]),
    ("test compares numbers by value", {"a": 1, "b": [2.0]},
     [{"op": "test", "path": "/a", "value": 1.0}, {"op": "test", "path": "/b", "value": [2]}]),
    ("remove a missing member", {"a": 1}, [{"op": "remove", "path": "/b"}]),
    ("copy from a missing location", {"a": 1}, [{"op": "copy", "from": "/b", "path": "/c"}]),
]


def main():
    out = []
    for name, doc, patch in CASES:
        case = {"name": name, "doc": doc, "patch": patch}
        try:
            # The applier may insert the patch's own values into its result: keep them apart.
            case["expected"] = jsonpatch.apply_patch(copy.deepcopy(doc), copy.deepcopy(patch))
        except (jsonpatch.JsonPatchException, jsonpointer.JsonPointerException) as e:
            case["error"] = type(e).__name__
        out.append(case)
    with open("rfc6902_cases.json", "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
