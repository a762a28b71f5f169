// Starts quarnls for PL/0 documents; the editor's language client does the
// rest (diagnostics, hover, definition, references, symbols, completion,
// rename, formatting).
const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

let client;

function activate() {
  const command = vscode.workspace.getConfiguration('quarnls').get('path') || 'quarnls';
  client = new LanguageClient(
    'quarnls',
    'PL/0 (quarnls)',
    { run: { command }, debug: { command } },
    { documentSelector: [{ scheme: 'file', language: 'pl0' }, { scheme: 'untitled', language: 'pl0' }] }
  );
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
