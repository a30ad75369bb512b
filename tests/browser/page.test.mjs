// The page's own logic in a real browser, with the agent's routes answered by the test:
// the terms renderer, the sign rule, the code format, the status table and the polling rules.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, shownSection, stopAll, text, waitFor, waitSection, waitText } from './lib/harness.mjs';
import { openStub, TERMS } from './lib/stub.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => stopAll(browser));

// A stub page per test; its console must stay clean.
async function withStub(fn, opts) {
  const stub = await openStub(browser, opts);
  try {
    await fn(stub);
    assert.deepEqual(stub.errors, []);
  } finally {
    await stub.context.close();
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the session section shows once the agent is gone.
const CLOSED_LOOK = { status: 'Сеанс прерван', dot: 'dot', codeShown: false, endDisabled: true, err: 'Программа закрыта.' };
const closedLook = (page) => page.evaluate(() => ({
  status: document.getElementById('status').textContent,
  dot: document.getElementById('dot').className,
  codeShown: !document.getElementById('code_box').hidden,
  endDisabled: document.getElementById('end').disabled,
  err: document.getElementById('err').textContent,
}));

describe('pure pieces', { concurrency: true }, () => {
  let stub;
  before(async () => { stub = await openStub(browser); });
  after(() => stub.context.close());

  // Each rendered element as [tag, text, number of child elements].
  const render = (t) => stub.page.evaluate((s) => {
    const f = window.zrt.renderTerms(s);
    return [...f.childNodes].map((n) => [n.nodeName, n.textContent, n.childElementCount ?? -1]);
  }, t);

  const cases = [
    { name: 'a heading block holds its later lines', text: '# Условия\nи ещё строка', want: [['H2', 'Условия и ещё строка', 0]] },
    { name: 'levels two to four', text: '# a\n\n## b\n\n### c', want: [['H2', 'a', 0], ['H3', 'b', 0], ['H4', 'c', 0]] },
    { name: 'a paragraph with a heading line under it', text: 'Текст\n## Раздел', want: [['P', 'Текст', 0], ['H3', 'Раздел', 0]] },
    { name: 'four marks stay a paragraph', text: '#### четыре', want: [['P', '#### четыре', 0]] },
    { name: 'a mark without white space is ordinary', text: '#x\n##y', want: [['P', '#x', 0], ['P', '##y', 0]] },
    { name: 'a tab counts as white space', text: '##\tтаб', want: [['H3', 'таб', 0]] },
    { name: 'markup is shown as written', text: '<b>жирный</b> & "кавычки"', want: [['P', '<b>жирный</b> & "кавычки"', 0]] },
    { name: 'several blank lines are one', text: 'а\n\n  \n\t\n\nб', want: [['P', 'а', 0], ['P', 'б', 0]] },
    { name: 'blocks are trimmed', text: '   \n  # Заголовок  \n\n', want: [['H2', 'Заголовок', 0]] },
    { name: 'CRLF line breaks', text: '# Т\r\nдалее\r\n\r\nстрока\r\n## Р\r\n', want: [['H2', 'Т далее', 0], ['P', 'строка', 0], ['H3', 'Р', 0]] },
    { name: 'only white space renders nothing', text: ' \n\n \r\n', want: [] },
    // Line terminators of JavaScript that are no line breaks of the terms.
    { name: 'a heading line holding U+2028', text: 'x\n# A\u2028B', want: [['P', 'x', 0], ['H2', 'A\u2028B', 0]] },
    { name: 'a heading line holding U+2029', text: 'x\n## A\u2029B', want: [['P', 'x', 0], ['H3', 'A\u2029B', 0]] },
    { name: 'a heading line holding a lone CR', text: 'x\n### A\rB', want: [['P', 'x', 0], ['H4', 'A\rB', 0]] },
  ];
  for (const c of cases) {
    test(`renderTerms: ${c.name}`, async () => {
      assert.deepEqual(await render(c.text), c.want);
    });
  }

  test('renderTerms: the terms can add no markup, and no script runs', async () => {
    const out = await stub.page.evaluate(() => {
      const box = document.createElement('div');
      box.append(window.zrt.renderTerms('# <img src=x onerror="window.hit=1">\n\n<script>window.hit=2</script> &amp; "q"'));
      document.body.append(box);
      return { html: box.innerHTML, elements: box.querySelectorAll('img, script').length };
    });
    await sleep(100);
    assert.equal(await stub.page.evaluate(() => window.hit), undefined);
    assert.equal(out.elements, 0);
    assert.equal(out.html,
      '<h2>&lt;img src=x onerror="window.hit=1"&gt;</h2><p>&lt;script&gt;window.hit=2&lt;/script&gt; &amp;amp; "q"</p>');
  });

  test('signEnabled', async () => {
    const cases = [
      { name: 'all conditions hold', args: [true, 'Анна', '12345', 'd'], want: true },
      { name: 'five phone characters after trimming', args: [true, ' Анна ', '  12345  ', 'd'], want: true },
      { name: 'four phone characters after trimming', args: [true, 'Анна', '  1234  ', 'd'], want: false },
      { name: 'terms not accepted', args: [false, 'Анна', '12345', 'd'], want: false },
      { name: 'name of blanks only', args: [true, '  \t', '12345', 'd'], want: false },
      { name: 'no digest yet', args: [true, 'Анна', '12345', ''], want: false },
    ];
    for (const c of cases) {
      assert.equal(await stub.page.evaluate((a) => window.zrt.signEnabled(...a), c.args), c.want, c.name);
    }
  });

  test('spokenCode reads the code character by character', async () => {
    const cases = [['123456', '1 2 3 4 5 6'], ['12', '1 2'], ['', '']];
    for (const [code, want] of cases) {
      assert.equal(await stub.page.evaluate((c) => window.zrt.spokenCode(c), code), want, code);
    }
  });

  test('formatCode', async () => {
    const cases = [['123456', '123 456'], ['1234567', '123 4567'], ['123', '123 '], ['12', '12 '], ['', '']];
    for (const [code, want] of cases) {
      assert.equal(await stub.page.evaluate((c) => window.zrt.formatCode(c), code), want, code);
    }
  });
});

describe('status by phase', { concurrency: true }, () => {
  test('each phase sets the mark and the text; an unknown phase shows its own name', () => withStub(async (stub) => {
    const { page } = stub;
    const cases = [
      { phase: 'connect', mark: 'wait', text: 'Подключаемся к серверу…' },
      { phase: 'code', mark: 'wait', text: 'Ждём подключения мастера' },
      { phase: 'joined', mark: 'ok', text: 'Мастер подключён и работает' },
      { phase: 'away', mark: 'wait', text: 'Мастер отключился. Код по-прежнему действует — он может подключиться снова.' },
      { phase: 'diagnose <x>', mark: '', text: 'diagnose <x>' },
      // Names that an object has of its own accord are phases like any other.
      { phase: 'toString', mark: '', text: 'toString' },
      { phase: 'constructor', mark: '', text: 'constructor' },
      { phase: '__proto__', mark: '', text: '__proto__' },
      { phase: 'hasOwnProperty', mark: '', text: 'hasOwnProperty' },
    ];
    for (const c of cases) {
      stub.state = { phase: c.phase, streams: 0 };
      await waitSection(page, 'session');
      await waitText(page, 'status', c.text);
      const cls = await page.evaluate(() => document.getElementById('dot').className);
      assert.equal(cls, c.mark ? `dot ${c.mark}` : 'dot', c.phase);
    }
    // The plain mark takes the muted colour, the others their roles.
    const colour = () => page.evaluate(() => getComputedStyle(document.getElementById('dot')).backgroundColor);
    assert.equal(await colour(), 'rgb(93, 100, 112)');
    stub.state = { phase: 'joined', streams: 0 };
    await waitText(page, 'status', 'Мастер подключён и работает');
    assert.equal(await colour(), 'rgb(31, 157, 85)');
  }));

  test('the code box follows the code, the error line follows the error', () => withStub(async (stub) => {
    const { page } = stub;
    const codeBoxHidden = () => page.evaluate(() => document.getElementById('code_box').hidden);
    stub.state = { phase: 'code', code: '123456', error: 'сбой <b>', streams: 0 };
    await waitText(page, 'code', '123 456');
    assert.equal(await codeBoxHidden(), false);
    assert.equal(await text(page, 'err'), 'сбой <b>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#err *').length), 0);

    stub.state = { phase: 'joined', code: 'abc', streams: 0 };
    await waitText(page, 'code', 'abc ');
    assert.equal(await text(page, 'err'), '');

    stub.state = { phase: 'joined', streams: 0 };
    await waitFor(codeBoxHidden, 'code box hidden without a code');
    stub.state = { phase: 'joined', code: '', streams: 0 };
    await sleep(1300);
    assert.equal(await codeBoxHidden(), true);
  }));
});

describe('polling', { concurrency: true }, () => {
  test('each poll starts 1 s after the previous one has finished', () => withStub(async (stub) => {
    const since = Date.now();
    stub.state = { delayMs: 600, body: { phase: 'connect', streams: 0 } };
    const polls = () => stub.log.filter((e) => e.path === '/api/state' && e.at >= since);
    await waitFor(() => polls().length >= 4, 'four polls', 10000);
    // Measured from the answer's end to the next request, both as the test saw them: a pause
    // counted from the poll's start would leave only 400 ms here. The test's own event loop can
    // see a request late, never early, hence the loose upper bound.
    const p = polls();
    for (let i = 1; i < p.length; i++) {
      const pause = p[i].at - p[i - 1].doneAt;
      assert.ok(pause >= 950 && pause < 1800, `pause ${i}: ${pause} ms after the answer, want about 1000`);
    }
  }));

  for (const c of [
    { name: 'an answer that is not JSON', answer: { status: 403, body: 'forbidden\n' } },
    { name: 'no answer at all', answer: 'abort', allow: [/ERR_CONNECTION_REFUSED|Failed to load resource/] },
  ]) {
    test(`${c.name} stops polling for good with "Программа закрыта."`, () => withStub(async (stub) => {
      stub.state = { phase: 'joined', code: '123456', streams: 0 };
      await waitText(stub.page, 'status', 'Мастер подключён и работает');
      await waitText(stub.page, 'code', '123 456');
      stub.state = c.answer;
      await waitText(stub.page, 'err', 'Программа закрыта.');
      const n = stub.count('/api/state');
      stub.state = { phase: 'code', code: '999999', streams: 0 };
      await sleep(2500);
      assert.equal(stub.count('/api/state'), n, 'no poll after the failure');
      assert.equal(await shownSection(stub.page), 'session');
      // A session that has gone must not look alive: no green mark, no code to dictate, no
      // button that can do nothing.
      assert.deepEqual(await closedLook(stub.page), CLOSED_LOOK);
    }, { allow: [/status of 403/, ...(c.allow ?? [])] }));
  }

  test('"ended" stops polling for good', () => withStub(async (stub) => {
    stub.state = { phase: 'ended', streams: 0 };
    await waitSection(stub.page, 'ended');
    const n = stub.count('/api/state');
    stub.state = { phase: 'joined', streams: 0 };
    await sleep(2200);
    assert.equal(stub.count('/api/state'), n);
    assert.equal(await shownSection(stub.page), 'ended');
  }));
});

describe('terms loading', { concurrency: true }, () => {
  const failure = (msg) => `Не удалось загрузить условия: ${msg}. Проверьте интернет и перезапустите программу.`;

  test('a failure status shows its body in the failure text, and the load is retried until it works', () => withStub(async (stub) => {
    stub.consent = { status: 502, body: 'Нет связи с сервером: EOF\n' };
    await waitText(stub.page, 'terms', failure('Нет связи с сервером: EOF'));
    await waitFor(() => stub.count('/api/consent') >= 3, 'retries about once a second');
    stub.consent = { body: TERMS };
    await waitFor(() => stub.page.evaluate(() => document.querySelector('#terms h2')?.textContent === 'Условия'), 'terms shown');
    const n = stub.count('/api/consent');
    await sleep(1500);
    assert.equal(stub.count('/api/consent'), n, 'no load once a digest is stored');
  }, { allow: [/status of 502/] }));

  test('an answer with a digest but without text shows the failure text and is not loaded again', () => withStub(async (stub) => {
    stub.consent = { body: { sha256: 'd1' } };
    await waitFor(async () => (await text(stub.page, 'terms')).startsWith('Не удалось загрузить условия: '), 'failure text');
    assert.match(await text(stub.page, 'terms'), /\. Проверьте интернет и перезапустите программу\.$/);
    await sleep(1500);
    assert.equal(stub.count('/api/consent'), 1);
  }));

  test('an answer without a digest shows the terms, loads them at every poll, and never enables signing', () => withStub(async (stub) => {
    stub.consent = { body: { text: 'Только текст' } };
    await waitText(stub.page, 'terms', 'Только текст');
    await stub.page.fill('#name', 'Анна');
    await stub.page.fill('#phone', '12345');
    await stub.page.check('#terms_ok');
    await waitFor(() => stub.count('/api/consent') >= 3, 'repeated loads');
    assert.equal(await stub.page.isDisabled('#sign'), true);
  }));

  test('a load that never ends is not stacked up by later polls, and polling goes on', () => withStub(async (stub) => {
    stub.consent = 'stall';
    await waitFor(() => stub.count('/api/state') >= 4, 'polls go on', 10000);
    assert.equal(stub.count('/api/consent'), 1);
    assert.equal(await text(stub.page, 'terms'), 'Загружаем условия…');
  }));
});

describe('form and buttons', { concurrency: true }, () => {
  test('the page works on any path, since it asks the routes from the root', () => withStub(async (stub) => {
    await waitFor(() => stub.page.evaluate(() => document.querySelector('#terms h2')?.textContent === 'Условия'), 'terms');
    const apiCalls = new Set(stub.log.filter((e) => e.path.includes('api/')).map((e) => e.path));
    assert.deepEqual([...apiCalls].sort(), ['/api/consent', '/api/state']);
  }, { path: '/a/b/c' }));

  test('the sign button follows the acceptance box, the name, the phone and the digest', () => withStub(async (stub) => {
    const { page } = stub;
    await waitFor(() => page.evaluate(() => !!document.querySelector('#terms h2')), 'terms');
    const disabled = () => page.isDisabled('#sign');
    assert.equal(await disabled(), true);
    await page.fill('#name', '  ');
    await page.fill('#phone', ' 1234 ');
    await page.check('#terms_ok');
    assert.equal(await disabled(), true, 'blank name, four phone characters');
    await page.fill('#name', 'Анна');
    assert.equal(await disabled(), true, 'four phone characters');
    await page.fill('#phone', ' 12345 ');
    assert.equal(await disabled(), false);
    await page.check('#grey');
    await page.uncheck('#grey');
    assert.equal(await disabled(), false, 'the extra-apps box does not count');
    await page.uncheck('#terms_ok');
    assert.equal(await disabled(), true);
  }));

  test('a sign request that gets no answer leaves the button disabled and shows nothing', () => withStub(async (stub) => {
    const { page } = stub;
    stub.sign = 'abort';
    await waitFor(() => page.evaluate(() => !!document.querySelector('#terms h2')), 'terms');
    await page.fill('#name', 'Анна');
    await page.fill('#phone', '12345');
    await page.check('#terms_ok');
    await page.click('#sign');
    await waitFor(() => stub.count('/api/sign') === 1, 'sign request');
    await sleep(300);
    assert.equal(await page.isDisabled('#sign'), true);
    assert.equal(await text(page, 'sign_err'), '');
    await page.fill('#phone', '123456');
    assert.equal(await page.isDisabled('#sign'), false);
  }, { allow: [/ERR_CONNECTION_REFUSED|Failed to load resource/] }));

  test('an end request answered with an error still shows the ended section until the next poll', () => withStub(async (stub) => {
    const { page } = stub;
    stub.state = { phase: 'joined', streams: 0 };
    stub.end = { status: 403, body: 'forbidden\n' };
    await waitSection(page, 'session');
    // Hold the next polls back so that the ended section can be seen before one returns.
    stub.state = { delayMs: 800, body: { phase: 'joined', streams: 0 } };
    await sleep(1200);
    await page.click('#end');
    await waitSection(page, 'ended', 2000);
    await waitSection(page, 'session', 4000);
    assert.equal(stub.count('/api/end'), 1);
  }, { allow: [/status of 403/] }));
});
