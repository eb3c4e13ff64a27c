"""C++ exceptions reach Python with their types and messages from both
extension modules, whichever of them loads first. Each module maps them on
its own: where every module carries its own copy of the C++ library (the
manylinux wheels link LLVM's statically), a mapping that only the first
module to load holds would see the other module's exceptions as unknown."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

# (module, call, Python type, message start): refusals thrown as
# std::invalid_argument in core/ and in the binding helpers, and one that
# pybind11 raises itself.
REFUSALS = [
    ("_pyrundle", "decode(b'xx')", "ValueError",
     "Data is not a valid rundle file. Header is missing."),
    ("_pyrundle", "decode(encode(np.ones((40, 30), np.uint8))[:-8])", "ValueError",
     "Corrupt stream"),
    ("_pyrundle", "decode(np.zeros(8, np.uint16))", "ValueError",
     "Stream buffer must hold single bytes, got elements of 2 bytes"),
    ("_native", "decode(b'xx')", "ValueError",
     "Data is not a valid rundle file. Header is missing."),
    ("_native", "decode(encode(np.ones((40, 30), np.uint16))[:-8])", "ValueError",
     "Corrupt stream"),
    ("_native", "decode(np.zeros(8, np.uint16))", "ValueError",
     "Stream buffer must hold single bytes, got elements of 2 bytes"),
    ("_native", "decode(b'xx', threads=0)", "ValueError",
     "threads must be a positive integer or None, got 0"),
]

# Loads the modules in the order given: pyrundle._native straight from its
# file (the package itself imports _pyrundle first), then makes the calls.
SCRIPT = textwrap.dedent("""
    import glob, importlib, importlib.util, json, os, sys
    import numpy as np

    def load(name):
        if name == "_pyrundle":
            return importlib.import_module(name)
        folder = importlib.util.find_spec("pyrundle").submodule_search_locations[0]
        path, = glob.glob(os.path.join(folder, "_native.*.so")) or glob.glob(
            os.path.join(folder, "_native.*.pyd"))
        located = importlib.util.spec_from_file_location("pyrundle._native", path)
        module = importlib.util.module_from_spec(located)
        located.loader.exec_module(module)
        return module

    modules = {name: load(name) for name in sys.argv[1:]}
    seen = []
    for module, call in json.loads(sys.stdin.read()):
        try:
            eval(call, {"np": np}, vars(modules[module]))
        except Exception as error:
            seen.append([type(error).__name__, str(error)])
        else:
            seen.append(["nothing", ""])
    print(json.dumps(seen))
""")


@pytest.mark.parametrize("first", ["_native", "_pyrundle"])
def test_refusals_keep_type_and_message_whichever_module_loads_first(first):
    order = [first, "_pyrundle" if first == "_native" else "_native"]
    calls = [[module, call] for module, call, _, _ in REFUSALS]
    result = subprocess.run([sys.executable, "-c", SCRIPT, *order], input=json.dumps(calls),
                            capture_output=True, text=True, check=True)
    seen = json.loads(result.stdout)
    for (module, call, kind, message), (seen_kind, seen_message) in zip(REFUSALS, seen):
        assert (seen_kind, seen_message[:len(message)]) == (kind, message), f"{module}.{call}"
