"""The benchmarks' own machinery: the wide label images they read, the time
budget of the interleaved rounds and the 8-bit figures that the wide-label
report sets its aims by."""

from __future__ import annotations

from pathlib import Path
from timeit import Timer

import numpy as np
import pytest

import mask_sets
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
