"""The codecs the benchmark compares, each as encode(mask) -> buffer and
decode(blob, shape) -> mask, plus the two memory-bandwidth floors.

Every codec is called the way a user would call it: it gets the mask array
itself (all of them take any buffer-protocol object, so nothing copies the
raster into a bytes object first), and decoders return the array a user
would go on with (a view of the decompressed bytes where that is what the
library gives)."""

from __future__ import annotations

import functools
import io
from dataclasses import dataclass
from typing import Callable

import numpy as np

import pyrundle


@dataclass(frozen=True)
class Codec:
    name: str
    encode: Callable[[np.ndarray], object]
    decode: Callable[[object, tuple[int, int]], np.ndarray]
    # Whether the codec can take this mask at all (COCO RLE: binary only).
    accepts: Callable[[np.ndarray], bool] = lambda mask: True


def rundle_codec(threads: int | None = None) -> Codec:
    """Rundle as a user calls it; `threads` as in pyrundle.decode (None:
    every core, which only streams with key rows can use)."""
    return Codec("rundle", pyrundle.encode,
                 lambda blob, shape: pyrundle.decode(blob, threads=threads))


def opencv_png(level: int) -> Codec:
    import cv2

    parameters = [cv2.IMWRITE_PNG_COMPRESSION, level]

    def encode(mask: np.ndarray) -> np.ndarray:
        ok, blob = cv2.imencode(".png", mask, parameters)
        assert ok
        return blob  # the encoded bytes, as the 1-D array OpenCV returns

    def decode(blob: np.ndarray, shape) -> np.ndarray:
        return cv2.imdecode(blob, cv2.IMREAD_UNCHANGED)

    # PNG holds 8- and 16-bit grey levels.
    return Codec(f"png-opencv-{level}", encode, decode,
                 lambda mask: mask.dtype in (np.uint8, np.uint16))


def pillow_png() -> Codec:
    from PIL import Image

    def encode(mask: np.ndarray) -> bytes:
        out = io.BytesIO()
        Image.fromarray(mask).save(out, format="PNG")
        return out.getvalue()

    def decode(blob: bytes, shape) -> np.ndarray:
        with Image.open(io.BytesIO(blob)) as image:
            return np.asarray(image)

    return Codec("png-pillow", encode, decode)


# The byte compressors keep no dtype: their decoders view the bytes as the
# codec's `dtype`, the dtype of the masks they are given.


def zstd(level: int, dtype: np.dtype = np.dtype(np.uint8)) -> Codec:
    import zstandard

    decompressor = zstandard.ZstdDecompressor()
    return Codec(
        f"zstd-{level}",
        zstandard.ZstdCompressor(level=level).compress,
        lambda blob, shape: np.frombuffer(decompressor.decompress(blob), dtype).reshape(shape),
    )


def lz4_block(dtype: np.dtype = np.dtype(np.uint8)) -> Codec:
    import lz4.block

    return Codec(
        "lz4",
        lz4.block.compress,  # stores the size in front, as decompress needs
        lambda blob, shape: np.frombuffer(lz4.block.decompress(blob), dtype).reshape(shape),
    )


def tiff_zlib() -> Codec:
    """A TIFF file in memory, the raster zlib-compressed (tifffile's
    default level, no predictor)."""
    import tifffile

    def encode(mask: np.ndarray) -> memoryview:
        out = io.BytesIO()
        tifffile.imwrite(out, mask, compression="zlib")
        return out.getbuffer()

    def decode(blob: memoryview, shape) -> np.ndarray:
        return tifffile.imread(io.BytesIO(blob))

    return Codec("tiff-zlib", encode, decode)


def coco_rle() -> Codec:
    """COCO RLE of a two-valued mask: the mask as 0/1 plus its two values,
    which the decoder maps back; the mapping is part of the timed work."""
    from pycocotools import mask as coco

    def encode(mask: np.ndarray) -> bytes:
        values = np.unique(mask)
        low, high = int(values[0]), int(values[-1])
        rle = coco.encode(np.asfortranarray(mask == high, dtype=np.uint8))
        return bytes([low, high]) + rle["counts"]

    def decode(blob: bytes, shape) -> np.ndarray:
        low, high = blob[0], blob[1]
        binary = coco.decode({"size": list(shape), "counts": blob[2:]})
        return np.where(binary.astype(bool), np.uint8(high), np.uint8(low))

    def accepts(mask: np.ndarray) -> bool:
        return len(np.unique(mask)) <= 2

    return Codec("coco-rle", encode, decode, accepts)


def all_codecs() -> list[Codec]:
    return [rundle_codec(), opencv_png(1), opencv_png(9), pillow_png(), zstd(1), zstd(19),
            lz4_block(), coco_rle()]


def wide_codecs(dtype: np.dtype) -> list[Codec]:
    """The codecs of the wide-label benchmark for masks of `dtype`, every
    one on one thread (rundle's decoding on several is measured apart)."""
    return [rundle_codec(threads=1), opencv_png(1), zstd(1, dtype), zstd(19, dtype),
            lz4_block(dtype), tiff_zlib()]


def stream_size(blob: object) -> int:
    return memoryview(blob).nbytes


def copy_floor(mask: np.ndarray) -> Callable[[], object]:
    """Decode floor: one copy of the raster into an existing array."""
    return functools.partial(np.copyto, np.empty_like(mask), mask)


def compare_floor(mask: np.ndarray) -> Callable[[], object]:
    """Encode floor: every row compared with the row above, into an
    existing array."""
    out = np.empty((max(mask.shape[0] - 1, 0), mask.shape[1]), dtype=bool)
    return functools.partial(np.not_equal, mask[1:], mask[:-1], out=out)
