// The whole demonstration through both pages, shared by the browser test and the screenshot
// script: the agent, the development service and two fake devices (an echo device and the
// lab's TV, which is also found by mDNS) run in a network-namespace lab (lib/lab.mjs), and
// Chromium runs inside the lab's home namespace, where both pages are.
//
//   await runDemo({ browser, lab, shot: (name, page) => page.screenshot({ path: `${name}.png` }) });
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  axeViolations, diagnosed, labDeviceBin, openPage, startAgent, startDevsvc, startProcess, text, waitFor, waitSection,
  waitText,
} from './harness.mjs';
import { DEVICE_ADDR, TV_ADDR } from './lab.mjs';

const netpeer = path.join(path.dirname(fileURLToPath(import.meta.url)), 'netpeer.mjs');
const SCAN_MS = 20000; // the sweep of two rounds of 400 ms and the 3 s browse, with room

// The console's row for a device or a tunnel, as the texts of its cells, or null.
const row = (page, table, key, value) =>
  page.evaluate(([t, k, v]) => {
    const tr = [...document.querySelectorAll(`#${t} tbody tr`)].find((r) => r.dataset[k] === v);
    return tr ? [...tr.cells].map((c) => c.textContent) : null;
  }, [table, key, value]);

// A TCP client of netpeer.mjs on the technician's port, run in the home namespace: its result.
async function tcpClient(lab, port, n) {
  const client = startProcess(process.execPath, [netpeer, 'client', String(port), String(n)], /^(\{.*\})\r?\n/m,
    'tcp client', { netns: lab.home });
  return JSON.parse((await client.found)[1]);
}

// `shot(name, page)` is called at the moments worth a picture: "console-devices" (joined, the
// scan's devices of all three kinds listed), "console-tunnel" (after bytes went through the
// tunnel) and "console-ended" (the user has ended the session).
export async function runDemo({ browser, lab, shot = async () => {}, viewport }) {
  const device = startProcess(process.execPath, [netpeer, 'device', DEVICE_ADDR, '5555'], /^listening\r?\n/m,
    'fake device', { netns: lab.dev });
  await device.found;
  const tv = startProcess(labDeviceBin, ['-listen', `${TV_ADDR}:5555`, '-mdns', 'Lab TV'], /^listening /m,
    'lab device', { netns: lab.dev });
  await tv.found;
  const svc = await startDevsvc({ netns: lab.home });
  const agent = await startAgent(svc.url, { netns: lab.home });
  // After the end the agent exits, and the user's page's next poll fails on purpose.
  const user = await openPage(browser, agent.url, { allow: [/ERR_CONNECTION_REFUSED/] });
  const tech = await openPage(browser, svc.consoleUrl, { viewport });
  const u = user.page;
  const t = tech.page;

  await diagnosed(async () => {
    // The user reads the service's terms and signs.
    await waitSection(u, 'consent');
    await waitFor(() => u.evaluate(() => !!document.querySelector('#terms h2')), 'terms rendered');
    await u.fill('#name', 'Анна Смирнова');
    await u.fill('#phone', '+7 900 123-45-67');
    await u.check('#terms_ok');
    await u.check('#grey');
    await u.click('#sign');
    await waitSection(u, 'session');
    await waitText(u, 'status', 'Ждём подключения мастера');
    const shown = await text(u, 'code');
    assert.match(shown, /^\d{3} \d{3}$/);

    // The technician types the code as dictated, with its blank, and sees who signed.
    await t.fill('#code', shown);
    await t.click('#find');
    await waitText(t, 'status', 'Online — waiting for you to join');
    assert.equal(await text(t, 'client'), 'Анна Смирнова');
    assert.equal(await text(t, 'grey'), 'asked for');
    assert.equal(await text(t, 'nets'), '192.168.77.2/24');
    assert.equal(await t.isDisabled('#scan'), true, 'no scan before joining');

    await t.click('#join');
    await waitText(t, 'status', 'Joined: you are connected to the user');
    await waitText(u, 'status', 'Мастер подключён и работает');

    // A scan of the lab's LAN finds both devices on the ADB port, and the TV by mDNS too.
    await t.click('#scan');
    const found = `${DEVICE_ADDR}:5555`;
    await waitFor(() => row(t, 'devices', 'addr', found), `device ${found} listed`, SCAN_MS);
    await waitFor(async () => (await t.isDisabled('#scan')) === false, 'scan finished', SCAN_MS);
    const listed = await t.evaluate(() => [...document.querySelectorAll('#devices tbody tr')]
      .map((r) => [...r.cells].slice(0, 3).map((c) => c.textContent)));
    assert.deepEqual(listed.sort(), [
      [found, 'adb', ''],
      [`${TV_ADDR}:37145`, 'adb-tls', 'Lab TV'],
      [`${TV_ADDR}:41000`, 'pairing', 'Lab TV'],
      [`${TV_ADDR}:5555`, 'adb', ''],
    ]);
    await shot('console-devices', t);
    for (const colorScheme of ['dark', 'light']) {
      await t.emulateMedia({ colorScheme });
      assert.deepEqual(await axeViolations(t), [], `the console with devices listed, ${colorScheme}`);
    }

    // A tunnel to it is a port on the technician's side.
    await t.click(`#devices tbody tr[data-addr="${found}"] button.open_tunnel`);
    const local = await waitFor(() => t.evaluate(() => document.querySelector('#tunnels tbody tr code.local')?.textContent), 'tunnel port');
    const port = Number(local.split(':')[1]);
    assert.equal(local, `127.0.0.1:${port}`);

    // Real bytes through it: the device's greeting, then 100000 bytes up and their answer down.
    const n = 100000;
    const result = await tcpClient(lab, port, n);
    assert.deepEqual(result, { greeting: 'device-hello\n', sent: n, back: n, same: true });
    const greeting = 'device-hello\n'.length;
    await waitFor(async () => {
      const r = await row(t, 'tunnels', 'port', String(port));
      return r && r[3] === `${n} / ${n + greeting}` && r[2].startsWith('0 open, 1 in all');
    }, 'tunnel counters', 5000);
    await shot('console-tunnel', t);

    // The user ends the session: the technician sees that and when, the tunnel and the devices
    // stay in view but greyed, and the port is gone.
    await u.click('#end');
    await waitSection(u, 'ended');
    await waitFor(async () => /^Ended by the user at \d\d:\d\d:\d\d: the agent has closed its tunnels$/
      .test(await text(t, 'status')), 'the end on the console');
    await waitFor(async () => (await row(t, 'tunnels', 'port', String(port)))?.[2].startsWith('closed, 1 in all'), 'the tunnel shown closed');
    assert.deepEqual(await t.evaluate((p) => ({
      tunnel: document.querySelector(`#tunnels tbody tr[data-port="${p}"]`).className,
      close: document.querySelector(`#tunnels tbody tr[data-port="${p}"] button.close_tunnel`).disabled,
      devices: document.getElementById('devices').className,
      actions: [...document.querySelectorAll('#agent button')].filter((b) => !b.disabled && !b.closest('#find_card')).map((b) => b.id || b.className),
    }), port), { tunnel: 'gone', close: true, devices: 'gone', actions: [] });
    const refused = await tcpClient(lab, port, 10);
    assert.match(refused.error ?? '', /ECONNREFUSED/, 'the technician port still accepts');
    assert.deepEqual(await agent.exited, { code: 0, signal: null });
    await shot('console-ended', t);
    for (const colorScheme of ['dark', 'light']) {
      await t.emulateMedia({ colorScheme });
      assert.deepEqual(await axeViolations(t), [], `the console after the end, ${colorScheme}`);
    }
    assert.deepEqual(user.errors, []);
    assert.deepEqual(tech.errors, []);

    // The service stops after the end, as the demonstration does: the console keeps the last
    // state it was told and says that the service has gone.
    const ended = await text(t, 'status');
    await svc.kill('SIGTERM');
    await waitFor(async () => (await text(t, 'svc_state')).startsWith('The development service has stopped; this is its last state, from '),
      'the console saying that the service has stopped');
    assert.equal(await text(t, 'status'), ended);
    assert.ok(await row(t, 'tunnels', 'port', String(port)), 'the last state is kept');
    assert.deepEqual(tech.errors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), []);
  }, svc, agent, device, tv);
}
