"""Timing in interleaved rounds, and paired ratios of the results.

Every round times each task once, in a freshly shuffled order, so that a
slow patch of the machine (another process, a frequency change) falls on
all tasks of a round alike instead of on whichever codec ran then. A ratio
of two tasks is taken within each round and the median over rounds kept."""

from __future__ import annotations

import math
import time
import timeit
from typing import Hashable, Mapping, Sequence

import numpy as np


def calls_per_sample(timer: timeit.Timer, min_sample: float) -> int:
    """How many back-to-back calls make one sample last about `min_sample`
    seconds (at least one call); the first calls also warm the task up."""
    number = 1
    while (elapsed := timer.timeit(number)) < min_sample / 4:
        number *= 4
    return max(1, round(number * min_sample / elapsed))


# The fewest rounds a time budget leaves.
MIN_ROUNDS = 3


def interleaved_rounds(timers: Mapping[Hashable, timeit.Timer], rounds: int,
                       rng: np.random.Generator, min_sample: float,
                       budget: float | None = None) -> dict[Hashable, np.ndarray]:
    """Seconds per call of every task in every round (arrays of one value
    per round). With a `budget` (seconds), the rounds stop after as many as
    fit into it by the first round's length, but not before MIN_ROUNDS (nor
    after `rounds`)."""
    names = list(timers)
    numbers = {name: calls_per_sample(timers[name], min_sample) for name in names}
    seconds = {name: np.empty(rounds) for name in names}
    planned = rounds
    round_index = 0
    while round_index < planned:
        began = time.perf_counter()
        for position in rng.permutation(len(names)):
            name = names[position]
            seconds[name][round_index] = timers[name].timeit(numbers[name]) / numbers[name]
        if round_index == 0 and budget is not None:
            fitting = int(budget / (time.perf_counter() - began))
            planned = min(rounds, max(MIN_ROUNDS, fitting))
        round_index += 1
    return {name: values[:planned] for name, values in seconds.items()}


def paired_ratio(seconds: Mapping[Hashable, np.ndarray], numerator: Hashable,
                 denominator: Hashable) -> float:
    """Median over rounds of the numerator's time over the denominator's
    time in the same round."""
    return float(np.median(seconds[numerator] / seconds[denominator]))


def spread(values: Sequence[float]) -> tuple[float, float, float]:
    """Median, 25th and 75th percentile (NaN for no values)."""
    if not values:
        return math.nan, math.nan, math.nan
    low, middle, high = np.percentile(values, [25, 50, 75])
    return float(middle), float(low), float(high)
