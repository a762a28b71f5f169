// The editor grammar (contrib/vscode/syntaxes/pl0.tmLanguage.json) against
// the toolchain's own scanner: each source is tokenised with vscode-textmate
// and vscode-oniguruma, as the editor does, and scanned by quarnlex; every
// token of the token file must stand where the grammar has a token of its
// kind (reserved words, names, numbers, strings, operators), everything
// between tokens must be blanks or the grammar's comments, and every
// character the scanner rejects must be the grammar's invalid one.
//   node grammar_test.js QUARNLEX SOURCE.pl0...
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

let textmate, oniguruma;
try {
  textmate = require('vscode-textmate');
  oniguruma = require('vscode-oniguruma');
} catch (e) {
  console.log('skipped: vscode-textmate and vscode-oniguruma are not installed (tools/install-deps installs them)');
  process.exit(77);
}

const root = path.resolve(__dirname, '../../..');
const grammarfile = path.join(root, 'contrib/vscode/syntaxes/pl0.tmLanguage.json');
const [quarnlex, ...sources] = process.argv.slice(2);

// Spelling of each token code that has one fixed spelling.
const spelled = {
  3: '+', 4: '-', 5: '*', 6: '/', 7: 'odd', 8: '=', 9: '#', 10: '<', 11: '<=', 12: '>', 13: '>=', 14: '(',
  15: ')', 16: ',', 17: ';', 18: '.', 19: ':=', 20: 'begin', 21: 'end', 22: 'if', 23: 'then', 24: 'while',
  25: 'do', 26: 'call', 27: 'const', 28: 'var', 29: 'procedure', 30: 'read', 31: 'write', 32: 'writeln',
  39: 'else', 40: ':',
};
// The scope a token of each kind must have, as a prefix of one of its scopes.
function expected(code) {
  if (code === 1) return ['variable.other', 'entity.name.function'];
  if (code === 2) return ['constant.numeric'];
  if (code === 33) return ['string.quoted'];
  if (code === 7 || (code >= 3 && code <= 6) || (code >= 8 && code <= 13) || code === 19) return ['keyword.operator'];
  if (code >= 20 && code <= 32 || code === 39) return ['keyword.control', 'storage.type', 'support.function'];
  return ['punctuation'];
}

// The scanner's tokens of a source: code and text, line marks left out.
function scan(source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'grammar-'));
  try {
    fs.copyFileSync(source, path.join(dir, 'prog.pl0'));
    const run = spawnSync(quarnlex, ['prog'], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    if (run.status !== 0) throw new Error(`quarnlex failed on ${source}: ${run.stderr}`);
    const stderr = String(run.stderr);
    const tokens = [];
    for (const line of fs.readFileSync(path.join(dir, 'prog.tok'), 'latin1').split('\n')) {
      if (line === '' || line === '-1') continue;
      const code = parseInt(line.slice(0, 2), 10);
      tokens.push({ code, value: line.slice(4) });
    }
    return { tokens, stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The token's text as the source spells it.
function spelling(token, text, at) {
  if (token.code === 1) return text.slice(at).match(/^[a-z][A-Za-z0-9]*/)[0];  // names are cut to 10 in the token file
  if (token.code === 2) return text.slice(at).match(/^[0-9]+/)[0];
  if (token.code === 33) return "'" + token.value.replace(/'/g, "''") + "'";
  return spelled[token.code];
}

async function main() {
  const wasm = fs.readFileSync(require.resolve('vscode-oniguruma/release/onig.wasm')).buffer;
  await oniguruma.loadWASM(wasm);
  const registry = new textmate.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async () => textmate.parseRawGrammar(fs.readFileSync(grammarfile, 'utf8'), grammarfile),
  });
  const grammar = await registry.loadGrammar('source.pl0');
  let passed = 0, failed = 0;
  for (const source of sources) {
    const problems = [];
    const text = fs.readFileSync(source, 'latin1');
    // The scopes of every character, line by line as the editor tokenises.
    const scopes = new Array(text.length);
    let stack = textmate.INITIAL, offset = 0;
    for (const line of text.split('\n')) {
      const r = grammar.tokenizeLine(line, stack);
      for (const t of r.tokens) for (let i = t.startIndex; i < t.endIndex; ++i) scopes[offset + i] = t.scopes;
      stack = r.ruleStack;
      offset += line.length + 1;
    }
    const has = (at, prefixes) => (scopes[at] || []).some((s) => prefixes.some((p) => s.startsWith(p)));
    const { tokens, stderr } = scan(source);
    const wrong = (stderr.match(/Wrong character/g) || []).length;
    let at = 0, illegal = 0;
    const skip = () => {
      for (;;) {
        if (at < text.length && /\s/.test(text[at])) ++at;
        else if (at < text.length && has(at, ['comment.block'])) ++at;
        else if (at < text.length && has(at, ['invalid.illegal'])) ++at, ++illegal;
        else return;
      }
    };
    for (const token of tokens) {
      skip();
      const spelt = at < text.length ? spelling(token, text, at) : undefined;
      if (spelt === undefined || text.slice(at, at + spelt.length) !== spelt) {
        problems.push(`token ${token.code} '${token.value}' not found at offset ${at}: '${text.slice(at, at + 12)}'`);
        break;
      }
      for (let i = at; i < at + spelt.length; ++i) {
        if (!has(i, expected(token.code))) {
          problems.push(`'${spelt}' at offset ${at}: ${JSON.stringify(scopes[i])}, not ${expected(token.code).join(' or ')}`);
          break;
        }
      }
      at += spelt.length;
    }
    skip();
    if (problems.length === 0 && at !== text.length) problems.push(`text left after the last token at offset ${at}`);
    if (problems.length === 0 && illegal !== wrong) problems.push(`${illegal} invalid characters, the scanner rejects ${wrong}`);
    const name = path.basename(source);
    if (problems.length === 0) {
      ++passed;
      console.log(`ok ${name}: ${tokens.length} tokens`);
    } else {
      ++failed;
      for (const p of problems) console.log(`FAILED ${name}: ${p}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
