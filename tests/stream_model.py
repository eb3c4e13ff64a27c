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


def plain_record(line: list[list], index: dict, s: int, c: int, l: int) -> list[tuple[int, int]]:
    """The fields of a record of all the line's runs (row 0, key rows)."""
    fields = [(len(line), l)]
    for value, length in line:
        fields += [(index[value], s), (length, c)]
    return fields


def changed_record(line: list[list], index: dict, s: int, c: int,
                   l: int) -> list[tuple[int, int]]:
    """The fields of a later row's record: its changed runs, each after the
    unchanged stretch before it."""
    changed = [run for run in line if run[0] != UNCHANGED]
    fields = [(len(changed), l)]
    skip = 0
    for value, length in line:
        if value == UNCHANGED:
            skip = length
        else:
            fields += [(skip, c), (index[value], s), (length, c)]
            skip = 0
    return fields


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
    fields += plain_record(lines[0], index, s, c, l)
    for line in lines[1:]:
        fields += changed_record(line, index, s, c, l)
    return header_bytes(s, c, l, len(table), height, width) + pack_fields(fields)


# Version 2: wider labels, key rows with an index of where their records
# start, and a CRC-32C checksum over every byte before it.

V2_HEADER_SIZE = 24
CHECKSUM_SIZE = 4
MAX_KEY_ROW_INTERVAL = 65535
MAX_FIELD_WIDTH = 63

# label_type -> dtype; the label size B is dtype.itemsize.
LABEL_TYPES = {1: np.dtype(np.uint8), 2: np.dtype(np.uint16), 3: np.dtype(np.uint32),
               4: np.dtype(np.uint64), 5: np.dtype(np.int8), 6: np.dtype(np.int16),
               7: np.dtype(np.int32), 8: np.dtype(np.int64), 9: np.dtype(np.bool_)}


def label_limits(dtype: np.dtype) -> tuple[int, int]:
    """The smallest and largest label of a label dtype (bool: 0 and 1)."""
    if dtype == np.bool_:
        return 0, 1
    info = np.iinfo(dtype)
    return int(info.min), int(info.max)


def largest_label(dtype: np.dtype) -> int:
    """The largest bit pattern a table entry of the label type may hold."""
    return 1 if dtype == np.bool_ else (1 << (8 * dtype.itemsize)) - 1


def label_type_of(dtype: np.dtype) -> int:
    for label_type, known in LABEL_TYPES.items():
        if known == dtype:
            return label_type
    raise TypeError(f"no label type for dtype {dtype}")


def unsigned_dtype(dtype: np.dtype) -> np.dtype:
    """The unsigned dtype of the same size, holding the labels' bit patterns."""
    return np.dtype(f"<u{dtype.itemsize}")


def crc32c(data: bytes) -> int:
    import google_crc32c  # the test extra installs it
    return google_crc32c.value(data)


def header_bytes_v2(symbol_bits: int, count_bits: int, line_count_bits: int, symbols: int,
                    height: int, width: int, label_type: int, key_row_interval: int,
                    reserved: int = 0, magic: bytes = b"rndl", version: int = 2) -> bytes:
    return magic + struct.pack("<BBBBIIIBBH", version, symbol_bits, count_bits, line_count_bits,
                               symbols, height, width, label_type, reserved, key_row_interval)


def is_key_row(row: int, key_row_interval: int) -> bool:
    return key_row_interval > 0 and row > 0 and row % key_row_interval == 0


def key_row_count(height: int, width: int, key_row_interval: int) -> int:
    if key_row_interval == 0 or height == 0 or width == 0:
        return 0
    return (height - 1) // key_row_interval


def with_checksum(data: bytes) -> bytes:
    return data + struct.pack("<I", crc32c(data))


def resealed(stream: bytes, offset: int, replacement: bytes) -> bytes:
    """A version-2 or version-3 stream with bytes replaced at `offset` and its
    checksum made right again, so that a check other than the checksum has to
    find the fault."""
    body = bytearray(stream[:-4])
    body[offset:offset + len(replacement)] = replacement
    return with_checksum(bytes(body))


def encode_model_v2(mask: np.ndarray, key_row_interval: int) -> bytes:
    label_type = label_type_of(mask.dtype)
    if not 0 <= key_row_interval <= MAX_KEY_ROW_INTERVAL:
        raise ValueError(f"key_row_interval {key_row_interval} is not in 0 to 65535")
    height, width = mask.shape
    if height == 0 or width == 0:
        return with_checksum(header_bytes_v2(0, 0, 0, 0, height, width, label_type, 0))
    label_bits = 8 * mask.dtype.itemsize
    rows = np.ascontiguousarray(mask).view(unsigned_dtype(mask.dtype)).tolist()
    # Row 0 and key rows: all their runs; other rows: runs against the row above.
    lines = [cut_runs(rows[0])]
    for row in range(1, height):
        if is_key_row(row, key_row_interval):
            lines.append(cut_runs(rows[row]))
        else:
            lines.append(cut_runs([UNCHANGED if p == a else p
                                   for p, a in zip(rows[row], rows[row - 1])]))
    table = sorted({value for line in lines for value, _ in line if value != UNCHANGED})
    index = {value: i for i, value in enumerate(table)}
    s = (len(table) - 1).bit_length()
    c = max(length for line in lines for _, length in line).bit_length()
    l = max(len(line) for line in lines).bit_length()
    fields = [(value, label_bits) for value in table]
    key_row_positions = []
    for row, line in enumerate(lines):
        if row == 0 or is_key_row(row, key_row_interval):
            if row > 0:
                key_row_positions.append(sum(width for _, width in fields))
            fields += plain_record(line, index, s, c, l)
        else:
            fields += changed_record(line, index, s, c, l)
    header = header_bytes_v2(s, c, l, len(table), height, width, label_type, key_row_interval)
    key_row_index = b"".join(struct.pack("<Q", position) for position in key_row_positions)
    return with_checksum(header + pack_fields(fields) + key_row_index)


def corrupt(what: str) -> ValueError:
    return ValueError("Corrupt stream: " + what)


class PayloadReader:
    """Reads fields least significant bit first from a payload of 64-bit
    little-endian words, refusing a field that would end past the payload."""

    def __init__(self, payload: bytes):
        self.bits = int.from_bytes(payload, "little")
        self.size = 8 * len(payload)
        self.position = 0

    def remaining(self) -> int:
        return self.size - self.position

    def read(self, width: int, row: int) -> int:
        if width > self.remaining():
            raise corrupt(f"the payload ends inside the record of row {row}.")
        value = (self.bits >> self.position) & ((1 << width) - 1)
        self.position += width
        return value


def accept_header_v2(stream: bytes) -> tuple:
    """The acceptance checks of a version-2 stream, in order; returns the
    header fields, the key row index and the payload."""
    size = len(stream)
    if size < 20:
        raise ValueError("Data is not a valid rundle file. Header is missing.")
    if (size - 20) % 8 != 0:
        raise ValueError("Data is not aligned.")
    if stream[:4] != b"rndl":
        raise ValueError("File is not a valid rundle file.")
    if stream[4] not in (1, 2):
        raise ValueError("This file was created with a different version of rundle.")
    if stream[4] != 2:
        raise ValueError("the version-2 model reads only version-2 streams")
    if size < V2_HEADER_SIZE + CHECKSUM_SIZE:
        raise ValueError("Data is not a valid rundle file. Header is missing.")
    (s, c, l, symbols, height, width, label_type, reserved,
     key_row_interval) = struct.unpack_from("<BBBIIIBBH", stream, 5)
    if label_type not in LABEL_TYPES:
        raise corrupt(f"the label type {label_type} is not one of 1 to 9.")
    if reserved != 0:
        raise corrupt(f"the reserved byte 21 holds {reserved}, not 0.")
    if (height == 0 or width == 0) and key_row_interval != 0:
        raise corrupt(f"a mask without pixels has the key row interval {key_row_interval}, "
                      "not 0.")
    key_rows = key_row_count(height, width, key_row_interval)
    index_start = size - CHECKSUM_SIZE - 8 * key_rows
    if index_start < V2_HEADER_SIZE:
        raise corrupt(f"a stream of {size} bytes is too short for the header, a key row "
                      f"index of {key_rows} entries and the checksum.")
    stored = struct.unpack_from("<I", stream, size - CHECKSUM_SIZE)[0]
    computed = crc32c(stream[:size - CHECKSUM_SIZE])
    if stored != computed:
        raise corrupt(f"the checksum 0x{stored:08x} stored in the stream does not match "
                      f"0x{computed:08x} computed from its bytes.")
    key_row_index = list(struct.unpack_from(f"<{key_rows}Q", stream, index_start))
    payload = stream[V2_HEADER_SIZE:index_start]
    return (s, c, l, symbols, height, width, LABEL_TYPES[label_type], key_row_interval,
            key_row_index, payload)


def check_payload_bounds_v2(s: int, c: int, l: int, symbols: int, height: int, width: int,
                            label_bits: int, payload_bytes: int) -> None:
    """Version 1's constant-time bounds, with table entries of label_bits."""
    for name, bits in (("symbol_bit_width", s), ("count_bit_width", c),
                       ("line_count_bit_width", l)):
        if bits > MAX_FIELD_WIDTH:
            raise corrupt(f"{name} of {bits} bits exceeds the limit of 63 bits.")
    needed = label_bits * symbols + l
    if height != 0 and width != 0:
        longest_run, most_runs = (1 << c) - 1, (1 << l) - 1
        if longest_run == 0 or most_runs == 0:
            raise corrupt(f"row 0 cannot cover {width} columns with {l}-bit run counts and "
                          f"{c}-bit run lengths.")
        row0_runs = -(-width // longest_run)
        if row0_runs > most_runs:
            raise corrupt(f"row 0 needs at least {row0_runs} runs but its run count holds "
                          f"at most {most_runs}.")
        needed = label_bits * symbols + l * height + row0_runs * (s + c)
    if needed > 8 * payload_bytes:
        raise corrupt(f"a payload of {payload_bytes} bytes cannot describe a {height} x {width} "
                      f"mask with {symbols} symbols.")


def decode_model_v2(stream: bytes) -> np.ndarray:
    (s, c, l, symbols, height, width, dtype, key_row_interval,
     key_row_index, payload) = accept_header_v2(bytes(stream))
    label_bits = 8 * dtype.itemsize
    check_payload_bounds_v2(s, c, l, symbols, height, width, label_bits, len(payload))
    reader = PayloadReader(payload)
    if reader.remaining() < label_bits * symbols:
        raise corrupt(f"the payload ends inside the symbol table of {symbols} entries.")
    table = [reader.read(label_bits, 0) for _ in range(symbols)]
    for i, entry in enumerate(table):
        if entry > largest_label(dtype):
            raise corrupt(f"symbol table entry {i} exceeds the largest label of the label "
                          "type.")

    def symbol(index: int, row: int) -> int:
        if index >= symbols:
            raise corrupt(f"the symbol index {index} in row {row} is not below the symbol "
                          f"count {symbols}.")
        return table[index]

    def run_count(row: int) -> int:
        count = reader.read(l, row)
        if count > width:
            raise corrupt(f"the run count {count} of row {row} exceeds the mask width {width}.")
        return count

    def check_fits(column: int, length: int, row: int) -> None:
        if length > width - column:
            raise corrupt(f"a run in row {row} ends past the mask width {width}.")

    if height == 0 or width == 0:
        if reader.read(l, 0) != 0:
            raise corrupt("row 0 holds runs although the mask has no pixels.")
        return np.zeros((height, width), dtype)
    rows: list[list[int]] = []
    for row in range(height):
        if row == 0 or is_key_row(row, key_row_interval):
            if row > 0:
                expected = key_row_index[row // key_row_interval - 1]
                if reader.position != expected:
                    raise corrupt(f"the record of key row {row} starts at payload bit "
                                  f"{reader.position}, not at bit {expected} as the key row "
                                  "index says.")
            line, column = [], 0
            for _ in range(run_count(row)):
                if reader.remaining() < s + c:
                    raise corrupt(f"the payload ends inside the record of row {row}.")
                value = symbol(reader.read(s, row), row)
                length = reader.read(c, row)
                check_fits(column, length, row)
                line += [value] * length
                column += length
            if column != width:
                raise corrupt(f"the runs of row {row} cover {column} of {width} columns.")
        else:
            line, column = list(rows[-1]), 0
            for _ in range(run_count(row)):
                if reader.remaining() < s + 2 * c:
                    raise corrupt(f"the payload ends inside the record of row {row}.")
                skip = reader.read(c, row)
                check_fits(column, skip, row)
                column += skip
                value = symbol(reader.read(s, row), row)
                length = reader.read(c, row)
                check_fits(column, length, row)
                line[column:column + length] = [value] * length
                column += length
        rows.append(line)
    return np.array(rows, unsigned_dtype(dtype)).view(dtype)
