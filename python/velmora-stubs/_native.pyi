"""Typed stubs of the native module."""

from collections.abc import Mapping, Sequence
from typing import Any, final

from velmora.types import (
    DocumentSummary,
    EncodingName,
    ErrorResult,
    JsonValue,
    LineContentItem,
    MdTree,
    Policy,
    ReconstructResult,
    RegistryEntry,
    RetrieveResult,
    SkillsIndex,
    SourceSpec,
    StructureNode,
)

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

# A page-index configuration: None for the defaults, else a mapping such as
# {"if_add_node_text": True, "if_add_node_id": True}.
_PageIndexConfig = Mapping[str, Any] | None
# What the retrieval functions read: an index dict, or a map of documents.
_IndexOrDocs = SkillsIndex | Mapping[str, Any]
_Options = ReconstructOptions | Mapping[str, Any] | None

def get_version() -> str: ...
def build_skills_index(skill_dirs: Sequence[str], config: _PageIndexConfig) -> SkillsIndex: ...
def write_skills_index(index: SkillsIndex | Mapping[str, Any], output_dir: str) -> None: ...
def load_skills_index_from_dir(catalog_dir: str) -> SkillsIndex: ...
def load_skills_index_from_entry(entry_dir: str, doc_id: str) -> SkillsIndex: ...
def repair_skill_nodes(entry_dir: str, doc_id: str, config: _PageIndexConfig) -> None: ...
def build_page_index_only(skill_dirs: Sequence[str], config: _PageIndexConfig) -> SkillsIndex: ...
def build_page_index_for_file(source_path: str, config: _PageIndexConfig) -> SkillsIndex: ...
def page_index_valid(entry_dir: str, content_sha256: str) -> bool: ...
def load_merged_skill_document_json(entry_dir: str, doc_id: str) -> Any: ...
def finalize_skill_document_json(
    entry_dir: str,
    doc_id: str,
    *,
    pipeline: str,
    index_params: Any,
    source_path: str,
    content_sha256: str | None = None,
    built_at: str | None = None,
) -> Any: ...
def update_skill_document_source_path(entry_dir: str, doc_id: str, source_path: str) -> Any: ...
def skills_index_from_decomposed_dir(dir: str) -> SkillsIndex: ...
def md_to_tree(markdown_content: str, source_path: str, config: _PageIndexConfig) -> MdTree: ...
def get_skill_document(documents: Mapping[str, Any], doc_id: str) -> DocumentSummary | ErrorResult: ...
def get_skill_structure(documents: Mapping[str, Any], doc_id: str) -> list[StructureNode] | ErrorResult: ...
def get_skill_line_content_from_spec(
    index_or_docs: _IndexOrDocs, doc_id: str, line_num_spec: str
) -> list[LineContentItem] | ErrorResult: ...
def get_skill_line_content(
    index_or_docs: _IndexOrDocs,
    doc_id: str,
    *,
    line_num_specs: Sequence[str] | None = None,
    node_id_specs: Sequence[str] | None = None,
) -> list[LineContentItem] | ErrorResult: ...
def get_skill_content_retrieve_result(
    index_or_docs: _IndexOrDocs,
    doc_id: str,
    *,
    line_num_specs: Sequence[str] | None = None,
    node_id_specs: Sequence[str] | None = None,
    options: _Options = None,
) -> RetrieveResult | ErrorResult: ...
def reconstruct_skill_markdown(
    index_or_docs: _IndexOrDocs,
    doc_id: str,
    *,
    line_num_specs: Sequence[str] | None = None,
    node_id_specs: Sequence[str] | None = None,
    options: _Options = None,
) -> ReconstructResult: ...
def write_reconstructed_skill(
    catalog_dir: str,
    index_or_docs: _IndexOrDocs,
    doc_id: str,
    *,
    line_num_specs: Sequence[str] | None = None,
    node_id_specs: Sequence[str] | None = None,
    options: _Options = None,
) -> str: ...
def parse_skill_node_ids(spec: str) -> list[int]: ...
def token_count_from_decomposed_frontmatter(content: str) -> int | None: ...
def parse_frontmatter_fields(content: str) -> list[dict[str, Any]] | None: ...
def frontmatter_field(content: str, key: str) -> Any: ...
@final
class ReconstructOptions:
    keep_all_headers: bool
    def __new__(cls, *, keep_all_headers: bool = False) -> ReconstructOptions: ...

@final
class SkillsBuilder:
    def __new__(cls, memory_only: bool = True, output_dir: str | None = None) -> SkillsBuilder: ...
    def build_from_dirs(self, skill_dirs: Sequence[str], config: _PageIndexConfig) -> SkillsIndex: ...
    def build_from_file(self, source_path: str, config: _PageIndexConfig) -> SkillsIndex: ...
    def write_catalog(self) -> SkillsIndex: ...
    def to_skills_index_json(self) -> dict[str, dict[str, Any]]: ...
    def to_skills_dict(self) -> dict[str, Any]: ...

def count_tokens(text: str) -> int: ...
def count_tokens_batch(texts: Sequence[str]) -> list[int]: ...
def count_json_tokens(obj: JsonValue | Mapping[str, Any] | Sequence[Any]) -> int: ...
def configure_tokenizer_defaults(encoding: EncodingName | None = None, allowed_special: str | None = None) -> None: ...
def ensure_skills_registry(
    source_paths: Sequence[str | SourceSpec],
    catalog_root: str,
    pageindex_config: _PageIndexConfig,
    policy: Policy | None,
) -> list[RegistryEntry]: ...
def configure_memory_cache(config: Mapping[str, Any] | None) -> None: ...
