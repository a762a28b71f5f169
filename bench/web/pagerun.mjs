// Runs one of the playground's programs under node, from the built page
// itself: the page's worker script, with node in the place of the worker,
// runs the page's module of the program on the files of a folder, and says
// how long the program's run took apart from loading and compiling. The
// page's engines measured beside the native ones; chromerun.py does the same
// in the browser.
//
//   node bench/web/pagerun.mjs PAGE FOLDER REPEATS PROGRAM ARG...
//
// PAGE is build/web/index.html; the files of FOLDER are given to the program
// as the page gives the stages their files. Prints the program's standard
// output once, then on standard error one line: the median, minimum and
// maximum milliseconds of REPEATS runs after a first one, which is not
// counted (its time is said apart): the engine's code is then compiled
// and optimised as it is in a page that has run the program before.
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
if (!bundle.programs[program]) fail(`the page has no program ${program}`);
const bytes = (base64) => new Uint8Array(Buffer.from(base64, "base64"));
const programs = Object.fromEntries(Object.entries(bundle.programs).map(([name, { js, wasm }]) => [name, { js, wasm: bytes(wasm) }]));
const lib = Object.fromEntries(Object.entries(bundle.lib).map(([name, base64]) => [name, bytes(base64)]));

const files = {};
for (const name of readdirSync(folder)) {
    if (statSync(join(folder, name)).isFile()) files[name] = new Uint8Array(readFileSync(join(folder, name)));
}

// The worker's script, as the page starts it, on a self of node's making:
// the modules find their folder through self.location, and the worker
// answers through self.postMessage.
let answered = null;
globalThis.self = { location: { href: "" }, postMessage: (answer) => answered(answer) };
new Function(bundle.worker)();
self.onmessage({ data: { programs, lib } });

// One run, as the page asks the worker for it.
function run(id) {
    return new Promise((resolve) => {
        answered = resolve;
        self.onmessage({ data: { id, program, args, files, stdin: new Uint8Array() } });
    });
}

const first = await run(0);
const times = [];
for (let i = 1; i <= repeats; i++) times.push((await run(i)).ms);
process.stdout.write(first.stdout);
if (first.stderr.length) process.stderr.write(first.stderr);
const status = first.crash ? `crash (${first.crash})` : first.status;
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
process.stderr.write(`${program} ${args.join(" ")}: status ${status}, median ${median.toFixed(1)} ms, ` +
                     `min ${times[0].toFixed(1)}, max ${times.at(-1).toFixed(1)} ` +
                     `(${repeats} runs after a first of ${first.ms.toFixed(1)})\n`);
process.exitCode = first.status === 0 ? 0 : 1;
