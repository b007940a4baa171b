"""Sphinx configuration of tessal's documentation (built by scripts/docs.sh into build/docs/html).

The API reference is generated from the package's numpydoc docstrings; the examples gallery runs
the scripts in examples/ and renders their output and figures; the model-format page is Markdown.
The package is imported as installed (scripts/docs.sh builds and installs it first).
"""

from __future__ import annotations

import inspect
import re

import tessal

project = "tessal"
author = "the tessal developers"
copyright = "the tessal developers"  # noqa: A001 (Sphinx's name)
release = tessal.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
templates_path = ["_templates"]
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py",
                    "auto_examples/*.zip", "auto_examples/*.md5", "auto_examples/*.codeobj.json"]
nitpicky = False

# ---------------------------------------------------------------- API reference
autosummary_generate = True
autodoc_typehints = "none"  # types are written in the numpydoc sections
autodoc_default_options = {"member-order": "bysource"}
# numpydoc renders Parameters / Attributes / Returns; the members are listed by autodoc itself.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_attributes_as_param_list = True
# Docstring checks that matter for users, run on everything the reference shows (warnings, so with
# -W they fail the build): a docstring at all (GL08), every parameter documented (PR01) and no
# documented parameter that does not exist (PR02), a description for each (PR07), a one-line
# summary (SS01), sections numpydoc knows (GL06) in their usual order (GL07).
numpydoc_validation_checks = {"GL06", "GL07", "GL08", "PR01", "PR02", "PR07", "SS01"}
numpydoc_validation_exclude = {
    # Constructors: their parameters are documented on the class.
    r"\.__init__$",
    # A record the estimators return and users never build: its fields are its Attributes.
    r"^tessal\.StageSummary$",
}


# An identifier ending in an underscore (n_features_in_, stages_) is a hyperlink reference in reST.
# Docstrings write them bare, as scikit-learn's do, so outside literals and roles the underscore is
# escaped before numpydoc turns the docstring into reST. Left alone: the name before " : " on a
# numpydoc parameter line (numpydoc escapes names itself), and examples with their printed output.
_LITERAL_OR_ROLE = re.compile(r"(``.*?``|:\w+:`[^`]*`|`[^`]*`)")
_TRAILING_UNDERSCORE = re.compile(r"\b([A-Za-z]\w*?)_(?![\w`])")
_PARAMETER_NAME = re.compile(r"^(\s*[\w*][\w*, ]* : )")


def _is_section_header(lines, i):
    """True when line i is a numpydoc section title (underlined by dashes on the next line)."""
    return i + 1 < len(lines) and lines[i].strip() and set(lines[i + 1].strip()) == {"-"}


def escape_trailing_underscores(app, what, name, obj, options, lines):
    """Escape trailing underscores of identifiers in a docstring's lines, in place."""
    in_examples = False
    for i, line in enumerate(lines):
        if _is_section_header(lines, i):
            in_examples = line.strip() == "Examples"
        if in_examples or line.lstrip().startswith((">>>", "...")):
            continue
        head = _PARAMETER_NAME.match(line)
        head = head.group(1) if head else ""
        parts = _LITERAL_OR_ROLE.split(line[len(head):])
        parts[::2] = [_TRAILING_UNDERSCORE.sub(r"\1\\_", text) for text in parts[::2]]
        lines[i] = head + "".join(parts)


def _defined_in_tessal(obj):
    """True when ``obj`` (function, property or descriptor) was written in the tessal package."""
    target = obj.fget if isinstance(obj, property) else obj
    target = inspect.unwrap(getattr(target, "__func__", target))
    return (getattr(target, "__module__", None) or "").startswith("tessal")


def skip_foreign_members(app, what, name, obj, skip, options):
    """Leave out members inherited from scikit-learn (get_params, set_params, score, metadata
    routing...): the reference documents what tessal itself defines, and says where the rest comes
    from. Members tessal defines, inherited from its private base class, are kept."""
    if what == "class" and not name.startswith("_") and not _defined_in_tessal(obj):
        return True
    return skip


# ---------------------------------------------------------------- examples gallery
sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "auto_examples",
    # Every example runs, except the main job: it reads a data file that scripts/demo.sh fetches
    # and takes a few seconds more; its code is shown all the same.
    "filename_pattern": r"/(?!demo\.py)[^/]+\.py$",
    "ignore_pattern": r"__init__\.py",
    "download_all_examples": False,
    "show_memory": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "reset_modules": ("matplotlib",),
    "min_reported_time": 1e9,
    "write_computation_times": False,
}

# ---------------------------------------------------------------- HTML
html_theme = "pydata_sphinx_theme"
html_title = f"tessal {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_prev_next": True,
    "secondary_sidebar_items": ["page-toc"],
}
html_static_path = []
# Pages without sub-pages need no left sidebar; the API pages keep theirs to move between classes.
html_sidebars = {"index": [], "user_guide": [], "model-format": [], "auto_examples/*": []}
html_show_sourcelink = False

myst_heading_anchors = 3


def setup(app):
    app.connect("autodoc-skip-member", skip_foreign_members)
    # Before numpydoc's own handler (priority 500), which reads the lines as they are then.
    app.connect("autodoc-process-docstring", escape_trailing_underscores, priority=400)
