"""The numcodecs and zarr-python 3 codecs: round trips of chunks of any
dimensions, configuration and registry lookup, Zarr format 2 and 3 arrays,
written and read through Dask's threaded scheduler and through a
distributed cluster of two worker processes."""

from __future__ import annotations

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")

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
    assert codec.decode(stream).reshape(chunk.shape).tobytes() == chunk.tobytes()
    out = np.full(chunk.shape, 255, np.uint8)
    assert codec.decode(stream, out=out) is out
    assert np.array_equal(out, chunk)


def test_leading_dimensions_become_rows():
    import pyrundle

    stream = Rundle().encode(VOLUME.reshape(2, 3, 64, 64))
    assert pyrundle.info_buffer(stream)["shape"] == (384, 64)
    assert pyrundle.info_buffer(Rundle().encode(np.zeros(7, np.uint8)))["shape"] == (1, 7)


@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.float32, bool])
def test_other_dtypes_are_refused(dtype):
    with pytest.raises(TypeError, match=f"stores uint8 chunks only, got {np.dtype(dtype)}"):
        Rundle().encode(np.zeros((4, 4), dtype))


def test_config_round_trip_and_registry_lookup():
    codec = Rundle()
    assert codec.get_config() == {"id": "rundle"}
    assert numcodecs.get_codec(codec.get_config()) == codec  # looked up by id
    assert isinstance(Rundle.from_config({}), Rundle)
    assert RundleCodec.from_dict(RundleCodec().to_dict()) == RundleCodec()


def test_zarr_v3_array_reopens_with_rundle_and_zstd(tmp_path):
    store = str(tmp_path / "v3.zarr")
    array = zarr.create_array(store, shape=VOLUME.shape, chunks=(2, 32, 64), dtype="uint8",
                              serializer=RundleCodec(),
                              compressors=zarr.codecs.ZstdCodec(level=3))
    array[:] = VOLUME
    reopened = zarr.open_array(store)  # the codec is found again by its name
    assert isinstance(reopened.metadata.codecs[0], RundleCodec)
    assert np.array_equal(reopened[:], VOLUME)


def test_zarr_v3_codec_works_synchronously_and_on_worker_threads(tmp_path):
    """zarr runs a codec with synchronous hooks without an event loop; the
    asynchronous hooks hand the same work to asyncio's threads, where the
    chunks of one read decode side by side."""
    import threading

    from zarr.abc.codec import SupportsSyncCodec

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


def test_zarr_v3_refuses_other_dtypes(tmp_path):
    with pytest.raises(TypeError, match="stores uint8 arrays only"):
        zarr.create_array(str(tmp_path / "x.zarr"), shape=(4, 4), dtype="int16",
                          serializer=RundleCodec(), compressors=None)


def test_zarr_v2_array_with_rundle_filter_and_zstd(tmp_path):
    store = str(tmp_path / "v2.zarr")
    array = zarr.create_array(store, shape=VOLUME.shape, chunks=(3, 64, 64), dtype="uint8",
                              zarr_format=2, filters=[Rundle()],
                              compressors=numcodecs.Zstd(level=3))
    array[:] = VOLUME
    reopened = zarr.open_array(store, zarr_format=2)
    assert reopened.metadata.filters == (Rundle(),)
    assert np.array_equal(reopened[:], VOLUME)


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
