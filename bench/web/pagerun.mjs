// Runs one of the playground's programs under node, from the built page
// itself (the modules index.html holds, as its worker runs them), on the
// files of a folder, and says how long the program's run took apart from
// loading and compiling: the page's engines measured beside the native ones.
//
//   node bench/web/pagerun.mjs PAGE FOLDER REPEATS PROGRAM ARG...
//
// PAGE is build/web/index.html; the files of FOLDER are given to the program
// as the page gives the stages their files. Prints the program's standard
// output once, then on standard error one line: the median, minimum and
// maximum milliseconds of REPEATS runs.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

function fail(message) {
    process.stderr.write(`pagerun.mjs: ${message}\n`);
    process.exit(1);
}
process.on("uncaughtException", (e) => fail(e.message));

const [page, folder, repeatsarg, program, ...args] = process.argv.slice(2);
const repeats = Number(repeatsarg);
if (!program || !Number.isInteger(repeats) || repeats < 1) fail("usage: PAGE FOLDER REPEATS PROGRAM ARG...");

// The page's data block, as page.js reads it.
const html = readFileSync(page, "utf8");
const found = /<script type="application\/json" id="bundle">([\s\S]*?)<\/script>/.exec(html);
if (!found) fail(`${page} holds no programs`);
const bundle = JSON.parse(found[1]);
const entry = bundle.programs[program];
if (!entry) fail(`the page has no program ${program}`);

// The module script, written for a worker, finds its folder through self.
globalThis.self = globalThis.self || { location: { href: "" } };
const factory = new Function(`${entry.js}\nreturn Module;`)();
const wasm = await WebAssembly.compile(Buffer.from(entry.wasm, "base64"));

const files = {};
for (const name of readdirSync(folder)) {
    if (statSync(join(folder, name)).isFile()) files[name] = readFileSync(join(folder, name));
}
const lib = Object.fromEntries(Object.entries(bundle.lib).map(([n, b]) => [n, Buffer.from(b, "base64")]));

// One run in a fresh instance, as the worker does it; the time counts the
// run of main only.
async function run() {
    const out = [];
    const err = [];
    const mod = await factory({
        thisProgram: program,
        locateFile: (path) => path,
        instantiateWasm(imports, receive) {
            WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm));
            return {};
        },
        stdin: () => null,
        stdout: (c) => out.push(c & 0xff),
        stderr: (c) => err.push(c & 0xff),
        print: () => {},
        printErr: () => {},
    });
    const fs = mod.FS;
    fs.mkdirTree("/usr/bin");
    fs.mkdirTree("/usr/lib/quarn");
    fs.writeFile(`/usr/bin/${program}`, "");
    fs.symlink(`/usr/bin/${program}`, "/proc/self/exe");
    for (const [name, bytes] of Object.entries(lib)) fs.writeFile(`/usr/lib/quarn/${name}`, bytes);
    fs.mkdir("/work");
    fs.chdir("/work");
    for (const [name, bytes] of Object.entries(files)) fs.writeFile(name, bytes);
    const start = process.hrtime.bigint();
    let status;
    try {
        status = mod.callMain(args);
    } catch (e) {
        status = e && typeof e.status === "number" ? e.status : `thrown: ${e}`;
    }
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    return { ms, status, out: Buffer.from(out), err: Buffer.from(err) };
}

const times = [];
let first = null;
for (let i = 0; i < repeats; i++) {
    const r = await run();
    first ??= r;
    times.push(r.ms);
}
process.stdout.write(first.out);
if (first.err.length) process.stderr.write(first.err);
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
process.stderr.write(`${program} ${args.join(" ")}: status ${first.status}, ` +
                     `median ${median.toFixed(1)} ms, min ${times[0].toFixed(1)}, max ${times.at(-1).toFixed(1)} (${repeats} runs)\n`);
process.exitCode = first.status === 0 ? 0 : 1;
