# The Python package's reference (Sphinx autodoc, from the docstrings), built into the
# library's reference as html/python by the docs target (python/CMakeLists.txt).
import os
import re

project = "aria for Python"
_cmake = open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")).read()
release = version = re.search(r"project\(robot_path VERSION ([0-9.]+)", _cmake).group(1)
extensions = ["sphinx.ext.autodoc"]
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
html_theme = "alabaster"
html_title = "aria %s for Python" % release
html_static_path = []
templates_path = []
exclude_patterns = []
