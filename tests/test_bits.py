"""Bit packing through the test-only core module: field order, the writer's
width checks and messages, and the reader at word boundaries, at any
alignment and at the very end of the payload."""

from __future__ import annotations

import pytest

import _rundle_testing as core

# (case, (value, width) fields written, bytes after flush)
WRITES = [
    ("three fields cut at a byte boundary", [(5, 3), (2, 2), (427, 9)], "7535"),
    ("width 0 writes nothing", [(0, 0)], ""),
    ("32 bits then one", [(2**32 - 1, 32), (1, 1)], "FFFFFFFF01"),
    ("all 64 bits", [(2**64 - 1, 64)], "FFFFFFFFFFFFFFFF"),
    ("64 bits off a byte boundary", [(1, 1), (2**64 - 1, 64)], "FFFFFFFFFFFFFFFF01"),
    ("16 bits leave nothing to flush", [(0xAB, 8), (0x3, 8)], "AB03"),
    ("single bits", [(1, 1), (0, 1), (1, 1), (1, 1)], "0D"),
]


@pytest.mark.parametrize(("case", "fields", "expected"), WRITES, ids=[w[0] for w in WRITES])
def test_writer_output(case, fields, expected):
    writer = core.BitWriter()
    for value, width in fields:
        writer.write_bits(value, width)
    writer.flush()
    assert writer.output() == bytes.fromhex(expected)


def test_flush_only_appends_a_partial_byte():
    writer = core.BitWriter()
    writer.write_bits(0x1FF, 9)
    assert writer.output() == b"\xff"
    writer.flush()
    assert writer.output() == b"\xff\x01"
    writer.flush()
    assert writer.output() == b"\xff\x01"


# (value, width, message)
BAD_WRITES = [
    (1, 0, "Value 1 does not fit in 0 bits."),
    (256, 8, "Value 256 does not fit in 8 bits."),
    (2**63, 63, "Value 9223372036854775808 does not fit in 63 bits."),
    (2**64 - 1, 32, "Value 18446744073709551615 does not fit in 32 bits."),
    (0, 65, "value_bits must be less than or equal to 64, got 65"),
    (0, 2**31 - 1, "value_bits must be less than or equal to 64, got 2147483647"),
    (0, -1, "value_bits must not be negative, got -1"),
]


@pytest.mark.parametrize(("value", "width", "message"), BAD_WRITES)
def test_writer_refuses_and_stays_unchanged(value, width, message):
    writer = core.BitWriter()
    writer.write_bits(5, 3)
    with pytest.raises(ValueError) as error:
        writer.write_bits(value, width)
    assert str(error.value) == message
    # The partial byte is untouched: the next field continues right after it.
    writer.write_bits(2, 2)
    writer.flush()
    assert writer.output() == bytes([5 | 2 << 3])


def test_reader_reads_back_what_the_writer_packed():
    payload = bytes.fromhex("7535") + bytes(6)
    assert core.read_fields(payload, [3, 2, 9]) == [5, 2, 427]


def test_reader_field_across_two_words():
    # Bits 62..66 hold 0b10111: two low bits at the top of word 0, three in word 1.
    payload = (0b11 << 62).to_bytes(8, "little") + (0b101).to_bytes(8, "little")
    assert core.read_fields(payload, [62, 5, 61]) == [0, 0b10111, 0]


def test_reader_width_zero_reads_nothing():
    payload = bytes([0b101]) + bytes(7)
    assert core.read_fields(payload, [0, 1, 0, 1, 0, 1]) == [0, 1, 0, 0, 0, 1]


@pytest.mark.parametrize("offset", range(8))
def test_reader_at_every_alignment(offset):
    widths = [3, 2, 9, 13, 1, 37, 63, 8]
    values = [5, 2, 427, 8191, 1, 2**36 + 5, 2**62 + 3, 0xC3]
    writer = core.BitWriter()
    for value, width in zip(values, widths):
        writer.write_bits(value, width)
    writer.flush()
    payload = writer.output() + bytes(-len(writer.output()) % 8)
    assert core.read_fields(payload, widths, offset) == values


def test_reader_field_ending_at_the_payload_end_touches_nothing_beyond():
    # The payload's last byte sits right before an inaccessible page: any load
    # past it would fault.
    payload = bytes.fromhex("00010205524961B1")
    widths = [8, 8, 8, 8] + [2] * 16 + [0]
    fields = core.read_fields_at_page_end(payload, widths)
    assert fields[:4] == [0, 1, 2, 5] and fields[-2:] == [2, 0]
    assert core.read_fields_at_page_end(bytes(8) * 2, [63, 63, 2]) == [0, 0, 0]


@pytest.mark.parametrize(("widths", "case"), [
    ([64], "width above 63"),
    ([60, 5], "field past the end"),
    ([63, 2], "field past the end at a word boundary"),
])
def test_reader_refuses_reads_past_the_payload(widths, case):
    with pytest.raises(IndexError):
        core.read_fields_at_page_end(bytes(8), widths)
