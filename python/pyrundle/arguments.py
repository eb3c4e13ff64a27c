"""The checks of the package's arguments: one rule for every function, one
error type for each kind of mistake. A value of the wrong type is a
TypeError, a value of the right type out of range a ValueError; messages
are short, name the argument and the value's type, and never show a whole
mask or stream. The native entry points of ``encode``, ``decode`` and the
statistics check their own arguments by these rules, in these words
(python/native/arguments.cpp); these serve the calls that check in Python
first (files before they are opened, the batch functions, the codecs)."""

from __future__ import annotations

import operator
from typing import Any, Callable, SupportsIndex, TypeVar

import numpy as np


Result = TypeVar("Result")

#: The most threads one decoding is handed: a stream is split into no more
#: stretches than it has key rows, and more threads than that only wait.
MAX_THREADS = 1024


def type_name(value: object) -> str:
    return type(value).__name__


def integer(name: str, value: object) -> int:
    """`value` as an int when it is an integer (a NumPy one too, not a
    bool); TypeError naming `name` otherwise."""
    if not isinstance(value, bool) and isinstance(value, SupportsIndex):
        return operator.index(value)
    raise TypeError(f"{name} must be an integer, got {type_name(value)}")


def optional_integer(name: str, value: object) -> int | None:
    if value is None:
        return None
    if not isinstance(value, bool) and isinstance(value, SupportsIndex):
        return operator.index(value)
    raise TypeError(f"{name} must be an integer or None, got {type_name(value)}")


def thread_count(threads: object, default: int) -> int:
    """The threads a call may use: `default` for None, else a positive int
    (at most MAX_THREADS are handed to the native code)."""
    if threads is None:
        return default
    if isinstance(threads, bool) or not isinstance(threads, SupportsIndex):
        raise TypeError(f"threads must be a positive integer or None, got {type_name(threads)}")
    count = operator.index(threads)
    if count < 1:
        raise ValueError(f"threads must be a positive integer or None, got {count}")
    return min(count, MAX_THREADS)


def pixel_limit(max_pixels: object) -> int | None:
    """max_pixels: None (no limit) or a count of at least 0."""
    limit = optional_integer("max_pixels", max_pixels)
    if limit is not None and limit < 0:
        raise ValueError(f"max_pixels must be at least 0, got {limit}")
    return limit


def stream_version(version: object) -> int | None:
    """version: None, 1, 2 or 3."""
    number = optional_integer("version", version)
    if number is not None and number not in (1, 2, 3):
        raise ValueError(f"version must be 1, 2 or 3 (or None), got {number}")
    return number


def is_buffer(value: object) -> bool:
    try:
        memoryview(value)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


def require_buffer(name: str, value: object) -> None:
    """TypeError naming `name` unless `value` is a bytes-like object."""
    if not is_buffer(value):
        raise TypeError(f"{name} must be a bytes-like object, got {type_name(value)}")


def require_array(out: Any) -> np.ndarray[Any, Any]:
    """`out` itself when it is a NumPy array; TypeError otherwise."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a NumPy array, got {type(out).__name__}")
    return out


def reading(name: str, stream: object, call: Callable[[], Result]) -> Result:
    """call(), whose native function reads `stream`: a stream that is not
    a bytes-like object is refused in these words rather than pybind11's,
    which show every argument."""
    try:
        return call()
    except TypeError:
        require_buffer(name, stream)
        raise
