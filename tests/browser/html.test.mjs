// The page, and the development service's console, are valid HTML and CSS by the Nu HTML Checker.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { promisify } from 'node:util';
import path from 'node:path';
import { consolePath, pagePath } from './lib/harness.mjs';

const require = createRequire(import.meta.url);
const vnu = String(require('vnu-jar')); // the path of vnu.jar

test('the Nu HTML Checker finds no errors and no warnings in the page and the console', async () => {
  let out;
  try {
    out = await promisify(execFile)('java', ['-jar', vnu, '--format', 'json', '--also-check-css', pagePath, consolePath], { timeout: 40000 });
  } catch (e) {
    // It exits non-zero when it reports errors; the report is still on stderr.
    if (e.code === 'ENOENT') throw new Error('java is missing: apt-get install default-jre-headless');
    out = e;
  }
  const report = JSON.parse(out.stderr || out.stdout);
  const found = report.messages.map((m) => `${path.basename(m.url ?? '')} ${m.type}${m.subType ? '/' + m.subType : ''} line ${m.lastLine}: ${m.message}`);
  assert.deepEqual(found, []);
});
