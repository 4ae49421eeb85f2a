#!/usr/bin/env python3
"""Fail when an #include in src/ points up the layer order.

Layers, lowest first; a file may include its own layer or a lower one:

    0  util/
    1  tokenizer/, paths
    2  pageindex/
    3  skills_io, skills_builder
    4  cache/
    5  the Python faces: python/, pageindex_python*, probe/

An upward edge that is really needed goes on ALLOWED with its reason.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"

# (pattern on the path relative to src/, layer); the first match wins.
LAYERS: list[tuple[str, int]] = [
    (r"util/", 0),
    (r"tokenizer/", 1),
    (r"paths\.", 1),
    (r"pageindex/", 2),
    (r"skills_io\.", 3),
    (r"skills_builder\.", 3),
    (r"cache/", 4),
    (r"python/", 5),
    (r"pageindex_python", 5),
    (r"probe/", 5),
]

# (including file, included file) -> why the upward edge is acceptable.
ALLOWED: dict[tuple[str, str], str] = {}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(rel: str) -> int | None:
    for pattern, layer in LAYERS:
        if re.match(pattern, rel):
            return layer
    return None


def main() -> int:
    problems: list[str] = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        rel = path.relative_to(SRC).as_posix()
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: not in any layer (add it to LAYERS in {Path(__file__).name})")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (SRC / target).exists():
                continue  # a generated or system header
            theirs = layer_of(target)
            if theirs is None:
                problems.append(f"{rel}: includes {target}, which is in no layer")
            elif theirs > own and (rel, target) not in ALLOWED:
                problems.append(f"{rel} (layer {own}) includes {target} (layer {theirs})")
    for problem in problems:
        print(f"check_layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
