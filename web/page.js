// The playground: runs the toolchain's own programs, compiled to WebAssembly,
// stage by stage on the source in the editor, and shows every file they
// write, each stage's output and status, and the run of the program.

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();
const decoder = new TextDecoder();  // invalid bytes show as U+FFFD, as a terminal would

// The files of one compilation, in the order of the tabs, with the program
// that writes each.
const FILES = [
    { ext: ".lst", by: "quarnlex" },
    { ext: ".tok", by: "quarnlex" },
    { ext: ".err", by: "quarnsyn" },
    { ext: ".stb", by: "quarnsyn" },
    { ext: ".cod", by: "quarnsyn" },
    { ext: ".pcl", by: "quarnsyn", flag: "-l" },
    { ext: ".asm", by: "quarngen" },
    { ext: ".map", by: "tlink" },
    { ext: ".obj", by: "tasm", hex: true },
    { ext: ".exe", by: "tlink", hex: true, download: true },
];

const ACTIONS = { check: "Check", interpret: "Interpret", build: "Build and run" };

// Past this many bytes a stage's output is shown cut, saying so.
const SHOWN = 1 << 20;
// A stage still running after this long is stopped by the page; the budgets
// end a long run much sooner, this only guards against a budget set too high.
const WATCHDOG_MS = 120000;

// The command lines of an action, as the driver would run them; every action
// also asks for the code beside the source (NAME.pcl), which links the
// source's lines to the code they became.
function commands(action, name, target, budgets) {
    const list = [["quarnlex", name], ["quarnsyn", name, "-l"]];
    if (action === "interpret") list.push(["quarnrun", name, "-n", String(budgets.steps)]);
    if (action === "build") {
        list.push(["quarngen", name, "-c", ...(target === "os2" ? ["-2"] : [])],
                  ["tasm", name], ["tlink", name],
                  ["dosrun", "--budget", String(budgets.instructions), `${name}.exe`]);
    }
    return list;
}

// Programs that read standard input get the input box.
const READERS = new Set(["quarnrun", "dosrun"]);

// The programs, in the order they run.
const PROGRAMS = ["quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink", "dosrun", "placer", "debugpage"];

// The bytes of a base64 text.
function bytesof(base64) {
    const chars = atob(base64);
    const bytes = new Uint8Array(chars.length);
    for (let i = 0; i < chars.length; i++) bytes[i] = chars.charCodeAt(i);
    return bytes;
}

// Everything the page needs is in the page itself (the build puts it in a
// JSON block), so it works opened from disk and offline alike: the worker's
// script, each program's module script and wasm, the library folder's
// files, the examples.
function loadall() {
    const block = $("bundle");
    if (!block) throw new Error("this page holds no programs: open the index.html that make web writes");
    const data = JSON.parse(block.textContent);
    block.remove();  // its text is not needed twice
    const programs = {};
    for (const p of PROGRAMS) {
        if (!data.programs[p]) throw new Error(`the page lacks the program ${p}`);
        programs[p] = { js: data.programs[p].js, wasm: bytesof(data.programs[p].wasm) };
    }
    const lib = {};
    for (const [name, base64] of Object.entries(data.lib)) lib[name] = bytesof(base64);
    return { worker: data.worker, programs, lib, examples: data.examples };
}

class Runner {
    constructor(bundle) {
        this.next = 1;
        this.pending = new Map();
        this.script = URL.createObjectURL(new Blob([bundle.worker], { type: "text/javascript" }));
        this.bundle = { programs: bundle.programs, lib: bundle.lib };
        this.start();
    }
    start() {
        this.worker = new Worker(this.script);
        this.worker.postMessage(this.bundle);
        this.worker.onmessage = ({ data }) => {
            const done = this.pending.get(data.id);
            if (done) done(data);
        };
    }
    // One program on the given files; resolves with the worker's answer, or
    // with a crash note when it is stopped.
    run(argv, files, stdin) {
        const id = this.next++;
        return new Promise((resolve) => {
            const finish = (answer) => {
                clearTimeout(timer);
                this.pending.delete(id);
                this.stopcurrent = null;
                resolve(answer);
            };
            const stop = (why) => {
                this.worker.terminate();
                this.start();
                finish({ id, status: null, crash: why, stdout: new Uint8Array(), stderr: new Uint8Array(), files: {} });
            };
            const timer = setTimeout(() => stop(`stopped by the page after ${WATCHDOG_MS / 1000} s`), WATCHDOG_MS);
            this.stopcurrent = (how) => stop(`stopped with ${how}`);
            this.pending.set(id, finish);
            this.worker.postMessage({ id, program: argv[0], args: argv.slice(1), files, stdin });
        });
    }
    stop(how) {
        if (this.stopcurrent) this.stopcurrent(how);
    }
}

let runner = null;
let examples = [];
let idle = Promise.resolve();  // settles when the current action has ended

function text(bytes) {
    return decoder.decode(bytes);
}

function samebytes(a, b) {
    if (!a || !b || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
}

function hexdump(bytes) {
    const lines = [];
    for (let at = 0; at < bytes.length; at += 16) {
        const row = bytes.subarray(at, at + 16);
        let hex = "";
        let chars = "";
        for (let i = 0; i < 16; i++) {
            if (i === 8) hex += " ";
            hex += i < row.length ? ` ${row[i].toString(16).padStart(2, "0")}` : "   ";
            if (i < row.length) chars += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : ".";
        }
        lines.push(`${at.toString(16).padStart(8, "0")} ${hex}  |${chars}|`);
    }
    return lines.join("\n");
}

function element(tag, props = {}, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props);
    for (const c of children) e.append(c);
    return e;
}

// Output shown in full up to SHOWN bytes, and cut with a note beyond.
function outputblock(cls, bytes) {
    const pre = element("pre", { className: cls });
    pre.textContent = text(bytes.subarray(0, SHOWN));
    if (bytes.length <= SHOWN) return [pre];
    return [pre, element("p", { className: "note", textContent: `(${bytes.length - SHOWN} more bytes not shown)` })];
}

// ---- The editor: colouring, line numbers, the error line ----

const KEYWORDS = new Set(["begin", "call", "const", "do", "else", "end", "if", "odd",
                          "procedure", "read", "then", "var", "while", "write", "writeln"]);
const TOKEN = /\(\*[\s\S]*?(?:\*\)|$)|'(?:[^'\n]|'')*'?|[a-z][A-Za-z0-9]*|[0-9]+|[^]/g;

function escape(s) {
    return s.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]);
}

function colour(source) {
    let html = "";
    for (const [t] of source.matchAll(TOKEN)) {
        let cls = null;
        if (t.startsWith("(*")) cls = "com";
        else if (t.startsWith("'")) cls = "str";
        else if (/^[0-9]/.test(t)) cls = "num";
        else if (KEYWORDS.has(t)) cls = "kw";
        html += cls ? `<span class="${cls}">${escape(t)}</span>` : escape(t);
    }
    return html + "\n";  // a last empty line keeps its height
}

let errorline = 0;  // the line the last parse error stands under, 0 for none
let errorcolumn = 0;  // its column (bytes, from 1), 0 for none

function draweditor() {
    const source = $("source").value;
    $("colored").innerHTML = colour(source);
    const count = source.split("\n").length;
    const numbers = [];
    for (let i = 1; i <= count; i++) {
        if (i === errorline) numbers.push(`<span class="errline">${i}</span>`);
        else if (breakpointlines.has(i)) numbers.push(`<span class="bpline">${i}</span>`);
        else numbers.push(String(i));
    }
    $("gutter").innerHTML = numbers.join("\n") + "\n";
    const bar = $("errbar");
    bar.hidden = errorline === 0;
    if (errorline) {
        bar.dataset.line = String(errorline);
        bar.style.top = `calc(var(--pad) + ${errorline - 1} * var(--line))`;
    } else {
        delete bar.dataset.line;
    }
    const mark = $("errcol");
    mark.hidden = errorcolumn === 0;
    if (errorcolumn) {
        mark.dataset.column = String(errorcolumn);
        mark.style.top = `calc(var(--pad) + ${errorline - 1} * var(--line))`;
        mark.style.left = `calc(var(--pad) + ${screencolumn(source, errorline, errorcolumn)}ch)`;
    } else {
        delete mark.dataset.column;
    }
    syncscroll();
}

function syncscroll() {
    const ta = $("source");
    $("backdrop").scrollTop = ta.scrollTop;
    $("backdrop").scrollLeft = ta.scrollLeft;
    $("gutter").scrollTop = ta.scrollTop;
}

function seterror(line, message, column = 0) {
    errorline = line;
    errorcolumn = line ? column : 0;
    const p = $("errmessage");
    p.hidden = !message;
    p.textContent = message || "";
    draweditor();
    if (line) {
        // Bring the line into view and put the cursor at its start.
        const ta = $("source");
        const lines = ta.value.split("\n");
        const start = lines.slice(0, line - 1).reduce((n, l) => n + l.length + 1, 0);
        ta.setSelectionRange(start, start);
        const lineheight = parseFloat(getComputedStyle(ta).lineHeight) || 18;
        const top = (line - 1) * lineheight;
        if (top < ta.scrollTop || top > ta.scrollTop + ta.clientHeight - 2 * lineheight) ta.scrollTop = Math.max(0, top - ta.clientHeight / 3);
        syncscroll();
    }
}

// Where a placed message ("NAME.pl0:LINE:COLUMN: text", as quarn shows it)
// points: at the note's place when it has one (where a comment or literal
// left open begins, what is to be mended), else at the message's own.
function placeof(placed, sourcename) {
    let at = null;
    for (const line of placed.split("\n")) {
        if (!line.startsWith(`${sourcename}:`)) continue;
        const m = /^(\d+):(\d+): (note: )?/.exec(line.slice(sourcename.length + 1));
        if (!m) continue;
        if (!at || m[3]) at = { line: Number(m[1]), column: Number(m[2]) };
        if (m[3]) break;
    }
    return at ?? { line: 0, column: 0 };
}

// The column, counted in bytes of the UTF-8 source, as the editor shows it:
// in characters, tabs to the next multiple of 8.
function screencolumn(source, line, column) {
    const text = source.split("\n")[line - 1] ?? "";
    const before = new TextDecoder().decode(encoder.encode(text).slice(0, Math.max(0, column - 1)));
    let at = 0;
    for (const c of before) at = c === "\t" ? at + 8 - (at % 8) : at + 1;
    return at;
}

// ---- Stages and tabs ----

function stageitem(stage) {
    const li = element("li", { className: stage.state });
    li.append(element("span", { className: "command", textContent: stage.argv.join(" ") }));
    const status = element("span", { className: "status" });
    if (stage.state === "skipped") status.textContent = "not run";
    else if (stage.state === "running") status.textContent = "running";
    else status.textContent = stage.status === null ? "stopped" : `status ${stage.status}`;
    li.append(status);
    if (stage.note) li.append(element("div", { className: "note", textContent: stage.note }));
    if (stage.stdout) li.append(...outputblock("stdout", stage.stdout));
    if (stage.stderr) li.append(...outputblock("stderr", stage.stderr));
    return li;
}

function drawstages(stages) {
    $("stages").replaceChildren(...stages.map(stageitem));
}

let selected = ".lst";

function select(ext) {
    selected = ext;
    for (const b of $("tabs").children) b.setAttribute("aria-selected", String(b.dataset.ext === ext));
    for (const p of $("panels").children) p.hidden = p.dataset.ext !== ext;
    showcurrent();
}

// Why a tab is empty, from the stages of the action; before any action, which
// actions would write it.
function reasonfor(file, by, flag, action, stages) {
    if (!action) {
        const writers = Object.keys(ACTIONS).filter((a) =>
            commands(a, "", "dos", budgets()).some((argv) => argv[0] === by && (!flag || argv.includes(flag))));
        const names = writers.map((a) => ACTIONS[a]);
        const list = names.length > 1 ? `${names.slice(0, -1).join(", ")} or ${names.at(-1)}` : names[0];
        return `Nothing has run yet: ${by} writes ${file} on ${list}.`;
    }
    const stage = stages.find((s) => s.argv[0] === by);
    if (!stage) return `${ACTIONS[action]} does not run ${by}.`;
    if (stage.state === "skipped") return `${by} did not run: ${stage.note.replace(/^not run: /, "")}.`;
    if (flag && !stage.argv.includes(flag)) return `${by} writes ${file} only with ${flag}, which ${ACTIONS[action]} does not give it.`;
    const how = stage.status === null ? "was stopped" : `ended with status ${stage.status}`;
    return `${by} did not write ${file} (it ${how}).`;
}

// The arrow keys, Home and End move between the tabs, as in a tab list.
function tabkey(e) {
    const tabs = [...$("tabs").children];
    const at = tabs.indexOf(e.currentTarget);
    const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const tab = tabs[(to + tabs.length) % tabs.length];
    select(tab.dataset.ext);
    tab.focus();
}

let downloadurl = null;

function drawtabs(name, action, stages, written) {
    const tabs = [];
    const panels = [];
    if (downloadurl) URL.revokeObjectURL(downloadurl);
    downloadurl = null;
    for (const { ext, by, flag, hex, download } of FILES) {
        const file = name + ext;
        const entry = written[file];
        const id = `panel${ext.replace(".", "-")}`;
        const tab = element("button", { textContent: file, type: "button", id: `tab${ext.replace(".", "-")}` });
        tab.dataset.ext = ext;
        tab.setAttribute("role", "tab");
        tab.setAttribute("aria-controls", id);
        tab.onclick = () => select(ext);
        tab.onkeydown = tabkey;
        const panel = element("div", { className: "panel", id });
        panel.setAttribute("role", "tabpanel");
        panel.setAttribute("aria-labelledby", tab.id);
        panel.dataset.ext = ext;
        panel.dataset.file = file;
        if (entry) {
            panel.dataset.state = "written";
            let about = `written by ${entry.by}, ${entry.bytes.length} bytes`;
            if (entry.removedby) about += `; removed by ${entry.removedby} afterwards`;
            const head = element("p", { className: "about", textContent: about });
            if (download) {
                downloadurl = URL.createObjectURL(new Blob([entry.bytes], { type: "application/octet-stream" }));
                head.append(" ", element("a", { id: "download", href: downloadurl, download: file, textContent: `Download ${file}` }));
            }
            panel.append(head);
            // Focusable, so that its text scrolls by keyboard too.
            const pre = element("pre", { className: "content", tabIndex: 0 });
            pre.setAttribute("aria-label", file);
            if (LINKED.has(ext) && links) linklines(pre, ext, text(entry.bytes));
            else pre.textContent = hex ? hexdump(entry.bytes) : text(entry.bytes);
            panel.append(pre);
        } else {
            panel.dataset.state = "empty";
            tab.classList.add("empty");
            panel.append(element("p", { className: "reason", textContent: reasonfor(file, by, flag, action, stages) }),
                         element("pre", { className: "content" }));
        }
        tabs.push(tab);
        panels.push(panel);
    }
    $("tabs").replaceChildren(...tabs);
    $("panels").replaceChildren(...panels);
    select(selected);
}

// ---- Actions ----

function busy(on) {
    document.body.dataset.busy = on ? "running" : "idle";
    for (const id of Object.keys(ACTIONS)) $(id).disabled = on;
    for (const id of ["debug", ...DEBUGCOMMANDS.map(([button]) => button), "dbgquit"]) $(id).disabled = on;
    $("stop").disabled = !on;
}

// A field that holds no usable count gives its default, the value the page
// itself writes in it.
function budgets() {
    const read = (id) => {
        const v = Math.floor(Number($(id).value));
        return Number.isFinite(v) && v >= 1 ? v : Number($(id).defaultValue);
    };
    return { steps: read("steps"), instructions: read("instructions") };
}

// The toolchain's own extensions, which a name may carry, as on the command
// line: prog.pl0 means prog.
const EXTENSIONS = [".pl0", ".lst", ".tok", ".err", ".stb", ".cod", ".asm", ".obj", ".exe", ".map"];
const NAMERULE = "A name may be anything but empty or holding a '/': the page has one folder.";

// The base name of the files, made of the name field as quarn makes it of its
// argument (blanks and dots are part of it), or null for a name the page's
// one folder cannot hold.
function basename() {
    const name = $("name").value;
    if (name === "" || name.includes("/") || name.includes("\0")) return null;
    const ext = EXTENSIONS.find((e) => name.length > e.length && name.endsWith(e));
    return ext ? name.slice(0, -ext.length) : name;
}

async function perform(action) {
    const name = basename();
    const note = $("namenote");
    note.hidden = name !== null;
    note.textContent = name === null ? NAMERULE : "";
    $("name").setAttribute("aria-invalid", String(name === null));
    if (name === null) return;
    const target = document.querySelector("input[name=target]:checked").value;
    const input = encoder.encode($("stdin").value);
    const source = $("source").value;
    let disk = { [`${name}.pl0`]: encoder.encode(source) };
    const stages = commands(action, name, target, budgets()).map((argv) => ({ argv, state: "waiting" }));
    const written = {};
    const record = { action, name, target, stages, written };
    window.playground.last = record;
    seterror(0, "");
    busy(true);
    let failed = null;
    for (const stage of stages) {
        if (failed) {
            stage.state = "skipped";
            stage.note = `not run: ${failed.argv[0]} failed`;
            continue;
        }
        stage.state = "running";
        drawstages(stages.filter((s) => s.state !== "waiting"));
        const before = disk;
        const answer = await runner.run(stage.argv, disk, READERS.has(stage.argv[0]) ? input : new Uint8Array());
        Object.assign(stage, { status: answer.status, stdout: answer.stdout, stderr: answer.stderr });
        stage.note = [answer.crash, answer.limit].filter(Boolean).join("; ") || undefined;
        disk = answer.files;
        for (const [file, bytes] of Object.entries(disk)) {
            if (!samebytes(before[file], bytes)) written[file] = { by: stage.argv[0], bytes };
        }
        for (const file of Object.keys(before)) {
            if (!(file in disk) && written[file]) written[file].removedby = stage.argv[0];
        }
        stage.state = answer.status === 0 ? "ok" : "failed";
        if (stage.state === "failed") failed = stage;
    }
    drawstages(stages);
    links = linksof(written[`${name}.pcl`]);
    drawtabs(name, action, stages, written);
    drawbands();
    // The scanner's and the parser's messages, placed in the source as quarn
    // shows them, under the editor, their line and column marked.
    const [scan, parse] = stages;
    const complaints = [scan, parse].filter((s) => s.status !== null && s.stderr && s.stderr.length);
    if (complaints.length) {
        const said = new Uint8Array(complaints.reduce((n, s) => n + s.stderr.length, 0));
        complaints.reduce((at, s) => (said.set(s.stderr, at), at + s.stderr.length), 0);
        const placed = await runner.run(["placer", name], { [`${name}.pl0`]: encoder.encode(source) }, said);
        const shown = placed.status === 0 ? text(placed.stdout) : text(said);
        const at = placeof(shown, `${name}.pl0`);
        seterror(at.line, shown.replace(/\n$/, ""), at.column);
        if (scan.state === "failed") select(".lst");
        else if (parse.state === "failed" && written[`${name}.err`]) select(".err");
    }
    // A run-time error of the interpreter names its source line, from NAME.pcl.
    const run = stages.find((s) => s.argv[0] === "quarnrun");
    if (run && run.state === "failed" && run.stderr) {
        const m = /, line (\d+)\n?$/.exec(text(run.stderr));
        if (m) seterror(Number(m[1]), text(run.stderr).trim());
    }
    busy(false);
    // With the panes stacked the outcome is below the editor: shown, unless
    // the editor marks an error.
    if (stacked.matches && !errorline) $("stages").scrollIntoView({ block: "start" });
}

// The width below which the style sheet stacks the panes.
const stacked = matchMedia("(max-width: 800px)");

// Ctrl+Enter interprets, Ctrl+Shift+Enter builds and runs (Cmd on a Mac),
// Escape stops: anywhere on the page, as the buttons would.
function shortcut(e) {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.altKey) {
        e.preventDefault();  // no line end in the editor
        const action = e.shiftKey ? "build" : "interpret";
        if (!$(action).disabled) act(action);
    } else if (e.key === "Escape" && !$("stop").disabled) {
        runner.stop("Escape");
    }
}

// A fault of the page itself, shown where the stages would be.
function fault(e) {
    console.error(e);
    $("stages").replaceChildren(element("li", { className: "failed", textContent: `The page failed: ${e.message || e}` }));
    busy(false);
}

function act(action) {
    idle = idle.then(() => perform(action)).catch(fault);
    return idle;
}

function loadexample(entry) {
    $("source").value = entry.source;
    $("stdin").value = entry.stdin;
    $("name").value = entry.name;
    $("example").value = entry.name;
    seterror(0, "");
}

// ---- Linked views: each source line and the code it became ----

// The files whose lines belong to instructions.
const LINKED = new Set([".pcl", ".cod", ".asm"]);
// Light enough for every colour of the text on them.
const BANDS = 6;

let links = null;     // {lineof: instruction -> source line, band: source line -> colour}
let hotline = 0;      // the source line the pointer is on
let currentline = 0;  // the line of the editor's cursor, as the tabs show it

// The source line of each instruction, from NAME.pcl: a numbered listing line
// ("%3d  text") is followed by the instructions compiled from it, indented by
// five blanks; the block sections at the end hold none.
function linksof(pcl) {
    if (!pcl) return null;
    const lineof = new Map();
    let line = 0;
    for (const row of text(pcl.bytes).split("\n")) {
        if (row.startsWith("Block ")) break;
        const instruction = /^ {5}(\d+)  [A-Z]{3} /.exec(row);
        const listed = /^ {0,2}(\d+)  /.exec(row);
        if (instruction && line) lineof.set(Number(instruction[1]), line);
        else if (listed) line = Number(listed[1]);
    }
    const band = new Map();
    for (const l of [...new Set(lineof.values())].sort((a, b) => a - b)) band.set(l, band.size % BANDS);
    return { lineof, band };
}

// The source line each line of a file belongs to, 0 for none. NAME.pcl: its
// listing lines and the instructions under them; NAME.cod: one instruction a
// line; NAME.asm: each instruction's text from its "; ---- NNN" comment up to
// the next one or to a line of a lone ";", which ends a procedure or the code.
function linesof(ext, rows) {
    let line = 0;
    let instruction = null;
    return rows.map((row) => {
        if (ext === ".pcl") {
            if (row.startsWith("Block ")) line = -1;
            if (line < 0) return 0;
            const listed = /^ {0,2}(\d+)  /.exec(row);
            const code = /^ {5}(\d+)  [A-Z]{3} /.exec(row);
            if (code) return links.lineof.get(Number(code[1])) || 0;
            if (listed) return links.band.has(Number(listed[1])) ? Number(listed[1]) : 0;
            return 0;
        }
        if (ext === ".cod") {
            const code = /^(\d+)  [A-Z]{3} /.exec(row);
            return code ? links.lineof.get(Number(code[1])) || 0 : 0;
        }
        const head = /^; ---- (\d+) /.exec(row);
        if (head) instruction = Number(head[1]);
        else if (row === ";") instruction = null;
        return instruction === null ? 0 : links.lineof.get(instruction) || 0;
    });
}

// A file's text as one element per line, each line that belongs to a source
// line in that line's colour; the text itself stays byte for byte the same.
function linklines(pre, ext, content) {
    const rows = content.split("\n");
    const owners = linesof(ext, rows);
    const parts = rows.map((row, i) => {
        const last = i === rows.length - 1;
        if (last && row === "") return null;
        const span = element("span", { className: "row", textContent: last ? row : `${row}\n` });
        if (owners[i]) {
            span.dataset.line = String(owners[i]);
            span.classList.add(`band${links.band.get(owners[i])}`);
        }
        return span;
    });
    pre.classList.add("linked");
    pre.replaceChildren(...parts.filter(Boolean));
}

// The editor's bands, one for each line that became code, behind its text.
function drawbands() {
    const layer = $("bands");
    const bands = [];
    if (links) {
        for (const [line, band] of links.band) {
            const bar = element("span", { className: `band band${band}` });
            bar.dataset.line = String(line);
            bar.style.top = `calc(var(--pad) + ${line - 1} * var(--line))`;
            bands.push(bar);
        }
    }
    layer.replaceChildren(...bands);
    hot(0);
    currentline = 0;
}

// The line under the pointer and everything it became, highlighted alike in
// the editor and in every tab.
function hot(line) {
    if (line === hotline) return;
    for (const e of document.querySelectorAll(".hot")) e.classList.remove("hot");
    hotline = links && links.band.has(line) ? line : 0;
    if (hotline) for (const e of document.querySelectorAll(`#bands [data-line="${hotline}"], #panels [data-line="${hotline}"]`)) e.classList.add("hot");
}

// The source line at a height in the editor.
function editorline(clientY) {
    const ta = $("source");
    const style = getComputedStyle(ta);
    const y = clientY - ta.getBoundingClientRect().top + ta.scrollTop - parseFloat(style.paddingTop);
    return Math.floor(y / (parseFloat(style.lineHeight) || 18)) + 1;
}

// The line of the editor's cursor.
function cursorline() {
    const ta = $("source");
    return ta.value.slice(0, ta.selectionStart).split("\n").length;
}

// The code of the cursor's line marked in every tab, and the shown tab
// scrolled to its first line.
function showcurrent() {
    for (const e of document.querySelectorAll("#panels .current")) e.classList.remove("current");
    if (!currentline) return;
    let first = null;
    for (const e of document.querySelectorAll(`#panels [data-line="${currentline}"]`)) {
        e.classList.add("current");
        if (!first && !e.closest(".panel").hidden) first = e;
    }
    if (first) {
        const pre = first.closest("pre");
        if (first.offsetTop < pre.scrollTop || first.offsetTop + first.offsetHeight > pre.scrollTop + pre.clientHeight)
            pre.scrollTop = Math.max(0, first.offsetTop - pre.clientHeight / 3);
    }
}

function followcursor() {
    const line = links ? cursorline() : 0;
    currentline = links && links.band.has(line) ? line : 0;
    showcurrent();
}

// The editor at a line: its cursor at the line's start, the line in view.
function gotoline(line) {
    const ta = $("source");
    const rows = ta.value.split("\n");
    if (line < 1 || line > rows.length) return;
    const start = rows.slice(0, line - 1).reduce((n, l) => n + l.length + 1, 0);
    ta.focus({ preventScroll: true });
    ta.setSelectionRange(start, start);
    scrollto(line);
    followcursor();
}

function linkviews() {
    const source = $("source");
    source.addEventListener("mousemove", (e) => hot(links ? editorline(e.clientY) : 0));
    source.addEventListener("mouseleave", () => hot(0));
    source.addEventListener("click", followcursor);
    source.addEventListener("keyup", followcursor);
    // An edit moves the lines: the links hold again after the next action.
    source.addEventListener("input", () => {
        if (!links) return;
        links = null;
        drawbands();
        showcurrent();
    });
    const panels = $("panels");
    panels.addEventListener("mouseover", (e) => hot(Number(e.target.closest?.("[data-line]")?.dataset.line || 0)));
    panels.addEventListener("mouseleave", () => hot(0));
    panels.addEventListener("click", (e) => {
        const row = e.target.closest?.("[data-line]");
        if (row && links && window.getSelection().isCollapsed) gotoline(Number(row.dataset.line));
    });
}

// ---- The debugger ----

// The terminal debugger's core runs in the worker as the program debugpage.
// A session is the list of its commands: each step runs them all again from
// the start on the same code and input, so the run is the same every time
// and the last command's stop is the session's. Its state comes back as
// NAME.state: the stop's line and instruction, the frames with their cells,
// the expression cells, the breakpoints.
const DEBUGCOMMANDS = [["dbgstep", "step"], ["dbgnext", "next"], ["dbgfinish", "finish"], ["dbgcontinue", "continue"]];
let session = null;             // {name, files, input, steps, commands, state, previous, output}
let breakpointlines = new Set();  // lines with a breakpoint, for the gutter

function debuggerinit() {
    $("debug").onclick = () => { idle = idle.then(debugstart).catch(fault); };
    for (const [button, command] of DEBUGCOMMANDS) $(button).onclick = () => debug(command);
    $("dbgquit").onclick = () => { idle = idle.then(debugend).catch(fault); };
    // A click on a line number sets or clears its breakpoint.
    $("gutter").addEventListener("click", (e) => {
        if (!session || !session.state) return;
        const line = editorline(e.clientY);
        const set = session.state.breakpoints.find((b) => b.line === line);
        debug(set ? `delete ${set.number}` : `break ${line}`);
    });
    // An edit moves the lines the session knows: it ends.
    $("source").addEventListener("input", () => { if (session) debugend(); });
}

// Compiles as Check does, then starts a session on its code and listing.
async function debugstart() {
    debugend();
    await perform("check");
    const last = window.playground.last;
    if (!last || last.stages.some((s) => s.state !== "ok")) return;
    const cod = last.written[`${last.name}.cod`];
    const pcl = last.written[`${last.name}.pcl`];
    if (!cod || !pcl) return;
    session = {
        name: last.name,
        files: { [`${last.name}.cod`]: cod.bytes, [`${last.name}.pcl`]: pcl.bytes },
        input: encoder.encode($("stdin").value),
        steps: budgets().steps,
        commands: [],
        state: null,
        previous: null,
        output: "",
    };
    $("debugger").hidden = false;
    $("gutter").classList.add("debugging");
    await debugrun();
}

function debugend() {
    session = null;
    breakpointlines = new Set();
    $("debugger").hidden = true;
    $("gutter").classList.remove("debugging");
    $("pcbar").hidden = true;
    for (const e of document.querySelectorAll("#panels .row.pc")) e.classList.remove("pc");
    draweditor();
}

function debug(command) {
    if (!session) return idle;
    idle = idle.then(async () => {
        if (!session) return;
        session.commands.push(command);
        await debugrun();
    }).catch(fault);
    return idle;
}

async function debugrun() {
    const s = session;
    busy(true);
    const files = { ...s.files, [`${s.name}.dbg`]: encoder.encode(s.commands.map((c) => `${c}\n`).join("")) };
    const answer = await runner.run(["debugpage", s.name, "-n", String(s.steps)], files, s.input);
    busy(false);
    if (session !== s) return;
    const statefile = answer.files && answer.files[`${s.name}.state`];
    if (answer.status !== 0 || !statefile) {
        $("dbganswer").textContent = text(answer.stderr || new Uint8Array()) || answer.crash || "The debugger stopped.";
        s.commands.pop();  // a command that could not be answered is not part of the session
        return;
    }
    s.previous = s.state;
    s.state = JSON.parse(text(statefile));
    s.output = text(answer.stdout);
    drawdebug();
}

function drawdebug() {
    const st = session.state;
    const said = { ready: "Not started: Step enters the main block, Continue runs to a breakpoint.",
                   ended: "", failed: "", stopped: "" }[st.state];
    $("dbganswer").textContent = (st.answer || "").replace(/^\n+/, "") + (said || "");
    $("dbgoutput").textContent = session.output;
    breakpointlines = new Set(st.breakpoints.map((b) => b.line).filter((l) => l > 0));
    const live = st.state === "stopped" || st.state === "failed";
    for (const [button] of DEBUGCOMMANDS) $(button).disabled = st.state === "ended" || st.state === "failed";
    const bar = $("pcbar");
    bar.hidden = !(live && st.line > 0);
    if (!bar.hidden) {
        bar.dataset.line = String(st.line);
        bar.style.top = `calc(var(--pad) + ${st.line - 1} * var(--line))`;
    } else {
        delete bar.dataset.line;
    }
    draweditor();
    if (live && st.line > 0) scrollto(st.line);
    markinstruction(live ? st.at : -1);
    drawstack(st, session.previous);
}

// The editor scrolled so that `line` is in view.
function scrollto(line) {
    const ta = $("source");
    const lineheight = parseFloat(getComputedStyle(ta).lineHeight) || 18;
    const top = (line - 1) * lineheight;
    if (top < ta.scrollTop || top > ta.scrollTop + ta.clientHeight - 2 * lineheight) ta.scrollTop = Math.max(0, top - ta.clientHeight / 3);
    syncscroll();
}

// The NAME.pcl tab marks the instruction the run stands at.
function markinstruction(at) {
    for (const e of document.querySelectorAll("#panels .row.pc")) e.classList.remove("pc");
    if (at < 0) return;
    const head = `     ${String(at).padStart(3, "0")}  `;
    for (const panel of document.querySelectorAll("#panels .panel")) {
        if (!(panel.dataset.file || "").endsWith(".pcl")) continue;
        for (const row of panel.querySelectorAll(".row")) {
            if (!row.textContent.startsWith(head)) continue;
            row.classList.add("pc");
            const pre = row.closest("pre");
            if (pre && (row.offsetTop < pre.scrollTop || row.offsetTop > pre.scrollTop + pre.clientHeight - 20))
                pre.scrollTop = Math.max(0, row.offsetTop - pre.clientHeight / 3);
        }
    }
}

// The stack as the machine holds it: the expression cells on top, then one
// box per active procedure, innermost first, each with its links and its
// variables by name; arrows from each static link (right, blue) and each
// dynamic link (left, orange) to the frame they point at; the values that
// changed in the last step marked.
function drawstack(st, previous) {
    const view = $("stackview");
    const before = new Map();
    if (previous) {
        for (const f of previous.frames) for (const c of f.cells) before.set(c.cell, c.value);
        for (const c of previous.expression) before.set(c.cell, c.value);
    }
    const changed = (c) => before.has(c.cell) && before.get(c.cell) !== c.value;
    const parts = [];
    const status = { ready: "Not started", stopped: `Stopped at line ${st.line}, instruction ${st.at}`,
                     ended: "The program ended", failed: `Stopped by an error: ${st.failure.trim()}` }[st.state];
    parts.push(element("div", { className: "state", textContent: `${status} · ${st.executed} instructions executed` }));
    if (st.frames.length) {
        parts.push(element("div", { className: "legend", innerHTML: '<span class="s">→</span> static link (the frame of the enclosing block) &nbsp; <span class="d">←</span> dynamic link (the caller\'s frame)' }));
    }
    if (st.expression.length) {
        const box = element("div", { className: "exprs" });
        box.append(element("div", { textContent: "expression cells" }));
        for (const c of [...st.expression].reverse()) {
            const row = cellrow(c.cell, "", c.value, changed(c));
            row.dataset.cell = String(c.cell);
            box.append(row);
        }
        parts.push(box);
    }
    st.frames.forEach((f, k) => {
        const box = element("div", { className: k === 0 ? "frame current" : "frame" });
        Object.assign(box.dataset, { name: f.name, line: String(f.line), base: String(f.base) });
        const head = element("div", { className: "fhead" });
        head.append(element("span", { textContent: `#${k} ${f.name}` }), element("span", { textContent: `line ${f.line} · base ${f.base}` }));
        box.append(head);
        for (const c of [...f.cells].reverse()) {
            const row = cellrow(c.cell, c.name || c.role, c.value, changed(c));
            row.classList.add(c.role === "variable" ? "variable" : "link");
            if (c.role === "variable") Object.assign(row.dataset, { name: c.name, value: String(c.value) });
            if (c.role === "static link") row.dataset.static = String(c.value);
            if (c.role === "dynamic link") row.dataset.dynamic = String(c.value);
            box.append(row);
        }
        parts.push(box);
    });
    view.replaceChildren(...parts);
    drawarrows(view);  // now: the boxes are laid out once asked where they are
}

function cellrow(cell, role, value, changed) {
    const row = element("div", { className: changed ? "cell changed" : "cell" });
    row.append(element("span", { className: "addr", textContent: String(cell) }),
               element("span", { className: "role", textContent: role }),
               element("span", { className: "val", textContent: String(value) }));
    return row;
}

function drawarrows(view) {
    const ns = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("class", "arrows");
    const origin = view.getBoundingClientRect();
    const defs = document.createElementNS(ns, "defs");
    for (const [id, colour] of [["s", "#1565c0"], ["d", "#e65100"]]) {
        const marker = document.createElementNS(ns, "marker");
        Object.entries({ id: `arrow${id}`, viewBox: "0 0 10 10", refX: "9", refY: "5", markerWidth: "7", markerHeight: "7", orient: "auto-start-reverse" })
            .forEach(([k, v]) => marker.setAttribute(k, v));
        const path = document.createElementNS(ns, "path");
        path.setAttribute("d", "M 0 0 L 10 5 L 0 10 z");
        path.setAttribute("fill", colour);
        marker.append(path);
        defs.append(marker);
    }
    svg.append(defs);
    const frames = new Map([...view.querySelectorAll(".frame")].map((f) => [f.dataset.base, f]));
    let lane = 0;
    for (const row of view.querySelectorAll(".cell[data-static], .cell[data-dynamic]")) {
        const isstatic = row.dataset.static !== undefined;
        const target = frames.get(isstatic ? row.dataset.static : row.dataset.dynamic);
        if (!target) continue;
        const from = row.getBoundingClientRect();
        const to = target.querySelector(".fhead").getBoundingClientRect();
        const y1 = from.top + from.height / 2 - origin.top;
        const y2 = to.top + to.height / 2 - origin.top;
        const out = 18 + 12 * (lane++ % 4);
        const x1 = (isstatic ? from.right : from.left) - origin.left;
        const x2 = (isstatic ? to.right : to.left) - origin.left;
        const bend = isstatic ? Math.max(x1, x2) + out : Math.min(x1, x2) - out;
        const path = document.createElementNS(ns, "path");
        path.setAttribute("d", `M ${x1} ${y1} C ${bend} ${y1}, ${bend} ${y2}, ${x2} ${y2}`);
        path.setAttribute("fill", "none");
        path.setAttribute("stroke", isstatic ? "#1565c0" : "#e65100");
        path.setAttribute("stroke-width", "2");
        path.setAttribute("marker-end", `url(#arrow${isstatic ? "s" : "d"})`);
        svg.append(path);
    }
    view.append(svg);
}

// ---- Share links and what a reload keeps ----

// The state a link or a reload restores: every field the user sets.
function currentstate() {
    return {
        source: $("source").value, stdin: $("stdin").value, name: $("name").value,
        target: document.querySelector("input[name=target]:checked").value,
        steps: $("steps").value, instructions: $("instructions").value, example: $("example").value,
    };
}

// A state read from a link or from storage, taken only if every field is
// what the page itself writes; null otherwise.
function checkedstate(given) {
    if (typeof given !== "object" || given === null) return null;
    for (const field of ["source", "stdin", "name", "steps", "instructions", "example"]) {
        if (typeof given[field] !== "string") return null;
    }
    if (given.target !== "dos" && given.target !== "os2") return null;
    return given;
}

function applystate(state) {
    $("source").value = state.source;
    $("stdin").value = state.stdin;
    $("name").value = state.name;
    document.querySelector(`input[name=target][value=${state.target}]`).checked = true;
    $("steps").value = state.steps;
    $("instructions").value = state.instructions;
    $("example").value = examples.some((e) => e.name === state.example) ? state.example : "";
    seterror(0, "");
    draweditor();
}

const STORED = "quarn-playground";

// Every edit is kept in this browser at once, so a reload or a crash loses
// nothing. Storage may be refused (private modes, a full quota): the page
// then works on without it.
function keep() {
    try {
        localStorage.setItem(STORED, JSON.stringify(currentstate()));
    } catch {
        // nothing to keep it in
    }
    // Edited, the page is no longer what its link says: a reload then shows
    // the edits, not the link's state again.
    if (location.hash.startsWith(LINKMARK)) history.replaceState(null, "", location.pathname + location.search);
}

function stored() {
    try {
        return checkedstate(JSON.parse(localStorage.getItem(STORED)));
    } catch {
        return null;
    }
}

// A link holds the state as JSON, deflated (the browser's CompressionStream)
// and in base64url, after "#p=" in the fragment, which never reaches a
// server: the page stays static.
const LINKMARK = "#p=";
// Longer links are cut or refused by many browsers, mail and chat programs.
const LINKLIMIT = 8192;
// A fragment or its inflated text past these is not one the page made.
const FRAGMENTLIMIT = 1 << 16;
const INFLATEDLIMIT = 1 << 22;

async function deflate(bytes) {
    return new Uint8Array(await new Response(new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate"))).arrayBuffer());
}

// Inflated piece by piece, so that a crafted link cannot make the page
// inflate gigabytes.
async function inflate(bytes) {
    const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate")).getReader();
    const parts = [];
    let length = 0;
    for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        length += value.length;
        if (length > INFLATEDLIMIT) {
            reader.cancel();
            throw new Error("it holds more than a program and its input");
        }
        parts.push(value);
    }
    const all = new Uint8Array(length);
    let at = 0;
    for (const part of parts) {
        all.set(part, at);
        at += part.length;
    }
    return all;
}

function base64url(bytes) {
    let chars = "";
    for (let i = 0; i < bytes.length; i += 0x8000) chars += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(chars).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function unbase64url(text) {
    if (!/^[A-Za-z0-9_-]*$/.test(text)) throw new Error("it holds characters that base64url has not");
    return bytesof(text.replace(/-/g, "+").replace(/_/g, "/"));
}

async function makelink() {
    const packed = base64url(await deflate(encoder.encode(JSON.stringify(currentstate()))));
    return `${location.href.replace(/#.*$/, "")}${LINKMARK}${packed}`;
}

// The state a link's fragment holds, or an Error saying why it cannot be read.
async function linkstate(fragment) {
    try {
        if (fragment.length > FRAGMENTLIMIT) throw new Error("it is far longer than any the page makes");
        const json = new TextDecoder("utf-8", { fatal: true }).decode(await inflate(unbase64url(fragment.slice(LINKMARK.length))));
        const state = checkedstate(JSON.parse(json));
        if (!state) throw new Error("it does not hold the page's fields");
        return state;
    } catch (e) {
        return new Error(`This link's program could not be read (${e instanceof TypeError ? "it is damaged" : e.message}).`);
    }
}

function sharenote(message) {
    $("sharenote").textContent = message;
    $("sharenote").hidden = !message;
}

async function share() {
    const link = await makelink();
    const field = $("link");
    if (link.length > LINKLIMIT) {
        field.hidden = true;
        sharenote(`The link would be ${Math.ceil(link.length / 1024)} KB long, more than the 8 KB that browsers, ` +
                  "mail and chat programs take safely: shorten the program or its input, or hand over the file.");
        return;
    }
    field.value = link;
    field.hidden = false;
    field.focus();
    field.select();
    try {
        await navigator.clipboard.writeText(link);
        sharenote(`Link copied (${link.length} characters).`);
    } catch {
        sharenote("Copy the selected link (Ctrl+C).");
    }
}

// A link's state in the address bar first, then what this browser kept, then
// the first example. Says so when a link cannot be read.
async function restore(first) {
    if (location.hash.startsWith(LINKMARK)) {
        const state = await linkstate(location.hash);
        if (!(state instanceof Error)) {
            applystate(state);
            sharenote("");
            return;
        }
        sharenote(state.message);
    }
    const kept = stored();
    if (kept) applystate(kept);
    else if (first) loadexample(first);
}

async function init() {
    const source = $("source");
    source.addEventListener("input", () => seterror(0, ""));
    source.addEventListener("scroll", syncscroll);
    // Tab indents in the editor; Escape first lets the next Tab leave it, so
    // the keyboard is never caught there.
    let leaving = false;
    source.addEventListener("keydown", (e) => {
        if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey && !leaving) {
            e.preventDefault();
            document.execCommand("insertText", false, "  ");
        }
        leaving = e.key === "Escape";
    });
    source.addEventListener("blur", () => { leaving = false; });
    document.addEventListener("keydown", shortcut);
    linkviews();
    for (const id of Object.keys(ACTIONS)) $(id).onclick = () => act(id);
    $("stop").onclick = () => runner.stop("the Stop button");
    debuggerinit();
    const bundle = loadall();
    runner = new Runner(bundle);
    examples = bundle.examples;
    for (const entry of examples) $("example").append(element("option", { value: entry.name, textContent: entry.name }));
    $("example").onchange = () => {
        const entry = examples.find((e) => e.name === $("example").value);
        if (entry) idle = idle.then(() => { loadexample(entry); keep(); }).catch(fault);
    };
    const first = examples.find((e) => e.name === "primes") || examples[0];
    // Back to the example chosen, or the first, as it ships.
    $("revert").onclick = () => {
        const entry = examples.find((e) => e.name === $("example").value) || first;
        if (entry) idle = idle.then(() => { loadexample(entry); keep(); }).catch(fault);
    };
    await restore(first);
    for (const id of ["source", "stdin", "name", "steps", "instructions"]) $(id).addEventListener("input", keep);
    for (const radio of document.querySelectorAll("input[name=target]")) radio.addEventListener("change", keep);
    $("share").onclick = () => { idle = idle.then(share).catch(fault); };
    // A link pasted into the address bar of the open page.
    window.addEventListener("hashchange", () => {
        if (location.hash.startsWith(LINKMARK)) idle = idle.then(() => restore(null)).catch(fault);
    });
    draweditor();
    drawtabs(basename() ?? "prog", null, [], {});
    busy(false);
}

// For tests and the curious: the last action's record, a way to wait for the
// page to be idle, the actions themselves, and one program run in the page's
// worker (the benchmark's way in: its answer says how long main ran).
window.playground = {
    last: null,
    ready: null,
    idle: () => idle,
    act,
    run: (argv, files, stdin) => runner.run(argv, files, stdin),
    debug: (command) => (command === undefined ? (idle = idle.then(debugstart).catch(fault)) : debug(command)),
    session: () => session,
};
window.playground.ready = init();
idle = window.playground.ready.catch((e) => {
    fault(e);
    for (const id of Object.keys(ACTIONS)) $(id).disabled = true;
});
