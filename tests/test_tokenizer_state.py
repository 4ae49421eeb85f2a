"""The process-wide tokenizer: defaults, building on first use, reconfiguring,
and the error texts. Scenarios that depend on a fresh process run in a
subprocess of their own."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmora
from velmora import _tokprobe as probe

PACKAGE_ROOT = str(Path(velmora.__file__).resolve().parent.parent)
GERMAN = "Größenänderung der Übersetzungsdateien während der Ausführung"


def run_fresh(script: str) -> None:
    """Runs `script` in a new interpreter with `p` bound to the probe."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]))
    code = "from velmora import _tokprobe as p\nimport pytest\n" + textwrap.dedent(script)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


def test_fresh_process_defaults_and_reconfiguring():
    run_fresh(
        f"""
        assert p.snapshot() == ("cl100k_base", False)
        assert p.count_tokens("") == 0
        assert p.count_tokens("<|endoftext|>") == 1
        assert p.encode_tokens("hi<|endoftext|>") == p.encode("cl100k_base", "hi<|endoftext|>", True)

        p.configure("cl100k_base", True)
        assert p.snapshot() == ("cl100k_base", True)
        assert p.count_tokens("<|endoftext|>") == p.count("cl100k_base", "<|endoftext|>") > 1

        p.configure("gpt2", False)
        text = "<|endoftext|> {GERMAN}"
        assert p.count_tokens(text) == p.count("r50k_base", text, True)

        p.configure("o200k_base", False)
        assert p.count_tokens({GERMAN!r}) == p.count("o200k_base", {GERMAN!r}, True)
        assert p.count_tokens({GERMAN!r}) != p.count("cl100k_base", {GERMAN!r}, True)
        """
    )


def test_unsupported_name_after_a_build_keeps_the_old_tokenizer():
    run_fresh(
        f"""
        before = p.count_tokens({GERMAN!r})
        p.configure("cl100k", False)  # accepted without error
        assert p.snapshot() == ("cl100k", False)
        assert p.count_tokens({GERMAN!r}) == before
        with pytest.raises(ValueError, match="^unsupported tiktoken encoding: cl100k$"):
            p.refresh()
        p.configure("o200k_base", False)
        assert p.count_tokens({GERMAN!r}) == p.count("o200k_base", {GERMAN!r})
        """
    )


def test_unsupported_name_in_a_fresh_process_fails_every_count():
    run_fresh(
        """
        p.configure("CL100K_BASE", False)
        assert p.count_tokens_batch([]) == []
        for call in (lambda: p.count_tokens("x"), lambda: p.encode_tokens("x"),
                     lambda: p.count_tokens_batch(["a", "b"]), lambda: p.count_json_tokens("{}")):
            with pytest.raises(ValueError, match="^unsupported tiktoken encoding: CL100K_BASE$"):
                call()
        """
    )


@pytest.mark.parametrize(
    ("value", "compact"),
    [
        ('{"b": 1, "a": 2}', '{"a":2,"b":1}'),
        ('{"b": [1, 2], "a": "x"}', '{"a":"x","b":[1,2]}'),
        ('{"z": {"y": null, "x": true}, "é": "ü\\n\\"q\\"", "n": [-1, 1.5, 1e16, 0.1]}',
         '{"n":[-1,1.5,1e16,0.1],"z":{"x":true,"y":null},"é":"ü\\n\\"q\\""}'),
        ("[]", "[]"),
        ('"<|endoftext|>"', '"<|endoftext|>"'),
    ],
)
def test_json_is_counted_in_its_compact_sorted_form(value, compact):
    assert probe.count_json_tokens(value) == probe.count_tokens(compact)


def test_batch_counts_in_order():
    texts = ["", "one", GERMAN, "<|endoftext|>", "a" * 5000]
    assert probe.count_tokens_batch(texts) == [probe.count_tokens(t) for t in texts]


def test_counts_from_many_threads_while_reconfiguring():
    # Counting releases the GIL; a reconfiguration may land between any two
    # counts, so each count is one of the two encodings' answers, never a mix.
    run_fresh(
        f"""
        import threading
        text = {GERMAN!r} * 50
        allowed = {{p.count("cl100k_base", text, True), p.count("o200k_base", text, True)}}
        seen, errors = set(), []

        def count():
            try:
                for _ in range(300):
                    seen.add(p.count_tokens(text))
            except Exception as e:  # surfaces below
                errors.append(e)

        threads = [threading.Thread(target=count) for _ in range(6)]
        for t in threads:
            t.start()
        for i in range(60):
            p.configure("o200k_base" if i % 2 == 0 else "cl100k_base", False)
        for t in threads:
            t.join()
        assert not errors, errors
        assert seen <= allowed, (seen, allowed)
        """
    )
