#!/usr/bin/env bash
# Builds the API reference of the pyrundle package from its docstrings
# (Sphinx autodoc) into build/docs/html, every warning an error, in the
# test environment .venv, whose default extras include docs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
rm -rf build/docs
"$python" -m sphinx -W --keep-going -q -b html -d build/docs/doctrees docs/api build/docs/html
echo "API reference: build/docs/html/index.html"
