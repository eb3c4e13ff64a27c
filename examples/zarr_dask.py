"""Writes a stack of label slices into a Zarr store with rundle chunks
(followed by zstd) through Dask, reads it back, checks every pixel and prints
throughput.

Runs on a local Dask cluster by default (--workers processes on loopback),
or on an existing cluster with --scheduler ADDRESS. Every worker needs
pyrundle installed with its "dask" extra.
"""

from __future__ import annotations

import argparse
import shutil
import time
from pathlib import Path

import dask.array as da
import numpy as np
import zarr
from dask.distributed import Client, LocalCluster, wait
from zarr.codecs import ZstdCodec

from pyrundle.zarr_codec import RundleCodec


def label_slice(block: np.ndarray, block_info: dict | None = None) -> np.ndarray:
    """One 2-D slice of labelled regions with ragged borders, made from its
    slice index: the nearest of a few dozen random seeds under a jittered
    distance, on a grid of a quarter of the resolution, scaled up."""
    index = block_info[None]["chunk-location"][0] if block_info else 0
    _, height, width = block.shape
    rng = np.random.default_rng(index)
    coarse_h, coarse_w = height // 4, width // 4
    seeds = rng.uniform(0, 1, (40, 2)) * (coarse_h, coarse_w)
    rows, cols = np.mgrid[0:coarse_h, 0:coarse_w].astype(np.float32)
    nearest = np.zeros((coarse_h, coarse_w), np.uint8)
    best = np.full((coarse_h, coarse_w), np.inf, np.float32)
    for label, (y, x) in enumerate(seeds):
        distance = np.hypot(rows - y, cols - x) + rng.normal(0, 2, (coarse_h, coarse_w))
        closer = distance < best
        best[closer] = distance[closer]
        nearest[closer] = label % 12
    return np.kron(nearest, np.ones((4, 4), np.uint8))[None]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of an existing Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (default 2)")
    parser.add_argument("--slices", type=int, default=32, help="number of slices (default 32)")
    parser.add_argument("--size", type=int, default=2048, help="slice height and width (default 2048)")
    parser.add_argument("--store", type=Path, default=Path("build/labels.zarr"),
                        help="Zarr store folder (default build/labels.zarr), replaced if present")
    args = parser.parse_args()

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    print(f"Dask: {len(client.scheduler_info()['workers'])} workers at {client.scheduler.address}")

    shape = (args.slices, args.size, args.size)
    labels = da.zeros(shape, dtype=np.uint8, chunks=(1, args.size, args.size)).map_blocks(
        label_slice, dtype=np.uint8)
    raw_bytes = labels.nbytes
    labels = labels.persist()  # made once and kept in the workers' memory
    wait(labels)
    shutil.rmtree(args.store, ignore_errors=True)
    target = zarr.create_array(str(args.store), shape=shape, chunks=(1, args.size, args.size),
                               dtype="uint8", serializer=RundleCodec(),
                               compressors=ZstdCodec(level=3))

    started = time.perf_counter()
    da.store(labels, target, lock=False)
    written = time.perf_counter() - started
    stored = sum(f.stat().st_size for f in args.store.rglob("*") if f.is_file())

    started = time.perf_counter()
    back = da.from_zarr(str(args.store)).persist()
    wait(back)
    read = time.perf_counter() - started
    if not bool((back == labels).all().compute()):
        raise SystemExit("read-back differs from what was written")

    print(f"{args.slices} slices of {args.size} x {args.size}: {raw_bytes / 2**20:.0f} MiB raw, "
          f"{stored / 2**20:.2f} MiB stored (ratio {raw_bytes / stored:.0f})")
    print(f"write (encode + zstd + store): {raw_bytes / written / 2**20:.0f} MiB/s of labels")
    print(f"read (load + zstd + decode): {raw_bytes / read / 2**20:.0f} MiB/s of labels")
    print("read-back equals the written labels")
    client.close()


if __name__ == "__main__":
    main()
