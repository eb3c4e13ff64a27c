"""The files a command works on: the names given, folders (and their
subfolders) walked for files of the command's suffixes, each path once;
and where each input's output goes."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator, Sequence

from pyrundle.cli.batch_runner import Tally
from pyrundle.cli.inputs import STANDARD_STREAM, STDIN
from pyrundle.files import shown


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
    """Whether `entry`, found in a folder with one of the command's
    suffixes, is an input: anything but a folder. What is not a regular
    file (a FIFO, a device, a dangling link) then fails on its own line when
    it is read, as it does when it is named; so does an entry whose kind
    cannot be learnt (in a folder that may be listed but not entered)."""
    try:
        return not entry.is_dir()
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


def names_a_folder(text: str) -> bool:
    """Whether an output name says it is a folder, existing or to be made:
    one that ends in a path separator (`-o new/`)."""
    return text.endswith(os.sep) or bool(os.altsep) and text.endswith(str(os.altsep))


def plan_outputs(sources: Sequence[str], files: Sequence[Path], output: str, suffix: str,
                 relative: dict[Path, Path] | None = None) -> dict[Path, Path | None]:
    """Where each input's result goes: the `output` file itself when the
    sources name one file and `output` is neither a folder nor ends in a
    separator, otherwise `output`/<stem><suffix>, under the subfolders
    `relative` gives a file (the tree below the folder it was found in). An
    input whose output name an earlier input already takes maps to None."""
    out = Path(output)  # which drops a trailing separator: names_a_folder sees it first
    single_file = (len(files) == 1 and not any(Path(source).is_dir() for source in sources)
                   and not out.is_dir() and not names_a_folder(output))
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
