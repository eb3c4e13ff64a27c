"""The codecs the benchmark compares, each as encode(mask) -> buffer and
decode(blob, shape) -> mask, plus the two memory-bandwidth floors.

Every codec is called the way a user would call it: it gets the mask array
itself (all of them take any buffer-protocol object, so nothing copies the
raster into a bytes object first), and decoders return the array a user
would go on with (a view of the decompressed bytes where that is what the
library gives)."""

from __future__ import annotations

import dataclasses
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
    # A slow codec gets fewer interleaved rounds than the others (every mask
    # all the same); see rounds.interleaved_rounds.
    slow: bool = False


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


# The peers of both real mask sets (bench/real_sets.py). Every codec runs on
# one thread, as every decoder of that benchmark does.

def rundle_version(version: int | None = None) -> Codec:
    """Rundle in one stream version (None: the default for the mask's
    dtype), decoding on one thread."""
    name = "rundle" if version is None else f"rundle-v{version}"
    return Codec(name, functools.partial(pyrundle.encode, version=version),
                 lambda blob, shape: pyrundle.decode(blob, threads=1))


def version_available(version: int) -> bool:
    """Whether this pyrundle writes `version` and reads back what it wrote:
    a cheap try on the 8 x 8 mask (a version that refuses some masks' label
    type is refused on those masks, with its reason, by the harness)."""
    mask = (np.add.outer(np.arange(8), np.arange(8)) >= 8).astype(np.uint8)
    try:
        back = pyrundle.decode(pyrundle.encode(mask, version=version))
    except (ValueError, TypeError, NotImplementedError):
        return False
    return back.dtype == mask.dtype and np.array_equal(back, mask)


def rundle_codecs() -> list[Codec]:
    """The default version, and version 3 as its own codec once pyrundle
    writes it."""
    return [rundle_version()] + ([rundle_version(3)] if version_available(3) else [])


# The image codecs take 8- or 16-bit grey (PNG, JPEG XL) or 8-bit RGB(A)
# only (WebP). Where a codec cannot take a mask's dtype as grey, it gets
# what a user would give it: the label's bytes as colour channels (uint32:
# RGBA, low byte in red, as COCO panoptic PNGs store ids in RGB; uint16 for
# WebP: low byte red, high byte green, blue 0), and for WebP a one-byte mask
# as grey replicated into RGB, as an image library converts grey to RGB.
# The packing and its undoing are part of the timed encode and decode.

def as_channels(mask: np.ndarray) -> np.ndarray:
    """The mask's label bytes as the channels of an (h, w, itemsize) uint8
    image (a view of a contiguous mask)."""
    return np.ascontiguousarray(mask).view(np.uint8).reshape(mask.shape + (mask.itemsize,))


def from_channels(image: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """The mask whose label bytes are the first channels of `image`."""
    size = np.dtype(dtype).itemsize
    return np.ascontiguousarray(image[..., :size]).view(dtype).reshape(image.shape[:2])


def rgb_for_webp(mask: np.ndarray) -> np.ndarray:
    if mask.itemsize == 1:
        return np.repeat(mask[..., None], 3, axis=2)
    if mask.itemsize == 2:
        rgb = np.zeros(mask.shape + (3,), np.uint8)
        rgb[..., :2] = as_channels(mask)
        return rgb
    return as_channels(mask)  # RGBA


def webp_lossless(dtype: np.dtype) -> Codec:
    """Lossless WebP of masks of `dtype`, as rgb_for_webp packs them."""
    import imagecodecs

    def encode(mask: np.ndarray) -> bytes:
        return imagecodecs.webp_encode(rgb_for_webp(mask), lossless=True, numthreads=1)

    def decode(blob: bytes, shape) -> np.ndarray:
        # libwebp leaves out an alpha channel that is opaque everywhere.
        image = imagecodecs.webp_decode(blob, hasalpha=dtype.itemsize == 4)
        return image[..., 0] if dtype.itemsize == 1 else from_channels(image, dtype)

    # WebP holds 8-bit RGB(A) of at most 16383 x 16383 pixels.
    return Codec("webp", encode, decode,
                 lambda mask: mask.itemsize in (1, 2, 4) and max(mask.shape) <= 16383)


def grey_or_channels(mask: np.ndarray) -> np.ndarray:
    """The mask itself where it is 8- or 16-bit, else its bytes as channels."""
    return mask if mask.itemsize <= 2 else as_channels(mask)


def grey_or_back(image: np.ndarray, dtype: np.dtype) -> np.ndarray:
    return image if dtype.itemsize <= 2 else from_channels(image, dtype)


def imagecodecs_png(dtype: np.dtype) -> Codec:
    """PNG through imagecodecs at its default settings."""
    import imagecodecs

    return Codec("png", lambda mask: imagecodecs.png_encode(grey_or_channels(mask)),
                 lambda blob, shape: grey_or_back(imagecodecs.png_decode(blob), dtype),
                 lambda mask: mask.itemsize in (1, 2, 4))


def jpegxl_lossless(effort: int, dtype: np.dtype) -> Codec:
    """Lossless JPEG XL at `effort`."""
    import imagecodecs

    def encode(mask: np.ndarray) -> bytes:
        return imagecodecs.jpegxl_encode(grey_or_channels(mask), lossless=True, effort=effort,
                                         numthreads=1)

    def decode(blob: bytes, shape) -> np.ndarray:
        return grey_or_back(imagecodecs.jpegxl_decode(blob, numthreads=1), dtype)

    return Codec(f"jpegxl-{effort}", encode, decode, lambda mask: mask.itemsize in (1, 2, 4))


def zstd_of(name: str, encode, decode) -> Codec:
    """A codec's stream compressed further by zstd -19."""
    import zstandard

    compressor = zstandard.ZstdCompressor(level=19)
    decompressor = zstandard.ZstdDecompressor()
    return Codec(f"{name}+zstd-19", lambda mask: compressor.compress(encode(mask)),
                 lambda blob, shape: decode(decompressor.decompress(blob), shape))


def crackle_codecs() -> list[Codec]:
    """crackle-codec, alone and under zstd -19: it takes the 2-D label
    array of any unsigned dtype and gives back an (h, w, 1) array, which
    the decoder views as (h, w); one thread each way."""
    import crackle

    def encode(mask: np.ndarray) -> bytes:
        return crackle.compress(mask, parallel=1)

    def decode(blob, shape) -> np.ndarray:
        return crackle.decompress(blob, parallel=1).reshape(shape)

    return [Codec("crackle", encode, decode), zstd_of("crackle", encode, decode)]


def compresso_zstd() -> Codec:
    """compresso, made to be followed by a general compressor, under zstd
    -19: it takes the 2-D label array and gives back an (h, w, 1) one."""
    import compresso

    return zstd_of("compresso", compresso.compress,
                   lambda blob, shape: compresso.decompress(blob).reshape(shape))


# The codecs that get fewer rounds: each call of theirs takes seconds on the
# largest maps (JPEG XL 7 and zstd -19 some 20 s on the 5471 x 7602 one,
# JPEG XL 9 several times that).
SLOW = frozenset({"zstd-19", "jpegxl-7", "jpegxl-9", "crackle", "crackle+zstd-19",
                  "compresso+zstd-19"})


def real_set_codecs(dtype: np.dtype) -> tuple[list[Codec], list[str]]:
    """The codecs of both real mask sets for masks of `dtype`, slow ones
    marked, and the names of the peers whose package is not installed."""
    dtype = np.dtype(dtype)
    makers = [lambda: [zstd(1, dtype), zstd(19, dtype), lz4_block(dtype)],
              lambda: [imagecodecs_png(dtype), webp_lossless(dtype),
                       jpegxl_lossless(7, dtype), jpegxl_lossless(9, dtype)],
              crackle_codecs, lambda: [compresso_zstd()]]
    missing_names = [["zstd-1", "zstd-19", "lz4"], ["png", "webp", "jpegxl-7", "jpegxl-9"],
                     ["crackle", "crackle+zstd-19"], ["compresso+zstd-19"]]
    codecs, missing = rundle_codecs(), []
    for make, names in zip(makers, missing_names):
        try:
            codecs += make()
        except ImportError:
            missing += names
    return [dataclasses.replace(codec, slow=codec.name in SLOW) for codec in codecs], missing
