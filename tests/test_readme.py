"""Every Python example of the README runs as written: its ```python blocks,
in order, in one namespace, in a temporary folder. A block may be left out
only by the visible marker README_SKIP (an HTML comment on the line before
it that says why)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
SKIP_MARKER = "<!-- README_SKIP:"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def python_blocks(text: str) -> list[tuple[int, str]]:
    """(line number, code) of each ```python block not marked to be skipped."""
    blocks = []
    for match in BLOCK.finditer(text):
        before = text[:match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        if not before.startswith(SKIP_MARKER):
            blocks.append((text.count("\n", 0, match.start()) + 2, match[1]))
    return blocks


def test_the_readme_has_python_examples_and_skips_none_silently():
    text = README.read_text(encoding="utf-8")
    assert len(python_blocks(text)) >= 6
    assert text.count("```python") == len(python_blocks(text)) + text.count(SKIP_MARKER)


def test_the_readme_opens_with_what_a_new_user_needs():
    text = README.read_text(encoding="utf-8")
    headings = re.findall(r"^## (.+)$", text, re.MULTILINE)
    assert headings[:3] == ["Install", "Quick start", "Two commands"]
    assert text.index("\n## ") < text.index("\n### ")  # no ### outside a ##
    assert text.index("bash scripts/run.sh") < text.index("## Using the package")
    assert text.index("bash scripts/test.sh") < text.index("## Using the package")


def test_the_install_section_leads_with_the_source_install():
    text = README.read_text(encoding="utf-8")
    install = text[text.index("## Install"):text.index("## Quick start")]
    commands = [line.strip() for line in install.splitlines() if line.startswith("    ")]
    assert commands[0].startswith("pip install .") and "few minutes" in install
    assert commands[1].startswith("pip install dist/")


def test_the_readme_builds_the_api_reference_as_a_user_would(tmp_path):
    # The one command the README gives, run in the source folder with the
    # installed package: no script of the development environment.
    pytest.importorskip("sphinx")
    text = README.read_text(encoding="utf-8")
    line = next(line for line in text.splitlines() if "python -m sphinx" in line)
    command = line.split("#")[0].split()
    assert command[:3] == ["python", "-m", "sphinx"] and command[-2:] == ["docs/api",
                                                                         "build/docs/html"]
    output = tmp_path / "html"
    result = subprocess.run([sys.executable, *command[1:-1], str(output), "-W"],
                            cwd=README.parent, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    reference = (output / "index.html").read_text(encoding="utf-8")
    for shown in ("pyrundle.summaries", "pyrundle.Header", "pyrundle.coco.from_rles",
                  "pyrundle.numcodecs_codec.Rundle"):
        assert shown in reference, shown
    for hidden in ("run_lengths", "painting_order", "in_place_target", "label_mask",
                   "numpy_dtype", "in_native_byte_order"):
        assert hidden not in reference, hidden


def test_every_python_example_of_the_readme_runs(tmp_path, monkeypatch, capsys):
    # The examples use every extra that the test environment installs.
    for module in ("PIL", "zarr", "numcodecs", "pycocotools"):
        pytest.importorskip(module, reason=f"the README's examples need {module}")
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "__readme__"}
    for line, code in python_blocks(README.read_text(encoding="utf-8")):
        try:
            exec(compile(code, f"README.md, the block at line {line}", "exec"), namespace)
        except Exception as error:
            raise AssertionError(f"the README's example at line {line} fails: "
                                 f"{type(error).__name__}: {error}") from error
    printed = capsys.readouterr().out
    assert "{0: 282200, 3: 25000}" in printed  # as the README's comments say
    assert "[0, 3]" in printed
    assert "[(0.5, 2, 0, 0), (0.75, 1, 1, 1)]" in printed
    assert "[0, 10, 20]" in printed and "(100, 200) True" in printed


def test_the_readme_shell_quick_start_runs(tmp_path):
    text = README.read_text(encoding="utf-8")
    after = text[text.index("And from the shell"):].split("\n\n")[1]
    commands = [line[4:] for line in after.splitlines() if line.startswith("    ")]
    assert commands and commands[1].startswith("pyrundle encode")
    environment = {**os.environ, "PATH": f"{Path(sys.executable).parent}{os.pathsep}"
                                         f"{os.environ['PATH']}"}
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(commands)],
                            cwd=tmp_path, env=environment, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert "labels.rndl" in result.stdout and "64" in result.stdout
    assert (np.load(tmp_path / "back.npy") == np.eye(64, dtype=np.uint16) * 7).all()
