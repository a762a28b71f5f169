#!/usr/bin/env python3
"""Runs one of the playground's programs in headless Chromium, in the built
page's own worker, on the files of a folder, and says how long the program's
run took apart from loading and compiling: pagerun.mjs's measure, taken in
the browser.

    chromerun.py [--chromium PATH] [--browser-flag FLAG]... PAGE FOLDER REPEATS PROGRAM ARG...

PAGE is build/web/index.html, opened from disk; the page's worker runs the
program as it runs a stage, with the files of FOLDER, and times its main.
Prints the program's standard output once, then on standard error one line
as pagerun.mjs prints it: the median, minimum and maximum milliseconds of
REPEATS runs after a first one, which is not counted (its time is said
apart): the browser then has the engine's code compiled and optimised, as in
a page that has run the program before.
"""
import argparse
import base64
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "web"))
from devtools import Browser  # noqa: E402  (the browser test's protocol class)

# The folder's files, placed in the page once for every run.
GIVE = r"""((files) => {
  const bytes = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  window.benchfiles = Object.fromEntries(Object.entries(files).map(([name, b]) => [name, bytes(b)]));
})"""

# One run through the page's runner; its outputs come back in base64.
RUN = r"""(async (argv) => {
  await playground.idle();
  const answer = await playground.run(argv, window.benchfiles, new Uint8Array());
  const base64 = (bytes) => {
    let chars = '';
    for (let at = 0; at < bytes.length; at += 8192) chars += String.fromCharCode(...bytes.subarray(at, at + 8192));
    return btoa(chars);
  };
  return {status: answer.status, crash: answer.crash, ms: answer.ms,
          stdout: base64(answer.stdout), stderr: base64(answer.stderr)};
})"""


def fail(message):
    sys.stderr.write(f"chromerun.py: {message}\n")
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    ap.add_argument("--browser-flag", action="append", default=[],
                    help="one more command-line flag for Chromium, e.g. --browser-flag=--js-flags=--no-liftoff")
    ap.add_argument("page")
    ap.add_argument("folder")
    ap.add_argument("repeats", type=int)
    ap.add_argument("program")
    ap.add_argument("args", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    if args.repeats < 1:
        fail("REPEATS must be at least 1")
    if not os.path.isfile(args.page):
        fail(f"no page at {args.page}")
    files = {}
    for entry in os.scandir(args.folder):
        if entry.is_file():
            with open(entry.path, "rb") as f:
                files[entry.name] = base64.b64encode(f.read()).decode()

    userdir = tempfile.mkdtemp(prefix="quarn-chromerun-")
    log = open(os.path.join(userdir, "chromium.log"), "wb")
    browser = None
    try:
        browser = Browser(args.chromium, userdir, log, extra_flags=args.browser_flag)
        browser.load("file://" + os.path.abspath(args.page))
        browser.evaluate(f"{GIVE}({json.dumps(files)})")
        argv = json.dumps([args.program, *args.args])
        first = browser.evaluate(f"{RUN}({argv})")
        times = sorted(browser.evaluate(f"{RUN}({argv})")["ms"] for _ in range(args.repeats))
    except (RuntimeError, OSError) as e:
        fail(str(e))
    finally:
        if browser:
            browser.close()
        log.close()
        shutil.rmtree(userdir, ignore_errors=True)

    sys.stdout.buffer.write(base64.b64decode(first["stdout"]))
    sys.stdout.flush()
    sys.stderr.buffer.write(base64.b64decode(first["stderr"]))
    status = f"crash ({first['crash']})" if first["crash"] else first["status"]
    median = times[len(times) // 2]
    sys.stderr.write(f"{args.program} {' '.join(args.args)}: status {status}, median {median:.1f} ms, "
                     f"min {times[0]:.1f}, max {times[-1]:.1f} ({args.repeats} runs after a first of {first['ms']:.1f})\n")
    return 0 if first["status"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
