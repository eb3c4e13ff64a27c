"""The command line's outputs: files written whole under a temporary name
and renamed into place, or bytes to standard output."""

from __future__ import annotations

import errno
import io
import os
import select
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import IO, Callable, Iterator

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


def write_to_standard_output(data: bytes | memoryview) -> None:
    """Writes `data` whole to standard output, or raises the OSError of the
    write that failed (BrokenPipeError when its reader went away). Under
    PYTHONUNBUFFERED or ``python -u`` the binary layer of standard output
    is a raw file, whose write() may take only part of what it is given:
    the rest is written until nothing is left. Every view made here is
    released before this returns or raises, so that a kept error holds no
    export of the caller's buffer."""
    sys.stdout.flush()
    out = sys.stdout.buffer
    try:
        with memoryview(data) as view, view.cast("B") as octets:
            start = 0
            while start < len(octets):
                with octets[start:] as rest:
                    written = out.write(rest)
                if written is None:  # a non-blocking descriptor that is full: wait
                    select.select([], [out], [])
                    continue
                if written == 0:
                    raise OSError(errno.EIO, os.strerror(errno.EIO))
                start += written
        out.flush()
    except OSError as error:
        error.strerror = f"cannot write to standard output: {error.strerror or error}"
        raise


def to_standard_output(write: Callable[[IO[bytes]], object]) -> None:
    """Runs `write` on a file in memory, then writes what it wrote whole to
    standard output: a failure of `write` sends nothing."""
    data = io.BytesIO()
    write(data)
    with data.getbuffer() as view:
        write_to_standard_output(view)


@contextmanager
def buffered_standard_output() -> Iterator[None]:
    """Standard output through a buffered writer for the duration, even
    when Python runs unbuffered: print() would lose what a raw file's
    write() does not take, which a buffered writer writes after it. Lines
    still go out as they are printed."""
    original = sys.stdout
    raw = getattr(original, "buffer", None)
    if not isinstance(raw, io.RawIOBase):
        yield
        return
    original.flush()
    wrapper = io.TextIOWrapper(io.BufferedWriter(raw), encoding=original.encoding,
                               errors=original.errors, line_buffering=True)
    sys.stdout = wrapper
    try:
        yield
    finally:
        sys.stdout = original
        try:
            wrapper.flush()
            wrapper.detach().detach()  # the raw file stays open for `original`
        except (OSError, ValueError):
            pass
