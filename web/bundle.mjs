// Makes the playground one self-contained HTML file: the style sheet and the
// page's script inline, and every program, library file and example in a
// JSON block the script reads. Opened from disk (file://) a browser fetches
// nothing and starts no worker from a file, so the page works there as it
// does from a web server.
//
//   node bundle.mjs OUT --html F --css F --page F --worker F --examples DIR
//        [--program NAME JS WASM]... [--lib FILE]...
import { readFileSync, readdirSync, writeFileSync, renameSync, existsSync } from "node:fs";
import { basename, join } from "node:path";

function fail(message) {
    process.stderr.write(`bundle.mjs: ${message}\n`);
    process.exit(1);
}

// A file that cannot be read is one line too, not a stack trace.
process.on("uncaughtException", (e) => fail(e.message));

const [out, ...rest] = process.argv.slice(2);
if (!out) fail("no output file given");
const given = { programs: [], lib: [] };
for (let i = 0; i < rest.length;) {
    const option = rest[i++];
    const take = (count) => {
        if (i + count > rest.length) fail(`${option} wants ${count} argument(s)`);
        const values = rest.slice(i, i + count);
        i += count;
        return values;
    };
    if (option === "--program") given.programs.push(take(3));
    else if (option === "--lib") given.lib.push(take(1)[0]);
    else if (["--html", "--css", "--page", "--worker", "--examples"].includes(option)) given[option.slice(2)] = take(1)[0];
    else fail(`unknown option ${option}`);
}
for (const need of ["html", "css", "page", "worker", "examples"]) if (!given[need]) fail(`--${need} is missing`);

const read = (file) => readFileSync(file, "utf8");

// Text placed inside <style> or <script> must not end that element early.
function inline(file, closing) {
    const textof = read(file);
    if (textof.toLowerCase().includes(`</${closing}`) || textof.includes("<!--")) fail(`${file} holds </${closing} or <!--`);
    return textof;
}

const examples = readdirSync(given.examples).filter((f) => f.endsWith(".pl0")).sort().map((file) => {
    const name = file.slice(0, -4);
    const input = join(given.examples, `${name}.in`);
    return { name, source: read(join(given.examples, file)), stdin: existsSync(input) ? read(input) : "" };
});
const bundle = {
    worker: read(given.worker),
    programs: Object.fromEntries(given.programs.map(([name, js, wasm]) =>
        [name, { js: read(js), wasm: readFileSync(wasm).toString("base64") }])),
    lib: Object.fromEntries(given.lib.map((file) => [basename(file), readFileSync(file).toString("base64")])),
    examples,
};
// Every "<" escaped, so no text in the data can close the script element.
const data = JSON.stringify(bundle).replace(/</g, "\\u003c");

let html = read(given.html);
const replace = (tag, by) => {
    if (!html.includes(tag)) fail(`${given.html} has no ${tag}`);
    html = html.replace(tag, () => by);
};
replace('<link rel="stylesheet" href="style.css">', `<style>\n${inline(given.css, "style")}</style>`);
replace('<script type="module" src="page.js"></script>', `<script type="module">\n${inline(given.page, "script")}</script>`);
// The data last, so that the page is drawn while it is still read.
replace("</body>", `<script type="application/json" id="bundle">${data}</script>\n</body>`);
// Written beside and renamed, so a failed run leaves no half page.
writeFileSync(`${out}.part`, html);
renameSync(`${out}.part`, out);
