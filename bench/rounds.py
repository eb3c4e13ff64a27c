"""Timing in interleaved rounds, and paired ratios of the results.

Every round times each task once, in a freshly shuffled order, so that a
slow patch of the machine (another process, a frequency change) falls on
all tasks of a round alike instead of on whichever codec ran then. A ratio
of two tasks is taken within each round and the median over rounds kept.
A task may be given fewer rounds than the others (a slow codec): it runs in
the first rounds only, and its ratios pair the rounds that both tasks ran."""

from __future__ import annotations

import math
import time
import timeit
from typing import Hashable, Mapping, Sequence

import numpy as np


def calls_per_sample(timer: timeit.Timer, min_sample: float,
                     known: float | None = None) -> int:
    """How many back-to-back calls make one sample last about `min_sample`
    seconds (at least one call); the first calls also warm the task up.
    `known`: seconds one call was already seen to take (a call that has run
    once, so is warm); one that long is sampled one call at a time without
    calling it again here."""
    if known is not None and known >= min_sample:
        return 1
    number = 1
    while (elapsed := timer.timeit(number)) < min_sample / 4:
        number *= 4
    return max(1, round(number * min_sample / elapsed))


# The fewest rounds a time budget leaves a task (a limited task: one).
MIN_ROUNDS = 3


def rounds_of(limits: Mapping[Hashable, int], name: Hashable, planned: int,
              rounds: int) -> int:
    """The rounds a task runs when `planned` are planned out of `rounds`: a
    limited task the planned ones up to its limit (at least one), every
    other task the planned ones but at least MIN_ROUNDS (nor more than
    `rounds`)."""
    if name in limits:
        return max(1, min(planned, limits[name]))
    return min(rounds, max(MIN_ROUNDS, planned))


def planned_rounds(first: Mapping[Hashable, float], limits: Mapping[Hashable, int],
                   rounds: int, budget: float | None) -> int:
    """The most rounds, up to `rounds`, whose tasks (by rounds_of) fit into
    `budget` seconds by the seconds each task's sample took in the first
    round (`first`); at least one."""
    if budget is None:
        return rounds
    planned = 1
    while planned < rounds:
        cost = sum(seconds * rounds_of(limits, name, planned + 1, rounds)
                   for name, seconds in first.items())
        if cost > budget:
            break
        planned += 1
    return planned


def interleaved_rounds(timers: Mapping[Hashable, timeit.Timer], rounds: int,
                       rng: np.random.Generator, min_sample: float,
                       budget: float | None = None,
                       limits: Mapping[Hashable, int] | None = None,
                       known: Mapping[Hashable, float] | None = None,
                       ) -> dict[Hashable, np.ndarray]:
    """Seconds per call of every task in every round it ran (arrays of one
    value per round, the first rounds). `limits`: the most rounds of some
    tasks (a slow codec's budget), which run in the first rounds only.
    `known`: seconds one call of some tasks was already seen to take (see
    calls_per_sample). With a `budget` (seconds), the rounds stop after as
    many as fit into it by the first round's samples, but not before
    MIN_ROUNDS (a limited task: one; nor after `rounds`); a task's limit
    always holds."""
    limits = dict(limits or {})
    known = known or {}
    names = list(timers)
    numbers = {name: calls_per_sample(timers[name], min_sample, known.get(name))
               for name in names}
    seconds = {name: np.empty(rounds) for name in names}
    first: dict[Hashable, float] = {}
    planned = last = rounds
    round_index = 0
    while round_index < last:
        running = [name for name in names
                   if rounds_of(limits, name, planned, rounds) > round_index]
        for position in rng.permutation(len(running)):
            name = running[position]
            began = time.perf_counter()
            seconds[name][round_index] = timers[name].timeit(numbers[name]) / numbers[name]
            if round_index == 0:
                first[name] = time.perf_counter() - began
        if round_index == 0:
            planned = planned_rounds(first, limits, rounds, budget)
            last = max(rounds_of(limits, name, planned, rounds) for name in names)
        round_index += 1
    return {name: values[:rounds_of(limits, name, planned, rounds)]
            for name, values in seconds.items()}


def paired_ratio(seconds: Mapping[Hashable, np.ndarray], numerator: Hashable,
                 denominator: Hashable) -> float:
    """Median over rounds of the numerator's time over the denominator's
    time in the same round (the rounds that both ran)."""
    count = min(len(seconds[numerator]), len(seconds[denominator]))
    return float(np.median(seconds[numerator][:count] / seconds[denominator][:count]))


def spread(values: Sequence[float]) -> tuple[float, float, float]:
    """Median, 25th and 75th percentile (NaN for no values)."""
    if not len(values):
        return math.nan, math.nan, math.nan
    low, middle, high = np.percentile(values, [25, 50, 75])
    return float(middle), float(low), float(high)
