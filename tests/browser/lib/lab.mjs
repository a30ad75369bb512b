// A home network made of network namespaces, for browser tests that scan and tunnel: nothing
// they send can reach a real network. Needs root; `labUnavailable()` says why not, for a skip.
//
//   home  lan1 192.168.77.2/24 ── eth0 192.168.77.10/24  dev (fake devices: the echo device
//                                      192.168.77.11/24       on .10, the lab's TV on .11)
//
// Both namespaces have loopback up, IPv6 off and no default route; home has the route to the
// mDNS group that its browse needs, so the TV is found by mDNS as well. The names follow the C++
// lab's "zrt-<pid>-<n>-<tag>", so a later lab run removes them if this process dies first.
//
//   const lab = makeLab();            // in before()
//   startProcess(bin, args, re, what, { netns: lab.home });
//   const browser = await launchBrowser({ executablePath: lab.chromiumIn(lab.home) });
//   lab.down();                       // in after()
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CHROMIUM } from './harness.mjs';

export const HOME_ADDR = '192.168.77.2';
export const DEVICE_ADDR = '192.168.77.10';
export const TV_ADDR = '192.168.77.11';

function ip(...args) {
  return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

let why;
export function labUnavailable() {
  if (why !== undefined) return why;
  if (process.getuid?.() !== 0) return (why = 'network namespace lab needs root');
  const probe = `zrt-${process.pid}-probe`;
  try {
    ip('netns', 'add', probe);
    ip('netns', 'del', probe);
    why = '';
  } catch (e) {
    why = `\`ip netns add\` failed: ${e.stderr?.toString().trim() || e.message}`;
  }
  return why;
}

let seq = 0;

export function makeLab() {
  const names = [];
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'zrt-lab-'));
  const namespace = (tag) => {
    const name = `zrt-${process.pid}-${++seq}-${tag}`;
    ip('netns', 'add', name);
    names.push(name);
    // Off before any link exists, so no router or neighbour chatter starts.
    ip('netns', 'exec', name, 'sysctl', '-qw', 'net.ipv6.conf.all.disable_ipv6=1', 'net.ipv6.conf.default.disable_ipv6=1');
    ip('-n', name, 'link', 'set', 'lo', 'up');
    return name;
  };
  const lab = {
    home: '',
    dev: '',
    // An executable that runs Chromium inside ns, for launchBrowser.
    chromiumIn(ns) {
      const f = path.join(tmp, `chromium-${ns}`);
      writeFileSync(f, `#!/bin/sh\nexec ip netns exec ${ns} ${CHROMIUM} "$@"\n`);
      chmodSync(f, 0o755);
      return f;
    },
    down() {
      for (const n of names.splice(0)) {
        try { ip('netns', 'del', n); } catch { /* already gone */ }
        rmSync(`/etc/netns/${n}`, { recursive: true, force: true });
      }
      rmSync(tmp, { recursive: true, force: true });
    },
  };
  try {
    lab.home = namespace('home');
    lab.dev = namespace('dev');
    // The veth is made inside home with its peer placed straight into the device's namespace.
    ip('-n', lab.home, 'link', 'add', 'lan1', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', lab.dev);
    ip('-n', lab.home, 'addr', 'add', `${HOME_ADDR}/24`, 'dev', 'lan1');
    ip('-n', lab.dev, 'addr', 'add', `${DEVICE_ADDR}/24`, 'dev', 'eth0');
    ip('-n', lab.dev, 'addr', 'add', `${TV_ADDR}/24`, 'dev', 'eth0');
    ip('-n', lab.home, 'link', 'set', 'lan1', 'up');
    ip('-n', lab.dev, 'link', 'set', 'eth0', 'up');
    ip('-n', lab.home, 'route', 'add', '224.0.0.0/4', 'dev', 'lan1');
  } catch (e) {
    lab.down();
    throw e;
  }
  return lab;
}
