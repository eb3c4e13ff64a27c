"""The measurements of the benchmark: every codec and both floors on each
mask in interleaved rounds, the per-call cost on an 8 x 8 mask, a tall
against a wide mask, the two-thread decoding speed-up and the peak memory."""

from __future__ import annotations

import functools
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from timeit import Timer

import numpy as np

import mask_sets
import peers
import pyrundle
from rounds import interleaved_rounds, paired_ratio

HERE = Path(__file__).resolve().parent
RUNDLE = "rundle"
COPY, COMPARE = ("floor", "copy"), ("floor", "compare")


@dataclass(frozen=True)
class Settings:
    rounds: int
    min_sample: float  # seconds that one timed sample of back-to-back calls lasts at least
    rng: np.random.Generator

    def run(self, timers):
        return interleaved_rounds(timers, self.rounds, self.rng, self.min_sample)


def check_round_trip(codec_name: str, back: np.ndarray, mask: np.ndarray, name: str) -> None:
    if back.dtype != mask.dtype or not np.array_equal(back, mask):
        raise SystemExit(f"{codec_name} does not decode {name} back to the input")


def checked_timers(name: str, mask: np.ndarray, codecs) -> tuple[dict, dict[str, int]]:
    """Timers of both floors and of every codec's encode and decode of the
    mask, and each codec's stream size; each codec's stream is checked to
    decode back to the mask first."""
    timers = {COPY: Timer(peers.copy_floor(mask)), COMPARE: Timer(peers.compare_floor(mask))}
    sizes = {}
    for codec in codecs:
        if not codec.accepts(mask):
            continue
        blob = codec.encode(mask)
        check_round_trip(codec.name, codec.decode(blob, mask.shape), mask, name)
        sizes[codec.name] = peers.stream_size(blob)
        timers["encode", codec.name] = Timer(functools.partial(codec.encode, mask))
        timers["decode", codec.name] = Timer(functools.partial(codec.decode, blob, mask.shape))
    return timers, sizes


def mask_rows(mask_class: str, name: str, mask: np.ndarray, codecs,
              settings: Settings) -> list[dict]:
    """One row per codec: stream size, median seconds per encode and decode,
    and the paired ratios (medians over rounds) against rundle and the
    floors."""
    timers, sizes = checked_timers(name, mask, codecs)
    seconds = settings.run(timers)
    rows = []
    for codec, size in sizes.items():
        row = {"mask": name, "class": mask_class, "codec": codec, "pixels": mask.size, "size": size}
        for operation, floor in (("encode", COMPARE), ("decode", COPY)):
            key = operation, codec
            row[operation] = float(np.median(seconds[key]))
            row[f"{operation}_speedup"] = paired_ratio(seconds, key, (operation, RUNDLE))
            row[f"{operation}_floor"] = paired_ratio(seconds, key, floor)
        rows.append(row)
    return rows


def tiny_call_ratios(settings: Settings) -> dict[str, float]:
    """Per-call time of encoding and decoding the 8 x 8 mask over that of
    np.empty((8, 8), np.uint8), each written as a user writes the call, and
    the three times in nanoseconds."""
    mask = mask_sets.tiny_mask()
    stream = pyrundle.encode(mask)
    check_round_trip(RUNDLE, pyrundle.decode(stream), mask, "the 8 x 8 mask")
    namespace = {"np": np, "pyrundle": pyrundle, "mask": mask, "stream": stream}
    statements = {"encode": "pyrundle.encode(mask)", "decode": "pyrundle.decode(stream)",
                  "empty": "np.empty((8, 8), np.uint8)"}
    seconds = settings.run({key: Timer(text, globals=namespace)
                            for key, text in statements.items()})
    result = {key: 1e9 * float(np.median(values)) for key, values in seconds.items()}
    result["encode_ratio"] = paired_ratio(seconds, "encode", "empty")
    result["decode_ratio"] = paired_ratio(seconds, "decode", "empty")
    return result


def tall_wide_ratio(settings: Settings) -> dict[str, float]:
    """Encode time of the tall one-column mask over that of the wide
    one-row mask of the same content, and both times in milliseconds."""
    tall, wide = mask_sets.tall_and_wide()
    for mask in (tall, wide):
        check_round_trip(RUNDLE, pyrundle.decode(pyrundle.encode(mask)), mask,
                         f"the {mask.shape} mask")
    seconds = settings.run({"tall": Timer(functools.partial(pyrundle.encode, tall)),
                            "wide": Timer(functools.partial(pyrundle.encode, wide))})
    return {"ratio": paired_ratio(seconds, "tall", "wide"),
            **{key: 1e3 * float(np.median(values)) for key, values in seconds.items()}}


def thread_speedup(function, calls: int = 400, repeats: int = 3) -> float:
    """Time of `calls` calls on one thread over the time of the same calls
    split between two threads, best of `repeats`."""
    def call_many(count):
        for _ in range(count):
            function()

    call_many(10)
    best_one = best_two = float("inf")
    for _ in range(repeats):
        begin = time.perf_counter()
        call_many(calls)
        best_one = min(best_one, time.perf_counter() - begin)
        threads = [threading.Thread(target=call_many, args=(calls // 2,)) for _ in range(2)]
        begin = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        best_two = min(best_two, time.perf_counter() - begin)
    return best_one / best_two


def decode_thread_speedups(mask: np.ndarray) -> tuple[float, float]:
    """Two-thread speed-up of decoding the mask, and of copying it."""
    stream = pyrundle.encode(mask)
    return (thread_speedup(lambda: pyrundle.decode(stream)),
            thread_speedup(lambda: np.copy(mask)))


def peak_memory(mask: np.ndarray) -> dict[str, tuple[int, int, int, int]]:
    """Per operation, what peak_memory.py prints for one call on the mask."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "mask.npy"
        np.save(path, mask)
        results = {}
        for operation in ("encode", "decode"):
            output = subprocess.run([sys.executable, str(HERE / "peak_memory.py"), operation,
                                     str(path)], capture_output=True, text=True, check=True)
            results[operation] = tuple(int(x) for x in output.stdout.split())
        return results
