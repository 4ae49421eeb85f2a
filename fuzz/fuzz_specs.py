"""The node-id and line-number spec grammar ("5-7", "3,8", " 12 ").

parse_skill_node_ids is checked against a small model of the grammar kept
here; line-number specs and node-id specs also go through retrieval and
reconstruction of a fixed document, which must answer with a result or an
error value, never fail otherwise.
"""

import atheris

from _harness import main, result_shape

import velmora

# Unicode White_Space: what the grammar trims.
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
MAX_U32 = (1 << 32) - 1

INDEX = None


def number(text):
    t = text[1:] if text.startswith("+") else text
    if not t or any(c not in "0123456789" for c in t):
        return None
    v = int(t)
    return v if v <= MAX_U32 else None


@atheris.instrument_func
def model_node_ids(spec):
    """('ok', [(lo, hi), ...]) or ('error', text), by the grammar's rules."""
    ranges = []
    for piece in spec.split(","):
        piece = piece.strip(WHITE)
        if not piece:
            continue
        if "-" not in piece:
            v = number(piece)
            if v is None:
                return "error", f"invalid node_id '{piece}'"
            ranges.append((v, v))
            continue
        start_text, end_text = (p.strip(WHITE) for p in piece.split("-", 1))
        start = number(start_text)
        if start is None:
            return "error", f"invalid node_id '{start_text}'"
        end = number(end_text)
        if end is None:
            return "error", f"invalid node_id '{end_text}'"
        if end < start:
            return "error", f"invalid node_id range '{piece}': start must be <= end"
        ranges.append((start, end))
    return "ok", ranges


# The longest list a spec may stand for; longer ones are refused.
MAX_LIST = 1_000_000


def merged(ranges):
    out = []
    for lo, hi in sorted(ranges):
        if out and lo <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], hi))
        else:
            out.append((lo, hi))
    return out


def check_node_ids(spec):
    kind, want = model_node_ids(spec)
    try:
        got = velmora.parse_skill_node_ids(spec)
    except ValueError as e:
        message = str(e)
        if kind == "error":
            assert message == want, (spec, message, want)
        else:  # the one error the model leaves out: a list too long to hand out
            size = sum(hi - lo + 1 for lo, hi in merged(want))
            assert "more than" in message and size > MAX_LIST, (spec, message, size)
        return
    assert kind == "ok", (spec, want, got[:10])
    expected = [v for lo, hi in merged(want) for v in range(lo, hi + 1)]
    assert got == expected, (spec, got[:10], expected[:10])


def fixed_index():
    global INDEX
    if INDEX is None:
        text = "---\nname: fuzz\n---\nIntro\n# One\nbody\n## Two\nmore\n# Three\nend\n"
        tree = velmora.md_to_tree(text, "fuzz.md", {"if_add_node_text": True})
        INDEX = {"documents": {"d": {"doc_name": "fuzz", "id": "d", "path": "fuzz.md", "type": "md",
                                     "line_count": tree["line_count"], "structure": tree["structure"]}},
                 "files": {}}
    return INDEX


def test_one_input(data: bytes):
    text = data.decode("utf-8", "replace")
    check_node_ids(text)
    line_spec, _, node_spec = text.partition("\n")
    index = fixed_index()
    for kw in ({"line_num_specs": [line_spec]}, {"node_id_specs": [node_spec]},
               {"line_num_specs": [line_spec], "node_id_specs": [node_spec]}):
        res = velmora.get_skill_line_content(index, "d", **kw)
        result_shape(res)
        assert isinstance(res, list) or (isinstance(res, dict) and isinstance(res.get("error"), str)), res
        try:
            rec = velmora.reconstruct_skill_markdown(index, "d", **kw)
            assert isinstance(rec["markdown"], str)
        except ValueError:
            pass


if __name__ == "__main__":
    main(test_one_input)
