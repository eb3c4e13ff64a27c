"""Smoke test of an installed pyrundle wheel, run from outside the source
tree (by scripts/wheels.sh and by cibuildwheel): the module loads, a mask
survives the round trip through bytes and through a file, a 16-bit label
image through a version-2 stream, corrupt streams and wrong buffers are
refused by both extension modules with the exception types and messages of
every build, the command line runs, and the distribution carries its
version and licence."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import _pyrundle
import pyrundle

# (call, Python type, message start): C++ exceptions thrown in core/ and in
# the binding, through each module (a module carrying its own copy of the C++
# library must still map them by type).
REFUSALS = [
    (lambda: _pyrundle.decode(b"xx"), ValueError,
     "Data is not a valid rundle file. Header is missing."),
    (lambda: _pyrundle.decode(np.zeros(8, np.uint16)), ValueError,
     "Stream buffer must hold single bytes"),
    (lambda: pyrundle.decode(b"xx"), ValueError, "not a rundle stream (it starts with b'xx'"),
    (lambda: pyrundle.decode(np.zeros(8, np.uint16)), ValueError,
     "Stream buffer must hold single bytes"),
]


def main() -> None:
    assert "site-packages" in pyrundle.__file__, pyrundle.__file__
    mask = np.kron(np.arange(12, dtype=np.uint8).reshape(3, 4), np.ones((40, 30), np.uint8))
    stream = pyrundle.encode(mask)
    assert np.array_equal(pyrundle.decode(stream), mask)
    assert pyrundle.info_buffer(stream)["shape"] == mask.shape
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "mask.rndl"
        pyrundle.write(path, mask)
        assert path.read_bytes() == stream
        assert np.array_equal(pyrundle.read(path), mask)
        listing = subprocess.run([sys.executable, "-m", "pyrundle", "info", "--json", str(path)],
                                 capture_output=True, text=True, check=True).stdout
        assert '"shape"' in listing, listing
    for call, kind, message in [*REFUSALS, (lambda: pyrundle.decode(stream[:-8]), ValueError,
                                            "Corrupt stream")]:
        try:
            call()
        except kind as error:
            assert str(error).startswith(message), error
        else:
            raise AssertionError(f"accepted, where {kind.__name__}: {message} was due")
    # Version 2: wider labels, a checksum, key rows decoded on two threads
    # (the CPU's CRC instruction or the table, whichever this machine has).
    labels = (mask.astype(np.uint16) * 5000).repeat(20, axis=0)
    wide = pyrundle.encode(labels, key_row_interval=100)
    assert wide[4] == 2 and np.array_equal(pyrundle.decode(wide, threads=2), labels)
    damaged = bytearray(wide)
    damaged[30] ^= 1
    try:
        pyrundle.decode(bytes(damaged))
    except ValueError as error:
        assert "checksum" in str(error), error
    else:
        raise AssertionError("a damaged version-2 stream was accepted")
    distribution = importlib.metadata.distribution("pyrundle")
    assert pyrundle.__version__ == distribution.version
    assert distribution.metadata["License-Expression"] == "MIT"
    assert any(file.name == "LICENSE" for file in distribution.files or [])
    print(f"pyrundle {pyrundle.__version__} on Python {sys.version.split()[0]}: smoke test passed")


if __name__ == "__main__":
    main()
