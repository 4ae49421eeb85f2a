"""Shared start-up of the fuzz harnesses: each harness module defines
`test_one_input(data: bytes)` and calls `main(test_one_input)`.

A harness fails (and atheris saves the input) when the native code crashes or
a sanitizer reports, when an exception escapes that the function's contract
does not allow, or when a checked property does not hold.

The native module is built with GCC, whose coverage instrumentation libFuzzer
cannot read; the fuzzer is guided instead by the two instrumented walks below,
over the shape of the input and the shape of what the native code answered:
an input that reaches a new kind of line, or makes the native code return a
new kind of result, is kept in the corpus and mutated further.
"""

import sys

import atheris


@atheris.instrument_func
def input_shape(text):
    for line in text.splitlines()[:400]:
        stripped = line.lstrip(" ")
        indent = len(line) - len(stripped)
        if not stripped:
            continue
        c = stripped[0]
        if c == "#":
            level = len(stripped) - len(stripped.lstrip("#"))
            if level > 6:
                continue
            if stripped[level:level + 1] in (" ", "\t"):
                if indent > 3:
                    continue
            elif stripped[level:]:
                continue
        elif c == "-":
            if stripped.startswith("---"):
                if stripped.strip() == "---":
                    continue
            elif stripped.startswith("- "):
                continue
        elif c in "`~":
            if stripped.startswith("```") or stripped.startswith("~~~"):
                continue
        elif c in "&*!|>":
            continue
        elif c in "[{":
            continue
        elif c in "'\"":
            continue
        elif c.isdigit():
            continue
        elif ":" in stripped:
            key, _, value = stripped.partition(":")
            if value.strip().startswith(("&", "*")):
                continue
            if not value.strip():
                continue
        elif not c.isascii():
            continue
        elif c == "\t" or c == "\r":
            continue


@atheris.instrument_func
def result_shape(value, depth=0):
    if depth > 12:
        return
    if value is None:
        return
    if isinstance(value, bool):
        if value:
            return
        return
    if isinstance(value, int):
        if value == 0:
            return
        if value < 10:
            return
        if value < 1000:
            return
        return
    if isinstance(value, float):
        return
    if isinstance(value, str):
        if not value:
            return
        if len(value) < 8:
            return
        if "\n" in value:
            return
        return
    if isinstance(value, list):
        for item in value[:64]:
            result_shape(item, depth + 1)
        return
    if isinstance(value, dict):
        for key, item in list(value.items())[:64]:
            if key == "nodes":
                result_shape(item, depth + 1)
            elif key == "kind":
                result_shape(item, depth + 1)
            elif key == "error":
                result_shape(item, depth + 1)
            else:
                result_shape(item, depth + 1)
        return


def main(test_one_input):
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


def walk_nodes(structure):
    for node in structure:
        yield node
        yield from walk_nodes(node.get("nodes", []))
