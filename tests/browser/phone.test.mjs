// The page on a phone and at the keyboard, and the state it is left in when the agent has
// gone, with the agent's routes answered by the test: long words wrap inside their cards, the
// code stays on one line from 320 px, a refused signature's reason is scrolled into view, the
// focus follows a successful signature, Enter signs, the code is read out digit by digit, and
// every state is axe-clean in both colour schemes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeViolations, launchBrowser, stopAll, text, waitFor, waitSection, waitText } from './lib/harness.mjs';
import { openStub } from './lib/stub.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => stopAll(browser));

const PHONE = { width: 390, height: 844 };

async function withStub(fn, opts) {
  const stub = await openStub(browser, opts);
  try {
    await fn(stub);
    assert.deepEqual(stub.errors, []);
  } finally {
    await stub.context.close();
  }
}

async function fillForm(page, phone = '+7 900 123-45-67') {
  await waitFor(() => page.evaluate(() => !!document.querySelector('#terms h2')), 'terms');
  await page.fill('#name', 'Анна');
  await page.fill('#phone', phone);
  await page.check('#terms_ok');
}

async function assertAxeClean(page, what) {
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await axeViolations(page), [], `${what}, ${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// How far the page and each card reach beyond the window, in CSS pixels (0: not at all).
const overflow = (page) => page.evaluate(() => {
  const doc = document.documentElement;
  const out = { page: Math.max(0, doc.scrollWidth - doc.clientWidth) };
  for (const c of document.querySelectorAll('.card:not([hidden])')) out[c.id] = Math.max(0, c.scrollWidth - c.clientWidth);
  return out;
});

describe('long words', { concurrency: true }, () => {
  const word = 'Ж'.repeat(2000);
  const cases = [
    { name: 'in the session error line', state: { phase: 'connect', error: word, streams: 0 }, section: 'session', id: 'err' },
    { name: 'as an unknown phase', state: { phase: 'x'.repeat(2000), streams: 0 }, section: 'session', id: 'status' },
    { name: 'as a code', state: { phase: 'code', code: '9'.repeat(2000), streams: 0 }, section: 'session', id: 'code' },
    { name: 'in the terms', consent: { body: { text: `# ${word}\n\n${word}`, sha256: 'd' } }, section: 'consent', id: 'terms' },
    { name: 'in a refused signature', sign: { status: 400, body: word }, section: 'consent', id: 'sign_err' },
  ];
  for (const c of cases) {
    test(`wrap inside their card on a 390 px phone: ${c.name}`, () => withStub(async (stub) => {
      const { page } = stub;
      if (c.state) stub.state = c.state;
      if (c.consent) stub.consent = c.consent;
      if (c.sign) stub.sign = c.sign;
      await waitSection(page, c.section);
      if (c.sign) {
        await fillForm(page);
        await page.click('#sign');
      }
      await waitFor(async () => (await text(page, c.id)).length >= 2000, `the long text in #${c.id}`);
      assert.deepEqual(await overflow(page), { page: 0, [c.section]: 0 });
    }, { viewport: PHONE, allow: [/status of 400/] }));
  }
});

describe('the code', { concurrency: true }, () => {
  // A window at 200 % zoom lays the page out at half its width: 640 px → 320 px.
  const cases = [
    { width: 320, scale: 1 }, { width: 320, scale: 2 }, { width: 360, scale: 3 },
    { width: 390, scale: 3 }, { width: 640, scale: 2 }, { width: 1000, scale: 1 },
  ];
  test('stays on one line from 320 px wide, at any pixel density', async () => {
    for (const c of cases) {
      await withStub(async (stub) => {
        stub.state = { phase: 'code', code: '123456', streams: 0 };
        await waitText(stub.page, 'code', '123 456');
        const m = await stub.page.evaluate(() => {
          const el = document.getElementById('code');
          const s = getComputedStyle(el);
          return { height: el.getBoundingClientRect().height, line: parseFloat(s.lineHeight), font: parseFloat(s.fontSize) };
        });
        assert.ok(m.height < 1.5 * m.line, `${c.width} px ×${c.scale}: ${m.height} px high, lines of ${m.line} px`);
        assert.ok(m.font >= 36, `${c.width} px: the code at ${m.font} px is too small to read out`);
        assert.deepEqual(await overflow(stub.page), { page: 0, session: 0 }, `${c.width} px`);
      }, { viewport: { width: c.width, height: 700 }, deviceScaleFactor: c.scale });
    }
  });

  test('is read out digit by digit', () => withStub(async (stub) => {
    stub.state = { phase: 'code', code: '123456', streams: 0 };
    await waitText(stub.page, 'code', '123 456');
    const tree = await stub.page.locator('#code_box').ariaSnapshot();
    assert.match(tree, /group "Продиктуйте мастеру код: 1 2 3 4 5 6"/);
    assert.doesNotMatch(tree, /123 456/, 'the two groups are read as numbers');
    stub.state = { phase: 'code', code: '654321', streams: 0 };
    await waitText(stub.page, 'code', '654 321');
    assert.match(await stub.page.locator('#code_box').ariaSnapshot(), /group "Продиктуйте мастеру код: 6 5 4 3 2 1"/);
  }));
});

describe('signing on a phone and by keyboard', { concurrency: true }, () => {
  test('a refusal scrolls its reason into view', () => withStub(async (stub) => {
    const { page } = stub;
    // Long enough to reach below the window when the button is in its middle.
    stub.sign = { status: 400, body: 'Проверьте номер телефона: '.repeat(12) };
    await fillForm(page);
    await page.evaluate(() => document.getElementById('sign').scrollIntoView({ block: 'center' }));
    await page.click('#sign');
    await waitFor(async () => (await text(page, 'sign_err')).startsWith('Ошибка: '), 'refusal shown');
    await waitFor(() => page.evaluate(() => {
      const r = document.getElementById('sign_err').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    }), 'the whole reason in view', 2000);
  }, { viewport: { width: 390, height: 420 }, allow: [/status of 400/] }));

  test('after a successful signature the focus is on the status line', () => withStub(async (stub) => {
    const { page } = stub;
    stub.state = () => (stub.count('/api/sign') ? { phase: 'connect', streams: 0 } : { phase: 'consent', streams: 0 });
    await fillForm(page);
    await page.click('#sign');
    await waitSection(page, 'session');
    await waitFor(() => page.evaluate(() => document.activeElement?.id === 'status'), 'focus on #status');
    // Polls that follow leave the focus where the user has put it.
    await page.focus('#end');
    await new Promise((r) => setTimeout(r, 1300));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'end');
  }, { viewport: PHONE }));

  test('Enter in the name or the phone field signs when the button would', () => withStub(async (stub) => {
    const { page } = stub;
    stub.sign = { status: 400, body: 'нет' };
    await fillForm(page, '1234');
    await page.press('#phone', 'Enter');
    await page.press('#name', 'Enter');
    assert.equal(stub.count('/api/sign'), 0, 'the button is disabled: four phone characters');
    await page.fill('#phone', '12345');
    await page.press('#phone', 'Enter');
    await waitText(page, 'sign_err', 'Ошибка: нет');
    await page.press('#name', 'Enter');
    await waitFor(() => stub.count('/api/sign') === 2, 'a second signature from the name field');
    // Not from the boxes: Enter there is no way to sign.
    await page.focus('#grey');
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(stub.count('/api/sign'), 2);
    const sent = JSON.parse(stub.log.find((e) => e.path === '/api/sign').body);
    assert.equal(sent.phone, '12345');
  }, { allow: [/status of 400/] }));
});

describe('every state in both colour schemes, at phone width', { concurrency: true }, () => {
  const states = [
    { name: 'consent, refused', section: 'consent', state: { phase: 'consent', streams: 0 }, sign: { status: 400, body: 'нет' } },
    { name: 'joined, with the code and an error', section: 'session', state: { phase: 'joined', code: '123456', error: 'Нет связи с сервером, переподключаемся… (x)', streams: 1 } },
    { name: 'the agent has gone', section: 'session', state: { phase: 'joined', code: '123456', streams: 0 }, then: 'abort' },
    { name: 'ended', section: 'ended', state: { phase: 'ended', streams: 0 } },
  ];
  for (const c of states) {
    test(`axe finds nothing: ${c.name}`, () => withStub(async (stub) => {
      const { page } = stub;
      stub.state = c.state;
      if (c.sign) stub.sign = c.sign;
      await waitSection(page, c.section);
      if (c.sign) {
        await fillForm(page);
        await page.click('#sign');
        await waitText(page, 'sign_err', 'Ошибка: нет');
      }
      if (c.then) {
        await waitText(page, 'code', '123 456');
        stub.state = c.then;
        await waitText(page, 'err', 'Программа закрыта.');
        assert.equal(await page.isDisabled('#end'), true);
      }
      await assertAxeClean(page, c.name);
    }, { viewport: PHONE, allow: [/status of 400/, /ERR_CONNECTION_REFUSED|Failed to load resource/] }));
  }
});
