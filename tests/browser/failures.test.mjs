// What the user sees when something goes wrong, against the real agent and the fake service:
// terms that cannot be loaded (and the retry), a refused signature, markup in the terms, the
// agent's connection-lost text, and the agent going away.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  diagnosed, launchBrowser, openPage, shownSection, startAgent, startFake, stopAll, text, waitFor, waitSection,
  waitText,
} from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => stopAll(browser));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const termsShown = (page) => waitFor(
  () => page.evaluate(() => document.querySelector('#terms h2')?.textContent === 'Условия'), 'terms shown');
const FAILURE = /^Не удалось загрузить условия: Нет связи с сервером: .+\. Проверьте интернет и перезапустите программу\.$/s;

// A fake service, an agent on it and the page; everything is stopped afterwards, also on failure.
async function session(fn, { allow = [], fake: fakeOpts, beforeAgent } = {}) {
  const fake = await startFake(fakeOpts);
  let agent;
  let ctx;
  try {
    if (beforeAgent) await beforeAgent(fake);
    agent = await startAgent(fake.url);
    const { page, context, errors } = await openPage(browser, agent.url, { allow });
    ctx = context;
    await diagnosed(() => fn({ fake, agent, page }), agent, fake);
    assert.deepEqual(errors, []);
  } finally {
    await ctx?.close();
    await agent?.kill();
    await fake.kill();
  }
}

async function fillForm(page) {
  await page.fill('#name', 'Анна');
  await page.fill('#phone', '89001234567');
  await page.check('#terms_ok');
}

describe('terms', { concurrency: true }, () => {
  test('an answer that is not JSON shows the failure text; the page retries until it works', () => session(async ({ fake, page }) => {
    await waitSection(page, 'consent');
    await waitFor(async () => FAILURE.test(await text(page, 'terms')), 'failure text');
    await fillForm(page);
    assert.equal(await page.isDisabled('#sign'), true, 'no digest, no signing');
    const before = (await fake.requests()).filter((r) => r.path === '/api/consent/text').length;
    await fake.reset();
    await termsShown(page);
    const after = (await fake.requests()).filter((r) => r.path === '/api/consent/text').length;
    assert.ok(after > before, 'loaded again after the failure');
    // The form kept its values; loading the terms re-evaluates the button.
    assert.equal(await page.isDisabled('#sign'), false);
  }, {
    allow: [/status of 502/],
    beforeAgent: (fake) => fake.setTerms({ status: 200, body: 'Условия временно недоступны', content_type: 'text/plain' }),
  }));

  test('a service that is down shows the failure text until it is back', async () => {
    // Learn a free port from a fake that is then stopped; the agent starts towards it.
    const first = await startFake();
    const { port, url } = first;
    await first.kill();
    const agent = await startAgent(url);
    let second;
    const { page, context, errors } = await openPage(browser, agent.url, { allow: [/status of 502/] });
    try {
      await waitSection(page, 'consent');
      await waitFor(async () => FAILURE.test(await text(page, 'terms')), 'failure text');
      second = await startFake({ port });
      await termsShown(page);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await agent.kill();
      await second?.kill();
    }
  });

  test('markup in the terms is shown as text', () => session(async ({ page }) => {
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#terms h2, #terms p').length === 3), 'terms');
    const got = await page.evaluate(() => ({
      blocks: [...document.getElementById('terms').children].map((e) => [e.tagName, e.textContent]),
      injected: document.querySelectorAll('#terms b, #terms img, #terms script').length,
      hit: window.hit,
    }));
    assert.deepEqual(got.blocks, [
      ['H2', '<b>Жирные</b> условия'],
      ['P', '<img src=x onerror="window.hit=1">'],
      ['P', '&amp; <script>window.hit=2</script>'],
    ]);
    assert.equal(got.injected, 0);
    assert.equal(got.hit, undefined);
  }, {
    beforeAgent: (fake) => fake.setTerms({
      status: 200,
      body: JSON.stringify({
        text: '# <b>Жирные</b> условия\n\n<img src=x onerror="window.hit=1">\n&amp; <script>window.hit=2</script>',
        sha256: 'abc',
      }),
    }),
  }));
});

describe('signing and the session', { concurrency: true }, () => {
  test('a refused signature shows "Ошибка: " and the reason; the user can sign again', () => session(async ({ fake, page }) => {
    await fake.setSign({ status: 403, body: 'нет', content_type: 'text/plain' });
    await termsShown(page);
    await fillForm(page);
    await page.click('#sign');
    await waitText(page, 'sign_err', 'Ошибка: нет');
    assert.equal(await shownSection(page), 'consent');
    assert.equal(await page.isDisabled('#sign'), false, 're-evaluated after the refusal');
    assert.equal(await page.inputValue('#name'), 'Анна');

    await fake.reset();
    await page.click('#sign');
    await waitSection(page, 'session');
    assert.equal(await text(page, 'sign_err'), '');
  }, { allow: [/status of 400/] }));

  test('the agent\'s connection-lost text shows in the error line, and goes when the technician joins', () => session(async ({ fake, page }) => {
    await termsShown(page);
    await fillForm(page);
    await page.click('#sign');
    await waitFor(async () => (await fake.agents()).some((a) => a.open), 'control connection');
    await fake.send({ type: 'code', code: '654321', data: { token: 't' } });
    await waitText(page, 'code', '654 321');
    // The next dial is refused, so that the text stays for a pause or two before it clears.
    await fake.agentMode({ mode: 'refuse', status: 503, once: true });
    await fake.drop();
    await waitFor(async () => /^Нет связи с сервером, переподключаемся… \(.*\)$/s.test(await text(page, 'err')), 'connection-lost text');
    assert.equal(await shownSection(page), 'session');
    await waitFor(async () => (await fake.agents()).some((a) => a.open && a.index > 0), 'a new connection', 10000);
    await fake.send({ type: 'joined' });
    await waitText(page, 'status', 'Мастер подключён и работает');
    await waitText(page, 'err', '');
  }));

  test('"Программа закрыта." when the agent exits while the session shows; polling stops', () => session(async ({ agent, fake, page }) => {
    await termsShown(page);
    await fillForm(page);
    await page.click('#sign');
    await waitSection(page, 'session');
    await waitFor(async () => (await fake.agents()).some((a) => a.open), 'control connection');
    await fake.send({ type: 'code', code: '123456', data: { token: 't' } });
    await fake.send({ type: 'joined' });
    await waitText(page, 'status', 'Мастер подключён и работает');
    await waitText(page, 'code', '123 456');
    const polls = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/state')) polls.push(Date.now()); });
    await agent.kill();
    await waitText(page, 'err', 'Программа закрыта.');
    const n = polls.length;
    await sleep(2200);
    assert.equal(polls.length, n, 'no poll after the failed one');
    assert.equal(await shownSection(page), 'session');
    // Nothing of a live session is left: the plain mark, no code to dictate, no end button.
    const look = await page.evaluate(() => ({
      status: document.getElementById('status').textContent,
      dot: document.getElementById('dot').className,
      code: document.getElementById('code_box').hidden,
      end: document.getElementById('end').disabled,
    }));
    assert.deepEqual(look, { status: 'Сеанс прерван', dot: 'dot', code: true, end: true });
  }, { allow: [/ERR_CONNECTION_REFUSED/] }));

  test('the page does not change when the agent exits while the consent section shows', () => session(async ({ agent, page }) => {
    await termsShown(page);
    await agent.kill();
    await waitText(page, 'err', 'Программа закрыта.');
    assert.equal(await shownSection(page), 'consent');
    assert.equal(await page.isVisible('#err'), false);
  }, { allow: [/ERR_CONNECTION_REFUSED/] }));
});
