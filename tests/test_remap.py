"""remap against encode(lookup(decode(stream))) byte for byte: every
version and label type, one-for-one mappings (records rewritten) and
merging ones (through the raster), into wider and narrower types."""

from __future__ import annotations

from types import MappingProxyType

import numpy as np
import pytest

import pyrundle

LABEL_DTYPES = [np.uint8, np.int8, np.bool_, np.uint16, np.int16, np.uint32, np.int32,
                np.uint64, np.int64]


def blocky(rng: np.random.Generator, shape, labels: list[int], dtype) -> np.ndarray:
    coarse = rng.integers(0, len(labels), size=(shape[0] // 3 + 1, shape[1] // 3 + 1))
    picks = np.kron(coarse, np.ones((3, 3), np.int64))[:shape[0], :shape[1]]
    return np.array(labels, dtype=object).astype(dtype)[picks]


def labels_for(dtype) -> list[int]:
    if np.dtype(dtype) == np.bool_:
        return [0, 1]
    info = np.iinfo(dtype)
    return sorted({int(info.min), int(info.max), 0, 5, int(info.max) // 3})


def reference(stream: bytes, mapping: dict[int, int], dtype, version: int) -> bytes:
    raster = pyrundle.decode(stream)
    present, at = np.unique(raster, return_inverse=True)
    out = np.array([mapping.get(int(v), int(v)) for v in present],
                   dtype=object).astype(dtype)[at].reshape(raster.shape)
    interval = pyrundle.info_buffer(stream)["key_row_interval"]
    return pyrundle.encode(out, version=version, key_row_interval=None if version == 1
                           else interval)


def fits(values: list[int], dtype: np.dtype) -> bool:
    if dtype == np.bool_:
        return all(v in (0, 1) for v in values)
    info = np.iinfo(dtype)
    return all(info.min <= v <= info.max for v in values)


def versions_of(dtype) -> tuple[int, ...]:
    return (1, 2, 3) if np.dtype(dtype).itemsize == 1 else (2, 3)


@pytest.mark.parametrize("dtype", LABEL_DTYPES)
def test_remap_is_the_encoding_of_the_relabelled_raster(dtype):
    rng = np.random.default_rng(np.dtype(dtype).num)
    labels = labels_for(dtype)
    mask = blocky(rng, (41, 37), labels, dtype)
    for version in versions_of(dtype):
        for interval in ((None,) if version == 1 else (0, 4)):
            stream = pyrundle.encode(mask, version=version, key_row_interval=interval)
            labels = pyrundle.labels(stream)  # a version-1 stream holds bytes
            one_for_one = dict(zip(labels, reversed(labels)))  # reverses the table's order
            merging = {labels[0]: labels[-1]}
            for mapping in (one_for_one, merging, {}):
                for out_dtype in {np.dtype(dtype), np.dtype(np.int64), np.dtype(np.uint8)}:
                    if not fits([mapping.get(v, v) for v in labels], out_dtype):
                        continue
                    out_version = version if out_dtype.itemsize == 1 or version != 1 else 2
                    result = pyrundle.remap(stream, mapping, dtype=out_dtype)
                    assert result == reference(stream, mapping, out_dtype, out_version), (
                        version, interval, mapping, out_dtype)


def test_remap_of_the_real_masks_keeps_their_bytes_exact(real_masks, real_masks16):
    rng = np.random.default_rng(3)
    for name in ("cityscapes_frankfurt_000000_000294_labelIds_128x256",
                 "doxa_2JohnC1V3_groundtruth", "ade20k_ADE_val_00000001"):
        mask = real_masks[name]
        labels = np.unique(mask)
        shuffled = dict(zip(labels.tolist(), rng.permutation(labels).tolist()))
        for version in (1, 2, 3):
            stream = pyrundle.encode(mask, version=version)
            assert pyrundle.remap(stream, shuffled) == reference(stream, shuffled, np.uint8,
                                                                 version)
            lookup = np.arange(256, dtype=np.uint16) * 200
            assert pyrundle.remap(stream, lookup) == reference(
                stream, {v: v * 200 for v in labels.tolist()}, np.uint16, max(version, 2))
    bodies = real_masks16["neuroproof_fibsem_gt_bodies_z125"]
    labels = np.unique(bodies)
    renumbered = dict(zip(labels.tolist(), range(len(labels))))
    for version in (2, 3):
        stream = pyrundle.encode(bodies, version=version)
        assert pyrundle.remap(stream, renumbered, dtype=np.uint16) == reference(
            stream, renumbered, np.uint16, version)


def test_remap_into_another_version():
    mask = np.array([[0, 0, 7, 7], [0, 3, 3, 7]], dtype=np.uint8)
    mapping = {7: 1}
    for version in (1, 2, 3):
        for out_version in (1, 2, 3):
            stream = pyrundle.encode(mask, version=version)
            result = pyrundle.remap(stream, mapping, version=out_version)
            assert result == reference(stream, mapping, np.uint8, out_version)


def test_remap_refuses_what_does_not_fit():
    mask = np.array([[0, 0, 7, 7], [0, 3, 3, 7]], dtype=np.uint8)
    stream = pyrundle.encode(mask)
    with pytest.raises(KeyError, match="label 0"):
        pyrundle.remap(stream, {7: 1}, missing="error")
    with pytest.raises(ValueError, match="300 does not fit the dtype uint8"):
        pyrundle.remap(stream, {7: 300})
    with pytest.raises(ValueError, match="missing"):
        pyrundle.remap(stream, {}, missing="drop")
    with pytest.raises(TypeError, match="^mapping must be"):
        pyrundle.remap(stream, [1, 2])
    with pytest.raises(TypeError, match="^stream must be a bytes-like object"):
        pyrundle.remap("stream", {})
    with pytest.raises(ValueError, match="version"):
        pyrundle.remap(stream, {}, version=4)


MAPPING_FORMS = [
    ("dict of NumPy integers", {np.uint8(7): np.int64(1), np.uint8(3): np.uint16(2)}),
    ("read-only mapping", MappingProxyType({7: 1, 3: 2})),
    ("big-endian lookup array", np.array([0, 0, 0, 2, 0, 0, 0, 1], dtype=">u2")),
    ("strided lookup array", np.array([0, 9, 0, 9, 0, 9, 2, 9, 0, 9, 0, 9, 0, 9, 1])[::2]),
    ("bool lookup array", np.array([False, False, False, True, False, False, False, True])),
]


@pytest.mark.parametrize("form, mapping", MAPPING_FORMS, ids=[f for f, _ in MAPPING_FORMS])
def test_remap_takes_every_form_of_mapping(form, mapping):
    mask = np.array([[0, 0, 7, 7], [0, 3, 3, 7]], dtype=np.uint8)
    stream = pyrundle.encode(mask)
    dtype = mapping.dtype.newbyteorder("=") if isinstance(mapping, np.ndarray) else np.uint8
    expected = {0: 0, 3: 2, 7: 1} if dtype != np.bool_ else {0: 0, 3: 1, 7: 1}
    assert pyrundle.remap(stream, mapping) == reference(stream, expected, dtype,
                                                        1 if np.dtype(dtype).itemsize == 1 else 2)


def test_remap_refuses_a_lookup_array_that_is_no_label_lookup():
    stream = pyrundle.encode(np.zeros((2, 2), np.uint8))
    for lookup in (np.zeros((2, 4), np.uint8), np.zeros(4, np.float64)):
        with pytest.raises(TypeError, match="^mapping must be a one-dimensional array"):
            pyrundle.remap(stream, lookup)


def test_remap_refuses_a_broken_stream_as_decode_does():
    mask = np.arange(48, dtype=np.uint16).reshape(6, 8) % 5
    for version in (1, 2, 3):
        stream = pyrundle.encode(mask.astype(np.uint8), version=version)
        for broken in (stream[:len(stream) - 8], stream[:24],
                       stream[:-9] + bytes([stream[-9] ^ 0xFF]) + stream[-8:]):
            try:
                pyrundle.decode(broken)
            except ValueError as fault:
                for mapping in ({1: 9}, {1: 2}):  # records rewritten; runs merged
                    with pytest.raises(ValueError) as remapping:
                        pyrundle.remap(broken, mapping)
                    assert str(remapping.value) == str(fault)


def test_remap_of_a_mask_without_pixels():
    for shape in ((0, 4), (3, 0)):
        for version in (1, 2, 3):
            stream = pyrundle.encode(np.zeros(shape, np.uint8), version=version)
            assert pyrundle.remap(stream, {0: 1}) == stream


# Masks whose rows the mapping makes merge in every way a line can: runs
# joining at a row's start or end, a whole row becoming one run, a changed
# run becoming partly or wholly equal to the row above, a row becoming
# equal to the row above, every label becoming one.
MERGING_CASES = [
    ("runs join at a row's start and end", [[1, 2, 3, 3, 2, 1], [1, 1, 3, 3, 1, 1]], {1: 2}),
    ("a row becomes one run", [[1, 2, 1, 2, 1, 2], [2, 1, 2, 1, 2, 1]], {2: 1}),
    ("a row becomes equal to the row above", [[1, 1, 2, 2, 4, 4], [1, 1, 3, 3, 4, 5]],
     {3: 2, 5: 4}),
    ("a changed run splits against the row above", [[1, 2, 1, 2, 1, 2], [3, 3, 3, 3, 3, 3],
                                                    [3, 3, 3, 3, 3, 3]], {3: 1}),
    ("a changed run joins the unchanged pixels beside it", [[1, 1, 2, 2, 1, 1],
                                                            [1, 3, 2, 2, 3, 1]], {3: 1}),
    ("every label becomes one", [[1, 2, 3, 4, 5, 6], [6, 5, 4, 3, 2, 1]],
     {v: 9 for v in range(1, 7)}),
]


@pytest.mark.parametrize("case, rows, mapping", MERGING_CASES, ids=[c[0] for c in MERGING_CASES])
def test_remap_that_merges_runs_matches_the_encoder(case, rows, mapping):
    # Four copies of the rows and their reverse: key rows every 3 rows fall
    # on either of them.
    block = np.array(rows, dtype=np.uint8)
    mask = np.concatenate([block, block[::-1]] * 4)
    for dtype in (np.uint8, np.int16, np.uint64):
        for version, interval in ((1, None), (2, 0), (2, 3), (2, 1)):
            if version == 1 and dtype != np.uint8:
                continue
            stream = pyrundle.encode(mask.astype(dtype), version=version, key_row_interval=interval)
            assert pyrundle.remap(stream, mapping) == reference(stream, mapping, dtype, version), (
                case, dtype, version, interval)
