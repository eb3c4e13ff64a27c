"""How rundle followed by zstd compares with either alone, as a Zarr codec
pipeline would run them, over the benchmark masks. Prints a Markdown table:
total stored bytes, ratio, and encode and decode throughput of each
pipeline (medians over masks)."""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np
from numcodecs import Zstd

import mask_sets
from pyrundle.numcodecs_codec import Rundle

RUNDLE, ZSTD = Rundle(), Zstd(level=3)
PIPELINES = {
    "zstd-3": [ZSTD],
    "rundle": [RUNDLE],
    "rundle + zstd-3": [RUNDLE, ZSTD],
}


def encode(codecs, mask):
    data = mask
    for codec in codecs:
        data = codec.encode(data)
    return bytes(data)


def decode(codecs, blob, shape):
    data = blob
    for codec in reversed(codecs):
        data = codec.decode(data)
    return np.frombuffer(data, np.uint8).reshape(shape) if not isinstance(data, np.ndarray) \
        else data.reshape(shape)


def best_of(function, *args, runs=7):
    times = []
    for _ in range(runs):
        begin = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - begin)
    return min(times)


def main() -> int:
    masks = mask_sets.real_masks()
    source = "real label images"
    if not masks:
        masks, source = mask_sets.synthetic_masks(), "synthetic masks (real ones absent)"
    raw = sum(mask.nbytes for mask in masks.values())
    print(f"{len(masks)} {source}, {raw:,} bytes raw\n")
    print("| pipeline | stored bytes | ratio | encode MB/s (median) | decode MB/s (median) |")
    print("|---|---:|---:|---:|---:|")
    for name, codecs in PIPELINES.items():
        stored, encode_speeds, decode_speeds = 0, [], []
        for mask in masks.values():
            blob = encode(codecs, mask)
            assert np.array_equal(decode(codecs, blob, mask.shape), mask)
            stored += len(blob)
            encode_speeds.append(mask.nbytes / best_of(encode, codecs, mask) / 1e6)
            decode_speeds.append(mask.nbytes / best_of(decode, codecs, blob, mask.shape) / 1e6)
        print(f"| {name} | {stored:,} | {raw / stored:.1f} | "
              f"{statistics.median(encode_speeds):.0f} | {statistics.median(decode_speeds):.0f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
