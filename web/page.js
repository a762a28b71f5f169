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

// The command lines of an action, as the driver would run them; Check, like
// Interpret, also asks for the code beside the source (NAME.pcl).
function commands(action, name, target, budgets) {
    const list = [["quarnlex", name], ["quarnsyn", name, ...(action === "build" ? [] : ["-l"])]];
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
const PROGRAMS = ["quarnlex", "quarnsyn", "quarnrun", "quarngen", "tasm", "tlink", "dosrun"];

async function get(url, as) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`cannot load ${url}: ${response.status}`);
    return response[as]();
}

// Everything the page will need, loaded once at the start and kept, so that
// it goes on working offline: the worker's script, each program's module
// script and wasm, the library folder's files, the examples.
async function loadall() {
    const programs = {};
    const lib = {};
    const [worker, libnames, examples] = await Promise.all([
        get("worker.js", "text"), get("lib/files.json", "json"), get("examples/examples.json", "json")]);
    await Promise.all([
        ...PROGRAMS.map(async (p) => {
            const [js, wasm] = await Promise.all([get(`bin/${p}.js`, "text"), get(`bin/${p}.wasm`, "arrayBuffer")]);
            programs[p] = { js, wasm: new Uint8Array(wasm) };
        }),
        ...libnames.map(async (n) => { lib[n] = new Uint8Array(await get(`lib/${n}`, "arrayBuffer")); }),
        ...examples.map(async (e) => {
            e.source = await get(`examples/${e.name}.pl0`, "text");
            e.stdin = e.input ? await get(`examples/${e.input}`, "text") : "";
        }),
    ]);
    return { worker, programs, lib, examples };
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
        this.worker = new Worker(this.script, { type: "module" });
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
            this.stopcurrent = () => stop("stopped with the Stop button");
            this.pending.set(id, finish);
            this.worker.postMessage({ id, program: argv[0], args: argv.slice(1), files, stdin });
        });
    }
    stop() {
        if (this.stopcurrent) this.stopcurrent();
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

function draweditor() {
    const source = $("source").value;
    $("colored").innerHTML = colour(source);
    const count = source.split("\n").length;
    const numbers = [];
    for (let i = 1; i <= count; i++) numbers.push(i === errorline ? `<span class="errline">${i}</span>` : String(i));
    $("gutter").innerHTML = numbers.join("\n") + "\n";
    const bar = $("errbar");
    bar.hidden = errorline === 0;
    if (errorline) {
        bar.dataset.line = String(errorline);
        bar.style.top = `calc(var(--pad) + ${errorline - 1} * var(--line))`;
    } else {
        delete bar.dataset.line;
    }
    syncscroll();
}

function syncscroll() {
    const ta = $("source");
    $("backdrop").scrollTop = ta.scrollTop;
    $("backdrop").scrollLeft = ta.scrollLeft;
    $("gutter").scrollTop = ta.scrollTop;
}

function seterror(line, message) {
    errorline = line;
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

// The line an error listing's message stands under: the number of the last
// listing line ("%3d  text") it shows, which the message, the listing's last
// line, may continue.
function errorlineof(errlisting) {
    const lines = text(errlisting).split("\n");
    if (lines.at(-1) === "") lines.pop();
    for (let i = lines.length - 1; i >= 0; i--) {
        const m = /^ *(\d+)  /.exec(lines[i]);
        if (m) return Number(m[1]);
    }
    return 0;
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
}

// Why a tab is empty, from the stages of the action.
function reasonfor(file, by, flag, action, stages) {
    const stage = stages.find((s) => s.argv[0] === by);
    if (!stage) return `${ACTIONS[action]} does not run ${by}.`;
    if (stage.state === "skipped") return `${by} did not run: ${stage.note.replace(/^not run: /, "")}.`;
    if (flag && !stage.argv.includes(flag)) return `${by} writes ${file} only with ${flag}, which ${ACTIONS[action]} does not give it.`;
    const how = stage.status === null ? "was stopped" : `ended with status ${stage.status}`;
    return `${by} did not write ${file} (it ${how}).`;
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
        const tab = element("button", { textContent: file, type: "button" });
        tab.dataset.ext = ext;
        tab.setAttribute("role", "tab");
        tab.onclick = () => select(ext);
        const panel = element("div", { className: "panel" });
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
            const pre = element("pre", { className: "content" });
            pre.textContent = hex ? hexdump(entry.bytes) : text(entry.bytes);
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

// A base name the stages take as one plain file name.
function basename() {
    const name = $("name").value.trim();
    return /^[A-Za-z0-9_-]{1,40}$/.test(name) ? name : null;
}

async function perform(action) {
    const name = basename();
    if (!name) {
        seterror(0, "The name must be 1 to 40 letters, digits, '_' or '-'.");
        return;
    }
    const target = document.querySelector("input[name=target]:checked").value;
    const input = encoder.encode($("stdin").value);
    let disk = { [`${name}.pl0`]: encoder.encode($("source").value) };
    const stages = commands(action, name, target, budgets()).map((argv) => ({ argv, state: "waiting" }));
    const written = {};
    const record = { action, name, target, stages };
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
    drawtabs(name, action, stages, written);
    const parse = stages[1];
    const err = written[`${name}.err`];
    if (parse.state === "failed" && err) {
        const line = errorlineof(err.bytes);
        seterror(line, line ? `${text(parse.stderr).trim()} (line ${line})` : text(parse.stderr).trim());
        select(".err");
    }
    // A run-time error of the interpreter names its source line, from NAME.pcl.
    const run = stages.find((s) => s.argv[0] === "quarnrun");
    if (run && run.state === "failed" && run.stderr) {
        const m = /, line (\d+)\n?$/.exec(text(run.stderr));
        if (m) seterror(Number(m[1]), text(run.stderr).trim());
    }
    busy(false);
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

async function init() {
    const source = $("source");
    source.addEventListener("input", () => seterror(0, ""));
    source.addEventListener("scroll", syncscroll);
    source.addEventListener("keydown", (e) => {
        if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
            e.preventDefault();
            document.execCommand("insertText", false, "  ");
        }
    });
    for (const id of Object.keys(ACTIONS)) $(id).onclick = () => act(id);
    $("stop").onclick = () => runner.stop();
    const bundle = await loadall();
    runner = new Runner(bundle);
    examples = bundle.examples;
    for (const entry of examples) $("example").append(element("option", { value: entry.name, textContent: entry.name }));
    $("example").onchange = () => {
        const entry = examples.find((e) => e.name === $("example").value);
        if (entry) idle = idle.then(() => loadexample(entry)).catch(fault);
    };
    const first = examples.find((e) => e.name === "primes") || examples[0];
    if (first) loadexample(first);
    draweditor();
    drawtabs(basename() || "prog", "check", [], {});
    busy(false);
}

// For tests and the curious: the last action's record, a way to wait for the
// page to be idle, and the actions themselves.
window.playground = {
    last: null,
    ready: null,
    idle: () => idle,
    act,
};
window.playground.ready = init();
idle = window.playground.ready.catch((e) => {
    fault(e);
    for (const id of Object.keys(ACTIONS)) $(id).disabled = true;
});
