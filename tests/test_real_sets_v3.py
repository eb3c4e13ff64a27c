"""Every real mask of both sets in version 3, checked against NumPy on the
mask: through every reader of the package (whole, on threads, into `out`,
bands, columns, one label's cut-out, labels, areas, boxes, overlap), remap,
files and batches, the command line and a Zarr array. The 5471 x 7602 map
is decoded whole, on threads, into `out` and in a box; the NumPy references
of the statistics are left to the smaller maps."""

from __future__ import annotations

import numpy as np
import pytest

import pyrundle
from pyrundle.cli import main
from test_statistics_and_rows import check_against_numpy

LARGEST = "pciseq_ca1_cells_5471x7602"


@pytest.fixture(scope="module")
def real_sets(real_masks, real_masks16) -> dict[str, np.ndarray]:
    return {**real_masks, **real_masks16}


@pytest.fixture(scope="module")
def real_streams(real_sets) -> dict[str, bytes]:
    return {name: pyrundle.encode(mask, version=3) for name, mask in real_sets.items()}


def centre_box(mask: np.ndarray) -> tuple[slice, slice]:
    height, width = mask.shape
    return slice(height // 3, 2 * height // 3 + 1), slice(width // 4, 3 * width // 4 + 1)


def test_every_reader_gives_the_mask(real_sets, real_streams):
    for name, mask in real_sets.items():
        stream = real_streams[name]
        assert pyrundle.info_buffer(stream)["version"] == 3, name
        assert pyrundle.decode(stream).dtype == mask.dtype, name
        assert np.array_equal(pyrundle.decode(stream), mask), name
        out = np.empty_like(mask)
        assert pyrundle.decode(stream, out=out, threads=2) is out, name
        assert np.array_equal(out, mask), name
        rows, columns = centre_box(mask)
        assert np.array_equal(pyrundle.decode(stream, rows=rows, columns=columns),
                              mask[rows, columns]), name
        if name == LARGEST:
            continue
        check_against_numpy(mask, version=3)  # labels, areas, boxes and bands
        box = mask[rows, columns]
        values, counts = np.unique(box[box != 0], return_counts=True)
        label = int(values[np.argmax(counts)]) if len(values) else 0  # its main object
        assert np.array_equal(pyrundle.decode(stream, labels=[label], rows=rows, columns=columns),
                              box == label), name


def test_overlap_of_a_map_with_itself_is_its_areas(real_sets, real_streams):
    for name, mask in real_sets.items():
        if name == LARGEST:
            continue
        table = pyrundle.overlap(real_streams[name], real_streams[name])
        values, counts = np.unique(mask, return_counts=True)
        assert table.a.tolist() == values.tolist() == table.b.tolist(), name
        assert table.pixels.tolist() == counts.tolist(), name


def test_remap_gives_the_stream_of_the_remapped_mask(real_sets, real_streams):
    rng = np.random.default_rng(5)
    for name, mask in real_sets.items():
        if name == LARGEST:
            continue
        values = np.unique(mask)
        shuffled = dict(zip(values.tolist(), rng.permutation(values).tolist()))
        lookup = np.vectorize(shuffled.__getitem__, otypes=[mask.dtype])
        assert pyrundle.remap(real_streams[name], shuffled) == pyrundle.encode(
            lookup(mask), version=3), name


def test_files_and_batches(real_sets, real_streams, tmp_path):
    names = [name for name in real_sets if name != LARGEST]
    masks = [real_sets[name] for name in names]
    streams = pyrundle.encode_many(masks, version=3, threads=2)
    assert streams == [real_streams[name] for name in names]
    for mask, decoded in zip(masks, pyrundle.decode_many(streams, threads=2)):
        assert np.array_equal(decoded, mask)
    for name, mask in zip(names, masks):
        path = tmp_path / f"{name}.rndl"
        pyrundle.write(path, mask, version=3)
        assert path.read_bytes() == real_streams[name], name
        assert np.array_equal(pyrundle.read(path, threads=2), mask), name


def test_the_command_line_in_version_3(real_sets, tmp_path, capsys):
    sources = tmp_path / "sources"
    sources.mkdir()
    names = [name for name in real_sets if name != LARGEST]
    for name in names:
        np.save(sources / f"{name}.npy", real_sets[name])
    streams = tmp_path / "streams"
    assert main(["encode", str(sources), "-o", str(streams), "--stream-version", "3",
                 "-j", "2"]) == 0
    assert main(["verify", str(streams)]) == 0
    assert f"verify: {len(names)} ok, 0 failed" in capsys.readouterr().out
    assert main(["decode", str(streams), "-o", str(tmp_path / "back"), "--format", "npy"]) == 0
    for name in names:
        stream = (streams / f"{name}.rndl").read_bytes()
        assert pyrundle.info_buffer(stream)["version"] == 3, name
        back = np.load(tmp_path / "back" / f"{name}.npy")
        assert back.dtype == real_sets[name].dtype, name
        assert np.array_equal(back, real_sets[name]), name


def test_zarr_arrays_in_version_3(real_sets, tmp_path):
    zarr = pytest.importorskip("zarr")
    from pyrundle.zarr_codec import RundleCodec

    for name, mask in real_sets.items():
        if name == LARGEST:
            continue
        store = str(tmp_path / f"{name}.zarr")
        array = zarr.create_array(store, shape=mask.shape, chunks=(256, 256), dtype=mask.dtype,
                                  compressors=None, serializer=RundleCodec(version=3))
        array[:] = mask
        assert np.array_equal(zarr.open_array(store)[:], mask), name
        chunk = next(path for path in (tmp_path / f"{name}.zarr").rglob("*")
                     if path.is_file() and path.name != "zarr.json")
        assert pyrundle.info_buffer(chunk.read_bytes())["version"] == 3, name
