"""Thread scaling of encode_many/decode_many and the speed and memory of
labels/areas/boxes beside decode + NumPy, on the real label images.

Usage: beyond_decode.py [-o REPORT.md] [--repeats N]
Writes a markdown section (default docs/benchmark/beyond_decode.md). Times
are the best of N runs, so a busy machine disturbs them less; the peak
memory of one call is measured in a child process (see --peak).
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import pyrundle
from pyrundle.arguments import available_cores

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mask_sets import PROJECT_ROOT, real_masks  # noqa: E402
from peak_memory import status_kib  # noqa: E402

MEMORY_MASKS = 3  # the largest real masks, for the memory column
SCALING_ROUNDS = 4  # the real masks this many times over, for longer timed calls


def best_time(call: Callable[[], object], repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best


def decode_and_bincount(stream: bytes) -> np.ndarray:
    return np.bincount(pyrundle.decode(stream).ravel(), minlength=256)


def decode_and_boxes(stream: bytes) -> dict[int, tuple[int, int, int, int]]:
    mask = pyrundle.decode(stream)
    boxes = {}
    for label in np.flatnonzero(np.bincount(mask.ravel(), minlength=256)):
        rows = np.flatnonzero((mask == label).any(axis=1))
        columns = np.flatnonzero((mask == label).any(axis=0))
        boxes[int(label)] = (int(columns[0]), int(rows[0]), int(columns[-1] - columns[0] + 1),
                             int(rows[-1] - rows[0] + 1))
    return boxes


OPERATIONS: dict[str, Callable[[bytes], object]] = {
    "labels": pyrundle.labels,
    "areas": pyrundle.areas,
    "boxes": pyrundle.boxes,
    "decode + np.bincount": decode_and_bincount,
    "decode + NumPy boxes": decode_and_boxes,
}


def sha256_many(items: list[bytes], threads: int) -> list[bytes]:
    """A workload that releases the interpreter lock as the codec does: how
    far threads can scale on this machine at this moment."""
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(lambda item: hashlib.sha256(item).digest(), items))


def thread_scaling(masks: list[np.ndarray], repeats: int) -> list[str]:
    streams = pyrundle.encode_many(masks)
    raw = sum(mask.nbytes for mask in masks)
    cores = available_cores()
    counts = sorted({1, 2, cores})
    lines = ["| direction | " + " | ".join(f"{n} thread{'s' * (n > 1)} MB/s" for n in counts)
             + " | " + " | ".join(f"{n} / 1" for n in counts[1:]) + " |",
             "|---|" + "---:|" * (2 * len(counts) - 1)]
    raw_bytes = [mask.tobytes() for mask in masks]
    for name, call in [("encode_many", lambda n: pyrundle.encode_many(masks, threads=n)),
                       ("decode_many", lambda n: pyrundle.decode_many(streams, threads=n)),
                       ("reference: sha256 of each raw mask", lambda n: sha256_many(raw_bytes, n))]:
        seconds = {n: best_time(lambda: call(n), repeats) for n in counts}
        speeds = [f"{raw / seconds[n] / 1e6:.0f}" for n in counts]
        ratios = [f"{seconds[1] / seconds[n]:.2f}" for n in counts[1:]]
        lines.append(f"| {name} | " + " | ".join(speeds + ratios) + " |")
    return lines


def statistics_speed(masks: dict[str, np.ndarray], repeats: int) -> list[str]:
    streams = {name: pyrundle.encode(mask) for name, mask in masks.items()}
    times = {op: {name: best_time(lambda: call(stream), repeats)
                  for name, stream in streams.items()} for op, call in OPERATIONS.items()}
    raw = {name: mask.nbytes for name, mask in masks.items()}
    lines = ["| operation | median MB/s of raster | median speed-up over decode + np.bincount |",
             "|---|---:|---:|"]
    for op in OPERATIONS:
        speed = statistics.median(raw[n] / times[op][n] / 1e6 for n in streams)
        gain = statistics.median(times["decode + np.bincount"][n] / times[op][n] for n in streams)
        lines.append(f"| {op} | {speed:.0f} | {gain:.1f} |")
    return lines


def peak_memory(masks: dict[str, np.ndarray]) -> list[str]:
    largest = sorted(masks, key=lambda name: masks[name].nbytes, reverse=True)[:MEMORY_MASKS]
    lines = ["| mask | raster bytes | " + " | ".join(f"{op} peak extra bytes"
                                                  for op in ("areas", "decode + np.bincount"))
             + " |", "|---|---:|---:|---:|"]
    with tempfile.TemporaryDirectory() as folder:
        for name in largest:
            path = Path(folder) / f"{name}.rndl"
            path.write_bytes(pyrundle.encode(masks[name]))
            peaks = [subprocess.run([sys.executable, __file__, "--peak", op, str(path)],
                                    capture_output=True, text=True, check=True).stdout.strip()
                     for op in ("areas", "decode + np.bincount")]
            lines.append(f"| {name} | {masks[name].nbytes:,} | "
                         + " | ".join(f"{int(p):,}" for p in peaks) + " |")
    return lines


def measure_peak(operation: str, path: str) -> None:
    """Child process: peak resident memory of one call minus the resident
    memory just before it, in bytes."""
    stream = Path(path).read_bytes()
    for call in OPERATIONS.values():
        call(pyrundle.encode(np.zeros((2, 2), np.uint8)))  # load what they need first
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    before = status_kib("VmRSS")
    OPERATIONS[operation](stream)
    print((status_kib("VmHWM") - before) * 1024)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", type=Path,
                        default=PROJECT_ROOT / "docs" / "benchmark" / "beyond_decode.md")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--peak", nargs=2, metavar=("OPERATION", "STREAM"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        measure_peak(*args.peak)
        return
    masks = real_masks()
    if not masks:
        sys.exit("the real masks folder is absent")
    report = [
        "## Beyond decode: threads and statistics", "",
        f"Measured {time.strftime('%Y-%m-%d')} on {platform.processor() or platform.machine()}, "
        f"{os.cpu_count()} cores, Python {platform.python_version()}, NumPy {np.__version__}; "
        f"{len(masks)} real label images, best of {args.repeats} runs.", "",
        f"Thread scaling: the masks {SCALING_ROUNDS} times over in one call, throughput in raw "
        "mask bytes per second; the reference row shows how far a lock-free workload scales on "
        "the machine at the same time.", "",
        *thread_scaling(list(masks.values()) * SCALING_ROUNDS, args.repeats), "",
        "Statistics from the stream beside decoding and counting with NumPy (per mask).", "",
        *statistics_speed(masks, args.repeats), "",
        "Peak extra resident memory of one call (child process, kernel high-water mark; "
        "page-granular, so a few KiB is the floor).", "",
        *peak_memory(masks), "",
    ]
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text("\n".join(report))
    print("\n".join(report))


if __name__ == "__main__":
    main()
