"""Replays every saved fuzz input through the same fuzz targets without
libFuzzer, so that a fixed failure stays fixed: each target's seed corpus,
and every named regression input (fuzz/regressions/, one folder per stream
version) through every target. A target returns normally or raises
CheckFailure (an AssertionError); anything else escaping is a failure too."""

from __future__ import annotations

from pathlib import Path

import pytest

import _rundle_testing as core

FUZZ_DIR = Path(__file__).resolve().parents[1] / "fuzz"
TARGETS = {"decode": core.fuzz_decode, "roundtrip": core.fuzz_roundtrip,
           "header": core.fuzz_header, "decode_v2": core.fuzz_decode_v2,
           "roundtrip_v2": core.fuzz_roundtrip_v2, "decode_v3": core.fuzz_decode_v3,
           "roundtrip_v3": core.fuzz_roundtrip_v3}
REGRESSION_FOLDERS = ["version1", "version2", "version3"]


def saved_inputs(target: str, folder: str) -> list[Path]:
    """A target's seed corpus, or the regression inputs of every version:
    every target takes any bytes, so each regression reaches them all."""
    if folder == "corpus":
        return sorted(p for p in (FUZZ_DIR / "corpus" / target).glob("*") if p.suffix != ".md")
    return sorted(p for version in REGRESSION_FOLDERS
                  for p in (FUZZ_DIR / "regressions" / version).glob("*"))


def test_regression_folders_are_one_per_version():
    folders = sorted(p.name for p in (FUZZ_DIR / "regressions").iterdir() if p.is_dir())
    assert folders == REGRESSION_FOLDERS
    for folder in folders:
        assert any((FUZZ_DIR / "regressions" / folder).iterdir()), folder


@pytest.mark.parametrize("folder", ["corpus", "regressions"])
@pytest.mark.parametrize("target", list(TARGETS))
def test_saved_inputs_pass_their_target(target, folder):
    paths = saved_inputs(target, folder)
    assert paths, f"no saved {folder} inputs for {target}"
    for path in paths:
        try:
            TARGETS[target](path.read_bytes())
        except Exception as error:
            pytest.fail(f"{path.relative_to(FUZZ_DIR)}: {type(error).__name__}: {error}")
