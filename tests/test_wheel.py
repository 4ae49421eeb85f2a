"""The repaired wheel (scripts/wheel.sh) on its own: installed into a fresh
virtual environment and used where the system copies of the libraries the
build links against cannot be loaded, so a wheel that still reaches for one of
them fails here.

Runs when VELMORA_WHEEL names the wheel (.ci/run does); skipped otherwise, and
where mount namespaces are not available. With VELMORA_WHEEL_STRICT set, those
skips are failures, so CI cannot pass without running it.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
WHEEL = os.environ.get("VELMORA_WHEEL")
STRICT = bool(os.environ.get("VELMORA_WHEEL_STRICT"))

# System libraries the wheel must not need at run time: sonames starting with
# these are hidden from the loader. Extend it when the build links another.
MASKED_LIBRARIES = ("libcrypto.so", "libssl.so", "libyaml", "libfyaml", "libpcre2")


def skip(reason):
    if STRICT:
        pytest.fail(f"VELMORA_WHEEL_STRICT is set, but: {reason}")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def wheel():
    if not WHEEL:
        skip("no wheel to test: set VELMORA_WHEEL to the file bash scripts/wheel.sh made in dist/")
    path = Path(WHEEL)
    assert path.is_file(), f"VELMORA_WHEEL={WHEEL}: no such file"
    return path


def system_copies():
    """soname -> file, for each masked library the loader's cache knows."""
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines()[1:]:
        m = re.match(r"\s*(\S+) .*=> (\S+)$", line)
        if m and m.group(1).startswith(MASKED_LIBRARIES):
            found[m.group(1)] = os.path.realpath(m.group(2))
    return found


# Covers each file named before "--" with /dev/null, then runs the command
# after it. Python mounts them itself: the mount command may need a masked
# library (libselinux brings PCRE2).
MASK = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
split = sys.argv.index("--")
for path in sys.argv[1:split]:
    if libc.mount(b"/dev/null", os.fsencode(path), None, MS_BIND, None) != 0:
        raise SystemExit(f"cannot cover {path}: {os.strerror(ctypes.get_errno())}")
os.execv(sys.argv[split + 1], sys.argv[split + 1:])
"""


def masked_run_prefix(files):
    """A command prefix that runs its command in a private mount namespace
    where each of files is covered by /dev/null."""
    unshare = shutil.which("unshare")
    if not unshare:
        skip("no unshare command (util-linux) to hide the system libraries")
    userns = [] if os.geteuid() == 0 else ["--map-root-user"]
    probe = subprocess.run([unshare, *userns, "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip(f"mount namespaces are not available here: {probe.stderr.strip()}")
    return [unshare, *userns, "--mount", "--propagation", "private", sys.executable, "-I", "-c", MASK,
            *sorted(set(files)), "--"]


def test_wheel_holds_the_module_and_nothing_test_only(wheel):
    assert re.search(r"-cp311-abi3-manylinux_\d+_\d+_x86_64", wheel.name), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    assert any(re.fullmatch(r"velmora/_native\.abi3\.so", n) for n in names), names
    assert "velmora/py.typed" in names and "velmora/_native.pyi" in names
    assert not [n for n in names if "_tokprobe" in n or n.startswith("tests/")], names


TEXTS = ["hello world, a token count", "Größenänderung 😀 <|endoftext|>", "x" * 5000]

# Run by the wheel's interpreter with the libraries masked: argv is the skills
# folder, the texts to count (JSON) and the sonames that must not load.
USE = textwrap.dedent(r"""
    import ctypes, hashlib, json, sys, tempfile
    from pathlib import Path

    # The mask holds: none of the system copies can be loaded here.
    for soname in sys.argv[3:]:
        try:
            ctypes.CDLL(soname)
        except OSError:
            continue
        raise SystemExit(f"{soname} still loads: the libraries are not hidden")

    import velmora
    skills, texts = Path(sys.argv[1]), json.loads(sys.argv[2])
    sources = sorted(str(p) for p in skills.rglob("*.md"))
    with tempfile.TemporaryDirectory() as catalog:
        cold = velmora.ensure_skills_registry(sources, catalog, None, None)
        warm = velmora.ensure_skills_registry(sources, catalog, None, None)
    print(json.dumps({
        "file": velmora._native.__file__,
        "version": velmora.get_version(),
        "cold": [e["cache_status"] for e in cold],
        "warm": [e["cache_status"] for e in warm],
        "hashes_match": all(e["content_sha256"] == hashlib.sha256(Path(e["source_path"]).read_bytes()).hexdigest()
                            for e in cold),
        "tokens": velmora.count_tokens_batch(texts),
    }))
""")


def test_wheel_works_without_the_system_libraries(wheel, tmp_path):
    copies = system_copies()
    prefix = masked_run_prefix(copies.values())
    venv = tmp_path / "venv"
    # No pip of its own (quicker to make): this environment's pip installs into it.
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    "--disable-pip-version-check", "--no-index", "--no-deps", str(wheel)], check=True)

    result = subprocess.run([*prefix, str(python), "-I", "-c", USE, str(REPO / "examples" / "skills"),
                             json.dumps(TEXTS), *sorted(copies)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.strip().splitlines()[-1])

    assert Path(out["file"]).is_relative_to(venv), out["file"]
    with open(REPO / "pyproject.toml", "rb") as f:
        assert out["version"] == tomllib.load(f)["project"]["version"]
    assert out["cold"] and set(out["cold"]) == {"miss"} and set(out["warm"]) == {"hit"}, out
    assert out["hashes_match"]
    # The same counts as the build the rest of the suite tests.
    from velmora import _native
    assert out["tokens"] == _native.count_tokens_batch(TEXTS)
