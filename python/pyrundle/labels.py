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

import _pyrundle
from pyrundle import _native
from pyrundle.arguments import is_buffer, optional_integer, stream_version, type_name

if TYPE_CHECKING:
    import numpy.typing as npt

    from _pyrundle import _Buffer as Buffer

#: The header's code of each label dtype.
LABEL_TYPE_CODES = {np.dtype(np.uint8): 1, np.dtype(np.uint16): 2, np.dtype(np.uint32): 3,
                    np.dtype(np.uint64): 4, np.dtype(np.int8): 5, np.dtype(np.int16): 6,
                    np.dtype(np.int32): 7, np.dtype(np.int64): 8, np.dtype(np.bool_): 9}
#: The dtypes a mask may have, by name, for messages.
LABEL_DTYPES = "uint8, uint16, uint32, uint64, int8, int16, int32, int64 or bool"


def _stream_version(version: int | None, dtype: np.dtype[Any]) -> int:
    if version is None:
        return 1 if dtype.itemsize == 1 else 2
    if version == 1 and dtype.itemsize != 1:
        raise ValueError(f"version-1 streams hold one-byte labels only; a {dtype} mask needs "
                         "version 2")
    return version


def _key_row_argument(key_row_interval: int | None, version: int) -> int:
    """The interval the native encoder takes: -1 lets it choose."""
    interval = optional_integer("key_row_interval", key_row_interval)
    if interval is None:
        return 0 if version == 1 else -1
    if not 0 <= interval <= 65535:
        raise ValueError(f"key_row_interval must be 0 to 65535, got {interval}")
    if version == 1 and interval != 0:
        raise ValueError("version-1 streams have no key rows; use version=2 or 3")
    return interval


def label_type_code(dtype: np.dtype[Any]) -> int | None:
    """The header's code of a mask's dtype, in either byte order; None for
    a dtype that is not a label type."""
    return LABEL_TYPE_CODES.get(dtype.newbyteorder("="))


def stream_label_type(dtype_name: str) -> int:
    """The label type code of the dtype a stream's header names."""
    return LABEL_TYPE_CODES[np.dtype(dtype_name)]


class MaskTypeError(TypeError, ValueError):
    """A mask whose elements are not integer labels (floats, strings, bytes,
    objects, ...), or an object that is no array at all. A TypeError, as
    the codecs raise for such chunks, and for callers of the extension
    module's contract also a ValueError, as ``_pyrundle.encode`` raises for
    elements of another width."""


def label_array(mask: object) -> npt.NDArray[Any]:
    """The mask as a NumPy array of integer labels: an array as it is, a
    buffer through its memory, anything else (a nested list) as NumPy
    converts it. Elements that are not integer labels raise MaskTypeError."""
    if isinstance(mask, np.ndarray):
        array = mask
    elif is_buffer(mask):
        array = np.asarray(memoryview(mask))  # type: ignore[arg-type]
    else:
        try:
            array = np.asarray(mask)
        except (TypeError, ValueError):  # ragged lists and the like
            array = np.empty(0, dtype=object)
        if label_type_code(array.dtype) is None:
            raise MaskTypeError(f"mask must be an array of integer labels, got "
                                f"{type_name(mask)}")
    if label_type_code(array.dtype) is None:
        raise MaskTypeError(f"Mask must hold integer labels ({LABEL_DTYPES}), got dtype "
                            f"{array.dtype}")
    return array


def canonical_booleans(mask: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
    """A bool mask whose bytes are all 0 or 1. NumPy reads any nonzero byte
    as True (a view of other bytes can hold 2 or 255); a stream's bool
    labels are the bytes 0 and 1 only."""
    as_bytes = mask.view(np.uint8)
    return mask if as_bytes.max(initial=0) <= 1 else as_bytes != 0


def encode_mask(mask: Buffer, version: int | None, key_row_interval: int | None,
                unlocked: bool = False) -> bytes:
    """The stream of `mask` in the version asked for (None: by its dtype).
    One-byte masks in the default version go through the module's own
    encoder, or with `unlocked` through the package's, which releases the
    interpreter lock (the same bytes)."""
    array = label_array(mask)
    if version is None and key_row_interval is None and array.dtype.itemsize == 1:
        # version 1, any layout, the mask's own bytes
        return _native.encode(array) if unlocked else _pyrundle.encode(array)
    code = label_type_code(array.dtype)
    assert code is not None  # label_array refused the rest
    version = _stream_version(stream_version(version), array.dtype)
    interval = _key_row_argument(key_row_interval, version)
    if version == 1:
        if array.ndim == 2:
            return _native.encode(array)  # one-byte labels, any layout
        code = LABEL_TYPE_CODES[np.dtype(np.uint8)]  # the bytes, refused as not 2-D
    elif array.dtype == np.bool_:
        array = canonical_booleans(array)
    # The native encoder reads C-ordered pixels in the machine's byte order.
    native = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))
    return _native.encode_labels(native, code, version, interval)
