"""The codecs the benchmark compares, each as encode(mask) -> bytes and
decode(blob, shape) -> mask, plus the two memory-bandwidth floors."""

from __future__ import annotations

import io
from dataclasses import dataclass
from typing import Callable

import numpy as np

import pyrundle


@dataclass(frozen=True)
class Codec:
    name: str
    encode: Callable[[np.ndarray], bytes]
    decode: Callable[[bytes, tuple[int, int]], np.ndarray]
    # Whether the codec can take this mask at all (COCO RLE: binary only).
    accepts: Callable[[np.ndarray], bool] = lambda mask: True


def rundle_codec() -> Codec:
    return Codec("rundle", pyrundle.encode, lambda blob, shape: pyrundle.decode(blob))


def opencv_png(level: int) -> Codec:
    import cv2

    def encode(mask: np.ndarray) -> bytes:
        ok, blob = cv2.imencode(".png", mask, [cv2.IMWRITE_PNG_COMPRESSION, level])
        assert ok
        return blob.tobytes()

    def decode(blob: bytes, shape) -> np.ndarray:
        return cv2.imdecode(np.frombuffer(blob, np.uint8), cv2.IMREAD_UNCHANGED)

    return Codec(f"png-opencv-{level}", encode, decode)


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


def zstd(level: int) -> Codec:
    import zstandard

    compressor = zstandard.ZstdCompressor(level=level)
    decompressor = zstandard.ZstdDecompressor()
    return Codec(
        f"zstd-{level}",
        lambda mask: compressor.compress(mask.tobytes()),
        lambda blob, shape: np.frombuffer(decompressor.decompress(blob), np.uint8).reshape(shape),
    )


def lz4_block() -> Codec:
    import lz4.block

    return Codec(
        "lz4",
        lambda mask: lz4.block.compress(mask.tobytes(), store_size=True),
        lambda blob, shape: np.frombuffer(lz4.block.decompress(blob), np.uint8).reshape(shape),
    )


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


def copy_floor(mask: np.ndarray) -> np.ndarray:
    """Decode floor: one copy of the raster."""
    return mask.copy()


def compare_floor(mask: np.ndarray) -> np.ndarray:
    """Encode floor: every row compared with the row above."""
    return np.not_equal(mask[1:], mask[:-1])
