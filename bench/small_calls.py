"""The fixed cost of one package call on a tiny mask: `pyrundle.encode` and
`pyrundle.decode` of an 8 x 8 uint8 mask, each over the time of
`np.empty((8, 8), np.uint8)`, as a markdown table.

Every round times the three calls once, in a freshly shuffled order, and
takes each call's ratio to `np.empty` within the round; the table gives the
median ratio over the rounds with its 25th-75th percentile, and the median
time of each call. Many rounds, so that a busy patch of a shared machine
falls on few of them.

    .venv/bin/python bench/small_calls.py [--rounds 201] [--sample 0.02]
"""

from __future__ import annotations

import argparse
import random
import timeit

import numpy as np

import pyrundle

MASK = np.zeros((8, 8), np.uint8)
MASK[np.triu_indices(8)] = 1  # two labels split along a diagonal
STREAM = pyrundle.encode(MASK)

CALLS = {
    "np.empty((8, 8), np.uint8)": lambda: np.empty((8, 8), np.uint8),
    "pyrundle.encode(mask)": lambda: pyrundle.encode(MASK),
    "pyrundle.decode(stream)": lambda: pyrundle.decode(STREAM),
}
BASELINE = "np.empty((8, 8), np.uint8)"


def calls_per_sample(timer: timeit.Timer, seconds: float) -> int:
    number = 1
    while (elapsed := timer.timeit(number)) < seconds / 4:
        number *= 4
    return max(1, round(number * seconds / elapsed))


def measure(rounds: int, sample: float, seed: int = 8) -> dict[str, list[float]]:
    """Seconds per call of every call, one sample per round."""
    timers = {name: timeit.Timer(call) for name, call in CALLS.items()}
    numbers = {name: calls_per_sample(timer, sample) for name, timer in timers.items()}
    order = list(CALLS)
    shuffle = random.Random(seed).shuffle
    times: dict[str, list[float]] = {name: [] for name in CALLS}
    for _ in range(rounds):
        shuffle(order)
        for name in order:
            times[name].append(timers[name].timeit(numbers[name]) / numbers[name])
    return times


def table(times: dict[str, list[float]]) -> str:
    base = np.array(times[BASELINE])
    lines = ["| call | median time | ratio to np.empty (median, 25th-75th) |",
             "|---|---:|---:|"]
    for name, seconds in times.items():
        ratios = np.array(seconds) / base
        low, mid, high = np.percentile(ratios, [25, 50, 75])
        lines.append(f"| `{name}` | {np.median(seconds) * 1e9:.0f} ns | "
                     f"{mid:.2f} ({low:.2f}-{high:.2f}) |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=201)
    parser.add_argument("--sample", type=float, default=0.02,
                        help="seconds one sample of one call lasts")
    args = parser.parse_args()
    assert np.array_equal(pyrundle.decode(STREAM), MASK)
    print(f"{args.rounds} interleaved rounds, samples of about {args.sample * 1e3:g} ms\n")
    print(table(measure(args.rounds, args.sample)))


if __name__ == "__main__":
    main()
