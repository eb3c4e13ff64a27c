"""The commands compare and remap: a pair and two folders, JSON, standard
input and output, mapping files, and the failures and exit codes of the
other commands."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import pyrundle
from pyrundle.cli import main

pytest.importorskip("scipy")

TRUE = np.zeros((6, 8), np.uint16)
TRUE[:3, :4] = 1
TRUE[3:, 4:] = 2
PREDICTED = np.zeros((6, 8), np.uint16)
PREDICTED[:3, :3] = 5
PREDICTED[4:, 4:] = 6


@pytest.fixture
def pair(tmp_path: Path) -> tuple[Path, Path]:
    for name, mask in (("true", TRUE), ("predicted", PREDICTED)):
        (tmp_path / name).mkdir()
        pyrundle.write(tmp_path / name / "a.rndl", mask)
        pyrundle.write(tmp_path / name / "b.rndl", mask[::-1].copy())
    return tmp_path / "true", tmp_path / "predicted"


def test_compare_prints_the_scores_of_match(pair, capsys):
    true, predicted = pair
    assert main(["compare", str(true / "a.rndl"), str(predicted / "a.rndl"),
                 "--thresholds", "0.5,0.7", "--json"]) == 0
    printed = json.loads(capsys.readouterr().out)
    expected = pyrundle.match(pyrundle.encode(TRUE), pyrundle.encode(PREDICTED),
                              thresholds=[0.5, 0.7]).scores
    assert [s["tp"] for s in printed[0]["scores"]] == [s.tp for s in expected] == [2, 1]
    assert printed[0]["scores"][0] == expected[0]._asdict()
    assert main(["compare", str(true / "a.rndl"), str(predicted / "a.rndl")]) == 0
    table = capsys.readouterr().out.splitlines()
    assert table[0].split() == ["file", "IoU", "tp", "fp", "fn", "precision", "recall", "F1",
                                "mean", "IoU"]
    assert len(table) == 4


def test_compare_matches_two_folders_by_name(pair, capsys):
    true, predicted = pair
    (predicted / "b.rndl").unlink()
    assert main(["compare", str(true), str(predicted), "--json", "-j", "2"]) == 1
    captured = capsys.readouterr()
    assert [entry["true"] for entry in json.loads(captured.out)] == [str(true / "a.rndl")]
    assert "b.rndl" in captured.err and "no predicted stream of this name" in captured.err


def test_compare_reads_standard_input_and_refuses_a_folder_and_a_file(pair):
    true, predicted = pair
    result = subprocess.run([sys.executable, "-m", "pyrundle", "compare", "-",
                             str(predicted / "a.rndl"), "--json", "--background", "none"],
                            input=(true / "a.rndl").read_bytes(), capture_output=True)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)[0]["scores"][0]["tp"] == 3
    result = subprocess.run([sys.executable, "-m", "pyrundle", "compare", str(true),
                             str(predicted / "a.rndl")], capture_output=True, text=True)
    assert result.returncode == 2 and "two stream files or two folders" in result.stderr


def test_remap_writes_the_remapped_streams(pair, tmp_path, capsys):
    true, _ = pair
    mapping = tmp_path / "map.csv"
    mapping.write_text("old,new\n1,10\n2,20\n")
    out = tmp_path / "out"
    assert main(["remap", str(true), "-o", str(out), "--map", str(mapping)]) == 0
    assert capsys.readouterr().out.startswith("remap: 2 ok, 0 failed")
    expected = np.where(TRUE == 1, 10, np.where(TRUE == 2, 20, TRUE)).astype(np.uint16)
    assert np.array_equal(pyrundle.read(out / "a.rndl"), expected)
    assert (out / "a.rndl").read_bytes() == pyrundle.encode(expected)
    as_json = tmp_path / "map.json"
    as_json.write_text(json.dumps({"1": 3}))
    result = subprocess.run([sys.executable, "-m", "pyrundle", "remap", "-", "-o", "-",
                             "--map", str(as_json), "--dtype", "uint8"],
                            input=(true / "a.rndl").read_bytes(), capture_output=True)
    assert result.returncode == 0, result.stderr
    assert np.array_equal(pyrundle.decode(result.stdout),
                          np.where(TRUE == 1, 3, TRUE).astype(np.uint8))


def test_remap_failures(pair, tmp_path, capsys):
    true, _ = pair
    mapping = tmp_path / "map.csv"
    mapping.write_text("1,10\n")
    out = tmp_path / "out"
    assert main(["remap", str(true), "-o", str(out), "--map", str(mapping), "--strict"]) == 1
    assert "mapping has no entry for label 0" in capsys.readouterr().err
    assert main(["remap", str(true), "-o", str(out), "--map", str(mapping)]) == 0
    assert main(["remap", str(true), "-o", str(out), "--map", str(mapping)]) == 1
    assert "exists (use --force to replace it)" in capsys.readouterr().err
    mapping.write_text("1,ten\n")
    assert main(["remap", str(true), "-o", str(out), "--map", str(mapping)]) == 2
    assert "not a mapping of integer labels" in capsys.readouterr().err
