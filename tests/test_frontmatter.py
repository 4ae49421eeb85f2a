"""Frontmatter fields: delimiters, YAML reading and value classification."""

import math
import subprocess
import sys
from pathlib import Path

import pytest

from velmora import _native as n


def fm(*yaml_lines, body="body"):
    return "\n".join(["---", *yaml_lines, "---", body])


@pytest.mark.parametrize(
    "content, fields",
    [
        (fm("name: demo", "tags: [a, b]", "true: x"), [{"name": "demo"}, {"tags": ["a", "b"]}]),
        (fm("title: Demo", "tags:", "  - a"), [{"title": "Demo"}, {"tags": ["a"]}]),
        (fm("z: 1", "a: 2", "m: 3"), [{"z": 1}, {"a": 2}, {"m": 3}]),
        (fm("1: x", "null: y", "false: z", "? [a]", ": w", "'q': ok"), [{"q": "ok"}]),
        (fm("null: y", "~: z"), None),  # both keys are null: a duplicate
        (fm("k: v", body=""), [{"k": "v"}]),
        ("\n\n  ---\nk: v\n---", [{"k": "v"}]),
        ("---\n\n\nk: v\n---", [{"k": "v"}]),
        ("----\nk: v\n---", None),  # the extra hyphen is YAML text and breaks it
        ("---\nk: v\n---x", [{"k": "v"}]),
        ("---\nk: v\n----", [{"k": "v"}]),
        ("---\r\nk: v\r\n---\r\n", [{"k": "v"}]),
        ("no frontmatter", None),
        ("---\nk: v\n", None),
        ("---\n---\n", None),
        (fm("name: [unclosed"), None),
        (fm("- a", "- b"), None),
        (fm("just a string"), None),
        (fm("a: 1", "a: 2"), None),
        (fm("a: {x: 1, x: 2}"), None),
        (fm("a: &x [1, 2]", "b: *x"), [{"a": [1, 2]}, {"b": [1, 2]}]),
        (fm("a: *nowhere"), None),
        (fm("<<: {a: 1}"), [{"<<": {"a": 1}}]),
        (fm("a: 1", "...", "b: 2"), None),  # a second document
        (fm("d: {b: 1, a: 2, 3: c}"), [{"d": {"a": 2, "b": 1}}]),
        (fm("k: !custom [1, 2]", "!tag key: v"), [{"k": [1, 2]}]),
    ],
)
def test_parse_frontmatter_fields(content, fields):
    assert n.parse_frontmatter_fields(content) == fields


@pytest.mark.parametrize(
    "scalar, value",
    [
        ("", None), ("~", None), ("null", None), ("Null", None), ("NULL", None),
        ("true", True), ("True", True), ("FALSE", False), ("yes", "yes"), ("on", "on"), ("tRUE", "tRUE"),
        ("0", 0), ("-0", 0), ("+7", 7), ("42", 42), ("-42", -42), ("007", "007"), ("-007", "-007"),
        ("0x1F", 31), ("0o17", 15), ("0b101", 5), ("-0x10", -16), ("0x", "0x"), ("1_000", "1_000"),
        ("9223372036854775807", 9223372036854775807), ("-9223372036854775808", -9223372036854775808),
        ("18446744073709551615", 18446744073709551615.0), ("9223372036854775808", 9223372036854775808.0),
        ("1.5", 1.5), ("-2.5e3", -2500.0), (".5", 0.5), ("5.", 5.0), ("1e3", 1000.0), ("1E-2", 0.01),
        (".inf", None), ("-.Inf", None), (".NaN", None), ("1e999", "1e999"), ("inf", "inf"), ("nan", "nan"),
        ("'5'", "5"), ('"true"', "true"), ("!!str 5", "5"), ("!!int '12'", 12), ("!custom 5", 5),
        ("!custom '5'", "5"), ("! 5", "5"), ("2001-12-14", "2001-12-14"), ("1:20", "1:20"),
        ("|\n  a\n  b", "a\nb"), (">-\n  a\n  b", "a b"),
    ],
)
def test_scalar_classification(scalar, value):
    fields = n.parse_frontmatter_fields(fm("k: " + scalar))
    got = fields[0]["k"]
    assert got == value and type(got) is type(value)


def test_floats_never_become_nan_or_infinite():
    for s in (".inf", "-.inf", ".nan", "1e400"):
        v = n.parse_frontmatter_fields(fm("k: " + s))[0]["k"]
        assert not (isinstance(v, float) and not math.isfinite(v))


@pytest.mark.parametrize(
    "content",
    [
        fm("x: " + "[" * 100_000 + "]" * 100_000),
        fm("x: " + "{a: " * 100_000 + "1" + "}" * 100_000),
        fm("a: &a [x, x, x, x, x, x, x, x, x, x]", *[f"{c}: &{c} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]" for p, c in zip("abcdefgh", "bcdefghi")]),
        fm("k: v\x00"),
        fm("k: \ud7ff\ue000"),
        "---\n" + "k: v\n" * 200_000 + "---",
    ],
    ids=["deep-flow-seq", "deep-flow-map", "alias-bomb", "nul", "edge-code-points", "many-keys"],
)
def test_hostile_yaml_ends(content):
    result = n.parse_frontmatter_fields(content)
    assert result is None or isinstance(result, list)


def test_moderate_nesting_is_read():
    assert n.parse_frontmatter_fields(fm("x: " + "[" * 100 + "]" * 100)) is not None


@pytest.mark.parametrize(
    "content, key, value",
    [
        ("---\ntitle: Demo\n---\n", "title", "Demo"),
        ("---\ntitle: Demo\n---\n", "TITLE", None),
        (fm("tags: [a, b]", "k: 1"), "tags", ["a", "b"]),
        (fm("k: ~"), "k", None),
        (fm("k: {b: 1, a: 2}"), "k", {"a": 2, "b": 1}),
        ("no frontmatter", "k", None),
    ],
)
def test_frontmatter_field(content, key, value):
    assert n.frontmatter_field(content, key) == value


def test_frontmatter_field_mapping_keys_iterate_sorted():
    assert list(n.frontmatter_field(fm("k: {b: 1, a: 2}"), "k")) == ["a", "b"]


@pytest.mark.parametrize("call", [lambda: n.parse_frontmatter_fields(None), lambda: n.frontmatter_field("x", 1)])
def test_argument_types(call):
    with pytest.raises(TypeError) as e:
        call()
    assert e.value.__notes__[0].startswith("while processing '")


def nested_aliases(scalar_len, levels, per_level):
    """A long anchored scalar, then levels of lists that alias the level below per_level times."""
    lines = ["s: &s " + "x" * scalar_len]
    below = "s"
    for i in range(levels):
        lines.append(f"l{i}: &l{i} [" + ", ".join([f"*{below}"] * per_level) + "]")
        below = f"l{i}"
    return fm(*lines)


def test_alias_bomb_of_long_scalars_is_unreadable_and_cheap():
    # About 10 KB of YAML that would expand to 10 GB of scalars through aliases.
    script = (
        "import resource, sys\n"
        "sys.path[:0] = [sys.argv[1]]\n"
        "from test_frontmatter import nested_aliases\n"
        "from velmora import _native as n\n"
        "assert n.parse_frontmatter_fields(nested_aliases(10_000, 6, 10)) is None\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(Path(__file__).parent)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 512 * 1024  # peak KiB: far below the gigabytes of the expansion


@pytest.mark.parametrize(
    "scalar_len, per_level, readable",
    [
        (1000, 10, True),  # small aliased data is always fine
        (60_000, 15, True),  # 900 KB produced from 60 KB of YAML
        (100_000, 15, True),  # 1.5 MB from 100 KB: within sixteen times the text
        (100_000, 20, False),  # 2 MB from 100 KB: too much
    ],
)
def test_alias_expansion_bounded_by_bytes(scalar_len, per_level, readable):
    fields = n.parse_frontmatter_fields(nested_aliases(scalar_len, 1, per_level))
    if readable:
        assert fields[1] == {"l0": ["x" * scalar_len] * per_level}
    else:
        assert fields is None


# Inputs the YAML 1.2 grammar reads (case ids of the YAML test suite), each
# as the YAML text of a frontmatter block; cases that need a non-mapping
# root sit under a key "k".
@pytest.mark.parametrize(
    "yaml, fields",
    [
        pytest.param(":", [], id="NHX8"),
        pytest.param(
            'plain key: in-line value\n: # Both empty\n"quoted key":\n- entry',
            [{"plain key": "in-line value"}, {"quoted key": ["entry"]}],
            id="S3PD",
        ),
        pytest.param("? &a a\n: &b b\n: *a", [{"a": "b"}], id="6M2F"),
        pytest.param("{ ? foo :, : bar, }", [{"foo": None}], id="FRK4"),
        pytest.param(
            '{unquoted : "separate", http://foo.com, omitted value:,}',
            [{"unquoted": "separate"}, {"http://foo.com": None}, {"omitted value": None}],
            id="4ABK",
        ),
        pytest.param('{"foo"\n: "bar"}', [{"foo": "bar"}], id="4MUZ-00"),
        pytest.param('{"foo"\n: bar}', [{"foo": "bar"}], id="4MUZ-01"),
        pytest.param("{foo\n: bar}", [{"foo": "bar"}], id="4MUZ-02"),
        pytest.param("k: {\n k\n :\n v\n }", [{"k": {"k": "v"}}], id="VJP3-01"),
        pytest.param("{x: :x}", [{"x": ":x"}], id="58MP"),
        pytest.param("{ ?foo: bar,\nbar: 42\n}", [{"?foo": "bar"}, {"bar": 42}], id="652Z"),
        pytest.param("foo:\n \tbar", [{"foo": "bar"}], id="DK95-00"),
        pytest.param(" \t\nfoo: 1", [{"foo": 1}], id="DK95-03"),
        pytest.param("foo: 1\n\t\nbar: 2", [{"foo": 1}, {"bar": 2}], id="DK95-04"),
        pytest.param("foo: |-\n \tbar", [{"foo": "\tbar"}], id="Y79Y-001"),
        pytest.param("foo: |\n \tbar\nk: 1", [{"foo": "\tbar\n"}, {"k": 1}], id="96NN"),
        pytest.param("? a\n: -\tb\n  -  -\tc\n     - d", [{"a": ["b", ["c", "d"]]}], id="A2M4"),
        pytest.param(
            "k:\n- foo:\t bar\n- - baz\n  -\tbaz", [{"k": [{"foo": "bar"}, ["baz", "baz"]]}], id="6BCT"
        ),
        pytest.param("k:\n-\t-1", [{"k": [-1]}], id="Y79Y-010"),
        pytest.param("\t{}", [], id="Q5MG"),
        pytest.param("&a: key: &a value\nfoo:\n  *a:", [{"key": "value"}, {"foo": "key"}], id="2SXE"),
        pytest.param(
            'a: &:@*!$"<foo>: scalar a\nb: *:@*!$"<foo>:', [{"a": "scalar a"}, {"b": "scalar a"}], id="W5VH"
        ),
        pytest.param("k: [:x]", [{"k": [":x"]}], id="HM87-00"),
        pytest.param("k: [?x]", [{"k": ["?x"]}], id="HM87-01"),
        pytest.param(
            'k:\n- { "key":value }\n- { "key"::value }', [{"k": [{"key": "value"}, {"key": ":value"}]}], id="5T43"
        ),
        pytest.param(
            'k: [ ::vector, ": - ()", -123, http://example.com/foo#bar ]',
            [{"k": ["::vector", ": - ()", -123, "http://example.com/foo#bar"]}],
            id="DBG4",
        ),
        pytest.param("k: [ : empty key ]", [{"k": [{}]}], id="CFD4"),
        pytest.param("k:\n - :", [{"k": [{}]}], id="UKK6-00"),
        pytest.param("k:\n - ? : x", [{"k": [{}]}], id="M2N8-00"),
        # Not YAML: unreadable.
        pytest.param('key: "value"# invalid comment', None, id="SU5Z"),
        pytest.param("block: ># comment\n  scalar", None, id="X4QW"),
        pytest.param("empty block scalar: >\n \n  \n   \n # comment", None, id="S98Z"),
        pytest.param('foo: "bar\n\tbaz"', None, id="DK95-01"),
    ],
)
def test_yaml_grammar_cases(yaml, fields):
    assert n.parse_frontmatter_fields("---\n" + yaml + "\n---\nbody") == fields


@pytest.mark.parametrize("depth, readable", [(127, True), (128, False)])
def test_nesting_limit(depth, readable):
    # The root mapping is one level: 127 more collections fit, 128 do not.
    result = n.parse_frontmatter_fields(fm("x: " + "[" * depth + "]" * depth))
    assert (result is not None) == readable


@pytest.mark.parametrize(
    "yaml, fields",
    [
        ("k:\nv", None),  # a value at its key's column
        ("k:\n&a v", None),
        ("k:\n!t v", None),
        ("k:\n*a", None),
        ("- k:\n  v", None),
        ("k:\n- a\n- b", [{"k": ["a", "b"]}]),  # a sequence may sit at its key's column
        ("k: a\n\tb", None),  # a tab is no indentation
        ("k: a\n \tb", [{"k": "a b"}]),
        ("k: : v", None),  # no block mapping on its key's line
        ("? k\n: a: b", [{"k": {"a": "b"}}]),
        (": a: b", None),
        ("x: 1 # ?\n: a: b", None),
        ("?\n: a: b", []),  # an explicit empty key: its value may open one
        ("k: !a[", None),  # a tag ends before a flow indicator
        ("k: !a,b", None),
        ("k: !<tag:a,b> v", [{"k": "v"}]),
        ("%X y\nk: v", None),  # a directive needs "---"
        ("k:\n% x", None),  # and there is none inside a document
        ("k: |\n  a\n  %b", [{"k": "a\n%b"}]),
        ("k: >\n  a\n  b", [{"k": "a b"}]),  # the text ends without a line break
        ("k: |+\n  a\n  b", [{"k": "a\nb"}]),
        ("k: |\n  a\n  ", [{"k": "a\n"}]),
        ("k: |\n  a\nj: 1", [{"k": "a\n"}, {"j": 1}]),
        ("k: a\x01b", None),  # only printable characters
        ("k: a\x7fb", None),
        ("k: a\x0cb", None),
        ("k: a\x9fb", None),
        ("k: a\x85b", [{"k": "a\x85b"}]),  # NEL and U+2028 are no line breaks
        ("k: a\u2028b", [{"k": "a\u2028b"}]),
    ],
)
def test_yaml_layout_and_characters(yaml, fields):
    assert n.parse_frontmatter_fields("---\n" + yaml + "\n---\nbody") == fields
