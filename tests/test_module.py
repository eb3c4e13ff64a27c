"""The module as Python sees it: contents, signatures, the Header type,
the interpreter check at import, and what works without NumPy."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _pyrundle
from conftest import WORKED_EXAMPLES, worked_example_stream

FUNCTIONS = [
    ("write", "write(filename: str, mask: Buffer) -> None", "Write mask to file"),
    ("encode", "encode(mask: Buffer) -> bytes", "Encodes mask into bytes object"),
    ("read", "read(filename: str) -> numpy.ndarray[numpy.uint8]", "Read mask from file"),
    ("decode", "decode(buffer: Buffer) -> numpy.ndarray[numpy.uint8]", "Decodes mask from buffer"),
    ("info", "info(filename: str) -> dict", "Read mask header from file"),
    ("info_buffer", "info_buffer(buffer: Buffer) -> dict", "Read mask header from buffer"),
]
HEADER_PROPERTIES = ["symbol_bit_width", "count_bit_width", "unique_symbols_count",
                     "line_count_bit_width", "mask_height", "mask_width"]


def test_module_docstring():
    assert _pyrundle.__doc__ == "Rundle module"


def test_contents_in_registration_order():
    public = [name for name in vars(_pyrundle) if not name.startswith("_")]
    assert public == [name for name, _, _ in FUNCTIONS] + ["Header"]


@pytest.mark.parametrize(("name", "signature", "text"), FUNCTIONS)
def test_function_docstring_and_signature(name, signature, text):
    assert getattr(_pyrundle, name).__doc__ == f"{signature}\n\n{text}\n"


def test_arguments_can_be_passed_by_keyword(tmp_path):
    import numpy as np

    mask = np.eye(3, dtype=np.uint8)
    path = str(tmp_path / "m.rndl")
    _pyrundle.write(filename=path, mask=mask)
    stream = _pyrundle.encode(mask=mask)
    assert _pyrundle.info(filename=path) == _pyrundle.info_buffer(buffer=stream)
    assert (_pyrundle.read(filename=path) == _pyrundle.decode(buffer=stream)).all()


def test_header_is_a_type_without_constructor():
    assert isinstance(_pyrundle.Header, type)
    with pytest.raises(TypeError, match="No constructor defined!"):
        _pyrundle.Header()


def test_header_has_read_only_properties_in_order():
    properties = [name for name, value in vars(_pyrundle.Header).items()
                  if isinstance(value, property)]
    assert properties == HEADER_PROPERTIES
    for name in properties:
        prop = vars(_pyrundle.Header)[name]
        assert prop.fget is not None and prop.fset is None
        assert prop.fget.__doc__.startswith("(self: _pyrundle.Header) -> int")


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _pyrundle.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__pyrundle"]


def other_pythons() -> list[str]:
    """The CPython 3 interpreters of other minor versions than the running
    one on this machine, nearest version first."""
    running = sys.version_info[:2]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = glob.glob(f"{pyenv_root}/versions/3.*/bin/python3")
    candidates += [shutil.which(f"python3.{minor}") or "" for minor in range(6, 20)]
    found: dict[tuple[int, int], str] = {}
    for candidate in filter(None, candidates):
        probe = subprocess.run([candidate, "-c", "import sys; print(*sys.version_info[:2])"],
                               capture_output=True, text=True)
        if probe.returncode == 0:
            major, minor = map(int, probe.stdout.split())
            found.setdefault((major, minor), candidate)
    found.pop(running, None)
    return [found[version] for version in sorted(found, key=lambda v: abs(v[1] - running[1]))]


IMPORT_SCRIPT = textwrap.dedent("""
    import sys
    try:
        import _pyrundle
    except ImportError as error:
        print(error)
    else:
        print("imported")
""")


def test_import_under_another_interpreter_fails(tmp_path):
    # Under a neutral name another interpreter will try to load the module.
    shutil.copy(_pyrundle.__file__, tmp_path / "_pyrundle.so")
    built_for = f"{sys.version_info.major}.{sys.version_info.minor}"
    for interpreter in other_pythons():
        result = subprocess.run([interpreter, "-c", IMPORT_SCRIPT], cwd=tmp_path,
                                capture_output=True, text=True)
        output = result.stdout.strip()
        if "undefined symbol" in output:
            # An older interpreter may lack a function this build uses; the
            # loader then refuses the module before its version check runs.
            continue
        version = subprocess.run([interpreter, "-c", "import sys; print(sys.version)"],
                                 capture_output=True, text=True).stdout.strip()
        assert output == (f"Python version mismatch: module was compiled for Python {built_for}, "
                          f"but the interpreter version is incompatible: {version}.")
        return
    pytest.skip("no interpreter of another version on this machine gets as far as loading "
                "the module")


def test_encode_and_info_work_without_numpy(tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # any import of NumPy now fails
        import _pyrundle
        height, width = int(sys.argv[2]), int(sys.argv[3])
        mask = memoryview(bytearray.fromhex(sys.argv[4])).cast("B", (height, width))
        stream = _pyrundle.encode(mask)
        _pyrundle.write(sys.argv[1], mask)
        assert _pyrundle.info_buffer(stream) == _pyrundle.info(sys.argv[1])
        try:
            _pyrundle.decode(stream)
        except ImportError:
            print("decode needs numpy")
        print(stream.hex())
    """)
    rows, stream_hex = WORKED_EXAMPLES["3x4 three values, straddling run length"]
    pixels = bytes(value for row in rows for value in row)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "m.rndl"),
                             str(len(rows)), str(len(rows[0])), pixels.hex()],
                            capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["decode", "needs", "numpy",
                                     worked_example_stream(stream_hex).hex()]
