"""How encode_many and decode_many scale from one thread to two on the real
one-byte label images.

Usage: batches.py [--rounds N] [--repeat N] [--label TEXT]

The batch is the 38 real one-byte masks of ../shared/data/masks, each
`--repeat` times (default 6), in stream versions 1 and 3. Every output is
checked first (the streams byte for byte against ``encode``, the masks
against the originals). Then each call (encode_many, decode_many into new
arrays, decode_many into one reused stack; one and two threads) runs once
per round, in a freshly shuffled order, for `--rounds` rounds; the
speed-up is the median over rounds of the one-thread time over the
two-thread time of the same round, with the 25th-75th percentile. Prints a
markdown table.
"""

from __future__ import annotations

import argparse
import platform
import sys
import timeit
from pathlib import Path

import numpy as np

import pyrundle

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mask_sets import real_masks  # noqa: E402
from rounds import interleaved_rounds, spread  # noqa: E402

VERSIONS = (1, 3)
THREADS = (1, 2)
CALLS = ("encode_many", "decode_many", "decode_many out")


def arguments(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15, help="rounds (default 15)")
    parser.add_argument("--repeat", type=int, default=6,
                        help="times each mask is in the batch (default 6)")
    parser.add_argument("--label", default="", help="a line printed above the table")
    return parser.parse_args(argv)


def by_shape(masks: list[np.ndarray]) -> list[list[np.ndarray]]:
    """The masks in groups of one shape, in order of first appearance."""
    groups: dict[tuple[int, ...], list[np.ndarray]] = {}
    for mask in masks:
        groups.setdefault(mask.shape, []).append(mask)
    return list(groups.values())


def batch_tasks(masks: list[np.ndarray], version: int) -> dict[tuple[str, int], timeit.Timer]:
    """The timed calls of one version, each output checked first. The
    stacked decoding decodes each group of masks of one shape into a stack
    of its own, reused from call to call."""
    streams = [pyrundle.encode(mask, version=version) for mask in masks]
    groups = [([pyrundle.encode(mask, version=version) for mask in group],
               np.empty((len(group), *group[0].shape), np.uint8), np.stack(group))
              for group in by_shape(masks)]
    for threads in THREADS:
        assert pyrundle.encode_many(masks, threads=threads, version=version) == streams
        decoded = pyrundle.decode_many(streams, threads=threads)
        assert all(np.array_equal(a, b) for a, b in zip(decoded, masks))
        for group_streams, stack, expected in groups:
            stack[:] = 0
            pyrundle.decode_many(group_streams, threads=threads, out=stack)
            assert np.array_equal(stack, expected)

    def stacked(threads: int) -> None:
        for group_streams, stack, _ in groups:
            pyrundle.decode_many(group_streams, threads=threads, out=stack)

    tasks = {}
    for threads in THREADS:
        tasks[("encode_many", threads)] = timeit.Timer(
            lambda t=threads: pyrundle.encode_many(masks, threads=t, version=version))
        tasks[("decode_many", threads)] = timeit.Timer(
            lambda t=threads: pyrundle.decode_many(streams, threads=t))
        tasks[("decode_many out", threads)] = timeit.Timer(lambda t=threads: stacked(t))
    return tasks


def main(argv=None) -> int:
    options = arguments(argv)
    real = list(real_masks().values())
    if not real:
        print("no real masks found in ../shared/data/masks", file=sys.stderr)
        return 1
    masks = real * options.repeat
    timers = {}
    for version in VERSIONS:
        for (call, threads), timer in batch_tasks(masks, version).items():
            timers[(call, version, threads)] = timer
    seconds = interleaved_rounds(timers, options.rounds, np.random.default_rng(7), 0.2)
    megabytes = sum(mask.nbytes for mask in masks) / 1e6
    if options.label:
        print(options.label)
        print()
    print(f"{len(real)} real one-byte masks, each {options.repeat} times "
          f"({megabytes:,.0f} MB a batch); {options.rounds} rounds; "
          f"pyrundle {pyrundle.__version__}, Python {platform.python_version()}")
    print()
    print("| call | version | 1 thread (ms) | 2 threads (ms) | speed-up, median [25-75 %] |")
    print("|---|---:|---:|---:|---|")
    for call in CALLS:
        for version in VERSIONS:
            one, two = seconds[(call, version, 1)], seconds[(call, version, 2)]
            count = min(len(one), len(two))
            middle, low, high = spread(one[:count] / two[:count])
            print(f"| {call} | {version} | {np.median(one) * 1e3:,.1f} | "
                  f"{np.median(two) * 1e3:,.1f} | {middle:.2f}x [{low:.2f}-{high:.2f}] |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
