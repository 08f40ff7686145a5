// Validates GLB files with the Khronos glTF validator and prints, per file,
// one line "<path> <errors> <warnings> <codes...>" (the codes of every
// error and warning); exits 1 when a file cannot be read.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const validator = require('gltf-validator');

let failed = false;
for (const path of process.argv.slice(2)) {
  try {
    const bytes = new Uint8Array(await readFile(path));
    const report = await validator.validateBytes(bytes, { maxIssues: 100 });
    const codes = report.issues.messages.filter((m) => m.severity <= 1).map((m) => `${m.code}@${m.pointer ?? ''}`);
    console.log(`${path} ${report.issues.numErrors} ${report.issues.numWarnings} ${codes.join(' ')}`);
  } catch (e) {
    console.log(`${path} unreadable ${e}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
