"""Page indexes, catalogs, retrieval and token counts for skill Markdown files.

Everything lives in the native module; this package re-exports it, so
``import velmora`` and ``from velmora import _native`` give the same functions.
The types of their arguments and results are in ``velmora.types``; the
``velmora`` command line is ``velmora.cli``.
"""

import os as _os

# Test-only modules (the tokenizer probe) are built into the build tree and
# never installed; the test suite names their folder in VELMORA_TEST_MODULES.
if _os.environ.get("VELMORA_TEST_MODULES"):
    __path__.append(_os.environ["VELMORA_TEST_MODULES"])
del _os

from velmora import _native
from velmora._native import *  # noqa: F403  everything in _native.__all__, which __all__ below repeats for type checkers

__all__ = [
    "get_version",
    "build_skills_index",
    "write_skills_index",
    "load_skills_index_from_dir",
    "load_skills_index_from_entry",
    "repair_skill_nodes",
    "build_page_index_only",
    "build_page_index_for_file",
    "page_index_valid",
    "load_merged_skill_document_json",
    "finalize_skill_document_json",
    "update_skill_document_source_path",
    "skills_index_from_decomposed_dir",
    "md_to_tree",
    "get_skill_document",
    "get_skill_structure",
    "get_skill_line_content_from_spec",
    "get_skill_line_content",
    "get_skill_content_retrieve_result",
    "reconstruct_skill_markdown",
    "write_reconstructed_skill",
    "parse_skill_node_ids",
    "token_count_from_decomposed_frontmatter",
    "parse_frontmatter_fields",
    "frontmatter_field",
    "ReconstructOptions",
    "SkillsBuilder",
    "count_tokens",
    "count_tokens_batch",
    "count_json_tokens",
    "configure_tokenizer_defaults",
    "ensure_skills_registry",
    "configure_memory_cache",
]
__version__ = _native.get_version()
