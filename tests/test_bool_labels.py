"""Bool masks in streams of version 2 and 3: label type 9, whose labels are
the bytes 0 and 1. They decode as bool through every reader; a bool array
whose bytes are other than 0 and 1 (NumPy reads any nonzero byte as True)
is stored as NumPy reads it; a stream of the bool type that holds another
label is refused. Version 1 keeps storing a bool mask's bytes, decoded as
uint8."""

from __future__ import annotations

import numpy as np
import pytest

import pyrundle
from stream_model import encode_model_v2, resealed
from stream_model_v3 import encode_model_v3

VERSIONS = [2, 3]
MASK = np.random.default_rng(9).random((23, 17)) < 0.4


@pytest.mark.parametrize("version", VERSIONS)
def test_a_bool_mask_decodes_as_bool_through_every_reader(tmp_path, version):
    stream = pyrundle.encode(MASK, version=version, key_row_interval=5)
    assert pyrundle.info_buffer(stream)["dtype"] == "bool"
    assert stream[20] == 9
    readers = {
        "decode": pyrundle.decode(stream),
        "decode on threads": pyrundle.decode(stream, threads=3),
        "rows": pyrundle.decode(stream, rows=slice(4, 19)),
        "out": pyrundle.decode(stream, out=np.empty(MASK.shape, bool)),
        "decode_many": pyrundle.decode_many([stream, stream], threads=2)[1],
        "decode_many out":
            pyrundle.decode_many([stream], out=np.empty((1, *MASK.shape), bool))[0],
    }
    pyrundle.write(tmp_path / "m.rndl", MASK, version=version)
    readers["read"] = pyrundle.read(tmp_path / "m.rndl")
    for name, decoded in readers.items():
        expected = MASK[4:19] if name == "rows" else MASK
        assert decoded.dtype == np.bool_, name
        np.testing.assert_array_equal(decoded, expected, err_msg=name)
    assert pyrundle.labels(stream) == [0, 1]
    assert [(s.label, s.area) for s in pyrundle.summaries(stream)] == [(0, (~MASK).sum()),
                                                                      (1, MASK.sum())]


@pytest.mark.parametrize("version", VERSIONS)
def test_an_out_of_another_one_byte_dtype_is_refused(version):
    stream = pyrundle.encode(MASK, version=version)
    with pytest.raises(TypeError, match="out must be a bool array, got dtype uint8"):
        pyrundle.decode(stream, out=np.empty(MASK.shape, np.uint8))


@pytest.mark.parametrize("version", [None, 1])
def test_version_1_stores_the_bytes_and_decodes_them_as_uint8(version):
    decoded = pyrundle.decode(pyrundle.encode(MASK, version=version))
    assert decoded.dtype == np.uint8
    np.testing.assert_array_equal(decoded, MASK.view(np.uint8))


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_bytes_other_than_0_and_1_are_stored_as_numpy_reads_them(version, layout):
    raw = np.array([[0, 1, 2, 255], [7, 0, 0, 1], [0, 128, 0, 0]], np.uint8)
    mask = raw.view(np.bool_)
    if layout == "F":
        mask = np.asfortranarray(mask)
    elif layout == "strided":
        mask = np.repeat(mask, 2, axis=1)[:, ::2]
    decoded = pyrundle.decode(pyrundle.encode(mask, version=version))
    assert decoded.dtype == np.bool_
    assert decoded.view(np.uint8).tolist() == (raw != 0).astype(np.uint8).tolist()


def model_stream(version: int, labels: list[int]) -> bytes:
    """A stream of a uint8 mask of `labels`, its label type made bool."""
    mask = np.array([labels * 3] * 4, np.uint8)
    encoder = encode_model_v2 if version == 2 else encode_model_v3
    return resealed(encoder(mask, 0), 20, b"\x09")


READERS = {
    "decode": pyrundle.decode,
    "decode on threads": lambda s: pyrundle.decode(s, threads=2),
    "rows": lambda s: pyrundle.decode(s, rows=slice(1, 2)),
    "labels": pyrundle.labels,
    "summaries": pyrundle.summaries,
    "decode_many": lambda s: pyrundle.decode_many([s]),
}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize(("version", "labels", "message"), [
    (2, [0, 2], "symbol table entry 1 exceeds the largest label of the label type"),
    (2, [5], "symbol table entry 0 exceeds the largest label of the label type"),
    (3, [0, 2], "symbol table entry 1 exceeds the largest label of the label type"),
    (3, [5], "symbol table entry 0 exceeds the largest label of the label type"),
    (3, [0, 1, 2], "bool labels cannot have 3 distinct labels"),
])
def test_a_bool_stream_holding_another_label_is_refused(reader, version, labels, message):
    with pytest.raises(ValueError, match=message):
        reader(model_stream(version, labels))


@pytest.mark.parametrize("version", VERSIONS)
def test_codecs_and_coco_read_bool_streams(version):
    coco = pytest.importorskip("pyrundle.coco")
    pytest.importorskip("pycocotools")
    stream = pyrundle.encode(MASK, version=version)
    from_stream, from_mask = coco.to_rles(stream), coco.to_rles(MASK)
    assert list(from_stream) == list(from_mask) == [1]
    assert from_stream[1]["counts"] == from_mask[1]["counts"]


@pytest.mark.parametrize("version", VERSIONS)
def test_the_numcodecs_codec_gives_bool_chunks_back_as_bool(version):
    pytest.importorskip("numcodecs")
    from pyrundle.numcodecs_codec import Rundle
    codec = Rundle(version=version)
    decoded = codec.decode(codec.encode(MASK))
    assert decoded.dtype == np.bool_
    np.testing.assert_array_equal(decoded.reshape(MASK.shape), MASK)
