"""The pyrundle command line: info, stats, encode, decode, verify and show.

Exit status: 0 when every file succeeded, 1 when any file failed (the others
are still processed), 2 for a usage error. Outputs are written under a
temporary name and renamed when complete, and existing files are only
replaced with --force.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, Iterator, Sequence, TextIO, TypeVar

import numpy as np

import pyrundle
from pyrundle.images import (MASK_SUFFIXES, LabelImageError, load_mask, save_mask,
                             save_preview)

STREAM_SUFFIX = ".rndl"
EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class Progress:
    """A one-line progress bar on standard error, shown only on a terminal."""

    def __init__(self, total: int, stream: TextIO | None = None) -> None:
        self.total = total
        self.done = 0
        self.stream: TextIO = stream if stream is not None else sys.stderr
        self.enabled = total > 1 and self.stream.isatty()

    def step(self, name: str) -> None:
        self.done += 1
        if self.enabled:
            filled = 30 * self.done // self.total
            self.stream.write(f"\r[{'#' * filled}{'.' * (30 - filled)}] "
                              f"{self.done}/{self.total} {name[-40:]:<40}")
            self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r" + " " * 90 + "\r")
            self.stream.flush()


@dataclass
class Tally:
    """Counts for the summary line of a batch."""

    ok: int = 0
    failed: int = 0
    raw_bytes: int = 0
    stream_bytes: int = 0
    started: float = field(default_factory=time.perf_counter)
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def add_sizes(self, raw_bytes: int, stream_bytes: int) -> None:
        """Counts one file's sizes; safe from worker threads."""
        with self.lock:
            self.raw_bytes += raw_bytes
            self.stream_bytes += stream_bytes

    def fail(self, name: object, error: object) -> None:
        self.failed += 1
        print(f"error: {name}: {error}", file=sys.stderr)

    def summary(self) -> str:
        seconds = time.perf_counter() - self.started
        text = f"{self.ok} ok, {self.failed} failed"
        if self.stream_bytes:
            text += (f"; raw {self.raw_bytes:,} bytes, streams {self.stream_bytes:,} bytes, "
                     f"ratio {self.raw_bytes / self.stream_bytes:.1f}")
        return f"{text}; {seconds:.2f} s"

    @property
    def status(self) -> int:
        return EXIT_FAILED if self.failed else EXIT_OK


def expand(sources: Iterable[str], suffixes: Sequence[str], tally: Tally,
           recursive: bool = False, relative: dict[Path, Path] | None = None) -> list[Path]:
    """Files as given, and the files with one of `suffixes` inside folders
    (and their subfolders when `recursive`). `relative`, when given, gets
    each file's name relative to the folder it was found in."""
    files: list[Path] = []
    for source in map(Path, sources):
        if source.is_dir():
            candidates = source.rglob("*") if recursive else source.iterdir()
            found = sorted(p for p in candidates
                           if p.is_file() and p.suffix.lower() in suffixes)
            if relative is not None:
                relative.update((p, p.relative_to(source)) for p in found)
            if not found:
                tally.fail(source, f"no {'/'.join(suffixes)} files in this folder")
            files += found
        elif source.exists():
            files.append(source)
        else:
            tally.fail(source, "No such file or directory")
    return files


def plan_outputs(sources: Sequence[str], files: Sequence[Path], out: Path,
                 suffix: str, relative: dict[Path, Path] | None = None) -> dict[Path, Path | None]:
    """Where each input's result goes: `out` itself when one file was named
    and `out` is not a folder, otherwise `out`/<stem><suffix>, under the
    subfolders `relative` gives a file (the tree below the folder it was
    found in). An input whose output name an earlier input already takes
    maps to None."""
    single_file = (len(sources) == 1 and len(files) == 1 and not Path(sources[0]).is_dir()
                   and not out.is_dir() and not str(out).endswith(os.sep))
    if single_file:
        return {files[0]: out}
    plan: dict[Path, Path | None] = {}
    taken: set[Path] = set()
    for file in files:
        subfolder = relative[file].parent if relative and file in relative else Path()
        target = out / subfolder / (file.stem + suffix)
        plan[file] = None if target in taken else target
        taken.add(target)
    return plan


def target_of(plan: dict[Path, Path | None], file: Path) -> Path:
    target = plan[file]
    if target is None:
        raise FileExistsError("another input of this batch has the same output name "
                              f"({file.stem}); rename one of them")
    return target


def write_atomically(target: Path, force: bool, write: Callable[[Path], None]) -> None:
    """Runs `write` on a temporary name beside `target`, then renames it
    into place, so an interrupted run leaves no half-written file."""
    if target.exists() and not force:
        raise FileExistsError(f"{target} exists (use --force to replace it)")
    target.parent.mkdir(parents=True, exist_ok=True)
    temporary = target.with_name(f".{target.name}.{os.getpid()}.tmp")
    try:
        write(temporary)
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


Result = TypeVar("Result")


def run_each(files: Sequence[Path], work: Callable[[Path], Result],
             jobs: int = 1) -> Iterator[tuple[Path, Result | None, OSError | ValueError | None]]:
    """(file, result, None) or (file, None, error) for each file in order,
    running `work` on up to `jobs` threads (the codec releases the
    interpreter lock, so files are worked on side by side)."""
    def attempt(file: Path) -> tuple[Path, Result | None, OSError | ValueError | None]:
        try:
            return file, work(file), None
        except (OSError, ValueError) as error:
            return file, None, error

    if jobs <= 1:
        yield from map(attempt, files)
        return
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        yield from pool.map(attempt, files)


def run_batch(files: Sequence[Path], work: Callable[[Path], None], tally: Tally,
              jobs: int = 1) -> None:
    """Runs `work` on each file, on `jobs` threads; a failure is reported
    and counted, and the batch goes on."""
    progress = Progress(len(files))
    try:
        for file, _, error in run_each(files, work, jobs):
            if error is None:
                tally.ok += 1
            else:
                progress.close()
                tally.fail(file, error)
            progress.step(file.name)
    finally:
        progress.close()


def command_info(args: argparse.Namespace) -> int:
    tally = Tally()
    files = expand(args.files, (STREAM_SUFFIX,), tally)
    headers: list[tuple[Path, pyrundle.HeaderInfo, int]] = []

    def inspect(file: Path) -> None:
        headers.append((file, pyrundle.info(file), file.stat().st_size))

    run_batch(files, inspect, tally)
    if args.json:
        print(json.dumps([{"file": str(file), **header, "shape": list(header["shape"]),
                           "bytes": size} for file, header, size in headers], indent=2))
    elif headers:
        table: list[list[object]] = [["file", "height", "width", "symbols", "symbol bits",
                                      "count bits", "run-count bits", "bytes"]]
        table += [[str(file), *header["shape"], header["unique_symbols_count"],
                   header["symbol_bit_width"], header["count_bit_width"],
                   header["line_count_bit_width"], size] for file, header, size in headers]
        print_table(table)
    return tally.status


def command_stats(args: argparse.Namespace) -> int:
    tally = Tally()
    files = expand(args.files, (STREAM_SUFFIX,), tally, args.recursive)
    found: list[tuple[Path, pyrundle.HeaderInfo, list[pyrundle.LabelSummary]]] = []

    def tally_labels(file: Path) -> None:
        stream = file.read_bytes()
        found.append((file, pyrundle.info_buffer(stream), pyrundle.summaries(stream)))

    run_batch(files, tally_labels, tally)
    if args.json:
        print(json.dumps([{"file": str(file), "shape": list(header["shape"]),
                           "labels": [{"label": s.label, "area": s.area, "box": list(s.box)}
                                      for s in summaries]}
                          for file, header, summaries in found], indent=2))
    elif found:
        table: list[list[object]] = [["file", "label", "area", "x", "y", "w", "h"]]
        table += [[str(file), s.label, s.area, *s.box]
                  for file, _, summaries in found for s in summaries]
        print_table(table)
    return tally.status


def print_table(table: Sequence[Sequence[object]]) -> None:
    """Rows of cells in columns: the first left-aligned, the others right."""
    widths = [max(len(str(row[i])) for row in table) for i in range(len(table[0]))]
    for row in table:
        cells = [str(row[0]).ljust(widths[0])]
        cells += [str(value).rjust(width) for value, width in zip(row[1:], widths[1:])]
        print("  ".join(cells))


def command_encode(args: argparse.Namespace) -> int:
    tally = Tally()
    relative: dict[Path, Path] = {}
    files = expand(args.sources, MASK_SUFFIXES, tally, args.recursive, relative)
    plan = plan_outputs(args.sources, files, Path(args.output), STREAM_SUFFIX, relative)

    def encode(file: Path) -> None:
        target = target_of(plan, file)
        mask = load_mask(file)
        write_atomically(target, args.force, lambda path: pyrundle.write(path, mask))
        tally.add_sizes(mask.nbytes, target.stat().st_size)

    run_batch(files, encode, tally, args.jobs)
    print(f"encode: {tally.summary()}")
    return tally.status


def command_decode(args: argparse.Namespace) -> int:
    tally = Tally()
    relative: dict[Path, Path] = {}
    files = expand(args.sources, (STREAM_SUFFIX,), tally, args.recursive, relative)
    suffix = "." + args.format
    plan = plan_outputs(args.sources, files, Path(args.output), suffix, relative)

    def decode(file: Path) -> None:
        target = target_of(plan, file)
        target_suffix = target.suffix.lower() if target.suffix else suffix
        mask = pyrundle.read(file)
        write_atomically(target, args.force,
                         lambda path: save_mask(mask, path, target_suffix))
        tally.add_sizes(mask.nbytes, file.stat().st_size)

    run_batch(files, decode, tally, args.jobs)
    print(f"decode: {tally.summary()}")
    return tally.status


def command_verify(args: argparse.Namespace) -> int:
    tally = Tally()
    files = expand(args.files, (STREAM_SUFFIX,), tally, args.recursive)
    for file, mask, error in run_each(files, pyrundle.read, args.jobs):
        if mask is None:
            tally.failed += 1
            print(f"FAIL  {file}: {error}")
            continue
        tally.ok += 1
        tally.raw_bytes += mask.nbytes
        tally.stream_bytes += file.stat().st_size
        print(f"OK    {file}  {mask.shape[0]}x{mask.shape[1]}, "
              f"{len(np.unique(mask))} labels")
    print(f"verify: {tally.summary()}")
    return tally.status


def command_show(args: argparse.Namespace) -> int:
    tally = Tally()
    source = Path(args.file)
    try:
        mask = pyrundle.read(source) if source.suffix.lower() == STREAM_SUFFIX \
            else load_mask(source)
        write_atomically(Path(args.output), args.force,
                         lambda path: save_preview(mask, path))
        tally.ok += 1
        print(f"show: {args.output} ({mask.shape[0]}x{mask.shape[1]}, "
              f"{len(np.unique(mask))} labels)")
    except (OSError, ValueError) as error:
        tally.fail(source, error)
    return tally.status


def job_count(text: str) -> int:
    jobs = int(text)
    if jobs < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {jobs}")
    return jobs


def add_jobs(command: argparse.ArgumentParser) -> None:
    command.add_argument("-j", "--jobs", type=job_count, default=1, metavar="N",
                         help="work on N files at a time (default: 1)")


def add_recursive(command: argparse.ArgumentParser) -> None:
    command.add_argument("-r", "--recursive", action="store_true",
                         help="also read the subfolders of folders (outputs keep the tree)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pyrundle", description="Store 2-D uint8 label masks as compact rundle streams.",
        epilog="Exit status: 0 all files ok, 1 some file failed, 2 usage error.")
    parser.add_argument("--version", action="version", version=f"pyrundle {pyrundle.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = commands.add_parser("info", help="show the header of each stream",
                               description="Show the header of each stream (folders: their "
                                           "*.rndl files), reading 20 bytes of each.")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--json", action="store_true", help="print JSON instead of a table")
    info.set_defaults(run=command_info)

    stats = commands.add_parser(
        "stats", help="labels, pixel counts and boxes of each stream",
        description="List the labels of each stream (folders: their *.rndl files) with their "
                    "pixel counts and bounding boxes (x, y, w, h), read from the runs without "
                    "decoding the raster.")
    stats.add_argument("files", nargs="+", metavar="FILE")
    stats.add_argument("--json", action="store_true", help="print JSON instead of a table")
    add_recursive(stats)
    stats.set_defaults(run=command_stats)

    encode = commands.add_parser(
        "encode", help="label images or .npy arrays to streams",
        description="Encode label images (PNG, TIFF, BMP: single channel or palette) and .npy "
                    "arrays to .rndl streams. Folders are read for those files.")
    encode.add_argument("sources", nargs="+", metavar="SRC")
    encode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output folder, or a file name when SRC is one file")
    encode.add_argument("--force", action="store_true", help="replace existing outputs")
    add_recursive(encode)
    add_jobs(encode)
    encode.set_defaults(run=command_encode)

    decode = commands.add_parser(
        "decode", help="streams back to PNG or .npy",
        description="Decode .rndl streams to grey PNG images (pixel values unchanged) or .npy.")
    decode.add_argument("sources", nargs="+", metavar="SRC")
    decode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output folder, or a file name when SRC is one file")
    decode.add_argument("--format", choices=("png", "npy"), default="png",
                        help="format of files written into a folder (default: png)")
    decode.add_argument("--force", action="store_true", help="replace existing outputs")
    add_recursive(decode)
    add_jobs(decode)
    decode.set_defaults(run=command_decode)

    verify = commands.add_parser("verify", help="decode each stream and report OK or the error",
                                 description="Decode each stream fully without writing "
                                             "anything; report OK or the error.")
    verify.add_argument("files", nargs="+", metavar="FILE")
    add_recursive(verify)
    add_jobs(verify)
    verify.set_defaults(run=command_verify)

    show = commands.add_parser("show", help="write a colour preview of a mask",
                               description="Write a palette PNG of a stream or label image: "
                                           "one fixed colour per label, label 0 black.")
    show.add_argument("file", metavar="FILE")
    show.add_argument("-o", "--output", required=True, metavar="PREVIEW.png")
    show.add_argument("--force", action="store_true", help="replace an existing preview")
    show.set_defaults(run=command_show)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        status: int = args.run(args)
        return status
    except LabelImageError as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
