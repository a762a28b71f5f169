// Runs the toolchain's programs for the page, one at a time, each in a fresh
// instance of its WebAssembly module, in an empty working folder holding only
// the files it is given: what a program started in a folder of its own on the
// command line would see. Answers with its exit status, the bytes of its
// standard output and standard error, every file the folder then holds, and
// how long the program's run took.

// Everything comes from the page in the first message, so that the worker,
// started again after a stop, needs no network: the page works offline once
// loaded.
let given = null;           // {programs: {name: {js, wasm}}, lib: {name: bytes}}
const modules = new Map();  // program -> Promise of [module factory, compiled wasm]

function load(program) {
    if (!modules.has(program)) {
        const files = given.programs[program];
        if (!files) throw new Error(`no program ${program}`);
        // The module script defines the factory as Module; evaluated in a
        // function of its own, each program's stays apart. A classic worker
        // and no import(), since a page opened from disk may do neither
        // module workers nor imports of its own blobs.
        const factory = new Function(`${files.js}\nreturn Module;`)();
        modules.set(program, Promise.all([factory, WebAssembly.compile(files.wasm)]));
    }
    return modules.get(program);
}

// The most output kept of one stream. Past it a write fails as on a full
// disk, so the program reports it and ends, instead of the tab eating the
// browser's memory.
const KEPT = 64 << 20;

// A byte stream collected one byte at a time, as the module hands it over.
class Sink {
    constructor() {
        this.bytes = new Uint8Array(4096);
        this.length = 0;
        this.full = false;
    }
    push(c) {
        if (this.length === KEPT) {
            this.full = true;
            throw new Error("output limit");  // the module turns it into EIO
        }
        if (this.length === this.bytes.length) {
            const grown = new Uint8Array(this.bytes.length * 2);
            grown.set(this.bytes);
            this.bytes = grown;
        }
        this.bytes[this.length++] = c & 0xff;  // the module hands signed bytes
    }
    take() {
        return this.bytes.slice(0, this.length);
    }
}

async function run({ program, args, files, stdin }) {
    const [factory, wasm] = await load(program);
    const out = new Sink();
    const err = new Sink();
    const notes = [];  // the runtime's own complaints (a trap, an abort)
    let at = 0;
    const mod = await factory({
        thisProgram: program,
        locateFile: (path) => path,  // never used to load: the wasm is given below
        instantiateWasm(imports, receive) {
            WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm));
            return {};
        },
        // null is the end of input: reading past the input box is reading past
        // the end of a file given as standard input.
        stdin: () => (at < stdin.length ? stdin[at++] : null),
        stdout: (c) => out.push(c),
        stderr: (c) => err.push(c),
        print: (text) => notes.push(text),
        printErr: (text) => notes.push(text),
    });
    const fs = mod.FS;
    // The programs find their library folder as ../lib/quarn from their own.
    fs.mkdirTree("/usr/bin");
    fs.mkdirTree("/usr/lib/quarn");
    fs.writeFile(`/usr/bin/${program}`, "");
    fs.symlink(`/usr/bin/${program}`, "/proc/self/exe");
    for (const [name, bytes] of Object.entries(given.lib)) fs.writeFile(`/usr/lib/quarn/${name}`, bytes);
    fs.mkdir("/work");
    fs.chdir("/work");
    for (const [name, bytes] of Object.entries(files)) fs.writeFile(name, bytes);

    let status = null;
    let crash = null;
    // How long main ran, loading and set-up apart: what the benchmarks read.
    const start = performance.now();
    try {
        status = mod.callMain(args);
    } catch (e) {
        crash = String(e);
    }
    const ms = performance.now() - start;
    if (crash === null && notes.length) crash = notes.join("\n");
    const full = [[out, "standard output"], [err, "standard error"]].filter(([s]) => s.full).map(([, n]) => n);
    const limit = full.length ? `the page keeps ${KEPT >> 20} MB of ${full.join(" and ")}: writing more failed` : null;
    const left = {};
    for (const name of fs.readdir("/work")) {
        if (name === "." || name === "..") continue;
        if (fs.isFile(fs.stat(name).mode)) left[name] = fs.readFile(name);
    }
    return { status, crash, limit, ms, stdout: out.take(), stderr: err.take(), files: left };
}

self.onmessage = async ({ data }) => {
    if (data.programs) {
        given = data;
        return;
    }
    let answer;
    try {
        answer = { id: data.id, ...(await run(data)) };
    } catch (e) {
        answer = { id: data.id, status: null, crash: String(e), stdout: new Uint8Array(), stderr: new Uint8Array(), files: {} };
    }
    self.postMessage(answer);
};
