// The whole session against the real agent and the fake service, driven by keyboard only:
// terms, form, signing, the code, the technician's coming and going, and the end. Every
// section is checked with axe-core in both colour schemes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  axeViolations, diagnosed, launchBrowser, openPage, pageSource, shownSection, startAgent, startFake, stopAll,
  text, waitFor, waitSection, waitText,
} from './lib/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => stopAll(browser));

async function assertAccessible(page, section) {
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await axeViolations(page), [], `${section}, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// The element that has the keyboard focus, and whether its focus ring shows.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const s = getComputedStyle(el);
  return { id: el.id, ring: el.matches(':focus-visible') && s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 };
});

async function tabTo(page, id) {
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (f.id === id) {
      assert.ok(f.ring, `focus ring on #${id}`);
      return;
    }
  }
  throw new Error(`#${id} not reached with Tab`);
}

test('the agent serves this page unchanged', async () => {
  const fake = await startFake();
  const agent = await startAgent(fake.url);
  try {
    const r = await fetch(agent.url + 'anything');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(await r.text(), pageSource(), 'rebuild the agent after changing the page');
  } finally {
    await agent.kill();
    await fake.kill();
  }
});

test('from the terms to the end, by keyboard', async () => {
  const fake = await startFake();
  const agent = await startAgent(fake.url);
  // After the end the agent exits, and the page's next poll fails on purpose.
  const { page, errors } = await openPage(browser, agent.url, { allow: [/ERR_CONNECTION_REFUSED/] });
  await diagnosed(async () => {
    await waitSection(page, 'consent');
    await waitFor(() => page.evaluate(() => document.querySelector('#terms h2')?.textContent === 'Условия'), 'terms rendered');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#terms h3').length), 2);
    await assertAccessible(page, 'consent');

    // Blanks around the values are sent as typed.
    const name = '  Иван Петров ';
    const phone = ' +7 900 000-00-00  ';
    await tabTo(page, 'name');
    await page.keyboard.type(name);
    await tabTo(page, 'phone');
    await page.keyboard.type(phone);
    await tabTo(page, 'terms_ok');
    assert.equal(await page.isDisabled('#sign'), true);
    await page.keyboard.press('Space');
    await tabTo(page, 'grey');
    await page.keyboard.press('Space');
    await tabTo(page, 'sign');
    assert.equal(await page.isDisabled('#sign'), false);
    await page.keyboard.press('Enter');

    await waitFor(async () => (await fake.agents()).some((a) => a.open), 'control connection');
    const [dial] = await fake.agents();
    assert.equal(dial.target.split('?')[0], '/ws/agent');
    assert.equal(dial.query.consent, 'consent-1');

    const signs = (await fake.requests()).filter((r) => r.path === '/api/consent');
    assert.equal(signs.length, 1);
    assert.equal(signs[0].method, 'POST');
    assert.equal(signs[0].headers['content-type'], 'application/json');
    const { sha256: digest } = await (await fetch(`${agent.url}api/consent`)).json();
    assert.ok(digest, 'the fake serves a digest');
    assert.equal(signs[0].body, JSON.stringify({ name, phone, text_sha256: digest, accepted_terms: true, grey: true }));

    await waitSection(page, 'session');
    await waitText(page, 'status', 'Подключаемся к серверу…');
    assert.equal(await page.evaluate(() => document.getElementById('code_box').hidden), true);

    await fake.send({ type: 'code', code: '123456', data: { token: 't' } });
    await waitText(page, 'code', '123 456');
    await waitText(page, 'status', 'Ждём подключения мастера');
    assert.equal(await page.evaluate(() => document.getElementById('code_box').hidden), false);
    await assertAccessible(page, 'session');

    await fake.send({ type: 'joined' });
    await waitText(page, 'status', 'Мастер подключён и работает');
    assert.equal(await page.evaluate(() => document.getElementById('dot').className), 'dot ok');

    await fake.send({ type: 'operator_off' });
    await waitText(page, 'status', 'Мастер отключился. Код по-прежнему действует — он может подключиться снова.');
    assert.equal(await page.evaluate(() => document.getElementById('dot').className), 'dot wait');
    assert.equal(await text(page, 'code'), '123 456');

    await tabTo(page, 'end');
    await page.keyboard.press('Enter');
    await waitSection(page, 'ended');
    await assertAccessible(page, 'ended');

    const exit = await Promise.race([agent.exited, new Promise((r) => setTimeout(() => r('still running'), 5000))]);
    assert.deepEqual(exit, { code: 0, signal: null });
    const sent = (await fake.messages()).map((m) => m.data);
    assert.ok(sent.includes('{"type":"end"}'), `messages: ${JSON.stringify(sent)}`);

    // The poll after the exit fails; the ended section stays.
    await waitFor(async () => (await text(page, 'err')) === 'Программа закрыта.', 'failed poll');
    assert.equal(await shownSection(page), 'ended');
    assert.deepEqual(errors, []);
  }, agent, fake);
  await page.context().close();
  await fake.kill();
});
