"""Run-length lines through the test-only core module: how rows are cut into
runs, the records that lines write, the symbol table and the width rule."""

from __future__ import annotations

import pytest

import _rundle_testing as core

U = core.UNCHANGED_SYMBOL


def test_plain_line_runs():
    assert core.plain_line(bytes([7])) == ([7], [1])
    assert core.plain_line(bytes([3] * 9)) == ([3], [9])
    assert core.plain_line(bytes([0, 9, 3, 0])) == ([0, 9, 3, 0], [1, 1, 1, 1])
    assert core.plain_line(bytes([1, 1, 4, 4, 4, 1])) == ([1, 4, 1], [2, 3, 1])


# (case, row, row above, symbols, counts)
DIFF_LINES = [
    ("changed and unchanged pixels of equal value stay apart", [4, 4], [0, 4], [4, U], [1, 1]),
    ("neighbouring changed pixels of equal value join", [7, 7], [0, 5], [7], [2]),
    ("a row that differs everywhere cuts like a plain line", [1, 1, 2], [0, 0, 1], [1, 2], [2, 1]),
    ("a row equal to the row above", [3, 1, 4, 1, 5], [3, 1, 4, 1, 5], [U], [5]),
    ("unchanged start", [1, 2, 9], [1, 2, 3], [U, 9], [2, 1]),
    ("unchanged tail", [9, 2, 3], [1, 2, 3], [9, U], [1, 2]),
    ("width 1, unchanged", [6], [6], [U], [1]),
    ("width 1, changed", [6], [5], [6], [1]),
    ("the worked example's row 2", [1, 4, 4, 4], [1, 1, 4, 4], [U, 4, U], [1, 1, 2]),
]


@pytest.mark.parametrize(("case", "row", "above", "symbols", "counts"), DIFF_LINES,
                         ids=[d[0] for d in DIFF_LINES])
def test_diff_line_runs(case, row, above, symbols, counts):
    assert core.diff_line(bytes(row), bytes(above)) == (symbols, counts)


def bits_of(fields):
    """(value, width) pairs packed LSB first, flushed to whole bytes."""
    writer = core.BitWriter()
    for value, width in fields:
        writer.write_bits(value, width)
    writer.flush()
    return writer.output()


# (case, kind, symbols, counts, table, (S, C, L), expected fields)
RECORDS = [
    ("worked example row 0", "plain", [1, 4], [2, 2], [1, 4], (1, 3, 2),
     [(2, 2), (0, 1), (2, 3), (1, 1), (2, 3)]),
    ("worked example row 1: equal to the row above", "diff", [U], [4], [1, 4], (1, 3, 2),
     [(0, 2)]),
    ("worked example row 2: the tail leaves no trace", "diff", [U, 4, U], [1, 1, 2], [1, 4],
     (1, 3, 2), [(1, 2), (1, 3), (1, 1), (1, 3)]),
    ("width 1 changed: skip 0", "diff", [6], [1], [5, 6], (1, 1, 1),
     [(1, 1), (0, 1), (1, 1), (1, 1)]),
    ("two changed runs back to back: second skip 0", "diff", [U, 3, 9, U], [1, 1, 1, 1],
     [0, 3, 9], (2, 3, 3), [(2, 3), (1, 3), (1, 2), (1, 3), (0, 3), (2, 2), (1, 3)]),
    ("one symbol: no index bits", "plain", [5], [3], [5], (0, 2, 1), [(1, 1), (3, 2)]),
]


@pytest.mark.parametrize(("case", "kind", "symbols", "counts", "table", "widths", "fields"),
                         RECORDS, ids=[r[0] for r in RECORDS])
def test_line_records(case, kind, symbols, counts, table, widths, fields):
    assert core.write_line(kind, symbols, counts, table, *widths) == bits_of(fields)


def test_collect_unique_symbols_sorts_and_skips_unchanged():
    assert core.collect_unique_symbols([[9, 3, 9], [U, 200, U, 3], [U], [0]]) == [0, 3, 9, 200]
    assert core.collect_unique_symbols([[U]]) == []
    assert core.collect_unique_symbols([[300, 255, 2**31]]) == [255, 300, 2**31]


@pytest.mark.parametrize(("x", "width"), [
    (0, 0), (1, 1), (2, 2), (3, 2), (4, 3), (7, 3), (128, 8), (255, 8), (256, 9), (511, 9),
    (2**31 - 1, 31), (2**31, 32), (2**32 - 1, 32),
])
def test_bit_width(x, width):
    assert core.bit_width(x) == width
