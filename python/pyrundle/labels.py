"""The label types a stream can carry, and how a mask reaches the encoder.

One-byte masks (``uint8``, ``int8``, ``bool``) become version-1 streams by
default, byte for byte as ``_pyrundle.encode`` writes them, and decode as
``uint8``. Wider integer masks (``uint16``, ``uint32``, ``uint64`` and their
signed kinds) become version-2 streams, which also carry a checksum and key
rows, and decode to their own dtype; ``version=2`` or ``3`` gives one-byte
masks those too, and then every mask decodes to its own dtype (``int8`` as
``int8``, ``bool`` as ``bool``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from pyrundle import _native
from pyrundle.arguments import is_buffer, type_name

if TYPE_CHECKING:
    import numpy.typing as npt

    from _pyrundle import _Buffer as Buffer

#: The header's code of each label dtype, as the native module knows them.
LABEL_TYPE_CODES = {np.dtype(name): code for name, code in _native.LABEL_TYPES.items()}
_NAMES = list(_native.LABEL_TYPES)
#: The dtypes a mask may have, by name, for messages.
LABEL_DTYPES = ", ".join(_NAMES[:-1]) + " or " + _NAMES[-1]


def label_type_code(dtype: np.dtype[Any]) -> int | None:
    """The header's code of a mask's dtype, in either byte order; None for
    a dtype that is not a label type."""
    return LABEL_TYPE_CODES.get(dtype.newbyteorder("="))


def stream_label_type(dtype_name: str) -> int:
    """The label type code of the dtype a stream's header names."""
    return _native.LABEL_TYPES[dtype_name]


class MaskTypeError(TypeError, ValueError):
    """A mask whose elements are not integer labels (floats, strings, bytes,
    objects, ...), or an object that is no array at all. A TypeError, as
    the codecs raise for such chunks, and for callers of the extension
    module's contract also a ValueError, as ``_pyrundle.encode`` raises for
    elements of another width."""


def label_array(mask: object) -> npt.NDArray[Any]:
    """The mask as a NumPy array for the native encoder, which checks its
    dtype: an array as it is, a buffer through its memory, anything else (a
    nested list) as NumPy converts it, which must give integer labels
    (MaskTypeError otherwise)."""
    if isinstance(mask, np.ndarray):
        return mask
    if is_buffer(mask):
        return np.asarray(memoryview(mask))  # type: ignore[arg-type]
    try:
        array = np.asarray(mask)
    except (TypeError, ValueError):  # ragged lists and the like
        array = np.empty(0, dtype=object)
    if label_type_code(array.dtype) is None:
        raise MaskTypeError(f"mask must be an array of integer labels, got {type_name(mask)}")
    return array


def encode_mask(mask: Buffer, version: int | None, key_row_interval: int | None) -> bytes:
    """The stream of `mask` in the version asked for (None: by its dtype),
    from the one native encoder, which checks the keywords and the dtype
    and encodes with the interpreter lock released."""
    return _native.encode(label_array(mask), version, key_row_interval)
