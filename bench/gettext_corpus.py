#!/usr/bin/env python3
"""Real text in other languages for bench/tokens.py: one Markdown file per
message catalog installed for a language (``/usr/share/locale/LANG/LC_MESSAGES/*.mo``),
its translated messages as paragraphs under a heading.

The catalogs are those of the packages installed, so the files differ from
machine to machine; compare peers on the same files, in one run.

    python bench/gettext_corpus.py OUT_DIR [LANG ...]     # default: ru zh_CN ja de fr
    python bench/tokens.py --corpus OUT_DIR/ja --no-tiktoken-timing
"""

from __future__ import annotations

import gettext
import struct
import sys
from pathlib import Path

LOCALES = Path("/usr/share/locale")
DEFAULT_LANGS = ("ru", "zh_CN", "ja", "de", "fr")


def write_language(lang: str, out: Path) -> tuple[int, int]:
    """Files and bytes written for `lang` under out/lang."""
    target = out / lang
    target.mkdir(parents=True, exist_ok=True)
    files = size = 0
    for mo in sorted((LOCALES / lang / "LC_MESSAGES").glob("*.mo")):
        try:
            with mo.open("rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
        except (OSError, ValueError, struct.error):  # unreadable, or not UTF-8
            continue
        messages = [v for k, v in sorted(catalog.items(), key=str) if k and isinstance(v, str) and v.strip()]
        if not messages:
            continue
        text = f"# {mo.stem}\n\n" + "\n\n".join(messages) + "\n"
        (target / f"{mo.stem}.md").write_text(text, encoding="utf-8")
        files += 1
        size += len(text.encode())
    return files, size


def main() -> None:
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    for lang in sys.argv[2:] or DEFAULT_LANGS:
        files, size = write_language(lang, out)
        print(f"{lang}: {files} files, {size / 1e6:.1f} MB in {out / lang}")


if __name__ == "__main__":
    main()
