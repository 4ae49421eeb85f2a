"""The Python token functions: arguments, defaults, JSON counting, and counting
without the interpreter lock."""

import threading

import pytest

from velmora import _native as n

ENDOFTEXT = "hello <|endoftext|> world"


@pytest.fixture
def defaults():
    """Restores the process-wide tokenizer defaults after a test changes them."""
    yield
    n.configure_tokenizer_defaults("cl100k_base", "all")


def test_counts_and_batches():
    assert n.count_tokens("") == 0
    assert n.count_tokens("hello world") == 2
    assert n.count_tokens_batch([]) == []
    assert n.count_tokens_batch(["hello world", "", ENDOFTEXT]) == [2, 0, n.count_tokens(ENDOFTEXT)]
    assert n.count_tokens_batch(("a", "b")) == [1, 1]


def test_a_batch_spread_over_threads_keeps_its_order():
    # Several megabytes in texts of very different sizes: spread over the
    # cores, they finish out of order.
    texts = [("Größe %d: don't stop, 数据 <|endoftext|>\n" % i) * (i * 997 % 6000) for i in range(400)]
    assert n.count_tokens_batch(texts) == [n.count_tokens(t) for t in texts]


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: n.count_tokens(None), "text"),
        (lambda: n.count_tokens(b"x"), "text"),
        (lambda: n.count_tokens_batch("abc"), "texts"),
        (lambda: n.count_tokens_batch(["a", 1]), "texts"),
        (lambda: n.count_tokens_batch(5), "texts"),
        (lambda: n.configure_tokenizer_defaults(encoding=1), "encoding"),
        (lambda: n.configure_tokenizer_defaults(allowed_special=b"none"), "allowed_special"),
    ],
)
def test_argument_types(call, param):
    with pytest.raises(TypeError) as e:
        call()
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_json_is_counted_compact_with_sorted_keys():
    assert n.count_json_tokens({"b": 1, "a": 2}) == n.count_tokens('{"a":2,"b":1}')
    assert n.count_json_tokens({"b": [1, 2], "a": "x"}) == n.count_tokens('{"a":"x","b":[1,2]}')
    assert n.count_json_tokens({"é": "ü\n"}) == n.count_tokens('{"é":"ü\\n"}')
    assert n.count_json_tokens([1.5, 100.0, 1e16, None, True]) == n.count_tokens("[1.5,100.0,1e16,null,true]")
    with pytest.raises(ValueError) as e:
        n.count_json_tokens(object())
    assert str(e.value) == "unsupported type object"


def test_special_tokens_follow_allowed_special(defaults):
    special = n.count_tokens(ENDOFTEXT)
    n.configure_tokenizer_defaults(allowed_special="None")
    ordinary = n.count_tokens(ENDOFTEXT)
    assert ordinary > special
    n.configure_tokenizer_defaults(encoding="o200k_base")  # keeps the switch as it was
    assert n.count_tokens(ENDOFTEXT) > 3
    n.configure_tokenizer_defaults(encoding="cl100k_base", allowed_special="all")
    assert n.count_tokens(ENDOFTEXT) == special
    n.configure_tokenizer_defaults(allowed_special="none ")  # only "none" itself switches
    assert n.count_tokens(ENDOFTEXT) == special


def test_encodings_and_an_unsupported_name_after_a_build(defaults):
    text = "Größenänderung der Übersetzungsdateien 数据处理"
    cl100k = n.count_tokens(text)
    n.configure_tokenizer_defaults("o200k_base")
    assert n.count_tokens(text) != cl100k
    n.configure_tokenizer_defaults("gpt2")
    gpt2 = n.count_tokens(text)
    n.configure_tokenizer_defaults("r50k_base")
    assert n.count_tokens(text) == gpt2
    n.configure_tokenizer_defaults("CL100K_BASE")  # accepted silently; the built tokenizer stays
    assert n.count_tokens(text) == gpt2


def test_counting_lets_other_threads_run():
    text = "Counting many tokens takes a while. " * 400_000  # about 14 MB
    progress = 0
    stop = threading.Event()

    def spin():
        nonlocal progress
        while not stop.is_set():
            progress += 1

    worker = threading.Thread(target=spin)
    worker.start()
    try:
        while progress == 0:
            pass
        before = progress
        count = n.count_tokens(text)
        during_single = progress - before
        before = progress
        n.count_tokens_batch([text])
        during_batch = progress - before
    finally:
        stop.set()
        worker.join()
    assert count > 1_000_000
    # Holding the lock, the spinning thread could not have moved at all.
    assert during_single > 10_000 and during_batch > 10_000
