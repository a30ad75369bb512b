// A page of another origin against the real agent. Another port of 127.0.0.1 is the same site
// but another origin, the nearest a hostile page gets: it cannot show the agent's page in a
// frame, its requests that carry no Origin (a frame, a no-cors fetch) are refused,
// and they do not keep a closed page's session alive. The page itself runs under its own
// policy without a single violation.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import {
  diagnosed, launchBrowser, openPage, startAgent, startFake, stopAll, waitFor, waitSection,
} from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => stopAll(browser));

// A site on another loopback port that answers every request with html.
async function foreignSite(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Violations of the page's policy, recorded from the start of every document of the context
// (an init script runs outside the page's policy).
async function recordViolations(context) {
  await context.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
    });
  });
}

describe('another origin', { concurrency: true }, () => {
  test('cannot frame the page, and its frame and no-cors fetch are refused', async () => {
    const fake = await startFake();
    const agent = await startAgent(fake.url);
    const site = await foreignSite(`<!doctype html><title>elsewhere</title>
      <iframe id="f" src="${agent.url}"></iframe>
      <script>
        fetch('${agent.url}api/state?fetch', { mode: 'no-cors' })
          .then(() => { document.title = 'fetched'; }, () => { document.title = 'failed'; });
      </script>`);
    // The browser logs the refused frame and the failed image on purpose.
    const { page, context, errors } = await openPage(browser, null, { allow: [/.*/] });
    const consoleText = [];
    page.on('console', (m) => consoleText.push(m.text()));
    const answers = new Map(); // what the agent answered, by its kind of request
    page.on('response', (r) => {
      if (!r.url().startsWith(agent.url)) return;
      const kind = r.url().endsWith('?fetch') ? 'fetch' : 'frame';
      answers.set(kind, r.status());
    });
    try {
      await diagnosed(async () => {
        await page.goto(site.url);
        await waitFor(() => answers.size === 2 && page.title().then((t) => t !== 'elsewhere'), 'both answers');
        assert.deepEqual(Object.fromEntries(answers), { frame: 403, fetch: 403 });
        // The frame shows nothing of the page: the browser refused to display the answer.
        const frame = page.frames().find((f) => f !== page.mainFrame());
        assert.ok(frame, 'the frame exists');
        assert.equal(await frame.$('#consent').catch(() => null), null, 'the page showed inside the frame');
        assert.ok(consoleText.some((t) => /Framing .* violates .*frame-ancestors 'none'|Refused to (display .* in a frame|frame )/.test(t)),
          `no refusal to frame in the console: ${JSON.stringify(consoleText)}`);
      }, agent, fake);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await site.close();
      await agent.kill();
      await fake.kill();
    }
  });

  test('the page runs under its own policy: styles and script apply, nothing is refused', async () => {
    const fake = await startFake();
    const agent = await startAgent(fake.url);
    const { page, context, errors } = await openPage(browser, null);
    await recordViolations(context);
    try {
      await diagnosed(async () => {
        const res = await page.goto(agent.url);
        const headers = res.headers();
        assert.equal(headers['x-frame-options'], 'DENY');
        assert.match(headers['content-security-policy'], /^default-src 'self'; .*frame-ancestors 'none'$/);
        await waitSection(page, 'consent');
        await waitFor(() => page.evaluate(() => document.querySelector('#terms h2')?.textContent === 'Условия'), 'terms rendered');
        // The inline style took effect: the body has its 17 px type and the column its width.
        assert.deepEqual(await page.evaluate(() => ({
          font: getComputedStyle(document.body).fontSize,
          column: getComputedStyle(document.querySelector('main')).maxWidth,
        })), { font: '17px', column: '720px' });
        await page.fill('#name', 'Анна');
        await page.fill('#phone', '89001234567');
        await page.check('#terms_ok');
        await page.click('#sign');
        await waitSection(page, 'session');
        assert.deepEqual(await page.evaluate(() => window.violations), []);
      }, agent, fake);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await agent.kill();
      await fake.kill();
    }
  });

  // The watchdog ends a session whose page has not polled for 150 s; a foreign page's requests
  // of the state route, refused, must not count as polls.
  test('its requests of the state route do not keep a closed page\'s session', { timeout: 240000 }, async () => {
    const fake = await startFake();
    const agent = await startAgent(fake.url, { keep: false });
    const site = await foreignSite(`<!doctype html><title>elsewhere</title><script>
      setInterval(() => { fetch('${agent.url}api/state', { mode: 'no-cors' }).catch(() => {}); }, 500);
    </script>`);
    const { page, context } = await openPage(browser, null, { allow: [/.*/] });
    let refused = 0;
    page.on('response', (r) => { if (r.url().startsWith(agent.url) && r.status() === 403) refused++; });
    try {
      await page.goto(site.url);
      await waitFor(() => refused > 0, 'a refused request');
      const ended = await Promise.race([
        agent.exited,
        new Promise((resolve) => setTimeout(() => resolve(null), 175000)),
      ]);
      assert.ok(ended, `the session was still open after 175 s, with ${refused} refused requests`);
      assert.equal(ended.code, 0);
      assert.match(agent.stderr(), /the page is closed, ending the session/);
      assert.ok(refused > 100, `the foreign page kept asking: ${refused}`);
    } finally {
      await context.close();
      await site.close();
      await agent.kill();
      await fake.kill();
    }
  });
});
