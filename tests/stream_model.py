"""A slow, plainly correct model of the stream format, written from the rules
alone, to cross-check the codec and to hand-make streams for tests."""

from __future__ import annotations

import struct

import numpy as np

UNCHANGED = "unchanged"


def pack_fields(fields: list[tuple[int, int]]) -> bytes:
    """(value, width) pairs packed least significant bit first, zero-filled
    to a multiple of 8 bytes."""
    accumulator, position = 0, 0
    for value, width in fields:
        assert 0 <= value < (1 << width) or (width == 0 and value == 0)
        accumulator |= value << position
        position += width
    words = -(-position // 64)
    return accumulator.to_bytes(8 * words, "little")


def header_bytes(symbol_bits: int, count_bits: int, line_count_bits: int, symbols: int,
                 height: int, width: int, magic: bytes = b"rndl", version: int = 1) -> bytes:
    return magic + struct.pack("<BBBBIII", version, symbol_bits, count_bits, line_count_bits,
                               symbols, height, width)


def cut_runs(values: list) -> list[list]:
    """[value, length] for each stretch of equal neighbouring values."""
    runs: list[list] = []
    for value in values:
        if runs and runs[-1][0] == value:
            runs[-1][1] += 1
        else:
            runs.append([value, 1])
    return runs


def encode_model(mask: np.ndarray) -> bytes:
    height, width = mask.shape
    rows = mask.tolist()
    lines = [cut_runs(rows[0])]
    for above, row in zip(rows, rows[1:]):
        lines.append(cut_runs([UNCHANGED if p == a else p for p, a in zip(row, above)]))
    table = sorted({value for line in lines for value, _ in line if value != UNCHANGED})
    index = {value: i for i, value in enumerate(table)}
    s = (len(table) - 1).bit_length()
    c = max(length for line in lines for _, length in line).bit_length()
    l = max(len(line) for line in lines).bit_length()
    fields = [(value, 8) for value in table]
    fields.append((len(lines[0]), l))
    for value, length in lines[0]:
        fields += [(index[value], s), (length, c)]
    for line in lines[1:]:
        changed = [run for run in line if run[0] != UNCHANGED]
        fields.append((len(changed), l))
        skip = 0
        for value, length in line:
            if value == UNCHANGED:
                skip = length
            else:
                fields += [(skip, c), (index[value], s), (length, c)]
                skip = 0
    return header_bytes(s, c, l, len(table), height, width) + pack_fields(fields)
