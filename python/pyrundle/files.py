"""Files for the package and its command line: reading only regular files,
read errors that are both the module's ValueError and the matching OSError,
and replacing a file so that it is either the old one or the whole new one.

The extension module's own file functions keep their behaviour (its write
truncates, then writes); these are what ``pyrundle.read``, ``info`` and
``write`` and the command line use instead.
"""

from __future__ import annotations

import atexit
import errno
import os
import secrets
import stat
import sys
import threading
from contextlib import contextmanager
from typing import IO, TYPE_CHECKING, Union

if TYPE_CHECKING:
    from collections.abc import Iterator

#: What file-name arguments accept: text, bytes or any path-like object.
PathArgument = Union[str, bytes, bytearray, "os.PathLike[str]", "os.PathLike[bytes]"]

#: A file name in the form the operating-system functions take it.
FileName = Union[str, bytes]

NOT_REGULAR = "Not a regular file"


def file_name(filename: PathArgument) -> FileName:
    """The name as str or bytes, as Python's own file functions report it
    in errors; other types raise TypeError. Names that are not valid UTF-8
    (bytes, or str with the file system's surrogate escapes) reach the file
    system as they are."""
    if isinstance(filename, bytearray):
        return bytes(filename)
    if isinstance(filename, (str, bytes, os.PathLike)):
        return os.fspath(filename)
    raise TypeError(f"a file name is str, bytes or os.PathLike, not {type(filename).__name__}")


#: Control characters as escapes, so that a name stays on its own line.
_CONTROL_ESCAPES = {code: ascii(chr(code))[1:-1] for code in [*range(32), 127]}


def shown(filename: FileName | os.PathLike[str] | os.PathLike[bytes]) -> str:
    """The name as printable text on one line: bytes that are not valid in
    the file system's encoding and control characters (a newline, a tab)
    appear as backslash escapes."""
    raw = os.fsencode(filename)
    return raw.decode(sys.getfilesystemencoding(), "backslashreplace").translate(
        _CONTROL_ESCAPES)


class NotARegularFileError(OSError):
    """A name that holds something other than a regular file (a FIFO, a
    device, a socket, a symbolic link where a file is replaced): refused
    rather than opened, which could block, or replaced, which would destroy
    it. ``errno`` is None; ``filename`` is set."""


class FileReadError(OSError, ValueError):
    """A file that could not be read. It is the OSError the operating system
    gave (or NotARegularFileError), with ``errno``, ``strerror`` and
    ``filename``, and for callers of the extension module's contract also a
    ValueError reading "Error while reading file <name>: <reason>"."""

    def __str__(self) -> str:
        return f"Error while reading file {shown(self.filename)}: {self.strerror}"


class FileNotFoundReadError(FileReadError, FileNotFoundError):
    """FileReadError for a name that does not exist."""


class PermissionReadError(FileReadError, PermissionError):
    """FileReadError for a file the caller may not read."""


class IsADirectoryReadError(FileReadError, IsADirectoryError):
    """FileReadError for a directory."""


class NotADirectoryReadError(FileReadError, NotADirectoryError):
    """FileReadError for a path through something that is not a directory."""


class NotARegularFileReadError(FileReadError, NotARegularFileError):
    """FileReadError for a FIFO, device or socket."""


_READ_ERRORS: dict[type[OSError], type[FileReadError]] = {
    FileNotFoundError: FileNotFoundReadError,
    PermissionError: PermissionReadError,
    IsADirectoryError: IsADirectoryReadError,
    NotADirectoryError: NotADirectoryReadError,
    NotARegularFileError: NotARegularFileReadError,
}


def read_error(error: OSError, filename: FileName) -> FileReadError:
    """`error` as the FileReadError of the same kind."""
    kind = _READ_ERRORS.get(type(error), FileReadError)
    return kind(error.errno, error.strerror, filename)


class StreamReadError(ValueError):
    """A file that was read but holds no acceptable stream (too short,
    misaligned, another format or version, more pixels than allowed).
    Reads "Error while reading file <name>: <reason>"."""

    def __init__(self, filename: FileName, reason: str) -> None:
        super().__init__(f"Error while reading file {shown(filename)}: {reason}")
        self.filename = filename
        self.reason = reason


def refuse_unless_regular(mode: int, filename: FileName) -> None:
    """Raises IsADirectoryError or NotARegularFileError unless `mode` (from a
    stat call) is that of a regular file."""
    if stat.S_ISREG(mode):
        return
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), filename)
    raise NotARegularFileError(None, NOT_REGULAR, filename)


@contextmanager
def open_for_reading(filename: FileName) -> Iterator[IO[bytes]]:
    """The regular file `filename`, open for binary reading. Opening never
    blocks (a FIFO without a writer would); anything but a regular file is
    refused. A failure to open is a FileReadError; errors of the block pass
    through as they are."""
    try:
        descriptor = os.open(filename, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as error:
        raise read_error(error, filename) from None
    try:
        refuse_unless_regular(os.fstat(descriptor).st_mode, filename)
    except OSError as error:
        os.close(descriptor)
        raise read_error(error, filename) from None
    with os.fdopen(descriptor, "rb") as handle:
        yield handle


def read_bytes(handle: IO[bytes], filename: FileName, count: int = -1) -> bytes:
    """The first `count` bytes of the open file (all when -1; fewer only at
    its end); a failure is a FileReadError."""
    try:
        handle.seek(0)
        return handle.read(count)
    except OSError as error:
        raise read_error(error, filename) from None


class _Temporaries:
    """The temporary files being written, so that an interrupted program
    can remove those that threads it no longer waits for leave behind."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.names: set[FileName] = set()
        self.abandoned = False


_TEMPORARIES = _Temporaries()


def abandon_temporaries() -> None:
    """Removes every temporary file still being written and makes every
    later write into a temporary file fail (with InterruptedError), so that
    none is left behind when the process ends with threads still writing.
    It runs at the interpreter's exit, while daemon threads may still be
    writing (the command line also runs it on Ctrl-C)."""
    with _TEMPORARIES.lock:
        _TEMPORARIES.abandoned = True
        for name in _TEMPORARIES.names:
            try:
                os.unlink(name)
            except OSError:
                pass
        _TEMPORARIES.names.clear()


atexit.register(abandon_temporaries)


def _check_not_abandoned(target: FileName) -> None:
    if _TEMPORARIES.abandoned:
        raise InterruptedError(errno.EINTR, "interrupted", target)


def _temporary_beside(target: FileName) -> tuple[int, FileName]:
    """A new file in the folder of `target`, open for writing and created
    with the permissions any new file gets (0666 less the umask), and its
    name."""
    folder = os.fsdecode(os.path.dirname(target))
    for _ in range(100):
        candidate = os.path.join(folder, f".rundle-{secrets.token_hex(6)}.tmp")
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
            with _TEMPORARIES.lock:
                _check_not_abandoned(target)
                descriptor = os.open(candidate, flags, 0o666)
                _TEMPORARIES.names.add(candidate)
            return descriptor, candidate
        except FileExistsError:
            continue
        except OSError as error:  # named after the target, not the temporary name
            raise type(error)(error.errno, error.strerror, target) from None
    raise FileExistsError(errno.EEXIST, "no free temporary name", target)


@contextmanager
def replacing(target: FileName, *, replace: bool = True) -> Iterator[IO[bytes]]:
    """A binary file to write the new contents of `target` into. The
    contents go to a temporary file in the same folder, which is flushed to
    disk and renamed over `target` when the block ends without an error; on
    an error it is removed. So `target` is always either the old file or the
    whole new one, even after a crash. (The folder is not synced, which
    would cost more than the file's own sync: after a power loss the rename
    may be undone, leaving the old file.)

    Only a regular file is replaced, keeping its permission bits, and only
    when `replace` is true: a directory, symbolic link, FIFO or device at
    `target` is refused with IsADirectoryError or NotARegularFileError, an
    existing file without `replace` with FileExistsError. A new file gets
    the permissions of any new file (0666 less the umask)."""
    try:
        old_mode: int | None = os.lstat(target).st_mode
    except FileNotFoundError:
        old_mode = None
    if old_mode is not None:
        refuse_unless_regular(old_mode, target)
        if not replace:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target)
    descriptor, temporary = _temporary_beside(target)
    try:
        with os.fdopen(descriptor, "wb") as handle:
            yield handle
            handle.flush()
            if old_mode is not None:
                os.fchmod(descriptor, stat.S_IMODE(old_mode))
            os.fsync(descriptor)
        with _TEMPORARIES.lock:
            _check_not_abandoned(target)
            os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    finally:
        with _TEMPORARIES.lock:
            _TEMPORARIES.names.discard(temporary)
