"""Native entry points of the pyrundle package"""

from collections.abc import Buffer, Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

#: The header's code of each label dtype, by dtype name ("bool" too).
LABEL_TYPES: dict[str, int]
#: The longest header of any stream version, in bytes.
HEADER_SIZE_MAX: int

def encode(mask: Any, version: Any = None, key_row_interval: Any = None) -> bytes: ...
def decode(
    stream: Buffer, out: Any = None, rows: Any = None, max_pixels: Any = None, threads: Any = None
) -> npt.NDArray[Any]: ...
def check_output(out: npt.NDArray[Any], shape: Sequence[int], label_type: int = 1) -> None: ...
def check_pixels(shape: Sequence[int], max_pixels: Any) -> None: ...
def labels(stream: Buffer) -> list[int]: ...
def label_summaries(
    stream: Buffer, max_pixels: Any = None
) -> list[tuple[int, int, int, int, int, int]]: ...
def header_info(data: Buffer, stream_size: int) -> dict[str, Any]: ...
def encode_many(
    masks: Iterable[Buffer], version: int | None, key_row_interval: int | None, threads: int,
    failure: list[int],
) -> list[bytes]: ...
def decode_many(
    streams: Iterable[Buffer], threads: int, failure: list[int]
) -> list[npt.NDArray[Any]]: ...
def decode_many_into(
    streams: Iterable[Buffer], out: npt.NDArray[Any], label_type: int, threads: int,
    failure: list[int],
) -> None: ...
