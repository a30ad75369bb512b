// The whole demonstration through both pages (lib/demo.mjs): the user signs and reads out the
// code, the technician enters it on the console, joins, scans, opens a tunnel to the device
// found, real bytes go from a TCP client on the technician's port to a fake device in the
// namespace lab and back, and the user ends the session.
import { after, before, test } from 'node:test';
import { launchBrowser, stopAll } from './lib/harness.mjs';
import { runDemo } from './lib/demo.mjs';
import { labUnavailable, makeLab } from './lib/lab.mjs';

const skip = labUnavailable() || false;

let lab;
let browser;
before(async () => {
  if (skip) return;
  lab = makeLab();
  browser = await launchBrowser({ executablePath: lab.chromiumIn(lab.home) });
});
after(async () => {
  await stopAll(browser);
  lab?.down();
});

test('terms → code → technician joins → scan → tunnel with real bytes → end', { skip }, () => runDemo({ browser, lab }));
