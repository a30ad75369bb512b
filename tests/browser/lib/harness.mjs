// Shared pieces of the browser tests: the agent and the fake service as child processes, a
// headless Chromium that never reaches beyond loopback, pages that record console errors, and
// small waits with readable failures.
//
//   const fake = await startFake();
//   const agent = await startAgent(fake.url);
//   const browser = await launchBrowser();
//   const { page, errors } = await openPage(browser, agent.url);
//   await waitText(page, 'status', 'Подключаемся к серверу…');
//   await stopAll();   // in after(): kills whatever is still running
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));

export const repoRoot = path.resolve(here, '../../..');
export const pagePath = path.join(repoRoot, 'internal/agent/page.html');
export const consolePath = path.join(repoRoot, 'devsvc/console.html');
export const buildDir = path.resolve(process.env.ZRT_BUILD_DIR || path.join(repoRoot, 'build/debug'));
export const agentBin = path.join(buildDir, 'cmd/zrt-agent/zrt-agent');
export const fakeBin = path.join(buildDir, 'tests/fakesvc/fake-service');
export const devsvcBin = path.join(buildDir, 'devsvc/zrt-devsvc');
export const labDeviceBin = path.join(buildDir, 'tests/labdevice/lab-device');
export const axePath = require.resolve('axe-core');

export const CHROMIUM = '/usr/bin/chromium';
// Headless as root, and no name lookup except for loopback: nothing may leave the machine.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

const START_TIMEOUT_MS = 10000; // a debug build starts well within this
export const WAIT_MS = 8000;     // the page polls once a second; a few polls are plenty

// ---------------------------------------------------------------- processes

const running = new Set();

function killAllNow() {
  for (const p of running) {
    try { p.kill('SIGKILL'); } catch { /* already gone */ }
  }
}
process.on('exit', killAllNow);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    killAllNow();
    process.exit(128 + (sig === 'SIGINT' ? 2 : 15));
  });
}

// A child process whose first stdout line matching `re` gives its address. `exited` resolves
// with { code, signal } once it has ended. `netns` starts it inside that network namespace
// (`ip netns exec` runs the program in its own place, so the pid is the program's).
export function startProcess(bin, args, re, what, { netns } = {}) {
  if (!existsSync(bin)) {
    throw new Error(`${what} is not built: ${bin} (set ZRT_BUILD_DIR or build it)`);
  }
  const proc = netns
    ? spawn('ip', ['netns', 'exec', netns, bin, ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(proc);
  let stdout = '';
  let stderr = '';
  let status = null;
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      running.delete(proc);
      status = { code, signal };
      resolve(status);
    });
  });
  proc.stderr.on('data', (d) => { stderr += d; });
  const found = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no address within ${START_TIMEOUT_MS} ms; stderr:\n${stderr}`)), START_TIMEOUT_MS);
    proc.stdout.on('data', (d) => {
      stdout += d;
      const m = re.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited (${code ?? signal}) before it was ready; stderr:\n${stderr}`));
    });
  });
  return {
    proc,
    exited,
    found,
    stdout: () => stdout,
    stderr: () => stderr,
    status: () => status, // null while it runs
    what,
    killedByTest: false,
    kill(signal = 'SIGKILL') {
      if (proc.exitCode === null && proc.signalCode === null) {
        this.killedByTest = true;
        proc.kill(signal);
      }
      return exited;
    },
  };
}

// The fake service; `port` reuses a known port (to bring a stopped service back).
export async function startFake({ port } = {}) {
  const args = port ? ['--port', String(port)] : [];
  const p = startProcess(fakeBin, args, /^listening (http:\/\/127\.0\.0\.1:(\d+))\r?\n/m, 'fake-service');
  const m = await p.found;
  const url = m[1];
  const call = async (method, route, body) => {
    const r = await fetch(`${url}/_fake/${route}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await r.json();
    if (!r.ok) throw new Error(`fake ${method} ${route}: ${r.status} ${JSON.stringify(answer)}`);
    return answer;
  };
  return Object.assign(p, {
    url,
    port: Number(m[2]),
    setTerms: (a) => call('POST', 'terms', a),
    setSign: (a) => call('POST', 'sign', a),
    reset: () => call('POST', 'reset', {}),
    requests: () => call('GET', 'requests'),
    agents: () => call('GET', 'agents'),
    messages: () => call('GET', 'agent/messages'),
    send: (msg) => call('POST', 'agent/send', { text: JSON.stringify(msg) }),
    agentMode: (m) => call('POST', 'agent/mode', m),
    drop: () => call('POST', 'agent/drop', {}),
  });
}

// `keep: false` leaves the page watchdog on (the session ends 150 to 155 s after the last poll).
export async function startAgent(serverUrl, { netns, keep = true } = {}) {
  const p = startProcess(agentBin, ['-no-browser', '-server', serverUrl, ...(keep ? ['-keep'] : [])],
    /^Zorvan TV: откройте в браузере (http:\/\/127\.0\.0\.1:\d+\/)\r?\n/m, 'zrt-agent', { netns });
  const m = await p.found;
  return Object.assign(p, { url: m[1] });
}

// Runs fn; when it fails and one of the processes has meanwhile died of a signal (a crash, not
// a kill by the test), the failure says so first, with that process's standard error.
export async function diagnosed(fn, ...procs) {
  try {
    return await fn();
  } catch (e) {
    // A crash and the failure it causes arrive in either order.
    await Promise.race([Promise.any(procs.filter(Boolean).map((p) => p.exited)), new Promise((r) => setTimeout(r, 500))]);
    const dead = procs.filter((p) => p?.status()?.signal && !p.killedByTest);
    if (!dead.length) throw e;
    const why = dead.map((p) => `${p.what} died of ${p.status().signal}; its stderr:\n${p.stderr()}`).join('\n');
    throw new Error(`${why}\n(test failure: ${e.message})`, { cause: e });
  }
}

// ---------------------------------------------------------------- browser

// `executablePath` lets a test start Chromium through a wrapper (inside a lab namespace, say).
export function launchBrowser({ executablePath = CHROMIUM } = {}) {
  // launch() gives every browser a fresh temporary profile of its own.
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
}

// A page in a context of its own. `errors` collects console errors and uncaught exceptions;
// `allow` lists patterns of console errors that the test provokes on purpose (the browser logs
// every failed or refused request it makes).
export async function openPage(browser, url, { colorScheme = 'light', viewport, deviceScaleFactor, allow = [] } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: viewport ?? { width: 1000, height: 800 }, deviceScaleFactor });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = `${msg.text()} @ ${msg.location().url ?? ''}`;
    if (!allow.some((re) => re.test(text))) errors.push(`console: ${text}`);
  });
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  if (url) await page.goto(url);
  return { page, context, errors };
}

// Closes every browser and kills every child still running; safe to call more than once.
export async function stopAll(...browsers) {
  for (const b of browsers) {
    try { await b?.close(); } catch { /* already closed */ }
  }
  const left = [...running];
  killAllNow();
  await Promise.all(left.map((p) => new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.once('exit', r)))));
}

// ---------------------------------------------------------------- waits

// Polls `fn` until it returns a truthy value; fails with `describe()` of the last value.
export async function waitFor(fn, what, timeout = WAIT_MS) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

// Waits until element `id` has exactly `want` as its text.
export async function waitText(page, id, want, timeout = WAIT_MS) {
  const until = Date.now() + timeout;
  for (;;) {
    const got = await text(page, id);
    if (got === want) return;
    if (Date.now() > until) throw new Error(`#${id}: want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The one section that shows, or '' when none does; fails when more than one shows.
export function shownSection(page) {
  return page.evaluate(() => {
    const shown = ['consent', 'session', 'ended'].filter((id) => !document.getElementById(id).hidden);
    if (shown.length > 1) throw new Error(`several sections show: ${shown}`);
    return shown[0] ?? '';
  });
}

export async function waitSection(page, id, timeout = WAIT_MS) {
  await waitFor(async () => (await shownSection(page)) === id, `section ${id}`, timeout);
}

// Runs axe-core in the page and returns its violations, shortened for a failure message.
// It is evaluated rather than added as a script element, which the page's policy refuses.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.evaluate(readFileSync(axePath, 'utf8'));
  }
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ') + ': ' + n.failureSummary) }));
  });
  return found;
}

export function pageSource() {
  return readFileSync(pagePath, 'utf8');
}

// The development service: `url` is what the agent's -server takes, `consoleUrl` the
// technician's page.
export async function startDevsvc({ netns, args = [] } = {}) {
  const p = startProcess(devsvcBin, ['-addr', '127.0.0.1:0', ...args],
    /^service (http:\/\/\S+)\r?\nconsole (http:\/\/\S+)\r?\n/m, 'zrt-devsvc', { netns });
  const m = await p.found;
  return Object.assign(p, { url: m[1], consoleUrl: m[2] });
}
