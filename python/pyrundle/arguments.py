"""The checks of the package's arguments: one rule for every function, one
error type for each kind of mistake. A value of the wrong type is a
TypeError, a value of the right type out of range a ValueError; messages
are short, name the argument and the value's type, and never show a whole
mask or stream. The counts, limits and versions are checked by the native
module's own checks (python/native/arguments.cpp), which its entry points
run too; the calls that check before they reach one (a file before it is
opened, the batch functions, the codecs) take them from here."""

from __future__ import annotations

from typing import Any, Callable, TypeVar

import numpy as np

from pyrundle import _native
from pyrundle.refusals import explained


Result = TypeVar("Result")

#: threads: None (every core this process may run on) or a positive count,
#: of which at most 1024 are used.
thread_count = _native.thread_count
#: max_pixels: None (no limit) or a count of at least 0.
pixel_limit = _native.pixel_limit
#: version: None, 1, 2 or 3.
stream_version = _native.stream_version
#: The cores this process may run on, counted once.
available_cores = _native.available_cores


def type_name(value: object) -> str:
    return type(value).__name__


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
    except ValueError as error:
        raise explained(error, stream) from None  # type: ignore[arg-type]
