"""Generated and hostile text: ids against tiktoken, and the hand-written
pre-tokenizers against PCRE2 running the published patterns."""

from __future__ import annotations

import random
from itertools import chain

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tiktoken_offline import encoding_or_skip
from token_cases import (
    ENCODINGS,
    LONG_CASES,
    MODES,
    SHORT_CASES,
    corpus_sample,
    first_difference,
    ours,
    pcre2_comparable,
    pcre2_differences,
    reference_ids,
)
from velmora import _tokprobe as probe

# Characters at the edges of the pattern classes, mixed with arbitrary ones.
EDGE_CHARS = list(
    " \t\n\r\x0b\x0c\x85\xa0\u1680\u2000\u2028\u2029\u3000\u180e\u200b\x1c"
    "'sStTdDmMlLrReEvV\u017f/.,!?-_<|>()*`#\"\x1f"
    "aZ09é\u0301\u0308\u20dd中한ʰǅ١Ⅻ½😀\U0001F3FD\u200d"
)
FRAGMENTS = [
    "<|endoftext|>", "<|fim_prefix|>", "<|endofprompt|>", "<|endoftext", "|>",
    "'s", "'LL", "'Re", "'ſ", "\r\n", " \n", "\n  ", "   ", "HTTPServer", "don't", "123456",
    "(Word", " **", "./\n", "ABC\u0301d",
]
text_strategy = st.lists(
    st.one_of(
        st.sampled_from(FRAGMENTS),
        st.text(st.sampled_from(EDGE_CHARS), max_size=6),
        st.text(st.characters(exclude_categories=("Cs",)), max_size=4),
    ),
    max_size=24,
).map("".join)
fuzz = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@pytest.mark.parametrize("encoding", ENCODINGS)
@fuzz
@given(text=text_strategy)
def test_generated_text_matches_tiktoken(encoding, text):
    enc = encoding_or_skip(encoding)
    for mode in MODES:
        assert ours(encoding, text, mode) == reference_ids(enc, text, mode == "special")


@pytest.mark.parametrize("encoding", ["r50k_base", "cl100k_base", "o200k_base"])
@settings(max_examples=400, deadline=None)
@given(text=text_strategy)
def test_scanner_matches_pcre2(encoding, text):
    # Characters that PCRE2 10.42 classes differently (Unicode 14.0, and
    # U+180E in \s) are left out: for them the scanner follows tiktoken.
    text = "".join(c for c in text if c not in pcre2_differences())
    assert probe.pieces(encoding, text) == probe.pieces(encoding, text, "pcre2")


@pytest.mark.parametrize("encoding", ["r50k_base", "cl100k_base", "o200k_base"])
def test_scanner_matches_pcre2_on_hostile_mixes(encoding):
    rng = random.Random(encoding)
    alphabet = [c for c in EDGE_CHARS if c not in pcre2_differences()] + FRAGMENTS
    texts = [v for v in chain(SHORT_CASES.values(), LONG_CASES.values()) if pcre2_comparable(v)]
    texts += ["".join(rng.choices(alphabet, k=rng.randrange(1, 60))) for _ in range(3000)]
    texts += corpus_sample()[:40]
    for text in texts:
        got, want = probe.pieces(encoding, text), probe.pieces(encoding, text, "pcre2")
        if got != want:
            i = first_difference(got, want)
            pytest.fail(f"{text[:80]!r}: piece {i}: scanner {got[i:i + 3]} pcre2 {want[i:i + 3]}")


@pytest.mark.parametrize("encoding", ["r50k_base", "cl100k_base", "o200k_base"])
def test_scanner_matches_pcre2_on_long_mostly_ascii_texts(encoding):
    # ASCII text is split 64 bytes at a time; these texts span many windows,
    # with the odd non-ASCII character and runs of white space across them.
    rng = random.Random(encoding + "long")
    ascii_alphabet = [c for c in EDGE_CHARS + FRAGMENTS if c.isascii()] + [chr(i) for i in range(128)]
    other = [c for c in EDGE_CHARS if not c.isascii() and c not in pcre2_differences()]
    for _ in range(1500):
        parts = rng.choices(ascii_alphabet, k=rng.randrange(20, 160))
        for _ in range(rng.choice([0, 0, 1, 3])):
            parts.insert(rng.randrange(len(parts) + 1), rng.choice(other))
        text = "".join(parts)
        got, want = probe.pieces(encoding, text), probe.pieces(encoding, text, "pcre2")
        if got != want:
            i = first_difference(got, want)
            pytest.fail(f"{text!r}: piece {i}: scanner {got[i:i + 3]} pcre2 {want[i:i + 3]}")


@pytest.mark.parametrize("encoding", ["r50k_base", "cl100k_base", "o200k_base"])
def test_letter_runs_end_anywhere_in_a_sixteen_byte_step(encoding):
    # ASCII letters are skipped sixteen bytes at a time: every kind of run end
    # at every offset of such a step, inside the text and at its very end.
    enders = ["", " ", "1", ".", "'s", "'T", "_", "é", "É", "\u0301", "中", "\n", "ʰ", "\u00a0", "A", "a"]
    words = {
        "lower": "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
        "upper": "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ",
        "mixed": "aBcDeFgHiJkLmNoPqRsTuVwXyZAbCdEfGhIjKlMnOpQrStUvWxYz",
        "camel": "httpServerRequestHandlerFactoryBuilderXMLParserState",
    }
    texts = []
    for word in words.values():
        for n in range(0, 40):
            for ender in enders:
                texts += [word[:n] + ender, " " + word[:n] + ender + "word", word[:n] + ender + word[:20] + " x"]
    texts = [t for t in texts if pcre2_comparable(t)]
    for text in texts:
        got, want = probe.pieces(encoding, text), probe.pieces(encoding, text, "pcre2")
        if got != want:
            i = first_difference(got, want)
            pytest.fail(f"{text!r}: piece {i}: scanner {got[i:i + 3]} pcre2 {want[i:i + 3]}")
