"""Sphinx settings of the API reference, built by scripts/docs.sh from the
docstrings of the installed pyrundle package."""

from __future__ import annotations

import importlib.metadata

project = "pyrundle"
author = "The rundle developers"
copyright = "the rundle developers, MIT licence"
release = importlib.metadata.version("pyrundle")
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest"]
autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": True}
# The docstrings write names as `name`: code, not RST's title references.
default_role = "code"
# The package's own names in annotations resolve only at build time, and
# NumPy's typing aliases are not documented here.
nitpicky = False
html_theme = "alabaster"
html_title = f"pyrundle {release}"
exclude_patterns = ["_build"]
