"""The pyrundle command line: info, stats, encode, decode, verify and show.

Exit status: 0 when every file succeeded, 1 when any file failed (the others
are still processed), 2 for a usage error. Every failure of a file, whatever
its cause, is one line naming the file and the reason. Only regular files
are read. Outputs are written under a temporary name, flushed to disk and
renamed when complete; an existing output is replaced only with --force, and
only when it is a regular file. Masks of more pixels than --max-pixels are
refused before they are read or decoded. "-" as an input is standard input,
and as the output of decode or encode standard output. When the reader of
standard output goes away (`| head`), the command stops quietly with status
141, as a program that SIGPIPE ends.
"""

from __future__ import annotations

import argparse
import json
import io
import os
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Callable, Generator, Iterator, Sequence

import numpy as np
from tqdm import tqdm

import pyrundle
from pyrundle.files import (NotARegularFileError, StreamReadError, abandon_temporaries,
                            open_for_reading, read_bytes, replacing, shown)
from pyrundle.images import (MASK_SUFFIXES, PILLOW_MAX_PIXELS, TIFF_SUFFIXES, LabelImageError,
                             MissingExtraError, load_mask, load_mask_bytes, pillow_limit_lifted,
                             save_mask, save_preview)

if TYPE_CHECKING:
    import numpy.typing as npt

STREAM_SUFFIX = ".rndl"
EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
#: The status of a command whose reader of standard output went away: that
#: of a program ended by SIGPIPE (13), as a shell reports it.
EXIT_BROKEN_PIPE = 128 + 13

#: The name that stands for standard input among the inputs, and for
#: standard output as an output.
STANDARD_STREAM = "-"
#: Standard input among the inputs (compared by identity, so that a file
#: named "-" is still reachable as "./-").
STDIN = Path(STANDARD_STREAM)
#: decode's formats by the suffix of an output name.
FORMATS = {".png": "png", ".npy": "npy", **{suffix: "tif" for suffix in TIFF_SUFFIXES}}


class UsageError(Exception):
    """Arguments that do not go together, found after parsing."""


_stdin_bytes: list[bytes] = []


def stdin_bytes() -> bytes:
    """All of standard input, read once."""
    if not _stdin_bytes:
        _stdin_bytes.append(sys.stdin.buffer.read())
    return _stdin_bytes[0]


def read_stream(file: Path) -> bytes:
    """The bytes of a stream file, or of standard input for STDIN."""
    if file is STDIN:
        return stdin_bytes()
    name = os.fspath(file)
    with open_for_reading(name) as handle:
        return read_bytes(handle, name)


def read_mask(file: Path, max_pixels: int | None) -> npt.NDArray[Any]:
    """The decoded mask of a stream file or of standard input."""
    if file is STDIN:
        return pyrundle.decode(stdin_bytes(), max_pixels=max_pixels)
    return pyrundle.read(file, max_pixels=max_pixels)


def size_of(file: Path) -> int:
    return len(stdin_bytes()) if file is STDIN else file.stat().st_size


def reason(error: Exception) -> str:
    """What went wrong, without the file name that the error line shows."""
    if isinstance(error, (StreamReadError, LabelImageError)):
        return error.reason
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, (OSError, ValueError, TypeError)) and str(error):
        return str(error)
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


@dataclass
class Tally:
    """Counts for the summary line of a batch, and its failure lines:
    "error: NAME: REASON" on standard error, or with `verdicts` (verify)
    "FAIL  NAME: REASON" on standard output beside the OK lines."""

    verdicts: bool = False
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

    #: Failures for a missing extra after the first, by reason: said once.
    repeated: dict[str, int] = field(default_factory=dict)

    def fail(self, name: Path, error: Exception) -> None:
        self.failed += 1
        if isinstance(error, MissingExtraError):
            if error.reason in self.repeated:
                self.repeated[error.reason] += 1
                return
            self.repeated[error.reason] = 0
        label, stream = ("FAIL ", sys.stdout) if self.verdicts else ("error:", sys.stderr)
        tqdm.write(f"{label} {shown(name)}: {reason(error)}", file=stream)

    def report_repeated(self) -> None:
        """One line for the failures that fail() did not show."""
        for text, count in self.repeated.items():
            if count:
                files = "file" if count == 1 else "files"
                tqdm.write(f"error: and {count} more {files}: {text}", file=sys.stderr)
        self.repeated.clear()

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


def distinct(files: Sequence[Path]) -> list[Path]:
    """The files, each once: only the very same path named again (`a.png
    ./a.png`, a folder and a file in it, a name through `..`) is dropped.
    The path is compared by its folder, symbolic links resolved, and its
    own name, not by the file it leads to: a link or a hard link in another
    place is an input of its own, whose output goes to its own place."""
    seen: set[tuple[str, str]] = set()
    kept: list[Path] = []
    for file in files:
        if file is STDIN:
            if not any(kept_file is STDIN for kept_file in kept):
                kept.append(STDIN)
            continue
        key = (os.path.realpath(file.parent), file.name)
        if key not in seen:
            seen.add(key)
            kept.append(file)
    return kept


def may_be_file(entry: Path) -> bool:
    """Whether `entry`, found in a folder, is a file to work on: a regular
    file, or one whose kind cannot be learnt (in a folder that may be listed
    but not entered), which then fails on its own when it is read."""
    try:
        return entry.is_file()
    except OSError:
        return True


def walk(folder: Path, tally: Tally) -> Iterator[Path]:
    """Everything in `folder` and its subfolders (symbolic links to folders
    are not followed, so a link loop ends). A subfolder that cannot be read
    is reported as a failure, and the others are still walked; `folder`
    itself raises its error."""
    def fail(error: OSError) -> None:
        if Path(error.filename) == folder:
            raise error
        tally.fail(Path(error.filename), error)

    for parent, folders, files in os.walk(folder, onerror=fail):
        yield from (Path(parent, name) for name in folders + files)


def expand(sources: Sequence[str], suffixes: Sequence[str], tally: Tally,
           recursive: bool = False, relative: dict[Path, Path] | None = None) -> list[Path]:
    """Files as given, and the files with one of `suffixes` inside folders
    (and their subfolders when `recursive`). `relative`, when given, gets
    each file's name relative to the folder it was found in."""
    files: list[Path] = []
    for text in sources:
        if text == STANDARD_STREAM:
            files.append(STDIN)
            continue
        source = Path(text)
        if not source.is_dir():
            files.append(source)  # a missing or unreadable file fails when it is read
            continue
        try:
            candidates = walk(source, tally) if recursive else source.iterdir()
            found = sorted(entry for entry in candidates
                           if entry.suffix.lower() in suffixes and may_be_file(entry))
        except OSError as error:
            tally.fail(source, error)
            continue
        if relative is not None:
            relative.update((entry, entry.relative_to(source)) for entry in found)
        if not found:
            tally.fail(source, ValueError(f"no {'/'.join(suffixes)} files in this folder"))
        files += found
    return distinct(files)


def plan_outputs(sources: Sequence[str], files: Sequence[Path], out: Path, suffix: str,
                 relative: dict[Path, Path] | None = None) -> dict[Path, Path | None]:
    """Where each input's result goes: `out` itself when the sources name
    one file and `out` is not a folder, otherwise `out`/<stem><suffix>, under
    the subfolders `relative` gives a file (the tree below the folder it was
    found in). An input whose output name an earlier input already takes
    maps to None."""
    single_file = (len(files) == 1 and not any(Path(source).is_dir() for source in sources)
                   and not out.is_dir() and not str(out).endswith(os.sep))
    if single_file:
        return {files[0]: out}
    plan: dict[Path, Path | None] = {}
    taken: set[Path] = set()
    for file in files:
        subfolder = relative[file].parent if relative and file in relative else Path()
        target = out / subfolder / (("stdin" if file is STDIN else file.stem) + suffix)
        plan[file] = None if target in taken else target
        taken.add(target)
    return plan


def target_of(plan: dict[Path, Path | None], file: Path) -> Path:
    target = plan[file]
    if target is None:
        raise FileExistsError("another input of this batch has the same output name "
                              f"({shown(file.stem)}); rename one of them")
    return target


def write_atomically(target: Path, force: bool, write: Callable[[IO[bytes]], object]) -> None:
    """Runs `write` on a temporary file beside `target`, then renames it
    into place, so an interrupted run leaves no half-written file. Only a
    regular file is replaced, and only with `force`."""
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
    except OSError as error:  # say which folder: the error line names the input
        error.strerror = f"cannot make the folder {shown(target.parent)}: {error.strerror}"
        raise
    try:
        with replacing(os.fspath(target), replace=force) as handle:
            write(handle)
    except FileExistsError as error:
        error.strerror = f"{shown(target)} exists (use --force to replace it)"
        raise
    except (IsADirectoryError, NotARegularFileError) as error:
        error.strerror = (f"{shown(target)} is not a regular file; not even --force "
                          "replaces it")
        raise


def bar_options(count: int) -> dict[str, bool | None]:
    """When the progress bar of a batch of `count` files is drawn: never for
    a single file; otherwise as TQDM_DISABLE says when it is set, else only
    on a terminal (tqdm's disable=None)."""
    if count < 2:
        return {"disable": True}
    return {} if "TQDM_DISABLE" in os.environ else {"disable": None}


#: What working on one file gives: a line to print, or None.
Work = Callable[[Path], "str | None"]


def run_each(files: Sequence[Path], work: Work,
             jobs: int = 1) -> Generator[tuple[Path, str | None, Exception | None], None, None]:
    """(file, line, None) or (file, None, error) for each file, in order,
    running `work` on up to `jobs` threads (the codec releases the
    interpreter lock, so files are worked on side by side).

    The threads are daemon threads, so that the process may end while they
    work. When the caller stops early (Ctrl-C), no new file is started and
    the files being worked on are waited for; a second Ctrl-C ends that
    wait, and the caller removes what those files left (see main)."""
    def attempt(file: Path) -> tuple[Path, str | None, Exception | None]:
        try:
            return file, work(file), None
        except BrokenPipeError:  # standard output's reader went away: stop
            raise
        except Exception as error:  # one file's failure, whatever it is
            return file, None, error

    if jobs <= 1:
        yield from map(attempt, files)
        return
    results: list[tuple[Path, str | None, Exception | None] | None] = [None] * len(files)
    finished = [threading.Event() for _ in files]
    claims = iter(range(len(files)))  # next() is atomic under the interpreter lock
    stopping = threading.Event()

    def worker() -> None:
        for index in claims:
            if stopping.is_set():
                return
            results[index] = attempt(files[index])
            finished[index].set()

    workers = [threading.Thread(target=worker, name=f"pyrundle-{number}", daemon=True)
               for number in range(min(jobs, len(files)))]
    for thread in workers:
        thread.start()
    try:
        for index in range(len(files)):
            finished[index].wait()
            result = results[index]
            assert result is not None
            yield result
    finally:
        stopping.set()
        for thread in workers:
            thread.join()


def run_batch(files: Sequence[Path], work: Work, tally: Tally, jobs: int = 1) -> None:
    """Runs `work` on each file, on `jobs` threads, under a progress bar on
    standard error (the TQDM_* environment variables apply). The lines the
    work gives are printed in the files' order. A failure of any kind is
    reported and counted, and the batch goes on."""
    with tqdm(total=len(files), file=sys.stderr, unit="file", leave=False,
              **bar_options(len(files))) as bar:
        results = run_each(files, work, jobs)
        try:
            for file, line, error in results:
                if error is None:
                    tally.ok += 1
                    if line is not None:
                        tqdm.write(line, file=sys.stdout)
                else:
                    tally.fail(file, error)
                bar.update()
        finally:
            results.close()  # on Ctrl-C: no new file, the running ones waited for
    tally.report_repeated()


def command_info(args: argparse.Namespace) -> int:
    tally = Tally()
    files = expand(args.files, (STREAM_SUFFIX,), tally)
    headers: list[tuple[Path, pyrundle.HeaderInfo, int]] = []

    def inspect(file: Path) -> None:
        header = pyrundle.info_buffer(stdin_bytes()) if file is STDIN else pyrundle.info(file)
        headers.append((file, header, size_of(file)))

    run_batch(files, inspect, tally)
    if args.json:
        print(json.dumps([{"file": shown(file), **header, "shape": list(header["shape"]),
                           "bytes": size} for file, header, size in headers], indent=2))
    elif headers:
        table: list[list[object]] = [["file", "height", "width", "symbols", "symbol bits",
                                      "count bits", "run-count bits", "version", "dtype",
                                      "key rows", "bytes"]]
        table += [[shown(file), *header["shape"], header["unique_symbols_count"],
                   header["symbol_bit_width"], header["count_bit_width"],
                   header["line_count_bit_width"], header["version"], header["dtype"],
                   header["key_row_interval"] or "-", size] for file, header, size in headers]
        print_table(table)
    return tally.status


def command_stats(args: argparse.Namespace) -> int:
    tally = Tally()
    files = expand(args.files, (STREAM_SUFFIX,), tally, args.recursive)
    found: list[tuple[Path, pyrundle.HeaderInfo, list[pyrundle.LabelSummary]]] = []

    def tally_labels(file: Path) -> None:
        stream = read_stream(file)
        header = pyrundle.info_buffer(stream)
        # The runs are read with one row of working memory, as wide as the
        # header says: a stream of a few bytes can ask for gigabytes.
        pyrundle.check_pixels(header["shape"], args.max_pixels)
        found.append((file, header, pyrundle.summaries(stream)))

    run_batch(files, tally_labels, tally)
    if args.json:
        print(json.dumps([{"file": shown(file), "shape": list(header["shape"]),
                           "labels": [{"label": s.label, "area": s.area, "box": list(s.box)}
                                      for s in summaries]}
                          for file, header, summaries in found], indent=2))
    elif found:
        table: list[list[object]] = [["file", "label", "area", "x", "y", "w", "h"]]
        table += [[shown(file), s.label, s.area, *s.box]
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


def one_input(sources: Sequence[str], files: Sequence[Path]) -> None:
    """-o -: standard output takes the result of one file."""
    if len(files) != 1 or any(source != STANDARD_STREAM and Path(source).is_dir()
                              for source in sources):
        raise UsageError("-o - writes to standard output, which takes one input file")


def to_standard_output(data: bytes | memoryview) -> None:
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def command_encode(args: argparse.Namespace) -> int:
    tally = Tally()
    relative: dict[Path, Path] = {}
    files = expand(args.sources, MASK_SUFFIXES, tally, args.recursive, relative)
    to_stdout = args.output == STANDARD_STREAM
    if to_stdout:
        one_input(args.sources, files)
    plan: dict[Path, Path | None] = {} if to_stdout else plan_outputs(
        args.sources, files, Path(args.output), STREAM_SUFFIX, relative)

    def encode(file: Path) -> None:
        target = None if to_stdout else target_of(plan, file)
        mask = (load_mask_bytes(stdin_bytes(), args.max_pixels) if file is STDIN
                else load_mask(file, args.max_pixels))
        # int8 and bool labels take version 2 unless asked otherwise:
        # version-1 streams decode as uint8, and decode is to give the dtype
        # back.
        version = args.stream_version
        if version is None and (mask.dtype == np.int8 or mask.dtype == np.bool_):
            version = 2
        stream = pyrundle.encode(mask, version=version, key_row_interval=args.key_row_interval)
        if target is None:
            to_standard_output(stream)
        else:
            write_atomically(target, args.force, lambda handle: handle.write(stream))
        tally.add_sizes(mask.nbytes, len(stream))

    with pillow_limit_lifted():  # --max-pixels takes the place of Pillow's limit
        run_batch(files, encode, tally, args.jobs)
    print(f"encode: {tally.summary()}", file=sys.stderr if to_stdout else sys.stdout)
    return tally.status


def output_format(target: Path, given: str | None) -> str:
    """decode's one rule for the format of an output file: the one that
    --format names, else the one that the name's suffix names; a name
    whose suffix names another format than --format, or none without
    --format, is refused."""
    named = FORMATS.get(target.suffix.lower())
    if given is not None and named is not None and named != given:
        raise LabelImageError(f"the name {shown(target)} says {named}, --format says {given}")
    if given is None and named is None:
        raise LabelImageError(f"{shown(target)} names no format: end it in "
                              f"{', '.join(FORMATS)}, or give --format")
    return given or str(named)


def command_decode(args: argparse.Namespace) -> int:
    tally = Tally()
    relative: dict[Path, Path] = {}
    files = expand(args.sources, (STREAM_SUFFIX,), tally, args.recursive, relative)
    to_stdout = args.output == STANDARD_STREAM
    if to_stdout:
        one_input(args.sources, files)
    plan: dict[Path, Path | None] = {} if to_stdout else plan_outputs(
        args.sources, files, Path(args.output), "." + (args.format or "png"), relative)

    def decode(file: Path) -> None:
        target = None if to_stdout else target_of(plan, file)
        suffix = "." + (args.format or "png" if target is None
                        else output_format(target, args.format))
        mask = read_mask(file, args.max_pixels)
        if target is None:
            # Whole before any byte goes out, so a failure writes nothing.
            data = io.BytesIO()
            save_mask(mask, data, suffix)
            to_standard_output(data.getbuffer())
        else:
            write_atomically(target, args.force, lambda handle: save_mask(mask, handle, suffix))
        tally.add_sizes(mask.nbytes, size_of(file))

    run_batch(files, decode, tally, args.jobs)
    print(f"decode: {tally.summary()}", file=sys.stderr if to_stdout else sys.stdout)
    return tally.status


def labels(mask: npt.NDArray[Any]) -> str:
    return f"{mask.shape[0]}x{mask.shape[1]}, {len(np.unique(mask))} labels"


def command_verify(args: argparse.Namespace) -> int:
    tally = Tally(verdicts=True)
    files = expand(args.files, (STREAM_SUFFIX,), tally, args.recursive)

    def verify(file: Path) -> str:
        mask = read_mask(file, args.max_pixels)
        tally.add_sizes(mask.nbytes, size_of(file))
        return f"OK    {shown(file)}  {labels(mask)}"

    run_batch(files, verify, tally, args.jobs)
    print(f"verify: {tally.summary()}")
    return tally.status


def command_show(args: argparse.Namespace) -> int:
    tally = Tally()
    to_stdout = args.output == STANDARD_STREAM

    def show(source: Path) -> str:
        if source is STDIN:
            data = stdin_bytes()
            mask = (pyrundle.decode(data, max_pixels=args.max_pixels)
                    if data.startswith(b"rndl") else load_mask_bytes(data, args.max_pixels))
        else:
            mask = (read_mask(source, args.max_pixels) if source.suffix.lower() == STREAM_SUFFIX
                    else load_mask(source, args.max_pixels))
        if to_stdout:
            data_out = io.BytesIO()
            save_preview(mask, data_out)
            to_standard_output(data_out.getbuffer())
        else:
            write_atomically(Path(args.output), args.force,
                             lambda handle: save_preview(mask, handle))
        return f"show: {shown(args.output)} ({labels(mask)})"

    with pillow_limit_lifted():  # --max-pixels takes the place of Pillow's limit
        for file, line, error in run_each([STDIN if args.file == STANDARD_STREAM
                                           else Path(args.file)], show):
            if error is None:
                tally.ok += 1
                print(line, file=sys.stderr if to_stdout else sys.stdout)
            else:
                tally.fail(file, error)
    return tally.status


def pixel_limit(text: str) -> int | None:
    """--max-pixels: a count of pixels, 0 for no limit."""
    try:
        limit = int(text.replace(",", "").replace("_", ""))
    except ValueError:
        limit = -1
    if limit < 0:
        raise argparse.ArgumentTypeError(f"not a count of pixels: {text!r}")
    return limit or None


def png_name(text: str) -> str:
    """show -o: the preview is a PNG image, so its name says so ("-":
    standard output)."""
    if text != STANDARD_STREAM and Path(text).suffix.lower() != ".png":
        raise argparse.ArgumentTypeError(f"the preview is a PNG image; name it *.png, not {text!r}")
    return text


def key_row_interval(text: str) -> int:
    """--key-row-interval: rows between key rows, 0 to 65535."""
    try:
        interval = int(text)
    except ValueError:
        interval = -1
    if not 0 <= interval <= 65535:
        raise argparse.ArgumentTypeError(f"not a count of rows from 0 to 65535: {text!r}")
    return interval


def job_count(text: str) -> int:
    """-j/--jobs: a count of files worked on at a time, at least 1."""
    try:
        jobs = int(text)
    except ValueError:
        jobs = 0
    if jobs < 1:
        raise argparse.ArgumentTypeError(f"not a count of at least 1: {text!r}")
    return jobs


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pyrundle", description="Store 2-D integer label masks as compact rundle streams.",
        epilog="Exit status: 0 all files ok, 1 some file failed, 2 usage error.")
    parser.add_argument("--version", action="version", version=f"pyrundle {pyrundle.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    force = argparse.ArgumentParser(add_help=False)
    force.add_argument("--force", action="store_true",
                       help="replace outputs that exist; only regular files are ever replaced "
                            "(never a folder, symbolic link, FIFO or device)")

    def limit(what: str) -> argparse.ArgumentParser:
        parent = argparse.ArgumentParser(add_help=False)
        parent.add_argument("--max-pixels", type=pixel_limit, default=PILLOW_MAX_PIXELS,
                            metavar="N",
                            help=f"refuse {what} of more pixels, from their headers (default: "
                                 f"{PILLOW_MAX_PIXELS:,}, Pillow's limit; 0: no limit)")
        return parent

    images_limit = limit("images and arrays")
    streams_limit = limit("streams")
    any_limit = limit("images, arrays and streams")
    jobs = argparse.ArgumentParser(add_help=False)
    jobs.add_argument("-j", "--jobs", type=job_count, default=1, metavar="N",
                      help="work on N files at a time (default: 1)")
    recursive_tree = argparse.ArgumentParser(add_help=False)
    recursive_tree.add_argument("-r", "--recursive", action="store_true",
                                help="also read the subfolders of folders (outputs keep the "
                                     "tree)")
    recursive = argparse.ArgumentParser(add_help=False)
    recursive.add_argument("-r", "--recursive", action="store_true",
                           help="also read the subfolders of folders")
    streams_help = "stream files, or folders of *.rndl files; - is standard input"

    info = commands.add_parser("info", help="show the header of each stream",
                               description="Show the header of each stream (folders: their "
                                           "*.rndl files): version, label dtype, shape, "
                                           "field widths and key row interval, reading at "
                                           "most 24 bytes of each.")
    info.add_argument("files", nargs="+", metavar="FILE", help=streams_help)
    info.add_argument("--json", action="store_true", help="print JSON instead of a table")
    info.set_defaults(run=command_info)

    stats = commands.add_parser(
        "stats", help="labels, pixel counts and boxes of each stream",
        parents=[streams_limit, recursive],
        description="List the labels of each stream (folders: their *.rndl files) with their "
                    "pixel counts and bounding boxes (x, y, w, h), read from the runs without "
                    "decoding the raster.")
    stats.add_argument("files", nargs="+", metavar="FILE", help=streams_help)
    stats.add_argument("--json", action="store_true", help="print JSON instead of a table")
    stats.set_defaults(run=command_stats)

    encode = commands.add_parser(
        "encode", help="label images or .npy arrays to streams",
        parents=[force, images_limit, recursive_tree, jobs],
        description="Encode label images (PNG and BMP: single channel or palette, 8 or 16 bits; "
                    "TIFF: one image of integer labels) and .npy arrays of integer labels to "
                    ".rndl streams. Folders are read for those files. One-byte labels make "
                    "version-1 streams, wider ones version-2 streams (with a checksum); "
                    "--stream-version 3 makes the smallest streams, entropy-coded.")
    encode.add_argument("sources", nargs="+", metavar="SRC",
                        help="label images or .npy arrays, or folders of them; - is standard "
                             "input")
    encode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output folder, or a file name when SRC is one file (- for "
                             "standard output)")
    encode.add_argument("--stream-version", dest="stream_version", type=int,
                        choices=(1, 2, 3), default=None, metavar="{1,2,3}",
                        help="stream version (default: 1 for one-byte labels, 2 for wider; "
                             "version 1 holds one-byte labels only; 3, any labels, is the "
                             "smallest and slower to write and read)")
    # The option's earlier name, kept working.
    encode.add_argument("--version", dest="stream_version", type=int, choices=(1, 2, 3),
                        default=None, help=argparse.SUPPRESS)
    encode.add_argument("--key-row-interval", type=key_row_interval, default=None, metavar="K",
                        help="versions 2 and 3: rows between key rows, 0 for none (default: chosen "
                             "from the mask's height)")
    encode.set_defaults(run=command_encode)

    decode = commands.add_parser(
        "decode", help="streams back to PNG, TIFF or .npy",
        parents=[force, streams_limit, recursive_tree, jobs],
        description="Decode .rndl streams to grey PNG images (8 or 16 bits, for uint8 and uint16 "
                    "labels), TIFF images or .npy arrays, pixel values and dtype unchanged. "
                    "An output's format is the one --format names, else the one its name's "
                    "suffix names (.png, .tif, .tiff, .npy); a name that names none needs "
                    "--format.")
    decode.add_argument("sources", nargs="+", metavar="SRC", help=streams_help)
    decode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output folder, or a file name when SRC is one file (- for "
                             "standard output)")
    decode.add_argument("--format", choices=("png", "tif", "npy"), default=None,
                        help="format of the outputs (default: the output name's suffix; png "
                             "into a folder or to standard output)")
    decode.set_defaults(run=command_decode)

    verify = commands.add_parser("verify", help="decode each stream and report OK or the error",
                                 parents=[streams_limit, recursive, jobs],
                                 description="Decode each stream fully without writing "
                                             "anything (checking a version-2 stream's "
                                             "checksum too); report OK or the error.")
    verify.add_argument("files", nargs="+", metavar="FILE", help=streams_help)
    verify.set_defaults(run=command_verify)

    show = commands.add_parser("show", help="write a colour preview of a mask",
                               parents=[force, any_limit],
                               description="Write a colour PNG of a stream or label image: "
                                           "one fixed colour per label, label 0 black (a "
                                           "palette image for one-byte labels, RGB for "
                                           "wider ones).")
    show.add_argument("file", metavar="FILE",
                      help="a stream or a label image; - is standard input")
    show.add_argument("-o", "--output", required=True, metavar="PREVIEW.png", type=png_name,
                      help="the preview's name, ending in .png (- for standard output)")
    show.set_defaults(run=command_show)
    return parser


def printable_output() -> None:
    """Standard output and error write what their encoding cannot hold (a
    non-ASCII file name under PYTHONIOENCODING=ascii) as backslash escapes
    instead of failing."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "stream_version", None) == 1 and args.key_row_interval:
        parser.error("--key-row-interval needs --stream-version 2 or 3: version-1 streams have "
                     "no key rows")
    printable_output()
    try:
        status: int = args.run(args)
        return status
    except KeyboardInterrupt:
        # Files still being written by threads no longer waited for (after a
        # second Ctrl-C) are removed, and those threads write no more.
        abandon_temporaries()
        print("interrupted", file=sys.stderr)
        return 130
    except UsageError as error:
        print(f"pyrundle {args.command}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        # Whatever is still buffered goes nowhere, rather than into a
        # second error when the interpreter flushes it at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError, io.UnsupportedOperation):
            pass
        return EXIT_BROKEN_PIPE
