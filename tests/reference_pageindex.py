"""A plain-Python page-index builder following the same rules as md_to_tree.

Used two ways: as an independent oracle for differential tests over real
Markdown files, and as the pure-Python baseline in bench/md_to_tree.py.
"""

from __future__ import annotations

WHITE_SPACE = "".join(
    chr(c)
    for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)


def trim(s: str) -> str:
    return s.strip(WHITE_SPACE)


def split_lines(text: str) -> list[str]:
    if not text:
        return []
    pieces = text.split("\n")
    if pieces[-1] == "":
        pieces.pop()
    return [p[:-1] if p.endswith("\r") else p for p in pieces]


def heading(line: str):
    t = trim(line)
    if not t.startswith("#"):
        return None
    n = len(t) - len(t.lstrip("#"))
    if n == len(t) or n > 6 or t[n] != " ":
        return None
    title = trim(t[n:])
    return (n, title) if title else None


def is_fence(line: str) -> bool:
    t = trim(line)
    return len(t) >= 3 and t.startswith("```")


def headers_of(lines):
    out, fence = [], False
    for i, line in enumerate(lines):
        if is_fence(line):
            fence = not fence
            continue
        if not fence:
            h = heading(line)
            if h:
                out.append((h[1], i + 1))
    return out


def content_nodes(headers, lines):
    nodes = []
    for title, line_num in headers:
        idx = max(line_num - 1, 0)
        if idx >= len(lines):
            continue
        h = heading(lines[idx])
        if h:
            nodes.append({"title": title, "line_num": line_num, "level": h[0], "text": ""})
    for k, node in enumerate(nodes):
        start = node["line_num"] - 1
        end = nodes[k + 1]["line_num"] - 1 if k + 1 < len(nodes) else len(lines)
        if end <= len(lines) and end >= start:
            node["text"] = trim("\n".join(lines[start:end]))
    return nodes


def preamble_from(lines, start):
    collected, fence, first = [], False, None
    for i in range(start, len(lines)):
        line = lines[i]
        f = is_fence(line)
        if not fence and not f and heading(line):
            break
        if f:
            fence = not fence
        elif first is None and trim(line):
            first = i + 1
        collected.append(line)
    text = trim("\n".join(collected))
    if not text:
        return None, None
    return text, (first if first is not None and first <= 0xFFFFFFFF else None)


def skill_prefix(lines):
    i = 0
    while i < len(lines) and not trim(lines[i]):
        i += 1
    if i == len(lines) or trim(lines[i]) != "---":
        pre, pre_line = preamble_from(lines, 0)
        return None, None, pre, pre_line
    j = i + 1
    while j < len(lines) and trim(lines[j]) != "---":
        j += 1
    if j == len(lines):
        return None, None, None, None
    fm = "---\n" + "\n".join(lines[i + 1 : j]) + "\n---"
    pre, pre_line = preamble_from(lines, j + 1)
    return fm, i + 1, pre, pre_line


def file_stem(path: str) -> str:
    comps = [c for c in path.split("/") if c not in ("", ".")]
    if not comps or comps[-1] == "..":
        return ""
    name = comps[-1]
    dot = name.rfind(".")
    return name if dot <= 0 else name[:dot]


def md_to_tree(markdown: str, source_path: str, node_ids: bool = True) -> dict:
    lines = split_lines(markdown)
    nodes = content_nodes(headers_of(lines), lines)
    roots, stack = [], []

    def attach(node):
        (stack[-1]["children"] if stack else roots).append(node)

    for c in nodes:
        while stack and stack[-1]["level"] >= c["level"]:
            done = stack.pop()
            attach(done)
        stack.append({**c, "children": []})
    while stack:
        attach(stack.pop())

    counter = [2]

    def to_value(n):
        out = {"line_num": n["line_num"]}
        if node_ids:
            out["node_id"] = counter[0]
            counter[0] += 1
        if n["children"]:
            out["nodes"] = [to_value(ch) for ch in n["children"]]
        out["text"] = n["text"]
        out["title"] = n["title"]
        return out

    structure = [to_value(r) for r in roots]
    fm, fm_line, pre, pre_line = skill_prefix(lines)
    prefix = []
    if fm is not None and trim(fm):
        prefix.append({"kind": "frontmatter", "line_num": fm_line or 1, "node_id": 0, "text": trim(fm)})
    if pre is not None and trim(pre):
        prefix.append({"kind": "preamble", "line_num": pre_line or 1, "node_id": 1, "text": trim(pre)})
    return {
        "doc_name": file_stem(source_path),
        "line_count": min(max(len(lines), 1), 0xFFFFFFFF),
        "structure": prefix + structure,
    }
