"""The ``velmora`` command line: index, outline, show and count skill files,
and look after a registry catalog.

Results go to standard output (``--json`` for machines), progress and errors
to standard error. Exit status: 0 on success, 1 when an operation failed
(with a one-line message), 2 on a usage error.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import NoReturn, Protocol, TypedDict

from velmora import _catalog, _native
from velmora.types import RegistryEntry, SkillsIndex, StructureNode

PROG = "velmora"
DEFAULT_CATALOG = "~/.cache/skills-catalog"
ENCODINGS = ("cl100k_base", "o200k_base", "p50k_base", "r50k_base", "gpt2")
# Sources handed to the registry per call: enough for its look-ahead to keep
# the worker threads busy, few enough for the progress bar to move.
CHUNK = 64
# A run shorter than this finishes before a progress bar would help; the
# variable lowers it (tests use 0).
PROGRESS_DELAY_ENV = "VELMORA_PROGRESS_DELAY"
PROGRESS_DELAY_SECONDS = 1.0


class Failure(Exception):
    """An operation that failed; reported as one line, exit status 1."""


# ---- output ----


def emit_json(value: object) -> None:
    json.dump(value, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")


def warn(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def one_line(error: BaseException) -> str:
    text = str(error) or type(error).__name__
    return " ".join(text.split())


class Bar(Protocol):
    def advance(self, done: int) -> None: ...


class _NoBar:
    def advance(self, done: int) -> None:
        pass


class _RichBar:
    def __init__(self, total: int, label: str) -> None:
        from rich.console import Console
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

        self._progress = Progress(
            TextColumn(label),
            BarColumn(),
            MofNCompleteColumn(),
            TimeElapsedColumn(),
            console=Console(file=sys.stderr),
            auto_refresh=False,
        )
        self._task = self._progress.add_task(label, total=total)
        self._progress.start()

    def advance(self, done: int) -> None:
        self._progress.update(self._task, completed=done)
        self._progress.refresh()

    def stop(self) -> None:
        self._progress.stop()


def progress_delay() -> float:
    try:
        return float(os.environ.get(PROGRESS_DELAY_ENV, PROGRESS_DELAY_SECONDS))
    except ValueError:
        return PROGRESS_DELAY_SECONDS


@contextmanager
def progress(total: int, label: str) -> Iterator[Bar]:
    """A bar on standard error for long runs in a terminal, else nothing.

    The bar appears once the run has taken longer than the delay, so short
    runs print nothing but their result. Without the rich library there is
    no bar.
    """
    if not sys.stderr.isatty():
        yield _NoBar()
        return
    try:
        import rich.progress  # noqa: F401
    except ImportError:
        yield _NoBar()
        return
    bar = _DelayedBar(total, label, progress_delay())
    bar.advance(0)
    try:
        yield bar
    finally:
        bar.stop()


class _DelayedBar:
    """Shows a rich bar once `delay` seconds have passed."""

    def __init__(self, total: int, label: str, delay: float) -> None:
        self._start = time.monotonic()
        self._total = total
        self._label = label
        self._delay = delay
        self._bar: _RichBar | None = None

    def advance(self, done: int) -> None:
        if self._bar is None and time.monotonic() - self._start >= self._delay:
            self._bar = _RichBar(self._total, self._label)
        if self._bar is not None:
            self._bar.advance(done)

    def stop(self) -> None:
        if self._bar is not None:
            self._bar.stop()


# ---- helpers ----


def sources(paths: Sequence[str]) -> list[Path]:
    try:
        files = _catalog.markdown_files(paths)
    except FileNotFoundError as e:
        raise Failure(f"no such file or directory: {e.filename}") from None
    return files


def read_text(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise Failure(f"{path}: not UTF-8 text") from None
    except OSError as e:
        raise Failure(f"{path}: {e.strerror or one_line(e)}") from None


def build_document(path: str) -> tuple[SkillsIndex, str]:
    """The one-document index of a skill file, and its doc_id."""
    if not os.path.isfile(path):
        raise Failure(f"not a file: {path}")
    read_text(Path(path))  # a clear error for unreadable or non-UTF-8 files
    try:
        index = _native.build_page_index_for_file(path, None)
    except ValueError as e:
        raise Failure(f"{path}: {one_line(e)}") from None
    doc_id = next(iter(index["documents"]))
    return index, doc_id


def walk(nodes: Sequence[StructureNode], level: int = 0) -> Iterator[tuple[int, StructureNode]]:
    for node in nodes:
        yield level, node
        yield from walk(node.get("nodes", []), level + 1)


def node_label(node: StructureNode) -> str:
    kind = node.get("kind")
    if kind is not None:
        return f"({kind})"
    return node.get("title", "")


# ---- commands ----


class IndexSummary(TypedDict):
    catalog: str
    files: int
    entries: int
    hits: int
    misses: int
    memory_fallbacks: int
    failed: int
    seconds: float


def cmd_index(args: argparse.Namespace) -> int:
    files = [str(p.resolve()) for p in sources(args.paths)]
    config: dict[str, bool] | None = {"if_add_node_text": True} if args.text else None
    counts = {"hit": 0, "miss": 0, "memory_fallback": 0}
    failed: list[str] = []
    start = time.monotonic()

    def register(chunk: list[str]) -> list[RegistryEntry]:
        return _native.ensure_skills_registry(chunk, args.catalog, config, args.policy)

    with progress(len(files), "indexing") as bar:
        for first in range(0, len(files), CHUNK):
            chunk = files[first : first + CHUNK]
            try:
                entries = register(chunk)
            except RuntimeError:
                # One bad source fails the whole call: take the chunk file by
                # file so that the others are still indexed.
                entries = []
                for path in chunk:
                    try:
                        entries += register([path])
                    except RuntimeError as e:
                        failed.append(path)
                        warn(f"{path}: {one_line(e)}")
            for entry in entries:
                counts[entry["cache_status"]] += 1
            bar.advance(first + len(chunk))
    summary: IndexSummary = {
        "catalog": args.catalog,
        "files": len(files),
        "entries": sum(counts.values()),
        "hits": counts["hit"],
        "misses": counts["miss"],
        "memory_fallbacks": counts["memory_fallback"],
        "failed": len(failed),
        "seconds": round(time.monotonic() - start, 3),
    }
    if args.json:
        emit_json(summary)
    else:
        print(
            f"{summary['entries']} entries: {summary['hits']} hits, {summary['misses']} misses, "
            f"{summary['memory_fallbacks']} memory fallbacks in {summary['seconds']:.2f} s"
            + (f" ({len(failed)} files failed)" if failed else "")
        )
    return 1 if failed else 0


class TreeRow(TypedDict):
    node_id: int
    line_num: int
    level: int
    title: str
    token_count: int


def cmd_tree(args: argparse.Namespace) -> int:
    index, doc_id = build_document(args.file)
    document = index["documents"][doc_id]
    rows: list[TreeRow] = []
    for level, node in walk(document["structure"]):
        node_id = node.get("node_id", 0)
        # The token count recorded in the node's file: what retrieval reports.
        node_file = index["files"].get(f"nodes/n{node_id}.md", "")
        rows.append(
            {
                "node_id": node_id,
                "line_num": node["line_num"],
                "level": level,
                "title": node_label(node),
                "token_count": _native.token_count_from_decomposed_frontmatter(node_file) or 0,
            }
        )
    if args.json:
        emit_json({"doc_id": doc_id, "nodes": rows})
        return 0
    print(f"{'id':>4} {'line':>5} {'tokens':>7}  title")
    for row in rows:
        indent = "  " * row["level"]
        print(f"{row['node_id']:>4} {row['line_num']:>5} {row['token_count']:>7}  {indent}{row['title']}")
    return 0


def cmd_show(args: argparse.Namespace) -> int:
    if args.keep_all_headers and not args.markdown:
        usage_error(args.parser, "--keep-all-headers needs --markdown")
    index, doc_id = build_document(args.file)
    if args.nodes is not None:
        specs, missing = {"node_id_specs": [args.nodes]}, f"{args.file}: no node {args.nodes}"
    else:
        specs, missing = {"line_num_specs": [args.lines]}, f"{args.file}: no section starts on line {args.lines}"
    if args.markdown:
        options = _native.ReconstructOptions(keep_all_headers=args.keep_all_headers)
        try:
            result = _native.reconstruct_skill_markdown(index, doc_id, options=options, **specs)
        except ValueError as e:
            raise Failure(one_line(e)) from None
        if not result["matched_node_ids"]:
            raise Failure(missing)
        if args.json:
            emit_json(result)
        else:
            sys.stdout.write(result["markdown"])
            if result["markdown"] and not result["markdown"].endswith("\n"):
                sys.stdout.write("\n")
        return 0
    items = _native.get_skill_line_content(index, doc_id, **specs)
    if isinstance(items, dict):
        raise Failure(items["error"])
    if not items:
        raise Failure(missing)
    if args.json:
        emit_json(items)
        return 0
    for i, item in enumerate(items):
        if i:
            print()
        tokens = item.get("token_count")
        print(f"--- node {item['node_id']}, line {item['line_num']}" + (f", {tokens} tokens" if tokens is not None else "") + " ---")
        content = item["content"]
        sys.stdout.write(content if content.endswith("\n") or not content else content + "\n")
    return 0


def cmd_tokens(args: argparse.Namespace) -> int:
    if args.encoding:
        _native.configure_tokenizer_defaults(encoding=args.encoding)
    names: list[str] = []
    texts: list[str] = []
    failed = False
    for name in args.paths:
        try:
            if name == "-":
                names.append("-")
                texts.append(sys.stdin.read())
                continue
            for path in sources([name]):
                text = read_text(path)
                names.append(str(path))
                texts.append(text)
        except Failure as e:
            warn(str(e))
            failed = True
    try:
        counts = _native.count_tokens_batch(texts)
    except ValueError as e:
        raise Failure(one_line(e)) from None
    total = sum(counts)
    if args.json:
        emit_json(
            {
                "encoding": args.encoding or "cl100k_base",
                "files": [{"path": n, "tokens": c} for n, c in zip(names, counts)],
                "total": total,
            }
        )
    else:
        width = max(7, len(str(total)))
        for name, count in zip(names, counts):
            print(f"{count:>{width}} {name}")
        if len(names) > 1:
            print(f"{total:>{width}} total")
    return 1 if failed else 0


def cmd_catalog(args: argparse.Namespace) -> int:
    action: Callable[[argparse.Namespace], int] = args.action_fn
    try:
        return action(args)
    except _catalog.CatalogError as e:
        raise Failure(str(e)) from None


def catalog_ls(args: argparse.Namespace) -> int:
    entries = [_catalog.read_entry(path) for path in _catalog.entry_dirs(args.root)]
    if args.json:
        emit_json([e.as_json() for e in entries])
        return 0
    print(f"{'entry':<12}  {'doc_id':<24} {'nodes':>5} {'bytes':>9}  source")
    for e in entries:
        state = "  (being built)" if e.locked else ""
        print(
            f"{e.content_sha256[:12]}  {e.doc_id or '?':<24} {e.node_files:>5} {e.bytes:>9}  {e.source_path or '?'}{state}"
        )
    print(f"{len(entries)} entries, {sum(e.bytes for e in entries)} bytes", file=sys.stderr)
    return 0


def catalog_verify(args: argparse.Namespace) -> int:
    results = []
    for path in _catalog.entry_dirs(args.root):
        if _catalog.lock_is_held(path / _catalog.LOCK_NAME):
            status = "building"
        else:
            status = "ok" if _catalog.is_valid(path) else "invalid"
        results.append({"entry_dir": str(path), "content_sha256": path.name, "status": status})
    invalid = [r for r in results if r["status"] == "invalid"]
    if args.json:
        emit_json(results)
    else:
        for r in results:
            if r["status"] != "ok":
                print(f"{r['status']:<9} {r['entry_dir']}")
        print(f"{len(results) - len(invalid)} of {len(results)} entries valid or being built", file=sys.stderr)
    if invalid:
        raise Failure(f"{len(invalid)} invalid entries (try: {PROG} catalog {args.root} repair)")
    return 0


def catalog_repair(args: argparse.Namespace) -> int:
    results = []
    for path in _catalog.entry_dirs(args.root):
        if _catalog.is_valid(path):
            continue
        entry = _catalog.read_entry(path)
        if entry.locked:
            status = "building"
        elif entry.doc_id is None:
            status = "unrepairable"
        else:
            try:
                done = _catalog.repair(path, entry.doc_id)
            except (ValueError, OSError) as e:
                warn(f"{path}: {one_line(e)}")
                done = False
            status = "building" if not done else ("repaired" if _catalog.is_valid(path) else "unrepairable")
        results.append({"entry_dir": str(path), "content_sha256": path.name, "status": status})
    bad = [r for r in results if r["status"] == "unrepairable"]
    if args.json:
        emit_json(results)
    else:
        for r in results:
            print(f"{r['status']:<12} {r['entry_dir']}")
        repaired = sum(1 for r in results if r["status"] == "repaired")
        print(f"{repaired} entries repaired", file=sys.stderr)
    if bad:
        raise Failure(f"{len(bad)} entries cannot be repaired (their page index is lost): index their sources again")
    return 0


def catalog_gc(args: argparse.Namespace) -> int:
    keep = set()
    for path in sources(args.keep):
        try:
            keep.add(_catalog.content_sha256(path))
        except OSError as e:
            raise Failure(f"{path}: {e.strerror or one_line(e)}") from None
    try:
        result = _catalog.collect_garbage(args.root, keep, dry_run=args.dry_run)
    except OSError as e:
        raise Failure(f"{e.filename or args.root}: {e.strerror or one_line(e)}") from None
    if args.json:
        emit_json(
            {
                "removed": [str(p) for p in result.removed],
                "kept": [str(p) for p in result.kept],
                "busy": [str(p) for p in result.busy],
                "dry_run": args.dry_run,
            }
        )
        return 0
    for path in result.removed:
        print(f"{'would remove' if args.dry_run else 'removed'} {path}")
    for path in result.busy:
        print(f"skipped {path} (being built)")
    print(
        f"{len(result.removed)} entries {'would be removed' if args.dry_run else 'removed'}, "
        f"{len(result.kept)} kept, {len(result.busy)} being built left alone",
        file=sys.stderr,
    )
    return 0


# ---- argument parsing ----


def usage_error(parser: argparse.ArgumentParser, message: str) -> NoReturn:
    parser.error(message)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Page indexes, catalogs and token counts for skill Markdown files.",
        epilog=f"Run '{PROG} COMMAND --help' for the options of a command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_native.get_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, help: str, description: str, fn: Callable[[argparse.Namespace], int]) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=description)
        sub.set_defaults(fn=fn, parser=sub)
        return sub

    p = command(
        "index",
        "index skill files into a catalog",
        "Index every .md file under the given files and directories into a registry catalog "
        "(entries already there are reused), then print a summary.",
        cmd_index,
    )
    p.add_argument("paths", nargs="+", metavar="PATH", help="a skill file, or a directory searched for .md files")
    p.add_argument("--catalog", metavar="ROOT", default=DEFAULT_CATALOG, help=f"catalog root (default: {DEFAULT_CATALOG})")
    p.add_argument("--policy", choices=("disk", "memory"), help="disk: always build on disk; memory: never touch the disk")
    p.add_argument("--text", action="store_true", help="keep each node's text in the page index")
    p.add_argument("--json", action="store_true", help="print the summary as JSON")

    p = command(
        "tree",
        "print the outline of a skill file",
        "Print the page-index outline of a skill file: node id, line, tokens of the section and title, "
        "indented by level.",
        cmd_tree,
    )
    p.add_argument("file", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print the nodes as JSON")

    p = command(
        "show",
        "print selected sections of a skill file",
        "Print the sections selected by node ids or by the lines they start on (specs such as 5-7, 3,8 "
        "or 12), or with --markdown the document pruned to them and their ancestors.",
        cmd_show,
    )
    p.add_argument("file", metavar="FILE")
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--nodes", metavar="SPEC", help="node ids, e.g. 3,5-7")
    which.add_argument("--lines", metavar="SPEC", help="start lines of sections, e.g. 12")
    p.add_argument("--markdown", action="store_true", help="print the pruned Markdown document")
    p.add_argument("--keep-all-headers", action="store_true", help="with --markdown: keep every heading line")
    p.add_argument("--json", action="store_true", help="print the result as JSON")

    p = command(
        "tokens",
        "count tokens per file, like wc",
        "Count the tokens of each file (directories: their .md files; '-': standard input) and the total.",
        cmd_tokens,
    )
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--encoding", choices=ENCODINGS, help="byte-pair encoding (default: cl100k_base)")
    p.add_argument("--json", action="store_true", help="print the counts as JSON")

    p = command(
        "catalog",
        "list, verify, repair or clean a catalog",
        "Look after a registry catalog: list its entries, verify them, restore lost node files, or "
        "remove the entries no given source needs (gc). Entries another process is building are left alone.",
        cmd_catalog,
    )
    p.add_argument("root", metavar="ROOT", help="catalog root (the directory holding entries/)")
    actions = p.add_subparsers(dest="action", metavar="ACTION", required=True)

    def action(name: str, help: str, fn: Callable[[argparse.Namespace], int]) -> argparse.ArgumentParser:
        sub = actions.add_parser(name, help=help, description=help[0].upper() + help[1:] + ".")
        sub.set_defaults(action_fn=fn, parser=sub)
        sub.add_argument("--json", action="store_true", help="print the result as JSON")
        return sub

    action("ls", "list entries: doc_id, source path, node files, bytes", catalog_ls)
    action("verify", "check every entry; exit status 1 if one is invalid", catalog_verify)
    action("repair", "restore the node files invalid entries have lost", catalog_repair)
    gc = action("gc", "remove the entries that back none of the given sources", catalog_gc)
    gc.add_argument(
        "--keep", nargs="+", required=True, metavar="PATH", help="the sources to keep: skill files or directories"
    )
    gc.add_argument("--dry-run", action="store_true", help="only print what would be removed")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        code: int = args.fn(args)
        return code
    except Failure as e:
        warn(str(e))
        return 1
    except KeyboardInterrupt:
        warn("interrupted")
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); nothing more to say.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (OSError, ValueError, RuntimeError) as e:
        warn(one_line(e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
