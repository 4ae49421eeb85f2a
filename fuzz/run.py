"""Runs the fuzz harnesses for a bounded time each.

    python fuzz/run.py                 # every harness, 60 s each
    python fuzz/run.py --seconds 3600 markdown entry

New inputs that reach new behaviour go to build/fuzz/corpus/<harness> (the
committed seeds in fuzz/corpus/<harness> are only read). An input that makes
a harness fail is saved under build/fuzz/artifacts/ and can be replayed with
`python fuzz/fuzz_<harness>.py <file>`. Exits non-zero when a harness failed.
"""

import argparse
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
WORK = HERE.parent / "build" / "fuzz"
HARNESSES = ("markdown", "specs", "entry", "tokens")
# The token harness runs once per encoding family, splitting its time.
TOKEN_ENCODINGS = ("cl100k_base", "o200k_base", "r50k_base")


def run(harness, seconds, env_extra=None, label=None):
    label = label or harness
    corpus = WORK / "corpus" / label
    artifacts = WORK / "artifacts"
    corpus.mkdir(parents=True, exist_ok=True)
    artifacts.mkdir(parents=True, exist_ok=True)
    cmd = [sys.executable, str(HERE / f"fuzz_{harness}.py"), str(corpus), str(HERE / "corpus" / harness),
           f"-max_total_time={seconds}", "-timeout=30", "-rss_limit_mb=4096", "-print_final_stats=1",
           f"-artifact_prefix={artifacts}/{label}-"]
    print(f"== {label}: {seconds} s", flush=True)
    proc = subprocess.run(cmd, env={**os.environ, **(env_extra or {})}, stderr=subprocess.PIPE, text=True,
                          errors="replace")
    lines = proc.stderr.splitlines()
    summary = [l for l in lines if " DONE " in l or l.startswith(("stat::number_of_executed_units", "Done "))]
    print("\n".join(summary[-3:]), flush=True)
    if proc.returncode != 0:
        print("\n".join(lines[-60:]), file=sys.stderr)
        print(f"!! {label} failed (exit {proc.returncode}); inputs saved under {artifacts}", file=sys.stderr)
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=60, help="fuzzing time per harness")
    parser.add_argument("harness", nargs="*", help=f"some of {', '.join(HARNESSES)} (default: all)")
    args = parser.parse_args()
    if unknown := set(args.harness) - set(HARNESSES):
        parser.error(f"unknown harness: {', '.join(sorted(unknown))}")
    ok = True
    for harness in args.harness or HARNESSES:
        if harness == "tokens":
            share = max(1, args.seconds // len(TOKEN_ENCODINGS))
            for encoding in TOKEN_ENCODINGS:
                ok &= run(harness, share, {"FUZZ_ENCODING": encoding}, f"tokens-{encoding}")
        else:
            ok &= run(harness, args.seconds)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
