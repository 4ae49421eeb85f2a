"""Index the bundled example skills with the registry, cold and then warm.

    python examples/demo.py [SKILLS_DIR] [CATALOG_ROOT]

The first call builds one catalog entry per file (status "miss"); the second
finds every entry valid on disk ("hit"). Then one skill is queried: its page
index tree, a few sections reconstructed as Markdown, and token counts.
"""

import sys
import tempfile
from pathlib import Path

import velmora

HERE = Path(__file__).resolve().parent
skills = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "skills"
catalog = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="velmora-catalog-")
sources = sorted(str(p) for p in skills.rglob("*.md"))

print(f"catalog root: {catalog}\n")
for label in ("cold", "warm"):
    entries = velmora.ensure_skills_registry(sources, catalog, None, None)
    print(f"{label} run:")
    for e in entries:
        print(f"  {e['cache_status']:<16} {e['doc_id']:<10} {Path(e['source_path']).relative_to(skills)}")
    print()


def show(nodes, depth=1):
    for node in nodes:
        label = node.get("title") or f"[{node['kind']}]"
        print(f"{'  ' * depth}- {label}  (node {node['node_id']}, line {node['line_num']})")
        show(node.get("nodes", []), depth + 1)


entry = next(e for e in entries if "git-notes" in e["source_path"])
print(f"page index of {entry['doc_id']} ({entry['document']['line_count']} lines):")
show(entry["document"]["structure"])

index = velmora.load_skills_index_from_entry(entry["entry_dir"], entry["doc_id"])
result = velmora.reconstruct_skill_markdown(index, entry["doc_id"], node_id_specs=["5"])
print(f"\nnode 5 with its ancestors (nodes {result['node_ids']}), as Markdown:\n")
print(result["markdown"])
sections = velmora.get_skill_line_content(index, entry["doc_id"], node_id_specs=["2-4"])
print("\ntokens per section:", {s["node_id"]: s["token_count"] for s in sections})
print("tokens in the whole file:", velmora.count_tokens(Path(entry["source_path"]).read_text(encoding="utf-8")))
