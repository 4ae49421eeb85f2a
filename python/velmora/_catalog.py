"""Reading and tidying a registry catalog on disk, for the command line.

A registry catalog is a directory whose ``entries/`` folder holds one entry
directory per indexed content, named after the SHA-256 of that content. This
module lists those entries, checks and repairs them with the native module,
and removes the ones no source needs any more. It only ever touches entry
directories below ``<root>/entries``, and never one whose build lock is held
by a live process.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import os
import re
import shutil
import stat
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

from velmora import _native

LOCK_NAME = ".build.lock"
ENTRIES = "entries"
PAGE_INDEX = os.path.join("nodes", "page_index.json")
# A lock older than this is abandoned, as the library judges it.
STALE_LOCK_SECONDS = 600.0
# A builder waiting for an entry's lock retries every 50 ms. Before removing
# the directories it emptied, gc waits longer than that, so a builder that was
# waiting holds the lock again by then and keeps its directory.
WAITER_RETRY_SECONDS = 0.1

_ENTRY_NAME = re.compile(r"[0-9a-f]{64}")
_NODE_FILE = re.compile(r"n[0-9]+\.md")
# A file being written, or a builder's lock being staged: ".<name>.<pid>.tmp".
_TEMPORARY = re.compile(r"\..+\.([0-9]+)\.tmp")


class CatalogError(Exception):
    """A catalog that cannot be read as such (no entries directory, ...)."""


@dataclass
class Entry:
    """One entry directory of a catalog, as found on disk."""

    path: Path
    content_sha256: str
    doc_id: str | None
    source_path: str | None
    node_files: int
    bytes: int
    locked: bool

    def as_json(self) -> dict[str, object]:
        return {
            "entry_dir": str(self.path),
            "content_sha256": self.content_sha256,
            "doc_id": self.doc_id,
            "source_path": self.source_path,
            "node_files": self.node_files,
            "bytes": self.bytes,
            "locked": self.locked,
        }


def entries_dir(root: str) -> Path:
    """The entries directory of a catalog root ("~/" expanded), which must exist."""
    path = Path(os.path.expanduser(root)) / ENTRIES
    if not path.is_dir():
        raise CatalogError(f"not a catalog: {root} (it has no {ENTRIES} directory)")
    return path


def entry_dirs(root: str) -> list[Path]:
    """The entry directories of a catalog, sorted by name.

    Only real directories named by a content hash count: anything else below
    entries/ (a symbolic link, a stray file) is not an entry and is left alone.
    """
    found = []
    for child in entries_dir(root).iterdir():
        if _ENTRY_NAME.fullmatch(child.name) and stat.S_ISDIR(child.lstat().st_mode):
            found.append(child)
    return sorted(found)


def _read_json(path: Path) -> object:
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return None


def read_entry(path: Path) -> Entry:
    """What an entry directory holds: its document id, source and size."""
    page_index = _read_json(path / PAGE_INDEX)
    metadata = _read_json(path / "metadata.json")
    doc_id = page_index.get("id") if isinstance(page_index, dict) else None
    source = metadata.get("source_path") if isinstance(metadata, dict) else None
    node_files = 0
    size = 0
    for dirpath, _dirs, files in os.walk(path):
        for name in files:
            with contextlib.suppress(OSError):
                size += os.lstat(os.path.join(dirpath, name)).st_size
            if dirpath == str(path / "nodes") and _NODE_FILE.fullmatch(name):
                node_files += 1
    return Entry(
        path=path,
        content_sha256=path.name,
        doc_id=doc_id if isinstance(doc_id, str) else None,
        source_path=source if isinstance(source, str) else None,
        node_files=node_files,
        bytes=size,
        locked=lock_is_held(path / LOCK_NAME),
    )


# ---- the build lock, taken the way the library takes it ----


def _process_is_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def _holder_is_gone(lock: Path) -> bool:
    """True when the lock names, as "<pid>\\n", a process that no longer exists."""
    try:
        with open(lock, "rb") as f:
            text = f.read(32)
    except OSError:
        return False
    if len(text) < 2 or not text.endswith(b"\n") or not text[:-1].isdigit():
        return False
    pid = int(text[:-1])
    if pid <= 0 or pid > 0x7FFFFFFF:
        return False
    return _process_is_gone(pid)


def lock_is_held(lock: Path) -> bool:
    """True when a build lock exists and a live builder holds it."""
    try:
        mtime = os.stat(lock).st_mtime
    except OSError:
        return False
    now = time.time()
    if mtime > now or now - mtime > STALE_LOCK_SECONDS:
        return False
    return not _holder_is_gone(lock)


@contextlib.contextmanager
def entry_lock(entry: Path) -> Iterator[bool]:
    """Holds the entry's build lock while the block runs; yields False when
    a live builder holds it (the block must then leave the entry alone).

    An abandoned lock (a gone holder, older than ten minutes, or dated in the
    future) is taken over, as a builder would.
    """
    lock = entry / LOCK_NAME
    fd = -1
    for _attempt in range(2):
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            if lock_is_held(lock):
                break
            with contextlib.suppress(FileNotFoundError):
                os.unlink(lock)
        except OSError:
            break
    if fd < 0:
        yield False
        return
    try:
        os.write(fd, f"{os.getpid()}\n".encode())
        mine = os.fstat(fd)
        yield True
    finally:
        # Remove the lock only while it is still ours: a builder that judged
        # it abandoned may have replaced it.
        with contextlib.suppress(OSError):
            now = os.stat(lock)
            if (now.st_dev, now.st_ino) == (mine.st_dev, mine.st_ino):
                os.unlink(lock)
        os.close(fd)


# ---- sources ----


def markdown_files(paths: Sequence[str]) -> list[Path]:
    """The files named, and every .md file below the directories named, in order.

    A path that does not exist raises FileNotFoundError.
    """
    found: list[Path] = []
    for name in paths:
        path = Path(os.path.expanduser(name))
        if path.is_dir():
            for dirpath, dirs, files in os.walk(path):
                dirs.sort()
                for file in sorted(files):
                    if file.lower().endswith(".md") and os.path.isfile(os.path.join(dirpath, file)):
                        found.append(Path(dirpath) / file)
        elif path.exists():
            found.append(path)
        else:
            raise FileNotFoundError(errno.ENOENT, "no such file or directory", name)
    return found


def content_sha256(path: Path) -> str:
    """The entry name of a source: the SHA-256 of its bytes."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# ---- checks, repair, garbage collection ----


def is_valid(entry: Path) -> bool:
    return _native.page_index_valid(str(entry), entry.name)


def repair(entry: Path, doc_id: str) -> bool:
    """Restores the entry's lost node files under its build lock; False when
    a builder holds the lock."""
    with entry_lock(entry) as taken:
        if not taken:
            return False
        _native.repair_skill_nodes(str(entry), doc_id, None)
        return True


@dataclass
class Collection:
    """What gc did: entries removed, kept, and left alone while being built."""

    removed: list[Path]
    kept: list[Path]
    busy: list[Path]


def _in_use(child: Path) -> bool:
    """The lock, or a live process's temporary file: a builder waiting for the
    lock stages its own there, and loses its place in the queue without it."""
    if child.name == LOCK_NAME:
        return True
    match = _TEMPORARY.fullmatch(child.name)
    return match is not None and not _process_is_gone(int(match.group(1)))


def _empty_but_lock(entry: Path) -> None:
    for child in entry.iterdir():
        if _in_use(child):
            continue
        if child.is_dir() and not child.is_symlink():
            shutil.rmtree(child)
        else:
            child.unlink()


def collect_garbage(root: str, keep: set[str], dry_run: bool = False) -> Collection:
    """Removes the entries whose content hash is not in `keep`.

    Each entry is emptied while its build lock is held (an entry whose lock a
    live builder holds is skipped), then the lock is released; the emptied
    directories are removed last, and only when still empty, so that a
    builder that was waiting for one of those locks keeps its directory.
    """
    result = Collection(removed=[], kept=[], busy=[])
    for entry in entry_dirs(root):
        if entry.name in keep:
            result.kept.append(entry)
            continue
        if dry_run:
            (result.busy if lock_is_held(entry / LOCK_NAME) else result.removed).append(entry)
            continue
        with entry_lock(entry) as taken:
            if not taken:
                result.busy.append(entry)
                continue
            _empty_but_lock(entry)
        result.removed.append(entry)
    if result.removed and not dry_run:
        time.sleep(WAITER_RETRY_SECONDS)
        for entry in result.removed:
            with contextlib.suppress(OSError):
                entry.rmdir()
    return result
