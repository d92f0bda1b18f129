// Runs the Khronos glTF validator on one GLB file and prints one JSON line:
// {"file":..., "errors":N, "warnings":N, "infos":N, "messages":[{"code","severity","pointer","message"}...]}
// The validator is the npm package gltf-validator that scripts/setup.sh installs into tools/node.
// Exit status: 0 when the report was printed (whatever it says), 2 on a usage or load failure.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = resolve(here, '../../tools/node/node_modules');

function fail(message) {
  process.stdout.write(JSON.stringify({ error: message }) + '\n');
  process.exit(2);
}

if (process.argv.length !== 3) fail('usage: node validate_glb.mjs <file.glb>');
const file = process.argv[2];

let validator;
try {
  validator = createRequire(import.meta.url)(resolve(modules, 'gltf-validator'));
} catch (e) {
  fail(`gltf-validator not found under ${modules} (run scripts/setup.sh): ${e.message}`);
}

let bytes;
try {
  bytes = new Uint8Array(readFileSync(file));
} catch (e) {
  fail(`read ${file}: ${e.message}`);
}

try {
  const report = await validator.validateBytes(bytes, { uri: file, format: 'glb', maxIssues: 200 });
  const issues = report.issues;
  process.stdout.write(JSON.stringify({
    file,
    errors: issues.numErrors,
    warnings: issues.numWarnings,
    infos: issues.numInfos,
    messages: issues.messages.map((m) => ({ code: m.code, severity: m.severity, pointer: m.pointer ?? null, message: m.message })),
  }) + '\n');
} catch (e) {
  fail(`validate ${file}: ${e}`);
}
