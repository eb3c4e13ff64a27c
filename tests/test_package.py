"""The pyrundle package around the module: path-like file names, the same
results and errors as the module, working docstring examples, and typing
that cannot drift from the compiled module."""

from __future__ import annotations

import doctest
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _pyrundle
import pyrundle

ROOT = pathlib.Path(__file__).resolve().parents[1]
MASK = np.kron(np.arange(6, dtype=np.uint8).reshape(2, 3), np.ones((4, 4), np.uint8))


class CustomPath:
    """A path-like object that is not a pathlib path."""

    def __init__(self, path: str) -> None:
        self.path = path

    def __fspath__(self) -> str:
        return self.path


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode, CustomPath,
                                  lambda p: bytearray(os.fsencode(p))],
                         ids=["str", "Path", "bytes", "PathLike", "bytearray"])
def test_file_functions_take_any_path_kind(tmp_path, kind):
    path = str(tmp_path / "m.rndl")
    pyrundle.write(kind(path), MASK)
    assert pathlib.Path(path).read_bytes() == _pyrundle.encode(MASK)
    assert np.array_equal(pyrundle.read(kind(path)), MASK)
    assert pyrundle.info(kind(path)).items() >= _pyrundle.info(path).items()


def test_same_results_and_errors_as_the_module(tmp_path):
    stream = pyrundle.encode(MASK)
    assert stream == _pyrundle.encode(MASK)
    assert np.array_equal(pyrundle.decode(stream), MASK)
    # The package's header adds the version, the dtype and the key row
    # interval to the module's fields.
    assert pyrundle.info_buffer(stream) == {**_pyrundle.info_buffer(stream), "version": 1,
                                            "dtype": "uint8", "key_row_interval": 0}
    assert pyrundle.Header is _pyrundle.Header
    for call, error in [(lambda: pyrundle.read(3), TypeError),
                        (lambda: pyrundle.write(None, MASK), TypeError),
                        (lambda: pyrundle.encode(np.zeros(3, np.uint8)), ValueError),
                        (lambda: pyrundle.decode(b"rndl"), ValueError),
                        (lambda: pyrundle.info(tmp_path / "missing"), ValueError)]:
        with pytest.raises(error):
            call()
    with pytest.raises(ValueError) as wrapped:
        pyrundle.info(tmp_path / "missing")
    assert str(wrapped.value) == (f"Error while reading file {tmp_path / 'missing'}: "
                                  "No such file or directory")


def test_docstring_examples_run():
    results = doctest.testmod(pyrundle, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert results.attempted >= 10 and results.failed == 0


def test_test_module_is_a_distribution_of_its_own():
    # Reinstalling the package must leave the test-only module in place, so
    # the package's files never include it.
    from importlib.metadata import distribution

    import _rundle_testing

    package_files = {file.name for file in distribution("pyrundle").files or []}
    assert not any(name.startswith("_rundle_testing") for name in package_files)
    testing_files = {file.name for file in distribution("rundle-testing").files or []}
    assert pathlib.Path(_rundle_testing.__file__).name in testing_files


def run_tool(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                          cwd=ROOT)


def needs_every_extra() -> None:
    """Type checking covers the Zarr and numcodecs codecs, so it needs them
    installed (they are not, where zarr 3 does not support the interpreter)."""
    for name in ("zarr", "numcodecs"):
        pytest.importorskip(name)


def test_stubs_match_the_compiled_module():
    needs_every_extra()
    result = run_tool("mypy.stubtest", "_pyrundle", "pyrundle",
                      "--mypy-config-file", str(ROOT / "pyproject.toml"),
                      "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_package_type_checks_strictly():
    needs_every_extra()
    result = run_tool("mypy", "--strict", "--no-incremental", str(ROOT / "python" / "pyrundle"))
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module", ["pyrundle.many", "pyrundle.statistics", "pyrundle.coco",
                                    "pyrundle.compare", "pyrundle.relabel", "pyrundle.window",
                                    "pyrundle.numcodecs_codec"])
def test_docstring_examples_of_the_submodules_run(module):
    imported = pytest.importorskip(module)
    results = doctest.testmod(imported, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert results.attempted >= 1 and results.failed == 0


def test_native_stub_names_the_parameters_the_module_takes():
    """stubtest cannot see the parameters of compiled functions; pybind11
    writes them into each docstring's first line, which must agree with
    the stub."""
    import ast

    from pyrundle import _native

    stub = ast.parse((ROOT / "python" / "pyrundle" / "_native.pyi").read_text())
    stubbed = {node.name: [arg.arg for arg in node.args.args]
               for node in stub.body if isinstance(node, ast.FunctionDef)}
    public = {name: getattr(_native, name) for name in dir(_native) if not name.startswith("_")}
    compiled = {name: value for name, value in public.items() if callable(value)}
    assert stubbed.keys() == compiled.keys()
    constants = {node.target.id for node in stub.body
                 if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)}
    assert constants == public.keys() - compiled.keys()
    for name, function in compiled.items():
        signature = function.__doc__.splitlines()[0]
        assert signature.startswith(f"{name}(")
        parameters = signature[len(name) + 1:signature.rindex(") ->")]
        names = [part.split(":")[0].strip() for part in parameters.split(", ") if parameters]
        assert names == stubbed[name], name
