// Writes src/lib/App.ts from bindings.json; with --check fails when the committed file differs.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const spec = JSON.parse(readFileSync(join(root, 'bindings.json'), 'utf8'));
const target = join(root, 'src/lib/App.ts');

const nameOk = /^[A-Z][A-Za-z0-9]*$/;
const seen = new Set();
const lines = [
  '// Generated from bindings.json by scripts/gen-bindings.mjs: edit that file, then `npm run gen`.',
  "import { call } from './bridge';",
  "import type * as T from './types';",
  '',
];
for (const op of spec.operations) {
  if (!nameOk.test(op.name) || seen.has(op.name)) throw new Error(`bad or repeated operation name ${op.name}`);
  seen.add(op.name);
  const ty = (t) => (/^[A-Z]\w*$/.test(t) && t !== 'Record' ? `T.${t}` : t);
  const params = op.args.map(([n, t]) => `${n}: ${ty(t)}`).join(', ');
  const pass = op.args.map(([n]) => n).join(', ');
  const result = /^[A-Z]/.test(op.result) && !op.result.startsWith('Record') ? `T.${op.result}` : op.result;
  const resultT = result.replace(/^([A-Z]\w*)\[\]$/, 'T.$1[]');
  lines.push(`export function ${op.name}(${params}): Promise<${resultT}> {`);
  lines.push(`  return call(${JSON.stringify(op.name)}${pass ? ', ' + pass : ''}) as Promise<${resultT}>;`);
  lines.push('}');
}
lines.push('');
const text = lines.join('\n');

if (process.argv.includes('--check')) {
  let have = '';
  try { have = readFileSync(target, 'utf8'); } catch { /* missing counts as drift */ }
  if (have !== text) {
    console.error('src/lib/App.ts is out of date with bindings.json: run `npm run gen`');
    process.exit(1);
  }
} else {
  writeFileSync(target, text);
}
