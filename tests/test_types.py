"""The package's types, as a type checker sees them: mypy --strict accepts the
README's examples and the command line's source, and stubtest finds the stubs
in line with the native module."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, timeout=600)


def test_mypy_strict_accepts_the_readme_examples_and_the_command_line(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.DOTALL)
    assert blocks
    examples = tmp_path / "readme_examples.py"
    examples.write_text("\n".join(blocks), encoding="utf-8")
    for target in ([str(examples)], ["-p", "velmora"]):
        run = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *target, cwd=tmp_path)
        assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_strict_rejects_a_misused_result(tmp_path):
    """The result types are precise enough to catch a wrong key or a missing check."""
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "import velmora\n"
        "entries = velmora.ensure_skills_registry(['a.md'], 'cat', None, 'disk')\n"
        "print(entries[0]['cache_state'])\n"
        "items = velmora.get_skill_line_content({}, 'a', node_id_specs=['1'])\n"
        "print(items[0]['content'])\n"
        "velmora.configure_tokenizer_defaults('cl100k')\n",
        encoding="utf-8",
    )
    run = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(wrong), cwd=tmp_path)
    assert run.returncode == 1
    assert 'has no key "cache_state"' in run.stdout
    assert "wrong.py:5: error" in run.stdout
    assert "wrong.py:6: error" in run.stdout


def test_stubtest_finds_the_stubs_in_line_with_the_module(tmp_path):
    run = mypy("mypy.stubtest", "velmora", "velmora._native", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
