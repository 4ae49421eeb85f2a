"""Types of the values velmora's functions take and return.

Only typing lives here, so importing it costs nothing; annotate your own code
with these, e.g. ``def hits(entries: list[RegistryEntry]) -> int``.
"""

from __future__ import annotations

from typing import Any, Literal, NotRequired, TypeAlias, TypedDict

__all__ = [
    "EncodingName",
    "Policy",
    "CacheStatus",
    "JsonValue",
    "StructureNode",
    "MdTree",
    "SkillDocument",
    "SkillsIndex",
    "SourceSpec",
    "RegistryEntry",
    "LineContentItem",
    "RetrieveNode",
    "RetrieveResult",
    "ReconstructResult",
    "DocumentSummary",
    "ErrorResult",
]

# The fixed sets of values are spelt as unions of one-value literals: the same
# types as Literal["a", "b"], in a form stubtest can compare with the runtime.

#: The encodings the tokenizer knows ("gpt2" is another name of r50k_base).
EncodingName: TypeAlias = Literal["cl100k_base"] | Literal["o200k_base"] | Literal["p50k_base"] | Literal["r50k_base"] | Literal["gpt2"]
#: Registry policies: "disk" builds on disk even where the default would
#: not, "memory" never touches the disk; None is the default policy.
Policy: TypeAlias = Literal["disk"] | Literal["memory"] | Literal["force_disk"] | Literal["force_memory"]
#: How the registry obtained an entry.
CacheStatus: TypeAlias = Literal["hit"] | Literal["miss"] | Literal["memory_fallback"]

JsonValue: TypeAlias = None | bool | int | float | str | list["JsonValue"] | dict[str, "JsonValue"]


class StructureNode(TypedDict):
    """A node of a page index: a heading, or the frontmatter (node 0) or
    preamble (node 1) block, which carry ``kind`` instead of ``title``."""

    line_num: int
    node_id: NotRequired[int]
    title: NotRequired[str]
    kind: NotRequired[Literal["frontmatter", "preamble"]]
    text: NotRequired[str]
    nodes: NotRequired[list[StructureNode]]


class MdTree(TypedDict):
    """The result of ``md_to_tree``."""

    doc_name: str
    line_count: int
    structure: list[StructureNode]


class SkillDocument(TypedDict):
    """An indexed skill document (the page index of a catalog entry)."""

    doc_name: str
    frontmatter: NotRequired[str]
    frontmatter_fields: NotRequired[list[dict[str, Any]]]
    id: str
    line_count: int
    path: str
    preamble: NotRequired[str]
    structure: list[StructureNode]
    type: str


class SkillsIndex(TypedDict):
    """Documents by doc_id, and the texts of their files by relative path
    (``nodes/page_index.json``, ``nodes/n<id>.md``)."""

    documents: dict[str, SkillDocument]
    files: dict[str, str]


class SourceSpec(TypedDict):
    """A registry source given as an object: a path, and optionally the
    content to index instead of the file and its known SHA-256."""

    path: str
    content: NotRequired[str]
    content_sha256: NotRequired[str]


class RegistryEntry(TypedDict):
    """One result of ``ensure_skills_registry``."""

    entry_dir: str
    doc_id: str
    content_sha256: str
    disk_backed: bool
    cache_status: CacheStatus
    source_path: str
    nodes_dir: str | None
    document: NotRequired[dict[str, Any]]
    lazy_pending: bool


class LineContentItem(TypedDict):
    """A selected section, from ``get_skill_line_content``."""

    content: str
    line_num: int
    node_id: int
    token_count: NotRequired[int]


class RetrieveNode(TypedDict):
    content: str
    line_num: int
    node_id: int


class RetrieveResult(TypedDict):
    """The result of ``get_skill_content_retrieve_result``."""

    doc_id: str
    matched_node_ids: list[int]
    node_ids: list[int]
    nodes: list[RetrieveNode]
    restored_markdown: str
    restored_path: str


class ReconstructResult(TypedDict):
    """The result of ``reconstruct_skill_markdown``."""

    markdown: str
    matched_node_ids: list[int]
    node_ids: list[int]
    output_rel_path: str


class DocumentSummary(TypedDict):
    """The result of ``get_skill_document``."""

    doc_id: str
    doc_name: str
    frontmatter_fields: list[dict[str, Any]] | None
    line_count: int
    status: Literal["completed"]
    type: str


class ErrorResult(TypedDict):
    """How the read-only queries report a problem with the request."""

    error: str
