"""The numcodecs and zarr-python 3 codecs: round trips of chunks of any
dimensions, configuration and registry lookup, Zarr format 2 and 3 arrays,
written and read through Dask's threaded scheduler and through a
distributed cluster of two worker processes."""

from __future__ import annotations

import re
import subprocess
import sys

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")

import pyrundle  # noqa: E402
from conftest import instance_map, with_flipped_payload_bit  # noqa: E402
from pyrundle.numcodecs_codec import Rundle  # noqa: E402
from pyrundle.zarr_codec import RundleCodec  # noqa: E402

RNG = np.random.default_rng(12)
VOLUME = np.kron(RNG.integers(0, 7, (6, 8, 8), dtype=np.uint8), np.ones((1, 8, 8), np.uint8))

CHUNKS = {
    "0-D": np.uint8(9),
    "1-D": RNG.integers(0, 3, 50, dtype=np.uint8),
    "2-D": VOLUME[0],
    "3-D": VOLUME,
    "4-D": VOLUME.reshape(2, 3, 64, 64),
    "empty": np.zeros((3, 0, 5), np.uint8),
    "Fortran order": np.asfortranarray(VOLUME[0]),
}


@pytest.mark.parametrize("name", list(CHUNKS))
def test_numcodecs_round_trip_with_and_without_out(name):
    chunk = np.asarray(CHUNKS[name])
    codec = Rundle()
    stream = codec.encode(chunk)
    assert codec.decode(stream).tobytes() == chunk.tobytes(order="A")  # bytes as in memory
    out = np.full_like(chunk, 255)  # laid out as the chunk is
    assert codec.decode(stream, out=out) is out
    assert np.array_equal(out, chunk)


def test_leading_dimensions_become_rows():
    import pyrundle

    stream = Rundle().encode(VOLUME.reshape(2, 3, 64, 64))
    assert pyrundle.info_buffer(stream)["shape"] == (384, 64)
    assert pyrundle.info_buffer(Rundle().encode(np.zeros(7, np.uint8)))["shape"] == (1, 7)
    # Dimensions of length 1 are left out: a Fortran-ordered slice is its
    # transposed image, not a column one pixel wide.
    for chunk in (VOLUME[:1], np.asfortranarray(VOLUME[:1]), VOLUME[0][:, :, None]):
        assert pyrundle.info_buffer(Rundle().encode(chunk))["shape"] == (64, 64)


# Chunks in every layout numcodecs may be handed: C, Fortran, and neither.
LAYOUTS = {
    "C 2-D": VOLUME[0],
    "F 2-D": np.asfortranarray(VOLUME[0, :, :40]),
    "C 3-D": VOLUME,
    "F 3-D": np.asfortranarray(VOLUME[:, :, :40]),
    "F single slice": np.asfortranarray(VOLUME[:1]),
    "strided view": VOLUME[:, ::2, 1:],
}


@pytest.mark.parametrize("out_order", [None, "C", "F"])
@pytest.mark.parametrize("name", list(LAYOUTS))
def test_memory_order_as_the_filters_numcodecs_ships(name, out_order):
    # Delta stands for the numcodecs filters: it works on the chunk's bytes
    # in memory order and lays them into `out` in out's order.
    chunk = LAYOUTS[name]
    reference = numcodecs.Delta(dtype="u1")

    def round_trip(codec):
        out = None if out_order is None else np.full(chunk.shape, 255, np.uint8, order=out_order)
        return codec.decode(codec.encode(chunk), out=out)

    ours, theirs = round_trip(Rundle()), round_trip(reference)
    if out_order is None:
        assert ours.tobytes() == theirs.tobytes() == chunk.tobytes(order="A")
    else:
        assert np.array_equal(ours, theirs)
    chunk_order = "F" if chunk.flags.f_contiguous and not chunk.flags.c_contiguous else "C"
    if out_order == chunk_order:
        assert np.array_equal(ours, chunk)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("chunks", [(2, 64, 40), (1, 64, 64), (6, 8, 64)])
def test_zarr_arrays_in_either_memory_order(tmp_path, zarr_format, order, chunks):
    store = str(tmp_path / "labels.zarr")
    if zarr_format == 2:
        codecs = {"filters": [Rundle()], "order": order}
    else:
        codecs = {"serializer": RundleCodec(), "config": {"order": order}}
    array = zarr.create_array(store, shape=VOLUME.shape, chunks=chunks, dtype="uint8",
                              zarr_format=zarr_format, compressors=None, **codecs)
    array[:] = VOLUME
    assert np.array_equal(array[:], VOLUME)
    assert np.array_equal(zarr.open_array(store)[2:5, 10:50, 3:], VOLUME[2:5, 10:50, 3:])


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.complex64, "U1", "M8[s]"])
def test_other_dtypes_are_refused(dtype):
    with pytest.raises(TypeError, match=r"stores integer label chunks \(.*\) only, got "
                                        f"{re.escape(str(np.dtype(dtype)))}"):
        Rundle().encode(np.zeros((4, 4), dtype))


def test_config_round_trip_and_registry_lookup():
    codec = Rundle()
    assert codec.get_config() == {"id": "rundle"} and repr(codec) == "Rundle()"
    assert numcodecs.get_codec(codec.get_config()) == codec  # looked up by id
    assert isinstance(Rundle.from_config({}), Rundle)
    assert RundleCodec.from_dict(RundleCodec().to_dict()) == RundleCodec()


@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("dtype", ["uint8", "uint16", "int64"])
def test_version_3_chunks_through_the_configuration(tmp_path, zarr_format, dtype):
    # The configuration names the version chunks are written in; an array
    # reopened from its metadata writes the same and reads every chunk.
    store = str(tmp_path / "labels.zarr")
    codecs = ({"filters": [Rundle(version=3)]} if zarr_format == 2
              else {"serializer": RundleCodec(version=3)})
    volume = VOLUME.astype(dtype) * 3
    array = zarr.create_array(store, shape=volume.shape, chunks=(2, 64, 40), dtype=dtype,
                              zarr_format=zarr_format, compressors=None, **codecs)
    array[:] = volume
    reopened = zarr.open_array(store)
    assert np.array_equal(reopened[:], volume)
    reopened[0] = volume[1]
    assert np.array_equal(zarr.open_array(store)[0], volume[1])
    for key in ("0.0.0", "c/0/0/0"):
        chunk = tmp_path / "labels.zarr" / key
        if chunk.exists():
            assert pyrundle.info_buffer(chunk.read_bytes())["version"] == 3


def test_version_configurations_round_trip_and_refuse_what_is_no_version():
    for version in (None, 1, 2, 3):
        codec = RundleCodec(version=version)
        assert RundleCodec.from_dict(codec.to_dict()) == codec
        assert numcodecs.get_codec(Rundle(version=version).get_config()) == Rundle(version=version)
    assert RundleCodec().to_dict() == {"name": "rundle"}  # as every earlier array's metadata
    assert RundleCodec(version=3).to_dict() == {"name": "rundle", "configuration": {"version": 3}}
    assert Rundle(version=3).get_config() == {"id": "rundle", "version": 3}
    for bad, error in [(4, ValueError), ("3", TypeError), (True, TypeError)]:
        with pytest.raises(error, match="version"):
            Rundle(version=bad)
        with pytest.raises(error, match="version"):
            RundleCodec.from_dict({"name": "rundle", "configuration": {"version": bad}})
    with pytest.raises(ValueError, match="not a rundle codec configuration"):
        RundleCodec.from_dict({"name": "rundle", "configuration": {"level": 3}})
    with pytest.raises(ValueError, match="version-1 streams hold one-byte labels only"):
        zarr.create_array(zarr.storage.MemoryStore(), shape=(4, 4), dtype="uint16",
                          serializer=RundleCodec(version=1), compressors=None)


def test_zarr_v3_array_reopens_with_rundle_and_zstd(tmp_path):
    store = str(tmp_path / "v3.zarr")
    array = zarr.create_array(store, shape=VOLUME.shape, chunks=(2, 32, 64), dtype="uint8",
                              serializer=RundleCodec(),
                              compressors=zarr.codecs.ZstdCodec(level=3))
    array[:] = VOLUME
    reopened = zarr.open_array(store)  # the codec is found again by its name
    assert isinstance(reopened.metadata.codecs[0], RundleCodec)
    assert np.array_equal(reopened[:], VOLUME)


def test_zarr_finds_both_codecs_through_their_entry_points_alone(tmp_path):
    for name, codecs in [("v3.zarr", {"serializer": RundleCodec()}),
                         ("v2.zarr", {"zarr_format": 2, "filters": [Rundle()]})]:
        array = zarr.create_array(str(tmp_path / name), shape=(6, 64, 64), chunks=(3, 64, 64),
                                  dtype="uint8", compressors=None, **codecs)
        array[:] = VOLUME
    # The child imports no part of pyrundle itself.
    script = ("import zarr\n"
              "for name in ('v3.zarr', 'v2.zarr'):\n"
              f"    array = zarr.open_array({str(tmp_path)!r} + '/' + name)\n"
              "    print(name, int(array[:].sum()))\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    total = int(VOLUME.sum())
    assert result.stdout.splitlines() == [f"v3.zarr {total}", f"v2.zarr {total}"], result.stderr


def test_zarr_v3_codec_works_synchronously_and_on_worker_threads(tmp_path):
    """zarr runs a codec with synchronous hooks without an event loop; the
    asynchronous hooks hand the same work to asyncio's threads, where the
    chunks of one read decode side by side."""
    import threading

    try:
        from zarr.abc.codec import SupportsSyncCodec
    except ImportError:
        pytest.skip("this zarr release has no synchronous codec hooks")

    assert isinstance(RundleCodec(), SupportsSyncCodec)
    array = zarr.create_array(zarr.storage.MemoryStore(), shape=VOLUME.shape, chunks=(1, 64, 64),
                              dtype="uint8", serializer=RundleCodec(), compressors=None)
    array[:] = VOLUME
    decoding_threads: set[str] = set()
    original = RundleCodec._decode_sync

    def recording(self, chunk_bytes, chunk_spec):
        decoding_threads.add(threading.current_thread().name)
        return original(self, chunk_bytes, chunk_spec)

    RundleCodec._decode_sync = recording
    try:
        assert np.array_equal(array[:], VOLUME)
    finally:
        RundleCodec._decode_sync = original
    # asyncio's default executor names its threads asyncio_N; zarr's own
    # event loop thread is not one of them.
    assert decoding_threads and all(name.startswith("asyncio_") for name in decoding_threads)


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64"])
def test_zarr_v3_refuses_other_dtypes(tmp_path, dtype):
    with pytest.raises(TypeError, match=f"stores integer label chunks .* only, got {dtype}"):
        zarr.create_array(str(tmp_path / "x.zarr"), shape=(4, 4), dtype=dtype,
                          serializer=RundleCodec(), compressors=None)


# Wide labels: the chunk's dtype decides the stream, which decodes to it.
WIDE = {dtype: np.stack([instance_map(dtype, (40, 50), seed) for seed in range(3)])
        for dtype in (np.uint16, np.int32, np.uint64, np.int8)}
WIDE[np.bool_] = WIDE[np.int8] > 0


@pytest.mark.parametrize("dtype", list(WIDE), ids=lambda d: np.dtype(d).name)
def test_numcodecs_round_trip_of_every_dtype(dtype):
    chunk = WIDE[dtype]
    codec = Rundle()
    stream = codec.encode(chunk)
    header = pyrundle.info_buffer(stream)
    if chunk.dtype.itemsize == 1:  # one-byte chunks: version 1, their bytes
        assert header["version"] == 1 and stream == codec.encode(chunk.view(np.uint8))
        assert np.array_equal(codec.decode(stream).view(chunk.dtype).reshape(chunk.shape), chunk)
    else:
        assert (header["version"], header["dtype"]) == (2, chunk.dtype.name)
        assert np.array_equal(codec.decode(stream).reshape(chunk.shape), chunk)
    for order in ("C", "F"):  # bytes in memory order, laid into out in its own
        out = np.zeros(chunk.shape, chunk.dtype, order=order)
        assert codec.decode(codec.encode(np.asarray(chunk, order=order)), out=out) is out
        assert np.array_equal(out, chunk), order
    flat = np.zeros(chunk.size, chunk.dtype)
    assert codec.decode(stream, out=flat) is flat and np.array_equal(flat, chunk.ravel())


def test_labels_in_the_other_byte_order_are_refused_not_swapped(tmp_path):
    # Zarr format 2 views the decoded chunk's bytes as the array's dtype: a
    # big-endian array would read back byte-swapped labels.
    with pytest.raises(TypeError, match="stores labels in the machine's byte order, got >u2; "
                                        "use <u2"):
        Rundle().encode(WIDE[np.uint16].astype(">u2"))
    array = zarr.create_array(str(tmp_path / "v2.zarr"), shape=(4, 4), dtype=">i4",
                              zarr_format=2, filters=[Rundle()], compressors=None)
    with pytest.raises(TypeError, match="got >i4"):
        array[:] = 5
    assert Rundle().encode(np.zeros(3, ">u1")) == Rundle().encode(np.zeros(3, np.uint8))


@pytest.mark.parametrize("dtype", ["uint16", "int32"])
@pytest.mark.parametrize("zarr_format", [2, 3])
def test_zarr_arrays_of_wide_labels_with_partial_chunks(tmp_path, zarr_format, dtype):
    volume = np.stack([instance_map(dtype, (45, 61), seed) for seed in range(5)])
    store = str(tmp_path / "labels.zarr")
    codecs = ({"filters": [Rundle()], "compressors": numcodecs.Zstd(level=1)}
              if zarr_format == 2 else
              {"serializer": RundleCodec(), "compressors": zarr.codecs.ZstdCodec(level=1)})
    array = zarr.create_array(store, shape=volume.shape, chunks=(2, 16, 32), dtype=dtype,
                              zarr_format=zarr_format, **codecs)
    array[:] = volume
    array[4, 40:, 50:] = -3 if dtype == "int32" else 65535  # a partial chunk, rewritten
    volume[4, 40:, 50:] = -3 if dtype == "int32" else 65535
    reopened = zarr.open_array(store)
    assert reopened.dtype == np.dtype(dtype)
    assert np.array_equal(reopened[:], volume)
    assert np.array_equal(reopened[1:4, 10:41, 7:], volume[1:4, 10:41, 7:])
    assert np.array_equal(reopened[4, 44, 60], volume[4, 44, 60])


def test_one_byte_arrays_keep_their_version_1_chunks(tmp_path):
    store = str(tmp_path / "v3.zarr")
    for dtype in ("uint8", "int8", "bool"):
        volume = (VOLUME.astype(dtype) if dtype != "int8" else (VOLUME.astype(np.int8) - 3))
        array = zarr.create_array(store, shape=VOLUME.shape, chunks=(6, 64, 64), dtype=dtype,
                                  serializer=RundleCodec(), compressors=None, overwrite=True)
        array[:] = volume
        assert array.metadata.codecs[0].to_dict() == {"name": "rundle"}
        chunk = (tmp_path / "v3.zarr" / "c" / "0" / "0" / "0").read_bytes()
        assert chunk == pyrundle.encode(volume.reshape(-1, 64))  # version 1, as always
        assert np.array_equal(zarr.open_array(store)[:], volume), dtype


def test_real_instance_maps_in_zarr_arrays(tmp_path, real_instance_maps):
    for name, mask in real_instance_maps.items():
        stream = Rundle().encode(mask)
        assert stream == pyrundle.encode(mask)
        assert np.array_equal(Rundle().decode(stream).reshape(mask.shape), mask)
        for zarr_format, codecs in [(2, {"filters": [Rundle()]}),
                                    (3, {"serializer": RundleCodec()})]:
            store = str(tmp_path / f"{name}.{zarr_format}.zarr")
            array = zarr.create_array(store, shape=mask.shape, chunks=(128, 100),
                                      dtype=mask.dtype, zarr_format=zarr_format,
                                      compressors=None, **codecs)
            array[:] = mask
            assert np.array_equal(zarr.open_array(store)[:], mask), (name, zarr_format)


def test_a_damaged_wide_chunk_is_refused_by_its_checksum(tmp_path):
    mask = instance_map(np.uint16, (64, 64))
    damaged = with_flipped_payload_bit(Rundle().encode(mask))
    checksum = "Corrupt stream: the checksum 0x[0-9a-f]{8} stored in the stream does not match"
    for out in (None, np.zeros((64, 64), np.uint16), np.zeros((64, 64), np.uint16, order="F")):
        with pytest.raises(ValueError, match=checksum):
            Rundle().decode(damaged, out=out)
    array = zarr.create_array(str(tmp_path / "v3.zarr"), shape=(64, 64), dtype="uint16",
                              serializer=RundleCodec(), compressors=None)
    array[:] = mask
    (tmp_path / "v3.zarr" / "c" / "0" / "0").write_bytes(damaged)
    with pytest.raises(ValueError, match=checksum):
        zarr.open_array(str(tmp_path / "v3.zarr"))[:]


def test_a_stored_stream_of_another_label_type_is_refused(tmp_path):
    array = zarr.create_array(str(tmp_path / "v3.zarr"), shape=(8, 8), dtype="int16",
                              serializer=RundleCodec(), compressors=None)
    array[:] = -2
    (tmp_path / "v3.zarr" / "c" / "0" / "0").write_bytes(
        pyrundle.encode(np.zeros((8, 8), np.uint32)))
    with pytest.raises(ValueError, match="the stored chunk holds uint32 labels, not the "
                                         "array's int16"):
        zarr.open_array(str(tmp_path / "v3.zarr"))[:]


def test_zarr_v2_array_with_rundle_filter_and_zstd(tmp_path):
    store = str(tmp_path / "v2.zarr")
    array = zarr.create_array(store, shape=VOLUME.shape, chunks=(3, 64, 64), dtype="uint8",
                              zarr_format=2, filters=[Rundle()],
                              compressors=numcodecs.Zstd(level=3))
    array[:] = VOLUME
    reopened = zarr.open_array(store, zarr_format=2)
    assert reopened.metadata.filters == (Rundle(),)
    assert np.array_equal(reopened[:], VOLUME)


def test_a_stored_stream_larger_than_its_chunk_is_refused_before_it_is_decoded(tmp_path):
    # A stream of a few bytes may ask for gigabytes; a chunk's own size bounds it.
    import pyrundle

    big = pyrundle.encode(np.zeros((64, 65), np.uint8))
    array = zarr.create_array(str(tmp_path / "v3.zarr"), shape=(64, 64), dtype="uint8",
                              serializer=RundleCodec(), compressors=None)
    array[:] = 1
    (tmp_path / "v3.zarr" / "c" / "0" / "0").write_bytes(big)
    with pytest.raises(ValueError, match=r"4,160 pixels is larger than max_pixels \(4,096\)"):
        zarr.open_array(str(tmp_path / "v3.zarr"))[:]
    with pytest.raises(ValueError, match=r"4,160 pixels is larger than max_pixels \(4,096\)"):
        Rundle().decode(big, out=np.empty((64, 64), np.uint8, order="F"))


def write_and_read_through_dask(path: str, scheduler=None) -> np.ndarray:
    labels = da.from_array(VOLUME, chunks=(1, 64, 64))
    target = zarr.create_array(path, shape=VOLUME.shape, chunks=(1, 64, 64), dtype="uint8",
                               serializer=RundleCodec(),
                               compressors=zarr.codecs.ZstdCodec(level=1))
    da.store(labels, target, lock=False, scheduler=scheduler)
    return da.from_zarr(path).compute(scheduler=scheduler)


def test_dask_threaded_scheduler(tmp_path):
    back = write_and_read_through_dask(str(tmp_path / "threads.zarr"), scheduler="threads")
    assert np.array_equal(back, VOLUME)


def test_distributed_cluster_of_two_worker_processes(tmp_path):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        back = write_and_read_through_dask(str(tmp_path / "cluster.zarr"), scheduler=client)
    assert np.array_equal(back, VOLUME)
