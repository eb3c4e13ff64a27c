"""The benchmarks' own machinery: the wide label images they read, the time
budget and per-task limits of the interleaved rounds, paired ratios and
spreads, the refusal of a codec that does not decode back before it is
timed, the peers of the real sets on small synthetic masks (each skipped
when its package is not installed), the real sets' report, and the 8-bit
figures that the wide-label report sets its aims by."""

from __future__ import annotations

import dataclasses
from pathlib import Path
from timeit import Timer

import numpy as np
import pytest

import mask_sets
import measure
import peers
import report
import rounds


def described_wide_masks() -> list[tuple[str, tuple[int, int], int, int]]:
    """(file stem, shape, distinct values, largest value) of every image in
    the table of the wide masks' SOURCES.md."""
    sources = mask_sets.REAL_MASKS16_DIR / "SOURCES.md"
    described = []
    for line in sources.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) > 5 and cells[0].endswith((".png", ".npy")):
            height, width = (int(size) for size in cells[1].split("x"))
            described.append((Path(cells[0]).stem, (height, width), int(cells[3]),
                              int(cells[5])))
    return described


def test_wide_label_images_read_as_their_sources_describe(real_masks16):
    described = described_wide_masks()
    assert {stem for stem, *_ in described} == set(real_masks16)
    for stem, shape, distinct, largest in described:
        mask = real_masks16[stem]
        assert mask.dtype == (np.uint32 if largest > 65535 else np.uint16), stem
        assert mask.shape == shape, stem
        assert len(np.unique(mask)) == distinct, stem
        assert int(mask.max()) == largest, stem


@pytest.mark.parametrize("asked, budget, kept", [
    (7, None, 7),                   # no budget: every round
    (7, 1e9, 7),                    # a budget they fit into
    (7, 0.0, rounds.MIN_ROUNDS),    # a budget exceeded at once: the fewest rounds
    (2, 0.0, 2),                    # never more rounds than asked for
])
def test_rounds_stop_at_the_time_budget(asked, budget, kept):
    timers = {"one": Timer(lambda: None), "other": Timer(lambda: [0] * 10)}
    seconds = rounds.interleaved_rounds(timers, asked, np.random.default_rng(0), 1e-5, budget)
    for values in seconds.values():
        assert len(values) == kept and (values > 0).all()


def test_wide_report_finds_every_speed_ratio_of_the_8_bit_report():
    figures = report.eight_bit_figures(mask_sets.PROJECT_ROOT / "docs" / "benchmark" /
                                       "benchmark.md")
    assert set(figures) == set(report.SPEED_AIMS)
    assert all(figure > 0 for figure in figures.values())


# The interleaved rounds' per-task limits and the paired ratios.

def no_op_timers(*names) -> dict:
    return {name: Timer(lambda: None) for name in names}


@pytest.mark.parametrize("asked, budget, limit, kept_fast, kept_slow", [
    (7, None, 2, 7, 2),                      # no budget: every round, the slow one its limit
    (7, None, 9, 7, 7),                      # a limit above the rounds asked for
    (7, 1e9, 2, 7, 2),                       # a budget they fit into
    (7, 0.0, 2, rounds.MIN_ROUNDS, 1),       # a budget exceeded at once: the fewest of each
    (2, 0.0, 5, 2, 1),                       # never more rounds than asked for
])
def test_a_limited_task_runs_the_first_rounds_only(asked, budget, limit, kept_fast, kept_slow):
    calls = {"fast": 0, "slow": 0}

    def counting(name):
        def call():
            calls[name] += 1
        return Timer(call)

    timers = {"fast": counting("fast"), "slow": counting("slow")}
    # A known call time above the sample length: one call per sample, no warming calls.
    seconds = rounds.interleaved_rounds(timers, asked, np.random.default_rng(0), 1e-9, budget,
                                        limits={"slow": limit},
                                        known={"fast": 1.0, "slow": 1.0})
    assert len(seconds["fast"]) == kept_fast and len(seconds["slow"]) == kept_slow
    assert calls == {"fast": kept_fast, "slow": kept_slow}
    assert (seconds["fast"] > 0).all() and (seconds["slow"] > 0).all()


@pytest.mark.parametrize("first, limits, asked, budget, planned", [
    ({"a": 1.0, "b": 1.0}, {}, 10, None, 10),       # no budget
    ({"a": 1.0, "b": 1.0}, {}, 10, 10.0, 5),        # 5 rounds of 2 s
    ({"a": 1.0, "b": 1.0}, {}, 10, 9.9, 4),
    ({"a": 1.0, "b": 1.0}, {}, 10, 0.0, 1),         # the floor of each task is rounds_of's
    ({"a": 1.0, "b": 4.0}, {"b": 1}, 10, 10.0, 6),  # b once (4 s), a six times
    ({"a": 1.0, "b": 4.0}, {"b": 2}, 10, 10.0, 1),  # a's floor of three rounds and b twice: 11 s
    ({"a": 1.0, "b": 4.0}, {"b": 2}, 10, 11.0, 3),
    ({"a": 0.1}, {}, 10, 100.0, 10),                # never more than asked for
])
def test_planned_rounds_fit_the_budget(first, limits, asked, budget, planned):
    assert rounds.planned_rounds(first, limits, asked, budget) == planned


@pytest.mark.parametrize("limits, name, planned, asked, expected", [
    ({}, "a", 1, 10, rounds.MIN_ROUNDS),     # an unlimited task keeps the floor
    ({}, "a", 6, 10, 6),
    ({}, "a", 1, 2, 2),                      # but not above the rounds asked for
    ({"a": 4}, "a", 1, 10, 1),               # a limited task's floor is one round
    ({"a": 4}, "a", 6, 10, 4),               # and its limit holds
    ({"a": 0}, "a", 6, 10, 1),               # every task runs at least once
])
def test_rounds_of_a_task(limits, name, planned, asked, expected):
    assert rounds.rounds_of(limits, name, planned, asked) == expected


def test_paired_ratios_pair_the_rounds_both_ran():
    seconds = {"long": np.array([2.0, 4.0, 6.0, 100.0, 100.0]), "short": np.array([1.0, 1.0, 2.0])}
    # Per round 2, 4, 3: the median 3; the last two rounds of "long" have no partner.
    assert rounds.paired_ratio(seconds, "long", "short") == 3.0
    assert rounds.paired_ratio(seconds, "short", "long") == pytest.approx(1 / 3)


@pytest.mark.parametrize("values, expected", [
    ([5.0], (5.0, 5.0, 5.0)),
    ([4.0, 1.0, 3.0, 2.0, 5.0], (3.0, 2.0, 4.0)),
    ([1.0, 2.0, 3.0, 4.0], (2.5, 1.75, 3.25)),   # linear interpolation between ranks
    (np.array([10.0, 0.0]), (5.0, 2.5, 7.5)),
])
def test_spread_is_the_median_and_quartiles(values, expected):
    assert rounds.spread(values) == pytest.approx(expected)


def test_spread_of_nothing_is_not_a_number():
    assert all(np.isnan(value) for value in rounds.spread([]))


# Verifying the codecs before timing them.

def two_label_mask(dtype=np.uint8, shape=(24, 40)) -> np.ndarray:
    mask = np.zeros(shape, dtype=dtype)
    mask[5:17, 9:30] = 3
    return mask


class CountingCodec:
    """A codec over the mask's raw bytes whose decoder may be made wrong in
    one way; counts its calls."""

    def __init__(self, name: str, fault: str | None = None):
        self.name, self.fault, self.calls = name, fault, 0

    def codec(self) -> peers.Codec:
        return peers.Codec(self.name, self.encode, self.decode)

    def encode(self, mask):
        self.calls += 1
        if self.fault == "raises":
            raise ValueError("this codec takes no masks")
        self.dtype = mask.dtype
        return mask.tobytes()

    def decode(self, blob, shape):
        self.calls += 1
        back = np.frombuffer(blob, self.dtype).reshape(shape).copy()
        if self.fault == "pixel":
            back[-1, -1] += 1
        elif self.fault == "dtype":
            back = back.astype(np.int64)
        elif self.fault == "shape":
            back = back.reshape(shape[1], shape[0])
        elif self.fault == "list":
            back = back.tolist()
        return back


@pytest.mark.parametrize("fault, reason", [
    ("pixel", "decodes 1 pixels wrongly"),
    ("dtype", "decodes to int64, not uint8"),
    ("shape", "decodes to shape (40, 24), not (24, 40)"),
    ("list", "decodes to list, not an array"),
    ("raises", "fails: ValueError: this codec takes no masks"),
])
def test_a_codec_that_decodes_wrongly_is_refused_before_timing(fault, reason):
    good, bad = CountingCodec("good"), CountingCodec("bad", fault)
    checked = measure.verified_timers(two_label_mask(), [good.codec(), bad.codec()])
    assert checked.refused == {"bad": reason}
    assert set(checked.sizes) == {"good"}
    assert not any("bad" in key for key in checked.timers if isinstance(key, tuple))
    settings = measure.Settings(3, 1e-5, np.random.default_rng(0))
    calls = bad.calls
    rows, refused = measure.real_set_rows("class", "mask", two_label_mask(),
                                          [good.codec(), bad.codec()], settings)
    assert [row["codec"] for row in rows] == ["good"] and refused == {"bad": reason}
    assert bad.calls - calls <= 2  # the verifying calls alone, no timed ones


def test_the_older_benchmarks_still_end_on_a_wrong_decoding():
    with pytest.raises(SystemExit, match="bad does not decode mask back"):
        measure.checked_timers("mask", two_label_mask(), [CountingCodec("bad", "pixel").codec()])


def test_real_set_rows_pair_speeds_with_zstd1_and_limit_the_slow_codecs():
    codecs = [dataclasses.replace(CountingCodec(name).codec(), slow=slow)
              for name, slow in (("zstd-1", False), ("other", False), ("slowpoke", True))]
    settings = measure.Settings(5, 1e-5, np.random.default_rng(0), slow_rounds=2)
    rows, refused = measure.real_set_rows("class", "mask", two_label_mask(np.uint16), codecs,
                                          settings)
    by_codec = {row["codec"]: row for row in rows}
    assert not refused and set(by_codec) == {"zstd-1", "other", "slowpoke"}
    assert {name: row["rounds"] for name, row in by_codec.items()} == \
        {"zstd-1": 5, "other": 5, "slowpoke": 2}
    assert by_codec["zstd-1"]["encode_vs_zstd1"] == by_codec["zstd-1"]["decode_vs_zstd1"] == 1
    for row in rows:
        assert row["raw"] == 2 * 24 * 40 and row["size"] == row["raw"] and row["dtype"] == "uint16"
        assert all(row[key] > 0 for key in ("encode", "decode", "encode_vs_zstd1",
                                            "decode_vs_zstd1", "encode_floor", "decode_floor"))
