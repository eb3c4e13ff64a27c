"""A slow, plainly correct model of version 3 of the stream format (section 7
of docs/format.md), written from the rules alone: an adaptive binary range
coder over a two-dimensional model of the mask, inside version 2's frame.

It reuses version 2's frame helpers from stream_model (label types, header,
key rows, CRC-32C). Everything here favours following the format's sentences
one by one over speed."""

from __future__ import annotations

import struct
from bisect import bisect_right

import numpy as np

from stream_model import (CHECKSUM_SIZE, LABEL_TYPES, MAX_KEY_ROW_INTERVAL, V2_HEADER_SIZE,
                          corrupt, crc32c, header_bytes_v2, key_row_count, label_type_of,
                          largest_label, unsigned_dtype, with_checksum)

VERSION = 3
PROBABILITY_BITS = 12
PROBABILITY_ONE = 1 << PROBABILITY_BITS     # probabilities are in units of 1/4096
TOP = 1 << 24                                # the coder normalizes below this range
MASK32 = 0xFFFFFFFF
CODER_HEAD = 4                               # bytes a stretch holds beyond its shifts

NEW_CLASS = 7       # a boundary coded by its distance
END_OF_ABOVE = 8    # the walk's c once every above boundary is used
MAX_SHIFT = 3       # a match moves a boundary by at most this much
PLAIN_LABEL_CONTEXT = 16

# The walk's last mode q.
Q_START, Q_STAY, Q_MOVE, Q_PASS, Q_NEW = range(5)


# 7.3 The range coder.

class Context:
    """An adaptive probability: p, the probability of a 0 in units of 1/4096,
    and t, the bits coded with it so far, saturating at 2."""

    def __init__(self, name: str):
        self.name = name
        self.p = PROBABILITY_ONE // 2
        self.t = 0

    def update(self, bit: int) -> None:
        shift = 2 + self.t
        if bit == 0:
            self.p += (PROBABILITY_ONE - self.p) >> shift
        else:
            self.p -= self.p >> shift
        self.t = min(self.t + 1, 2)


class RangeEncoder:
    def __init__(self):
        self.low = 0
        self.range = MASK32
        self.cache = 0
        self.pending = 1
        self.output = bytearray()
        self.shifts = 0         # normalizing shifts, for the tests
        self.carried = 0        # bytes a carry changed, for the tests

    def encode(self, context: Context, bit: int) -> None:
        bound = (self.range >> PROBABILITY_BITS) * context.p
        if bit == 0:
            self.range = bound
        else:
            self.low += bound
            self.range -= bound
        context.update(bit)
        self.normalize()

    def encode_direct(self, bit: int) -> None:
        self.range >>= 1
        if bit:
            self.low += self.range
        self.normalize()

    def normalize(self) -> None:
        while self.range < TOP:
            self.range <<= 8
            self.shifts += 1
            self.shift()

    def shift(self) -> None:
        if self.low < 0xFF000000 or self.low >= 1 << 32:
            carry = self.low >> 32
            self.carried += carry * self.pending
            self.output.append((self.cache + carry) & 0xFF)
            self.output += bytes([(0xFF + carry) & 0xFF]) * (self.pending - 1)
            self.cache = (self.low >> 24) & 0xFF
            self.pending = 0
        self.pending += 1
        self.low = (self.low & 0xFFFFFF) << 8

    def finish(self) -> bytes:
        """The stretch: every output byte after the first, which is always 0."""
        for _ in range(5):
            self.shift()
        assert self.output[0] == 0
        return bytes(self.output[1:])


class RangeDecoder:
    """Decodes one stretch; reads past its end give 0 and are still counted."""

    def __init__(self, stretch: bytes):
        self.stretch = stretch
        self.position = 0
        self.range = MASK32
        self.code = 0
        for _ in range(CODER_HEAD):
            self.code = (self.code << 8) | self.next_byte()

    def next_byte(self) -> int:
        byte = self.stretch[self.position] if self.position < len(self.stretch) else 0
        self.position += 1
        return byte

    def decode(self, context: Context) -> int:
        bound = (self.range >> PROBABILITY_BITS) * context.p
        if self.code < bound:
            bit = 0
            self.range = bound
        else:
            bit = 1
            self.code -= bound
            self.range -= bound
        context.update(bit)
        self.normalize()
        return bit

    def decode_direct(self) -> int:
        self.range >>= 1
        bit = 0
        if self.code >= self.range:
            bit = 1
            self.code -= self.range
        self.normalize()
        return bit

    def normalize(self) -> None:
        while self.range < TOP:
            self.range <<= 8
            self.code = ((self.code << 8) | self.next_byte()) & MASK32


# 7.4 Numbers.

class NumberModel:
    """m length contexts u[0..m-1] and mantissa contexts v[2..m]."""

    def __init__(self, name: str, bits: int):
        self.name = name
        self.bits = bits
        self.length = [Context(f"{name} u[{k}]") for k in range(bits)]
        self.mantissa = {n: Context(f"{name} v[{n}]") for n in range(2, bits + 1)}


def zigzag(difference: int) -> int:
    return 2 * difference if difference >= 0 else -2 * difference - 1


def unzigzag(value: int) -> int:
    return value >> 1 if value % 2 == 0 else -((value + 1) >> 1)


# 7.5 Models: every context of a stretch, in its initial state.

class Models:
    def __init__(self):
        self.table_first = NumberModel("TABLE_FIRST", 64)
        self.table_gap = NumberModel("TABLE_GAP", 64)
        self.plain_end = Context("PLAIN_END")
        self.plain_distance = NumberModel("PLAIN_DISTANCE", 32)
        self.equal = [Context(f"EQUAL[{e}]") for e in range(2)]
        self.match = [[Context(f"MATCH[{q}][{c}]") for c in range(9)] for q in range(5)]
        self.pass_ = [[Context(f"PASS[{q}][{c}]") for c in range(9)] for q in range(5)]
        self.end = [[Context(f"END[{q}][{c}]") for c in range(9)] for q in range(5)]
        self.zero = [Context(f"ZERO[{c}]") for c in range(8)]
        self.negative = [Context(f"NEGATIVE[{c}]") for c in range(8)]
        self.beyond_one = [[Context(f"BEYOND_ONE[{c}][{g}]") for g in range(2)] for c in range(8)]
        self.beyond_two = [[Context(f"BEYOND_TWO[{c}][{g}]") for g in range(2)] for c in range(8)]
        self.distance = NumberModel("DISTANCE", 32)
        self.hit = [[Context(f"HIT[{k}][{x}]") for x in range(17)] for k in range(3)]
        self.new_label = NumberModel("NEW_LABEL", 33)
        self.last = 0  # the last label coded with NEW_LABEL


# 7.6 Rows, boundaries and classes.

class Row:
    """A row as the coder sees it: boundaries ascending, each one's class,
    and the symbol index of each of the len(boundaries) + 1 runs."""

    def __init__(self, boundaries: list[int], classes: list[int], labels: list[int]):
        self.boundaries = boundaries
        self.classes = classes
        self.labels = labels

    def above(self, column: int) -> int:
        """The symbol index of the run that holds the column."""
        return self.labels[bisect_right(self.boundaries, column)]

    def pixels(self, width: int) -> list[int]:
        starts = [0] + self.boundaries
        ends = self.boundaries + [width]
        pixels: list[int] = []
        for label, start, end in zip(self.labels, starts, ends):
            pixels += [label] * (end - start)
        return pixels


def runs_of(indices: list[int]) -> tuple[list[int], list[int]]:
    """A row's boundaries and its runs' symbol indices."""
    boundaries = [b for b in range(1, len(indices)) if indices[b] != indices[b - 1]]
    return boundaries, [indices[0]] + [indices[b] for b in boundaries]


def label_context(row: Row, above: Row | None, j: int, width: int) -> int:
    """x of run j: 16 in a plain row, else from the labels above the run's
    ends and the classes of the boundaries that start and end it."""
    if above is None:
        return PLAIN_LABEL_CONTEXT
    start = 0 if j == 0 else row.boundaries[j - 1]
    end = width if j == len(row.boundaries) else row.boundaries[j]
    same_above = 1 if above.above(start) == above.above(end - 1) else 0
    if j == 0:
        s = 0
    elif row.classes[j - 1] == MAX_SHIFT:
        s = 1
    elif row.classes[j - 1] == NEW_CLASS:
        s = 3
    else:
        s = 2
    f = 1 if j < len(row.boundaries) and row.classes[j] == MAX_SHIFT else 0
    return same_above + 2 * s + 8 * f


def candidates(row: Row, above: Row | None, j: int, width: int) -> list[tuple[int, int]]:
    """(k, symbol index) of run j's candidates, in order."""
    found = []
    if above is not None:
        start = 0 if j == 0 else row.boundaries[j - 1]
        end = width if j == len(row.boundaries) else row.boundaries[j]
        found += [(0, above.above(start)), (1, above.above(end - 1))]
    if j >= 2:
        found.append((2, row.labels[j - 2]))
    return found


# 7.7 Coding a row: the encoder.

class StretchEncoder:
    """Codes one stretch. With a `trace` list, records each decision as
    (row, what, context name, bit) and each number as (row, what, model
    name, value) before its bits."""

    def __init__(self, trace: list | None = None):
        self.coder = RangeEncoder()
        self.models = Models()
        self.trace = trace
        self.row = -1

    def note(self, what: str, name: str, value: int) -> None:
        if self.trace is not None:
            self.trace.append((self.row, what, name, value))

    def bit(self, context: Context, bit: int, what: str) -> None:
        self.note(what, context.name, bit)
        self.coder.encode(context, bit)

    def number(self, model: NumberModel, value: int, what: str) -> None:
        assert 0 <= value < 1 << model.bits
        self.note(what, model.name, value)
        n = value.bit_length()
        for k in range(n):
            self.bit(model.length[k], 1, "  length bit")
        if n < model.bits:
            self.bit(model.length[n], 0, "  length bit")
        if n >= 2:
            self.bit(model.mantissa[n], (value >> (n - 2)) & 1, f"  bit {n - 2}")
            for position in range(n - 3, -1, -1):
                self.note(f"  bit {position}", "direct", (value >> position) & 1)
                self.coder.encode_direct((value >> position) & 1)

    def table(self, table: list[int]) -> None:
        self.number(self.models.table_first, table[0], "table entry 0")
        for i in range(1, len(table)):
            self.number(self.models.table_gap, table[i] - table[i - 1] - 1,
                        f"table entry {i}: gap")

    def plain_row(self, row: Row, width: int) -> None:
        models = self.models
        previous = 0
        for b in row.boundaries:
            self.bit(models.plain_end, 0, f"boundary {b}")
            self.number(models.plain_distance, b - previous - 1, f"boundary {b}: distance")
            previous = b
        self.bit(models.plain_end, 1, "end")
        self.labels(row, None, width)

    def later_row(self, row: Row, above: Row, equal_before: bool, width: int) -> Row:
        """Codes the row against the row above; returns it with its classes."""
        models = self.models
        equal = row.boundaries == above.boundaries and row.labels == above.labels
        self.bit(models.equal[1 if equal_before else 0], int(equal), "equal to the row above")
        if equal:
            return above
        A, a, R = above.boundaries, above.classes, len(above.boundaries)
        i, pos, q = 0, 0, Q_START
        classes = []

        def mode(match: int, pass_: int, end: int, what: str) -> None:
            c = a[i] if i < R else END_OF_ABOVE
            if i < R:
                self.bit(models.match[q][c], match, what)
                if match:
                    return
                self.bit(models.pass_[q][c], pass_, what)
                if pass_:
                    return
            self.bit(models.end[q][c], end, what)

        for b in row.boundaries:
            while i < R and A[i] < b - MAX_SHIFT:
                mode(0, 1, 0, f"pass of above {A[i]}")
                i, q = i + 1, Q_PASS
            if i < R and abs(A[i] - b) <= MAX_SHIFT:
                d = b - A[i]
                mode(1, 0, 0, f"match of above {A[i]} by {b}")
                c = a[i]
                self.bit(models.zero[c], int(d != 0), f"shift {d:+d}: moved")
                if d != 0:
                    g = int(d < 0)
                    self.bit(models.negative[c], g, f"shift {d:+d}: negative")
                    self.bit(models.beyond_one[c][g], int(abs(d) > 1), f"shift {d:+d}: beyond 1")
                    if abs(d) > 1:
                        self.bit(models.beyond_two[c][g], int(abs(d) > 2),
                                 f"shift {d:+d}: beyond 2")
                classes.append(d + MAX_SHIFT)
                i, q = i + 1, Q_STAY if d == 0 else Q_MOVE
            else:
                mode(0, 0, 0, f"new boundary {b}")
                self.number(models.distance, b - pos - 1, f"new boundary {b}: distance")
                classes.append(NEW_CLASS)
                q = Q_NEW
            pos = b
        mode(0, 0, 1, "end")
        coded = Row(row.boundaries, classes, row.labels)
        self.labels(coded, above, width)
        return coded

    def labels(self, row: Row, above: Row | None, width: int) -> None:
        models = self.models
        for j, label in enumerate(row.labels):
            x = label_context(row, above, j, width)
            excluded = {row.labels[j - 1]} if j >= 1 else set()
            found = False
            for k, candidate in candidates(row, above, j, width):
                if candidate in excluded:
                    continue
                excluded.add(candidate)
                hit = int(label == candidate)
                self.bit(models.hit[k][x], hit, f"run {j}: candidate {k} (index {candidate})")
                if hit:
                    found = True
                    break
            if not found:
                self.number(models.new_label, zigzag(label - models.last),
                            f"run {j}: index {label}, last {models.last}")
                models.last = label


def stretch_rows(height: int, key_row_interval: int) -> list[range]:
    """The rows of each stretch: [0, K), then [jK, (j + 1)K) below height."""
    if key_row_interval == 0:
        return [range(height)]
    return [range(start, min(start + key_row_interval, height))
            for start in range(0, height, key_row_interval)]


def encode_stretches(indices: list[list[int]], table: list[int], width: int,
                     key_row_interval: int, trace: list | None = None) -> list[bytes]:
    """Each stretch's bytes; `indices` is the mask as symbol indices."""
    stretches = []
    for number, rows in enumerate(stretch_rows(len(indices), key_row_interval)):
        encoder = StretchEncoder(trace)
        if number == 0:
            encoder.table(table)
        above, equal_before = None, False
        for row in rows:
            encoder.row = row
            boundaries, labels = runs_of(indices[row])
            current = Row(boundaries, [NEW_CLASS] * len(boundaries), labels)
            if above is None:
                encoder.plain_row(current, width)
                above, equal_before = current, False
            else:
                coded = encoder.later_row(current, above, equal_before, width)
                equal_before = coded is above
                above = coded
        stretches.append(encoder.coder.finish())
    return stretches


def encode_model_v3(mask: np.ndarray, key_row_interval: int = 0, trace: list | None = None
                    ) -> bytes:
    """The version-3 stream of the mask. With a `trace` list, every coded
    decision is appended to it (see StretchEncoder)."""
    label_type = label_type_of(mask.dtype)
    if not 0 <= key_row_interval <= MAX_KEY_ROW_INTERVAL:
        raise ValueError(f"key_row_interval {key_row_interval} is not in 0 to 65535")
    height, width = mask.shape
    if height == 0 or width == 0:
        return with_checksum(header_bytes_v2(0, 0, 0, 0, height, width, label_type, 0,
                                             version=VERSION))
    rows = np.ascontiguousarray(mask).view(unsigned_dtype(mask.dtype)).tolist()
    table = sorted({value for row in rows for value in row})
    index = {value: i for i, value in enumerate(table)}
    indices = [[index[value] for value in row] for row in rows]
    stretches = encode_stretches(indices, table, width, key_row_interval, trace)
    assert len(stretches) == key_row_count(height, width, key_row_interval) + 1
    return framed_v3(stretches, len(table), height, width, label_type, key_row_interval)


def framed_v3(stretches: list[bytes], symbols: int, height: int, width: int, label_type: int,
              key_row_interval: int) -> bytes:
    """The stream around the stretches: header, payload with its fill, an
    index entry per stretch after the first, checksum."""
    payload = b"".join(stretches)
    payload += bytes(-len(payload) % 8)
    offsets, offset = [], 0
    for stretch in stretches[:-1]:
        offset += len(stretch)
        offsets.append(offset)
    header = header_bytes_v2(0, 0, 0, symbols, height, width, label_type, key_row_interval,
                             version=VERSION)
    key_row_index = b"".join(struct.pack("<Q", 8 * offset) for offset in offsets)
    return with_checksum(header + payload + key_row_index)


# 7.7 and 7.8: the decoder.

class StretchDecoder:
    def __init__(self, stretch: bytes):
        self.coder = RangeDecoder(stretch)
        self.models = Models()

    def bit(self, context: Context) -> int:
        return self.coder.decode(context)

    def number(self, model: NumberModel) -> int:
        n = 0
        while n < model.bits and self.bit(model.length[n]) == 1:
            n += 1
        if n < 2:
            return n
        value = 2 | self.bit(model.mantissa[n])
        for _ in range(n - 2):
            value = (value << 1) | self.coder.decode_direct()
        return value

    def table(self, symbols: int, largest: int) -> list[int]:
        table = [self.number(self.models.table_first)]
        for _ in range(1, symbols):
            table.append(table[-1] + self.number(self.models.table_gap) + 1)
        for i, entry in enumerate(table):
            if entry > largest:
                raise corrupt(f"the symbol table entry {i} is {entry}, beyond {largest}, the "
                              "largest label of the label type.")
        return table

    def boundary(self, b: int, previous: int, width: int, row: int) -> int:
        if b <= previous or b >= width:
            raise corrupt(f"a boundary of row {row} at column {b} is not after the row's "
                          f"previous boundary {previous} and below the width {width}.")
        return b

    def plain_row(self, row: int, symbols: int, width: int) -> Row:
        models = self.models
        boundaries, previous = [], 0
        while self.bit(models.plain_end) == 0:
            b = previous + 1 + self.number(models.plain_distance)
            previous = self.boundary(b, previous, width, row)
            boundaries.append(b)
        decoded = Row(boundaries, [NEW_CLASS] * len(boundaries), [])
        self.labels(decoded, None, row, symbols, width)
        return decoded

    def later_row(self, above: Row, equal_before: bool, row: int, symbols: int,
                  width: int) -> Row:
        models = self.models
        if self.bit(models.equal[1 if equal_before else 0]) == 1:
            return above
        A, a, R = above.boundaries, above.classes, len(above.boundaries)
        i, pos, q = 0, 0, Q_START
        boundaries, classes = [], []
        while True:
            c = a[i] if i < R else END_OF_ABOVE
            if i < R and self.bit(models.match[q][c]) == 1:
                moved = self.bit(models.zero[c])
                d = 0
                if moved:
                    g = self.bit(models.negative[c])
                    size = 1
                    if self.bit(models.beyond_one[c][g]):
                        size = 3 if self.bit(models.beyond_two[c][g]) else 2
                    d = -size if g else size
                b = self.boundary(A[i] + d, pos, width, row)
                classes.append(d + MAX_SHIFT)
                i, q = i + 1, Q_STAY if d == 0 else Q_MOVE
            elif i < R and self.bit(models.pass_[q][c]) == 1:
                i, q = i + 1, Q_PASS
                continue
            elif self.bit(models.end[q][c]) == 1:
                break
            else:
                b = self.boundary(pos + 1 + self.number(models.distance), pos, width, row)
                classes.append(NEW_CLASS)
                q = Q_NEW
            boundaries.append(b)
            pos = b
        decoded = Row(boundaries, classes, [])
        self.labels(decoded, above, row, symbols, width)
        return decoded

    def labels(self, row: Row, above: Row | None, number: int, symbols: int,
               width: int) -> None:
        """Decodes the runs' symbol indices into row.labels."""
        models = self.models
        for j in range(len(row.boundaries) + 1):
            x = label_context(row, above, j, width)
            excluded = {row.labels[j - 1]} if j >= 1 else set()
            label = None
            for k, candidate in candidates(row, above, j, width):
                if candidate in excluded:
                    continue
                excluded.add(candidate)
                if self.bit(models.hit[k][x]) == 1:
                    label = candidate
                    break
            if label is None:
                label = models.last + unzigzag(self.number(models.new_label))
                if not 0 <= label < symbols:
                    raise corrupt(f"the symbol index {label} of run {j} in row {number} is "
                                  f"outside the symbol table of {symbols} entries.")
                if j > 0 and label == row.labels[j - 1]:
                    raise corrupt(f"run {j} of row {number} has the label of the run to "
                                  "its left.")
                models.last = label
            row.labels.append(label)


def accept_header_v3(stream: bytes) -> tuple:
    """The acceptance checks of a version-3 stream up to the checksum, in
    order; returns the header fields, the key row index and the payload."""
    size = len(stream)
    if size < 20:
        raise ValueError("Data is not a valid rundle file. Header is missing.")
    if (size - 20) % 8 != 0:
        raise ValueError("Data is not aligned.")
    if stream[:4] != b"rndl":
        raise ValueError("File is not a valid rundle file.")
    if stream[4] not in (1, 2, 3):
        raise ValueError("This file was created with a different version of rundle.")
    if stream[4] != VERSION:
        raise ValueError("the version-3 model reads only version-3 streams")
    if size < V2_HEADER_SIZE + CHECKSUM_SIZE:
        raise ValueError("Data is not a valid rundle file. Header is missing.")
    (reserved5, reserved6, reserved7, symbols, height, width, label_type, reserved21,
     key_row_interval) = struct.unpack_from("<BBBIIIBBH", stream, 5)
    if label_type not in LABEL_TYPES:
        raise corrupt(f"the label type {label_type} is not one of 1 to 9.")
    for offset, value in ((5, reserved5), (6, reserved6), (7, reserved7), (21, reserved21)):
        if value != 0:
            raise corrupt(f"the reserved byte {offset} holds {value}, not 0.")
    has_pixels = height != 0 and width != 0
    if not has_pixels and key_row_interval != 0:
        raise corrupt(f"a mask without pixels has the key row interval {key_row_interval}, "
                      "not 0.")
    key_rows = key_row_count(height, width, key_row_interval)
    index_start = size - CHECKSUM_SIZE - 8 * key_rows
    if index_start < V2_HEADER_SIZE:
        raise corrupt(f"a stream of {size} bytes is too short for the header, a key row "
                      f"index of {key_rows} entries and the checksum.")
    if not has_pixels and symbols != 0:
        raise corrupt(f"a mask without pixels has {symbols} symbols, not 0.")
    if has_pixels and not 1 <= symbols <= height * width:
        raise corrupt(f"a {height} x {width} mask has {symbols} symbols, not 1 to "
                      f"{height * width}.")
    values = largest_label(LABEL_TYPES[label_type]) + 1
    if symbols > values:
        raise corrupt(f"{symbols} symbols are more than the label type's {values} values.")
    stored = struct.unpack_from("<I", stream, size - CHECKSUM_SIZE)[0]
    computed = crc32c(stream[:size - CHECKSUM_SIZE])
    if stored != computed:
        raise corrupt(f"the checksum 0x{stored:08x} stored in the stream does not match "
                      f"0x{computed:08x} computed from its bytes.")
    key_row_index = list(struct.unpack_from(f"<{key_rows}Q", stream, index_start))
    payload = stream[V2_HEADER_SIZE:index_start]
    return (symbols, height, width, LABEL_TYPES[label_type], key_row_interval, key_row_index,
            payload)


def locate_stretches(key_row_index: list[int], payload_size: int) -> list[tuple[int, int]]:
    """(start, end) payload byte offsets of each stretch, after the payload
    bounds: entries multiples of 8, every stretch at least 4 bytes."""
    for j, entry in enumerate(key_row_index):
        if entry % 8 != 0:
            raise corrupt(f"the key row index entry {j} is {entry}, not a multiple of 8.")
    starts = [0] + [entry // 8 for entry in key_row_index]
    ends = starts[1:] + [payload_size]
    for j, (start, end) in enumerate(zip(starts, ends)):
        if end - start < CODER_HEAD:
            raise corrupt(f"the stretch {j} runs from payload byte {start} to byte {end}, "
                          f"fewer than {CODER_HEAD} bytes in a payload of {payload_size}.")
    return list(zip(starts, ends))


def decode_model_v3(stream: bytes) -> np.ndarray:
    (symbols, height, width, dtype, key_row_interval, key_row_index,
     payload) = accept_header_v3(bytes(stream))
    if height == 0 or width == 0:
        if payload:
            raise corrupt(f"a mask without pixels has a payload of {len(payload)} bytes.")
        return np.zeros((height, width), dtype)
    bounds = locate_stretches(key_row_index, len(payload))
    table: list[int] = []
    pixels: list[list[int]] = []
    all_rows = stretch_rows(height, key_row_interval)
    for number, ((start, end), rows) in enumerate(zip(bounds, all_rows)):
        decoder = StretchDecoder(payload[start:end])
        if number == 0:
            table = decoder.table(symbols, largest_label(dtype))
        above, equal_before = None, False
        for row in rows:
            if above is None:
                current = decoder.plain_row(row, symbols, width)
                equal_before = False
            else:
                current = decoder.later_row(above, equal_before, row, symbols, width)
                equal_before = current is above
            above = current
            pixels.append(current.pixels(width))
        read, held = decoder.coder.position, end - start
        last = number == len(bounds) - 1
        if not (read <= held < read + 8 if last else read == held):
            raise corrupt(f"the stretch of rows {rows[0]} to {rows[-1]} holds {held} bytes, "
                          f"but its coded rows take {read}.")
    labels = np.array(table, dtype=np.uint64)
    return labels[np.array(pixels, dtype=np.int64)].astype(unsigned_dtype(dtype)).view(dtype)


def single_run_with_table(labels: int, width: int, label_type: int) -> bytes:
    """A valid one-row stream of `width` pixels of label 0 whose symbol table
    lists `labels` consecutive labels 0, 1, ...: each gap of 0 is one bit of
    a context that saturates near certainty, so a table of millions of
    labels takes a few kilobytes. Only row 0's label is used."""
    assert 1 <= labels <= width
    encoder = StretchEncoder()
    encoder.number(encoder.models.table_first, 0, "table entry 0")
    coder, gap_is_zero = encoder.coder, encoder.models.table_gap.length[0]
    for remaining in range(labels - 1, 0, -1):
        if gap_is_zero.t < 2 or (PROBABILITY_ONE - gap_is_zero.p) >> 4 != 0:
            coder.encode(gap_is_zero, 0)
            continue
        # The context no longer moves: a 0 only narrows the range (as
        # RangeEncoder.encode does), so the rest takes a plain loop.
        p, top = gap_is_zero.p, TOP
        for _ in range(remaining):
            coder.range = (coder.range >> PROBABILITY_BITS) * p
            if coder.range < top:
                coder.normalize()
        break
    encoder.plain_row(Row([], [], [0]), width)
    return framed_v3([encoder.coder.finish()], labels, 1, width, label_type, 0)
