#!/usr/bin/env python3
"""The playground page in a real browser, against the command-line programs.

Serves the built page on a loopback port until it has loaded (every case then
runs with the server gone, as offline), drives headless Chromium through
the DevTools protocol (over --remote-debugging-pipe, so no port is opened for
it) and, for every example and action, reads the page's stages and tabs and
runs the same command lines with the native programs in a fresh folder:
every status, output and file must agree byte for byte. Some cases run
again on the page opened from disk (file://), as a double click opens it.

    browser_test.py --page build/web --bin build/bin [--screenshot FILE]
"""
import argparse
import base64
import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from devtools import Browser

TIMEOUT = 120  # seconds for one step in the page, and for one native stage

FILES = [".lst", ".tok", ".err", ".stb", ".cod", ".pcl", ".asm", ".map", ".obj", ".exe"]
HEX = {".obj", ".exe"}
READERS = {"quarnrun", "dosrun"}


def serve(folder):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                          ".wasm": "application/wasm", ".js": "text/javascript"}

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# What the page shows, read from its elements only.
READ_PAGE = r"""(async () => {
  const stages = [...document.querySelectorAll('#stages li')].map((li) => ({
    command: li.querySelector('.command')?.textContent,
    status: li.querySelector('.status')?.textContent,
    state: li.className,
    note: li.querySelector('div.note')?.textContent ?? '',
    stdout: li.querySelector('pre.stdout')?.textContent ?? '',
    stderr: li.querySelector('pre.stderr')?.textContent ?? '',
  }));
  const panels = {};
  for (const p of document.querySelectorAll('#panels .panel')) {
    panels[p.dataset.file] = {state: p.dataset.state, text: p.querySelector('pre.content').textContent,
                              reason: p.querySelector('.reason')?.textContent ?? ''};
  }
  const link = document.getElementById('download');
  let exe = null;
  if (link) {
    const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
    exe = {name: link.download, base64: btoa(String.fromCharCode(...bytes))};
  }
  const bar = document.getElementById('errbar');
  const col = document.getElementById('errcol');
  return {stages, panels, exe, source: document.getElementById('source').value,
          errorline: bar.hidden ? 0 : Number(bar.dataset.line),
          errorcolumn: col.hidden ? 0 : Number(col.dataset.column),
          gutterline: document.querySelector('#gutter .errline')?.textContent ?? '',
          errmessage: document.getElementById('errmessage').hidden ? '' : document.getElementById('errmessage').textContent};
})()"""


# WCAG AA contrast of every visible text against what lies behind it: 4.5:1,
# 3:1 for large text; disabled controls are exempt. The editor's coloured text
# is also held against the bar that marks an error line.
CONTRAST = r"""(() => {
  const rgba = (c) => { const v = c.match(/[\d.]+/g).map(Number); return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1]; };
  const lum = (c) => { const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
                       return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
    }
    let base = [255, 255, 255];
    for (const c of layers.reverse()) base = base.map((v, i) => v * (1 - c[3]) + c[i] * c[3]);
    return base;
  };
  const bar = document.getElementById('errbar');
  // The editor's text lies on its line bands too, and on the hover highlight.
  const probe = document.createElement('span');
  probe.className = 'band hot';
  document.getElementById('bands').append(probe);
  const editorgrounds = [...new Set([...document.querySelectorAll('#bands .band')]
    .map((b) => getComputedStyle(b).backgroundColor))].map(rgba);
  probe.remove();
  const problems = [];
  const test = (el, what) => {
    if (el.closest(':disabled') || !el.checkVisibility({visibilityProperty: true})) return;
    const cs = getComputedStyle(el);
    const color = rgba(cs.color);
    if (color[3] === 0) return;  // the editor's textarea: its text is drawn behind it
    const size = parseFloat(cs.fontSize), bold = Number(cs.fontWeight) >= 700;
    const need = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
    const grounds = [behind(el)];
    if (el.closest('#backdrop') && !bar.hidden) grounds.push(rgba(getComputedStyle(bar).backgroundColor));
    if (el.closest('#backdrop')) grounds.push(...editorgrounds);
    // The character at an error's column lies on its mark, drawn over the error line's bar.
    const mark = document.getElementById('errcol');
    if (el.closest('#backdrop') && !mark.hidden && !bar.hidden) {
      const ms = getComputedStyle(mark), c = rgba(ms.backgroundColor), a = c[3] * Number(ms.opacity);
      const under = rgba(getComputedStyle(bar).backgroundColor);
      grounds.push(under.slice(0, 3).map((v, i) => v * (1 - a) + c[i] * a));
    }
    for (const g of grounds) {
      const r = ratio(color, g);
      if (r < need) problems.push(`${what}: ${cs.color} on rgb(${g.map(Math.round)}) is ${r.toFixed(2)}:1`);
    }
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walker.nextNode());) {
    if (n.textContent.trim() && n.parentElement.tagName !== 'SCRIPT')
      test(n.parentElement, `${n.parentElement.tagName.toLowerCase()}${n.parentElement.id ? '#' + n.parentElement.id : ''}`
                            + `.${n.parentElement.className} ${JSON.stringify(n.textContent.trim().slice(0, 30))}`);
  }
  for (const el of document.querySelectorAll('input:not([type=radio]), select, textarea')) test(el, `${el.tagName.toLowerCase()}#${el.id}`);
  return [...new Set(problems)];
})()"""

# The element that has the focus, and whether a focus ring is drawn for it
# (on it, or for the editor's textarea around the editor) in a colour of 3:1
# against what lies around.
FOCUS = r"""(() => {
  const el = document.activeElement;
  const id = el.closest('#tabs') ? 'tab' : el.id || (el.closest('.panel') ? 'panel' : el.tagName === 'SUMMARY'
             ? 'summary' : el.type === 'radio' ? 'radio' : el.tagName.toLowerCase());
  const ringed = el.id === 'source' ? el.closest('.editor') : el;
  const cs = getComputedStyle(ringed);
  const rgba = (c) => c.match(/[\d.]+/g).map(Number);
  const lum = (c) => { const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
                       return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
  let around = [255, 255, 255];
  for (let e = ringed.parentElement; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c.length < 4 || c[3] === 1) { around = c; break; }
  }
  const [x, y] = [lum(rgba(cs.outlineColor)), lum(around)].sort((p, q) => q - p);
  return {id, ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2, contrast: (x + 0.05) / (y + 0.05)};
})()"""

# Whether the page fits its width and the panes are stacked, and any control
# reaching past the right edge.
LAYOUT = r"""(() => {
  const width = document.documentElement.clientWidth;
  const left = document.querySelector('section.left').getBoundingClientRect();
  const right = document.querySelector('section.right').getBoundingClientRect();
  const outside = [...document.querySelectorAll('button, input, select, textarea, summary, #tabs, .editor')]
    .filter((e) => e.checkVisibility() && e.getBoundingClientRect().right > width + 0.5)
    .map((e) => e.id || e.className || e.tagName);
  return {width, scroll: document.documentElement.scrollWidth, stacked: right.top >= left.bottom, outside};
})()"""


def commands(action, name, target, steps, instructions):
    """The command lines the page must run, as the driver would."""
    cmds = [["quarnlex", name], ["quarnsyn", name, "-l"]]
    if action == "interpret":
        cmds.append(["quarnrun", name, "-n", str(steps)])
    elif action == "build":
        cmds += [["quarngen", name, "-c"] + (["-2"] if target == "os2" else []),
                 ["tasm", name], ["tlink", name],
                 ["dosrun", "--budget", str(instructions), name + ".exe"]]
    return cmds


def native(bindir, name, source, stdin, cmds):
    """Runs the command lines in a fresh folder, stopping at the first failure:
    each stage's status and outputs, and every file written (new or changed)."""
    with tempfile.TemporaryDirectory(prefix="quarn-web-") as folder:
        with open(os.path.join(folder, name + ".pl0"), "wb") as f:
            f.write(source)
        disk = snapshot(folder)
        stages, written = [], {}
        for argv in cmds:
            run = subprocess.run([argv[0], *argv[1:]], executable=os.path.join(bindir, argv[0]), cwd=folder,
                                 input=stdin if argv[0] in READERS else b"", capture_output=True, timeout=TIMEOUT)
            stages.append({"argv": argv, "status": run.returncode, "stdout": run.stdout, "stderr": run.stderr})
            after = snapshot(folder)
            for file, data in after.items():
                if disk.get(file) != data:
                    written[file] = data
            disk = after
            if run.returncode != 0:
                break
        return stages, written


def quarnsays(bindir, name, source):
    """What `quarn NAME -i -q` writes on standard error for `source`: the
    scanner's and parser's messages placed in it."""
    with tempfile.TemporaryDirectory(prefix="quarn-web-") as folder:
        with open(os.path.join(folder, name + ".pl0"), "wb") as f:
            f.write(source)
        run = subprocess.run(["quarn", name, "-i", "-q"], executable=os.path.join(os.path.abspath(bindir), "quarn"), cwd=folder,
                             input=b"", capture_output=True, timeout=TIMEOUT)
        return run.stderr.decode("utf-8", "replace")


def terminalbacktrace(bindir, name, files, stdin, commands):
    """The frames the terminal debugger shows with `backtrace` after
    `commands`, run by quarnrun -d -x on the same code and listing: for each
    frame, innermost first, its procedure, line and variables."""
    with tempfile.TemporaryDirectory(prefix="quarn-web-") as folder:
        for file, data in files.items():
            with open(os.path.join(folder, file), "wb") as f:
                f.write(data)
        with open(os.path.join(folder, "session"), "w") as f:
            f.write("".join(c + "\n" for c in commands) + "backtrace\nquit\n")
        run = subprocess.run(["quarnrun", name, "-d", "-x", "session"],
                             executable=os.path.join(os.path.abspath(bindir), "quarnrun"), cwd=folder,
                             input=stdin, capture_output=True, timeout=TIMEOUT)
        said = run.stderr.decode("utf-8", "replace")
        shown = said[said.rfind("(pl0) backtrace\n"):]
        frames = []
        for row in shown.split("\n")[1:]:
            head = re.match(r"#\d+  (\S+) at line (\d+)$", row)
            var = re.match(r"    (\S+) = (-?\d+)$", row)
            if head:
                frames.append({"name": head[1], "line": int(head[2]), "vars": []})
            elif var and frames:
                frames[-1]["vars"].append([var[1], int(var[2])])
            elif row.startswith("(pl0)"):
                break
        return frames


def snapshot(folder):
    files = {}
    for entry in os.scandir(folder):
        if entry.is_file():
            with open(entry.path, "rb") as f:
                files[entry.name] = f.read()
    return files


def hexdump(data):
    lines = []
    for at in range(0, len(data), 16):
        row = data[at:at + 16]
        hexes = ""
        for i in range(16):
            if i == 8:
                hexes += " "
            hexes += f" {row[i]:02x}" if i < len(row) else "   "
        chars = "".join(chr(b) if 0x20 <= b < 0x7f else "." for b in row)
        lines.append(f"{at:08x} {hexes}  |{chars}|")
    return "\n".join(lines)


def text(data):
    return data.decode("utf-8", errors="replace")


def example(folder, name):
    """The example NAME.pl0 and its input NAME.in (empty without one), as bytes."""
    with open(os.path.join(folder, name + ".pl0"), "rb") as f:
        source = f.read()
    if not os.path.exists(os.path.join(folder, name + ".in")):
        return source, b""
    with open(os.path.join(folder, name + ".in"), "rb") as f:
        return source, f.read()


def caught(e):
    """A case's problems when it raised: the exception, and where it was raised."""
    return [f"{type(e).__name__}: {e}", *traceback.format_exc().splitlines()[-3:]]


class Check:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def case(self, title, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {title}")
            for p in problems:
                print(f"     {p}")
        else:
            self.passed += 1
            print(f"ok   {title}")


def compare(shown, expected_stages, written, name, cmds):
    """Every stage line and tab of the page against the native run."""
    problems = []
    want_commands = [" ".join(c) for c in cmds]
    got_commands = [s["command"] for s in shown["stages"]]
    if got_commands != want_commands:
        problems.append(f"commands {got_commands} != {want_commands}")
        return problems
    for i, stage in enumerate(shown["stages"]):
        command = want_commands[i]
        if i >= len(expected_stages):
            if stage["status"] != "not run":
                problems.append(f"{command}: ran after a failure ({stage['status']})")
            continue
        want = expected_stages[i]
        if stage["status"] != f"status {want['status']}":
            problems.append(f"{command}: {stage['status']}, natively status {want['status']}")
        for stream in ("stdout", "stderr"):
            if stage[stream] != text(want[stream]):
                problems.append(f"{command}: {stream} {stage[stream]!r} != {text(want[stream])!r}")
    for ext in FILES:
        file = name + ext
        panel = shown["panels"].get(file)
        if panel is None:
            problems.append(f"no tab for {file}")
            continue
        if file in written:
            want = hexdump(written[file]) if ext in HEX else text(written[file])
            if panel["state"] != "written":
                problems.append(f"{file}: tab empty ({panel['reason']}), natively {len(written[file])} bytes")
            elif panel["text"] != want:
                problems.append(f"{file}: tab differs from the native file")
        elif panel["state"] != "empty" or not panel["reason"]:
            problems.append(f"{file}: tab shows {panel['state']} without a native file, or no reason")
    exe = name + ".exe"
    if exe in written:
        if not shown["exe"] or base64.b64decode(shown["exe"]["base64"]) != written[exe] or shown["exe"]["name"] != exe:
            problems.append(f"the download of {exe} is not the native file")
    return problems


class Page:
    def __init__(self, browser):
        self.b = browser

    def setup(self, source=None, example=None, stdin=None, name=None, target="dos", steps=None, instructions=None):
        js = ["(async () => { await playground.ready; await playground.idle();"]
        if example:
            js.append(f"const sel = document.getElementById('example'); sel.value = {json.dumps(example)};"
                      "sel.dispatchEvent(new Event('change')); await playground.idle();")
        if source is not None:
            js.append(f"const src = document.getElementById('source'); src.value = {json.dumps(source)};"
                      "src.dispatchEvent(new Event('input'));")
        for field, value in (("stdin", stdin), ("name", name), ("steps", steps), ("instructions", instructions)):
            if value is not None:
                js.append(f"document.getElementById({json.dumps(field)}).value = {json.dumps(str(value))};")
        js.append(f"document.querySelector('input[name=target][value={target}]').click();")
        js.append("})()")
        self.b.evaluate("".join(js))

    def click(self, button):
        """A click on the button with id `button`, waiting until what it started is done."""
        self.b.evaluate(f"(async () => {{ document.getElementById({json.dumps(button)}).click();"
                        " await new Promise((r) => setTimeout(r, 0)); await playground.idle(); })()")

    def act(self, action):
        self.click(action)
        return self.b.evaluate(READ_PAGE)

    def field(self, field):
        return self.b.evaluate(f"document.getElementById({json.dumps(field)}).value")


FIELDS = r"""(() => ({source: document.getElementById('source').value, stdin: document.getElementById('stdin').value,
  name: document.getElementById('name').value, target: document.querySelector('input[name=target]:checked').value,
  steps: document.getElementById('steps').value, instructions: document.getElementById('instructions').value,
  note: document.getElementById('sharenote').hidden ? '' : document.getElementById('sharenote').textContent}))()"""


def sharing(browser, page, load, url, check):
    """Share links and what a reload keeps, on the page at url (from disk)."""
    def copylink():
        page.click("share")
        return browser.evaluate("(() => { const f = document.getElementById('link');"
                                " return f.hidden ? '' : f.value; })()")

    def fresh(link):
        """The link opened in a new page, with nothing kept in the browser."""
        browser.evaluate("localStorage.clear()")
        browser.call("Page.navigate", url="about:blank")
        load(link)
        return browser.evaluate(FIELDS)

    # Every character the editor holds (all of ASCII but CR, which a
    # textarea turns into a line end, and letters beyond it) in the source
    # and the input, and every other field set.
    every = "".join(chr(c) for c in range(128) if c != 13) + "é€😀\ufffd"
    try:
        want = {"source": every + "\nend.", "stdin": "12\n" + every[::-1], "name": "lab 1.v2", "target": "os2",
                "steps": "12345", "instructions": "67890"}
        page.setup(source=want["source"], stdin=want["stdin"], name=want["name"], target="os2",
                   steps=want["steps"], instructions=want["instructions"])
        problems = []
        held = browser.evaluate(FIELDS)
        if held["source"] != want["source"]:
            problems.append("the editor does not hold every character")
        link = copylink()
        if not link.startswith(url + "#p="):
            problems.append(f"the link {link[:80]!r}")
        else:
            got = fresh(link)
            for field, value in want.items():
                if got[field] != value:
                    problems.append(f"{field}: {got[field]!r:.60} != {value!r:.60}")
    except Exception as e:
        problems = caught(e)
    check.case("share link: opened in a fresh page it restores every field", problems)

    # A link pasted into the address bar of the open page restores it too.
    try:
        page.setup(example="gcd")
        link = copylink()
        page.setup(example="hello")
        browser.evaluate(f"location.hash = {json.dumps(link[link.index('#'):])}")
        browser.evaluate("(async () => { await new Promise((r) => setTimeout(r, 50)); await playground.idle(); })()")
        got = browser.evaluate(FIELDS)
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "gcd.pl0")) as f:
            problems = [] if got["source"] == f.read() and got["name"] == "gcd" else [f"{got['name']!r}"]
    except Exception as e:
        problems = caught(e)
    check.case("share link: pasted into the open page it restores the state", problems)

    # A program whose link would pass 8 KB gets no link but a word why.
    try:
        seed, letters = 7, []
        for _ in range(30000):
            seed = (seed * 1103515245 + 12345) % 2**31
            letters.append("abcdefghijklmnopqrstuvwxyz0123456789"[seed % 36])
        page.setup(source="(* " + "".join(letters) + " *)\nend.")
        link = copylink()
        note = browser.evaluate(FIELDS)["note"]
        problems = [] if not link and "8 KB" in note else [f"link {len(link)} characters, note {note!r}"]
    except Exception as e:
        problems = caught(e)
    check.case("share link: past 8 KB the page says so instead", problems)

    # A damaged link is said to be so; the page goes on with what it kept.
    try:
        page.setup(example="hello")
        kept = browser.evaluate(FIELDS)["source"]
        browser.call("Page.navigate", url="about:blank")
        load(url + "#p=bm90IGRlZmxhdGVk")
        got = browser.evaluate(FIELDS)
        problems = [] if "could not be read" in got["note"] and got["source"] == kept else [f"{got['note']!r}"]
        browser.call("Page.navigate", url="about:blank")
        load(url)
    except Exception as e:
        problems = caught(e)
    check.case("share link: a damaged one is said to be so", problems)

    # A reload keeps the text and the input; the example is a click away.
    try:
        edited = "var x;\nbegin\n  read(x);\n  write(x)\nend.\n"
        page.setup(example="hello", source=edited)
        browser.evaluate("(() => { const i = document.getElementById('stdin'); i.value = '42\\n';"
                         " i.dispatchEvent(new Event('input')); })()")
        browser.evaluate("window.before = 1")
        browser.call("Page.reload")
        deadline = time.monotonic() + TIMEOUT
        while browser.evaluate("typeof before === 'undefined' && typeof playground === 'object'") is not True:
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not load again")
            time.sleep(0.1)
        browser.evaluate("playground.ready")
        got = browser.evaluate(FIELDS)
        problems = [] if got["source"] == edited and got["stdin"] == "42\n" else [f"after a reload {got}"]
        browser.evaluate("(async () => { document.getElementById('revert').click(); await playground.idle(); })()")
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "hello.pl0")) as f:
            if browser.evaluate(FIELDS)["source"] != f.read():
                problems.append("Back to the example does not bring hello.pl0 back")
    except Exception as e:
        problems = caught(e)
    check.case("a reload keeps the text; Back to the example brings the example", problems)


def codeof(written, name):
    """Each instruction's source line, as NAME.pcl lists them: a numbered
    listing line, then the instructions compiled from it, indented by five."""
    lineof, line = {}, 0
    for row in text(written[name + ".pcl"]).split("\n"):
        if row.startswith("Block "):
            break
        instruction = re.match(r" {5}(\d+)  [A-Z]{3} ", row)
        if instruction:
            lineof[int(instruction[1])] = line
        elif re.match(r" {0,2}\d+  ", row):
            line = int(row[:3])
    return lineof


# Where a source line is on the screen, the editor scrolled to show it.
EDITOR_AT = r"""((line) => {
  const ta = document.getElementById('source'), cs = getComputedStyle(ta);
  const height = parseFloat(cs.lineHeight);
  ta.scrollTop = Math.max(0, (line - 1) * height - ta.clientHeight / 2);
  ta.dispatchEvent(new Event('scroll'));
  const r = ta.getBoundingClientRect();
  return {x: r.left + 60, y: r.top + parseFloat(cs.paddingTop) + (line - 0.5) * height - ta.scrollTop};
})"""

# The rows of each linked tab that are highlighted (hot) or marked (current).
ROWS = r"""((cls) => Object.fromEntries(['.pcl', '.cod', '.asm'].map((ext) => [ext,
  [...document.querySelectorAll(`#panels .panel[data-ext="${ext}"] .row.${cls}`)].map((r) => r.textContent.replace(/\n$/, ''))])))"""


def linkedviews(browser, written, name):
    """A hover on a source line highlights, in every tab, the code NAME.pcl
    gives it; a click on an instruction in a tab puts the editor on its line;
    a click on a source line marks its code in the tabs, the shown one
    scrolled to it."""
    if name + ".pcl" not in written:  # no code: nothing in the editor is linked
        bands = browser.evaluate("document.querySelectorAll('#bands .band').length")
        return [f"{bands} bands in the editor without code"] if bands else []
    lineof = codeof(written, name)
    if not lineof:
        return ["NAME.pcl lists no instructions"]
    instructions = sorted(lineof)
    problems = []

    def mouse(kind, x, y):
        browser.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def rowspot(ext, start):
        """Shows the tab of `ext`, its row that starts with `start` scrolled
        into view: the point on that row, None if the tab has no such row."""
        return browser.evaluate(f"""(() => {{
          document.querySelector('#tabs button[data-ext="{ext}"]').click();
          const row = [...document.querySelectorAll('#panels .panel[data-ext="{ext}"] .row')]
            .find((r) => r.textContent.startsWith({json.dumps(start)}));
          if (!row) return null;
          row.scrollIntoView({{block: 'center'}});
          const r = row.getBoundingClientRect();
          return {{x: r.left + 30, y: r.top + r.height / 2}};
        }})()""")

    def expected(line):
        mine = {i for i, l in lineof.items() if l == line}
        pcl = text(written[name + ".pcl"]).split("\n")
        listed = [r for r in pcl if re.match(r" {0,2}\d+  ", r) and not r.startswith("Block ") and int(r[:3]) == line]
        under = [r for r in pcl if re.match(r" {5}(\d+)  [A-Z]{3} ", r) and int(r[5:8]) in mine]
        cod = [r for r in text(written[name + ".cod"]).split("\n") if re.match(r"\d+  ", r) and int(r[:3]) in mine]
        return mine, listed[:1] + under, cod

    def checkrows(rows, line, what):
        mine, pcl, cod = expected(line)
        found = []
        if rows[".pcl"] != pcl:
            found.append(f"{what} line {line}: NAME.pcl rows {rows['.pcl']} != {pcl}")
        if rows[".cod"] != cod:
            found.append(f"{what} line {line}: NAME.cod rows {rows['.cod']} != {cod}")
        if name + ".asm" in written:
            heads = {int(r[7:10]) for r in rows[".asm"] if r.startswith("; ---- ")}
            want = {i for i in mine if f"; ---- {i:03d} " in text(written[name + ".asm"])}
            if heads != want or (rows[".asm"] and not rows[".asm"][0].startswith("; ---- ")):
                found.append(f"{what} line {line}: NAME.asm rows of instructions {sorted(heads)} != {sorted(want)}")
        return found

    # The pointer on the line of the middle instruction.
    line = lineof[instructions[len(instructions) // 2]]
    at = browser.evaluate(f"{EDITOR_AT}({line})")
    mouse("mouseMoved", at["x"], at["y"])
    problems += checkrows(browser.evaluate(f"{ROWS}('hot')"), line, "hover on")
    if browser.evaluate(f"document.querySelector('#bands .hot')?.dataset.line") != str(line):
        problems.append(f"the editor's band of line {line} is not highlighted")
    mouse("mouseMoved", 5, 5)
    if browser.evaluate("document.querySelectorAll('.hot').length"):
        problems.append("the highlight stays when the pointer leaves")

    # The pointer on an instruction in a tab: its source line and all its code.
    pick = instructions[len(instructions) // 4]
    spot = rowspot(".cod", f"{pick:03d}  ")
    if not spot:
        return problems + [f".cod: no row of instruction {pick}"]
    mouse("mouseMoved", spot["x"], spot["y"])
    problems += checkrows(browser.evaluate(f"{ROWS}('hot')"), lineof[pick], "hover on instruction of")
    if browser.evaluate("document.querySelector('#bands .hot')?.dataset.line") != str(lineof[pick]):
        problems.append(f"hover on instruction {pick}: the editor's line {lineof[pick]} is not highlighted")
    mouse("mouseMoved", 5, 5)

    # A click on an instruction in each tab: the editor goes to its line.
    for ext, pick in ((".cod", instructions[-1]), (".pcl", instructions[len(instructions) // 3]),
                      (".asm", instructions[1])):
        if ext == ".asm" and name + ".asm" not in written:
            continue
        start = {".cod": f"{pick:03d}  ", ".pcl": f"     {pick:03d}  ", ".asm": f"; ---- {pick:03d} "}[ext]
        spot = rowspot(ext, start)
        if not spot:
            problems.append(f"{ext}: no row of instruction {pick}")
            continue
        mouse("mousePressed", spot["x"], spot["y"])
        mouse("mouseReleased", spot["x"], spot["y"])
        got = browser.evaluate("""(() => { const ta = document.getElementById('source');
          const line = ta.value.slice(0, ta.selectionStart).split(String.fromCharCode(10)).length;
          const height = parseFloat(getComputedStyle(ta).lineHeight), top = (line - 1) * height;
          return {line, focused: document.activeElement === ta,
                  shown: top >= ta.scrollTop && top + height <= ta.scrollTop + ta.clientHeight}; })()""")
        if got != {"line": lineof[pick], "focused": True, "shown": True}:
            problems.append(f"a click on instruction {pick} in {ext}: editor {got}, not at line {lineof[pick]}")

    # And back: a click on a source line marks its code, the shown tab scrolled to it.
    line = lineof[instructions[-1]]
    browser.evaluate("document.querySelector('#tabs button[data-ext=\".cod\"]').click();"
                     "document.querySelector('#panels .panel[data-ext=\".cod\"] pre').scrollTop = 0")
    at = browser.evaluate(f"{EDITOR_AT}({line})")
    mouse("mousePressed", at["x"], at["y"])
    mouse("mouseReleased", at["x"], at["y"])
    problems += checkrows(browser.evaluate(f"{ROWS}('current')"), line, "click on")
    if not browser.evaluate("""(() => { const row = document.querySelector('#panels .panel[data-ext=".cod"] .row.current');
          const pre = row.closest('pre');
          return row.offsetTop >= pre.scrollTop && row.offsetTop + row.offsetHeight <= pre.scrollTop + pre.clientHeight; })()"""):
        problems.append(f"NAME.cod is not scrolled to the code of line {line}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--page", required=True, help="the built page (build/web)")
    ap.add_argument("--bin", required=True, help="the native programs (build/bin)")
    ap.add_argument("--examples", default=os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    ap.add_argument("--screenshot", help="write a screenshot of the page to this PNG file")
    ap.add_argument("--stack-screenshot", help="write a screenshot of the debugger's stack panel to this PNG file")
    ap.add_argument("--screenshot-narrow", help="write a screenshot of the page 375 px wide to this PNG file")
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    args = ap.parse_args()

    check = Check()
    server = serve(os.path.abspath(args.page))
    userdir = tempfile.mkdtemp(prefix="quarn-chromium-")
    log = open(os.path.join(userdir, "chromium.log"), "wb")
    browser = Browser(args.chromium, userdir, log, timeout=TIMEOUT)
    try:
        load = browser.load
        load(f"http://127.0.0.1:{server.server_address[1]}/index.html")
        # Once loaded the page needs no server: every case below runs without.
        server.shutdown()
        server.server_close()
        page = Page(browser)
        steps, instructions = 20000000, 100000000

        # Before any action every tab is empty and says which actions write it.
        writers = {".lst": "quarnlex", ".tok": "quarnlex", ".err": "quarnsyn", ".stb": "quarnsyn",
                   ".cod": "quarnsyn", ".pcl": "quarnsyn", ".asm": "quarngen", ".map": "tlink",
                   ".obj": "tasm", ".exe": "tlink"}
        every, build = "Check, Interpret or Build and run", "Build and run"
        actions = {".lst": every, ".tok": every, ".err": every, ".stb": every, ".cod": every,
                   ".pcl": every, ".asm": build, ".map": build, ".obj": build, ".exe": build}
        shown = browser.evaluate(READ_PAGE)
        problems = []
        for file, panel in sorted(shown["panels"].items()):
            ext = os.path.splitext(file)[1]
            want = f"Nothing has run yet: {writers[ext]} writes {file} on {actions[ext]}."
            if panel["state"] != "empty" or panel["reason"] != want:
                problems.append(f"{file}: {panel['state']}, {panel['reason']!r} != {want!r}")
        if len(shown["panels"]) != len(FILES):
            problems.append(f"tabs {sorted(shown['panels'])}")
        check.case("page load: every tab says which actions write it", problems)

        def differential(title, name, source_bytes, stdin_bytes, action, target="dos", steps=steps,
                         instructions=instructions, extra=None, how=None, linked=False):
            try:
                shown = how() if how else page.act(action)
                cmds = commands(action, name, target, steps, instructions)
                stages, written = native(os.path.abspath(args.bin), name, source_bytes, stdin_bytes, cmds)
                problems = compare(shown, stages, written, name, cmds)
                if linked and not problems:
                    problems += linkedviews(browser, written, name)
                if shown["source"] != text(source_bytes):
                    problems.append("the editor does not hold the source")
                if extra:
                    problems += extra(shown, stages)
            except Exception as e:  # one broken case must not hide the others
                problems = caught(e)
            check.case(title, problems)

        # Every example of the folder is in the menu, with NAME.in, when it
        # has one, in the input box.
        names = sorted(f[:-4] for f in os.listdir(args.examples) if f.endswith(".pl0"))
        menu = browser.evaluate("[...document.getElementById('example').options].map((o) => o.value).filter(Boolean)")
        check.case("the examples menu lists the examples folder", [] if menu == names else [f"{menu} != {names}"])
        for name in names:
            source, stdin = example(args.examples, name)
            for action, target in (("check", "dos"), ("interpret", "dos"), ("build", "dos"), ("build", "os2")):
                page.setup(example=name, target=target, steps=steps, instructions=instructions)
                if page.field("stdin").encode() != stdin:
                    check.case(f"{name}: the input box holds {name}.in", ["it does not"])
                differential(f"{name}: {action} {target}", name, source, stdin, action, target,
                             linked=action != "check")

        def marked(line, words, column=None):
            """A check that the editor and its gutter mark `line` (and `column`) and the message holds `words`."""
            def check(shown, stages):
                if (shown["errorline"] != line or shown["gutterline"] != str(line) or words not in shown["errmessage"]
                        or (column is not None and shown["errorcolumn"] != column)):
                    return [f"error line {shown['errorline']}, column {shown['errorcolumn']}, "
                            f"gutter {shown['gutterline']!r}, message {shown['errmessage']!r}; "
                            f"not line {line} column {column} with {words!r}"]
                return []
            return check

        hello = example(args.examples, "hello")[0]

        def placed(name, source, line, column):
            """A check that the message under the editor is quarn's, placed in the
            source, and that the editor marks `line` and `column`."""
            def check(shown, stages):
                problems = marked(line, f"{name}.pl0:", column)(shown, stages)
                said = quarnsays(args.bin, name, source).rstrip("\n")
                if shown["errmessage"] != said:
                    problems.append(f"under the editor {shown['errmessage']!r}, quarn says {said!r}")
                return problems
            return check

        # A parse error marks its line and the column of the token where the
        # parser stopped, with the message as quarn shows it.
        source = example(args.examples, "parse_error")[0]
        page.setup(example="parse_error")
        differential("parse error: its line and column are marked", "parse_error", source, b"", "check",
                     extra=placed("parse_error", source, 8, 3))

        # The faulty y ends line 3 of a source without a final line end: the
        # mark is on y, though the error listing shows the message under line 4.
        lastline = b"var x;\nbegin\n  x := y\nend."
        page.setup(source=lastline.decode(), name="last", stdin="")
        differential("parse error on the last line without line end", "last", lastline, b"", "check",
                     extra=placed("last", lastline, 3, 8))

        # A failed scan is marked as a parse error is; at the end of the source
        # the mark is where the comment or literal left open begins. A wrong
        # character, which does not stop the run, is shown and marked too.
        scanfaults = [
            ("a literal not closed on its line", b"var x;\nbegin\n  write('abc);\n  x := 1\nend.\n", 3, 9),
            ("a literal not closed at the end", b"begin\n  write('abc", 2, 9),
            ("a number over 32767", b"var x;\nbegin\n  x := 1;\n  x := 32768\nend.\n", 4, 8),
            ("a comment not closed", b"var x;\n(* begin\n  x := 1\nend.\n", 2, 1),
            ("a comment opened after a literal holding '' and (*",
             b"begin\n  write('it''s (* no comment');\n  (* open\nend.\n", 3, 3),
            ("a comment's *) ending the source", b"begin\n  write(1)\nend. (* done\n*)", 4, 3),
            ("a wrong character after a tab and a UTF-8 letter", "var x;\nbegin\n\tx := 1 (* é *) ?\nend.\n".encode(), 3, 18),
        ]
        for title, source, line, column in scanfaults:
            page.setup(source=source.decode(), name="scan", stdin="")
            differential(f"scanner error, {title}: its place is marked", "scan", source, b"", "check",
                         extra=placed("scan", source, line, column))

        # Names as the command line takes them: blanks and dots belong to the
        # name, a toolchain extension is dropped (quarn "lab 1.v2.pl0" makes
        # lab 1.v2.exe); the stages get the base name, as quarn gives it.
        for action in ("interpret", "build"):
            page.setup(example="hello", name="lab 1.v2.pl0", steps=steps, instructions=instructions)
            differential(f"a name with a blank and dots: {action}", "lab 1.v2", hello, b"", action)
        # A name the page's one folder cannot hold is refused, the rule beside the field.
        try:
            page.setup(example="hello", name="dir/prog")
            before = browser.evaluate("JSON.stringify(playground.last)")
            page.act("check")
            note = browser.evaluate("(() => { const n = document.getElementById('namenote');"
                                    " return n.hidden ? '' : n.textContent; })()")
            problems = [] if "'/'" in note else [f"beside the field: {note!r}"]
            if browser.evaluate("JSON.stringify(playground.last)") != before:
                problems.append("an action ran")
            page.setup(name="hello")
            page.act("check")
            if not browser.evaluate("document.getElementById('namenote').hidden"):
                problems.append("the rule stays after a name that is taken")
        except Exception as e:
            problems = caught(e)
        check.case("a name with '/' is refused, the rule said beside the field", problems)

        # An endless loop ends with the budget's message, interpreted and run.
        loop = b"var x;\nbegin\n  x := 0;\n  while 0 = 0 do x := x + 1\nend.\n"
        small = {"steps": 2000000, "instructions": 5000000}

        def budgetmessage(shown, stages):
            last = shown["stages"][-1]
            # The interpreter says "Stopped after N instructions ...", the
            # runner "... instruction budget of N used up ...".
            if last["status"] != "status 1" or not re.search(r"Stopped after \d+ instructions|budget of \d+", last["stderr"]):
                return [f"{last['command']}: {last['status']}, {last['stderr']!r}"]
            return []

        for action in ("interpret", "build"):
            page.setup(source=loop.decode(), name="loop", stdin="", **small)
            differential(f"endless loop: {action} stops at the budget", "loop", loop, b"", action,
                         extra=budgetmessage, **small)

        # A reading program takes the input box, and reading past it is the end of input.
        reader = b"var a, b;\nbegin\n  read(a);\n  write(a);\n  writeln;\n  read(b);\n  write(b)\nend.\n"
        for action in ("interpret", "build"):
            page.setup(source=reader.decode(), name="reader", stdin="7\n", steps=steps, instructions=instructions)
            differential(f"reading: {action} takes the input box and meets its end", "reader", reader, b"7\n", action)

        # The Stop button ends a run the budget would let go on for long; the
        # worker starts again, offline, and the next action runs as usual.
        try:
            page.setup(source=loop.decode(), name="loop", stdin="", steps=10**12)
            browser.evaluate("(async () => { document.getElementById('interpret').click();"
                             " await new Promise((r) => setTimeout(r, 1000));"
                             " document.getElementById('stop').click(); await playground.idle(); })()")
            last = browser.evaluate(READ_PAGE)["stages"][-1]
            problems = [] if last["status"] == "stopped" and "Stop button" in last["note"] else [f"{last}"]
        except Exception as e:
            problems = caught(e)
        check.case("the Stop button ends a run", problems)
        page.setup(example="hello", steps=steps, instructions=instructions)
        differential("after a stop: hello interpreted", "hello", hello, b"", "interpret")

        # A budget field without a usable count runs with the default the page writes in it.
        defaults = {f: int(browser.evaluate(f"document.getElementById('{f}').defaultValue"))
                    for f in ("steps", "instructions")}
        for action in ("interpret", "build"):
            page.setup(example="hello", steps="", instructions="none")
            differential(f"empty budgets: {action} runs with the defaults", "hello", hello, b"", action, **defaults)

        # A program too long for the translator: quarngen fails (leaving its
        # NAME.asm as far as written), the stages after it do not run, and
        # their tabs say why they are empty.
        long = b"var x;\nbegin\n  x := 0" + b";\n  x := x + 1" * 300 + b"\nend.\n"

        def skipped(shown, stages):
            problems = [f"{s['command']}: {s['status']}" for s in shown["stages"][3:] if s["status"] != "not run"]
            for ext in (".obj", ".exe", ".map"):
                reason = shown["panels"]["long" + ext]["reason"]
                if "quarngen failed" not in reason:
                    problems.append(f"long{ext}: {reason!r}")
            return problems

        page.setup(source=long.decode(), name="long", stdin="", steps=steps, instructions=instructions)
        differential("a failing stage: the later tabs say why they are empty", "long", long, b"", "build",
                     extra=skipped)

        # A run-time error names its source line, which the editor marks.
        divide = b"var a;\nbegin\n  a := 0;\n  write(5 / a)\nend.\n"
        page.setup(source=divide.decode(), name="divide", stdin="", steps=steps, instructions=instructions)
        differential("run-time error: its line is marked", "divide", divide, b"", "interpret",
                     extra=marked(4, "line 4"))

        # The debugger in the page: a breakpoint set in the gutter, steps
        # into, over and out of procedures; at every stop the editor's marked
        # line and the frames the stack panel draws (procedure, line,
        # variables by name and value) are those the terminal debugger's
        # backtrace shows after the same commands, and the NAME.pcl tab marks
        # the instruction the run stands at.
        DEBUG_STATE = r"""(() => {
          const frames = [...document.querySelectorAll('#stackview .frame')].map((f) => ({
            name: f.dataset.name, line: Number(f.dataset.line),
            vars: [...f.querySelectorAll('.cell.variable')].map((c) => [c.dataset.name, Number(c.dataset.value)]).reverse()}));
          const bar = document.getElementById('pcbar');
          const pc = document.querySelector('#panels .row.pc');
          const s = playground.session();
          return {line: bar.hidden ? 0 : Number(bar.dataset.line), frames, pc: pc ? pc.textContent : '',
                  arrows: document.querySelectorAll('#stackview svg.arrows path').length,
                  commands: s ? s.commands : [], state: s && s.state ? s.state.state : '',
                  at: s && s.state ? s.state.at : -1};
        })()"""

        def gutterclick(line):
            browser.evaluate(f"""(async () => {{
              const ta = document.getElementById('source'); const r = ta.getBoundingClientRect();
              const style = getComputedStyle(ta); const lh = parseFloat(style.lineHeight) || 18;
              const y = r.top + parseFloat(style.paddingTop) + ({line} - 1) * lh + lh / 2 - ta.scrollTop;
              document.getElementById('gutter').dispatchEvent(new MouseEvent('click', {{clientY: y, bubbles: true}}));
              await new Promise((r) => setTimeout(r, 0)); await playground.idle(); }})()""")

        def debugsession(name, breakline, buttons):
            problems = []
            stdin = example(args.examples, name)[1]
            page.setup(example=name, steps=steps, instructions=instructions)
            page.act("debug")
            written = browser.evaluate("(() => { const w = playground.last.written; const out = {};"
                                       " for (const [k, v] of Object.entries(w)) out[k] = btoa(String.fromCharCode(...v.bytes));"
                                       " return out; })()")
            files = {f: base64.b64decode(written[f]) for f in (name + ".cod", name + ".pcl")}
            gutterclick(breakline)
            shown = browser.evaluate(DEBUG_STATE)
            if shown["commands"] != [f"break {breakline}"]:
                problems.append(f"the gutter click gave the commands {shown['commands']}")
            stops = 0
            for button in buttons:
                page.click(button)
                shown = browser.evaluate(DEBUG_STATE)
                if shown["state"] != "stopped":
                    break
                stops += 1
                want = terminalbacktrace(args.bin, name, files, stdin, shown["commands"])
                if shown["frames"] != want:
                    problems.append(f"after {shown['commands']}: the panel shows {shown['frames']}, "
                                    f"the terminal's backtrace {want}")
                if not want or shown["line"] != want[0]["line"]:
                    problems.append(f"after {shown['commands']}: the editor marks line {shown['line']}")
                if not shown["pc"].startswith("     %03d  " % shown["at"]):
                    problems.append(f"after {shown['commands']}: NAME.pcl marks {shown['pc']!r}, not instruction {shown['at']}")
                if len(shown["frames"]) > 1 and shown["arrows"] < 2 * len(shown["frames"]) - 2:
                    problems.append(f"after {shown['commands']}: {shown['arrows']} arrows for {len(shown['frames'])} frames")
            if stops < len(buttons) - 1:
                problems.append(f"only {stops} stops")
            if args.stack_screenshot and name == "hanoi":
                # The debugger's panel as it stands, for the README.
                rect = browser.evaluate("(() => { const r = document.getElementById('debugger').getBoundingClientRect();"
                                        " return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height}; })()")
                shot = browser.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                                    clip={**rect, "scale": 1})
                with open(args.stack_screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
                print(f"stack screenshot: {args.stack_screenshot}")
            return problems

        for name, breakline, buttons in (
                ("hanoi", 20, ["dbgcontinue", "dbgstep", "dbgnext", "dbgcontinue", "dbgstep", "dbgfinish",
                               "dbgnext", "dbgcontinue", "dbgcontinue"]),
                ("factorial", 0, []),
                ("gcd", 0, [])):
            if breakline == 0:
                # Any other example: stepping from the start into its procedures.
                rows = example(args.examples, name)[0].decode().split("\n")
                breakline = next((i + 1 for i, r in enumerate(rows) if r.strip().startswith("begin")), 1)
                buttons = ["dbgcontinue", "dbgstep", "dbgstep", "dbgnext", "dbgstep", "dbgfinish", "dbgcontinue"]
            try:
                problems = debugsession(name, breakline, buttons)
            except Exception as e:
                problems = caught(e)
            check.case(f"debugger in the page: {name}, each stop as the terminal debugger's backtrace", problems)
        browser.evaluate("document.getElementById('dbgquit').click()")

        if args.screenshot:
            page.setup(example="primes", target="dos", steps=steps, instructions=instructions)
            page.act("build")
            browser.evaluate("document.querySelector('#tabs button[data-ext=\".asm\"]').click()")
            shot = browser.call("Page.captureScreenshot", format="png")
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print(f"screenshot: {args.screenshot}")

        # The keyboard: Ctrl+Enter interprets and Ctrl+Shift+Enter builds and
        # runs, from the editor, typing no line end there; Escape stops.
        def pressed(modifiers):
            def how():
                browser.evaluate("document.getElementById('source').focus()")
                browser.key("Enter", modifiers)
                browser.evaluate("(async () => { await new Promise((r) => setTimeout(r, 0)); await playground.idle(); })()")
                return browser.evaluate(READ_PAGE)
            return how

        for action, modifiers, keys in (("interpret", Browser.CTRL, "Ctrl+Enter"),
                                        ("build", Browser.CTRL | Browser.SHIFT, "Ctrl+Shift+Enter")):
            page.setup(example="hello", steps=steps, instructions=instructions)
            differential(f"keyboard: {keys} runs {action}", "hello", hello, b"", action, how=pressed(modifiers))
        try:
            page.setup(source=loop.decode(), name="loop", stdin="", steps=10**12)
            browser.evaluate("document.getElementById('source').focus()")
            browser.key("Enter", Browser.CTRL)
            time.sleep(1)
            browser.key("Escape")
            browser.evaluate("playground.idle()")
            last = browser.evaluate(READ_PAGE)["stages"][-1]
            problems = [] if last["status"] == "stopped" and "Escape" in last["note"] else [f"{last}"]
        except Exception as e:
            problems = caught(e)
        check.case("keyboard: Escape stops a run", problems)

        # Every control is reached with Tab, each showing a focus ring that
        # stands out; in the editor Tab indents, and Escape, Tab leaves it.
        try:
            page.setup(example="hello", steps=steps, instructions=instructions)
            page.act("build")
            problems = []
            # From the top of the page, with the tab of NAME.exe and its download link showing.
            browser.evaluate("document.querySelector('#tabs button[data-ext=\".exe\"]').click();"
                             "document.body.tabIndex = -1; document.body.focus(); document.body.removeAttribute('tabindex')")
            reached = []
            for _ in range(60):
                browser.key("Tab")
                focus = browser.evaluate(FOCUS)
                if focus["id"] == "body":
                    break
                reached.append(focus["id"])
                if not focus["ring"] or focus["contrast"] < 3:
                    problems.append(f"{focus['id']}: focus ring {focus}")
                if focus["id"] == "source":
                    before = page.field("source")
                    browser.key("Tab")
                    if len(page.field("source")) != len(before) + 2:
                        problems.append("Tab in the editor does not indent")
                    browser.evaluate("document.execCommand('undo')")
                    browser.key("Escape")
                elif focus["id"] == "summary" and not browser.evaluate("document.querySelector('details').open"):
                    browser.key("Enter")  # opens the budgets, whose fields come next
            want = ["example", "name", "radio", "check", "interpret", "build", "summary", "steps", "instructions",
                    "source", "stdin", "tab", "panel", "download"]
            missing = [w for w in want if w not in reached]
            if missing:
                problems.append(f"not reached with Tab: {missing} (reached {reached})")
            if reached.count("tab") != len(FILES):
                problems.append(f"{reached.count('tab')} of {len(FILES)} tabs reached")
            if page.field("source") != hello.decode():
                problems.append("the walk changed the source")
            browser.evaluate("document.querySelector('details').open = false")
        except Exception as e:
            problems = caught(e)
        check.case("keyboard: every control reached with Tab, with a visible focus", problems)

        # The colours: every text the page shows, after a build with a failed
        # and skipped stages (the source's lines banded) and with a parse
        # error marked in the editor.
        problems = []
        page.setup(source=long.decode(), name="long", stdin="", steps=steps, instructions=instructions)
        page.act("build")
        problems += browser.evaluate(CONTRAST)
        page.setup(example="parse_error")
        page.act("check")
        problems += browser.evaluate(CONTRAST)
        check.case("colours pass WCAG AA contrast", sorted(set(problems)))

        # Small screens: at 375 px the panes are stacked and nothing is wider
        # than the screen, and so at 200 % zoom (700 CSS pixels on 1400);
        # after an action the stages are in view.
        for title, width, height, scale, shot in (("375 px wide", 375, 812, 2, args.screenshot_narrow),
                                                  ("200 % zoom", 700, 475, 2, None)):
            try:
                browser.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                             deviceScaleFactor=scale, mobile=width < 500)
                page.setup(example="primes", steps=steps, instructions=instructions)
                shown = page.act("build")
                layout = browser.evaluate(LAYOUT)
                problems = []
                if layout["scroll"] > layout["width"] or not layout["stacked"] or layout["outside"]:
                    problems.append(f"layout {layout}")
                if not browser.evaluate("document.getElementById('stages').getBoundingClientRect().top < innerHeight"):
                    problems.append("the stages are not in view after the action")
                if [s["status"] for s in shown["stages"]] != ["status 0"] * 6:
                    problems.append(f"stages {[s['status'] for s in shown['stages']]}")
                png = base64.b64decode(browser.call("Page.captureScreenshot", format="png")["data"])
                if png[:8] != b"\x89PNG\r\n\x1a\n" or int.from_bytes(png[16:20], "big") != width * scale:
                    problems.append("no screenshot of the page's width")
                if shot:
                    with open(shot, "wb") as f:
                        f.write(png)
            except Exception as e:
                problems = caught(e)
            finally:
                browser.call("Emulation.setDeviceMetricsOverride", width=1400, height=950, deviceScaleFactor=1,
                             mobile=False)
            check.case(f"small screens: usable at {title}", problems)

        # Opened from disk, as a double click opens it, the page works the same.
        try:
            load("file://" + os.path.abspath(os.path.join(args.page, "index.html")))
        except Exception as e:
            check.case("the page loads from a file", caught(e))
        else:
            for action in ("check", "interpret", "build"):
                page.setup(example="hello", steps=steps, instructions=instructions)
                differential(f"from a file: hello {action}", "hello", hello, b"", action)
            fileurl = "file://" + os.path.abspath(os.path.join(args.page, "index.html"))
            sharing(browser, page, load, fileurl, check)

        errors = browser.errors()
        check.case("the page raised no error", errors)
    except Exception:
        traceback.print_exc()
        check.failed += 1
    finally:
        browser.close()
        log.close()
        if check.failed:
            with open(os.path.join(userdir, "chromium.log"), "rb") as f:
                tail = f.read()[-2000:]
            print("chromium's log ends:\n" + text(tail))
        shutil.rmtree(userdir, ignore_errors=True)
    print(f"{check.passed} passed, {check.failed} failed")
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
