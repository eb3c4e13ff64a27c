"""The command line's outputs: files written whole under a temporary name
and renamed into place, or bytes to standard output."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import IO, Callable

from pyrundle.files import NotARegularFileError, replacing, shown


def write_atomically(target: Path, force: bool, write: Callable[[IO[bytes]], object]) -> None:
    """Runs `write` on a temporary file beside `target`, then renames it
    into place, so an interrupted run leaves no half-written file. Only a
    regular file is replaced, and only with `force`."""
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
    except OSError as error:  # say which folder: the error line names the input
        error.strerror = f"cannot make the folder {shown(target.parent)}: {error.strerror}"
        raise
    try:
        with replacing(os.fspath(target), replace=force) as handle:
            write(handle)
    except FileExistsError as error:
        error.strerror = f"{shown(target)} exists (use --force to replace it)"
        raise
    except (IsADirectoryError, NotARegularFileError) as error:
        error.strerror = (f"{shown(target)} is not a regular file; not even --force "
                          "replaces it")
        raise


def to_standard_output(data: bytes | memoryview) -> None:
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
