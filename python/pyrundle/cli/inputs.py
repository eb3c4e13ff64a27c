"""The command line's inputs: "-" for standard input, read once and shared
by every command, and stream files read whole or decoded."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pyrundle
from pyrundle.files import open_for_reading, read_bytes

if TYPE_CHECKING:
    import numpy.typing as npt

#: The name that stands for standard input among the inputs, and for
#: standard output as an output.
STANDARD_STREAM = "-"
#: Standard input among the inputs (compared by identity, so that a file
#: named "-" is still reachable as "./-").
STDIN = Path(STANDARD_STREAM)


_stdin_bytes: list[bytes] = []


def stdin_bytes() -> bytes:
    """All of standard input, read once."""
    if not _stdin_bytes:
        _stdin_bytes.append(sys.stdin.buffer.read())
    return _stdin_bytes[0]


def read_stream(file: Path) -> bytes:
    """The bytes of a stream file, or of standard input for STDIN."""
    if file is STDIN:
        return stdin_bytes()
    name = os.fspath(file)
    with open_for_reading(name) as handle:
        return read_bytes(handle, name)


def read_mask(file: Path, max_pixels: int | None) -> npt.NDArray[Any]:
    """The decoded mask of a stream file or of standard input."""
    if file is STDIN:
        return pyrundle.decode(stdin_bytes(), max_pixels=max_pixels)
    return pyrundle.read(file, max_pixels=max_pixels)


def size_of(file: Path) -> int:
    return len(stdin_bytes()) if file is STDIN else file.stat().st_size
