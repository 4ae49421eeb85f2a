"""Index the bundled example skills and print each page-index tree.

    python examples/demo.py [SKILLS_DIR]
"""

import sys
from pathlib import Path

from velmora import _native as velmora

SKILLS = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "skills"


def show(nodes, depth=0):
    for node in nodes:
        label = node.get("title") or f"[{node['kind']}]"
        print(f"{'  ' * depth}- {label}  (node {node.get('node_id')}, line {node['line_num']})")
        show(node.get("nodes", []), depth + 1)


for path in sorted(SKILLS.rglob("*.md")):
    result = velmora.md_to_tree(path.read_text(encoding="utf-8"), str(path), None)
    print(f"{path.relative_to(SKILLS)}: {result['doc_name']}, {result['line_count']} lines")
    show(result["structure"], 1)
    print()
