// The page from the source tree, served to the browser by request interception, with the
// agent's routes answered by the test. No process and no socket is involved, so the cases that
// the real agent cannot produce (a phase it does not know, a stalled or odd answer) are easy.
//
//   const stub = await openStub(browser);
//   stub.state = { phase: 'mystery', streams: 0 };
//   await waitText(stub.page, 'status', 'mystery');
import { openPage, pageSource } from './harness.mjs';

// An origin nobody listens on: every request to it is answered below.
export const STUB_ORIGIN = 'http://127.0.0.1:9';

export const TERMS = { text: '# Условия\n\nПервый пункт.', sha256: 'd1' };

function reply(route, a) {
  if (a === 'abort') return route.abort('connectionrefused');
  if (a === 'stall') return undefined; // never answered; the context's close drops it
  const body = typeof a.body === 'string' ? a.body : JSON.stringify(a.body);
  return route.fulfill({ status: a.status ?? 200, contentType: 'text/plain; charset=utf-8', body });
}

// opts: those of openPage, and `path`, where the page is opened (the agent serves it on every path).
export async function openStub(browser, opts = {}) {
  const { page, context, errors } = await openPage(browser, null, opts);
  const stub = {
    page,
    context,
    errors,
    // What each route answers: a value for the body, or { status, body, delayMs }, or
    // 'abort' / 'stall'. The state may also be a function of the request count.
    state: { phase: 'consent', streams: 0 },
    consent: { body: TERMS },
    sign: { body: 'ok' },
    end: { body: 'ok' },
    log: [], // [{ path, method, at, body, doneAt }] in request order; doneAt once answered
  };
  const answers = {
    '/api/state': () => (typeof stub.state === 'function' ? stub.state() : stub.state),
    '/api/consent': () => stub.consent,
    '/api/sign': () => stub.sign,
    '/api/end': () => stub.end,
  };
  await context.route(`${STUB_ORIGIN}/**`, async (route) => {
    const req = route.request();
    const { pathname } = new URL(req.url());
    const entry = { path: pathname, method: req.method(), at: Date.now(), body: req.postData() };
    stub.log.push(entry);
    const pick = answers[pathname];
    if (!pick) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageSource() });
    }
    let a = pick();
    if (a && typeof a === 'object' && !('body' in a) && !('status' in a) && !('delayMs' in a)) a = { body: a };
    if (a?.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
    try {
      await reply(route, a);
      entry.doneAt = Date.now();
    } catch {
      // the page went away while the answer was on its way
    }
  });
  await page.goto(`${STUB_ORIGIN}${opts.path ?? '/'}`);
  stub.count = (p) => stub.log.filter((e) => e.path === p).length;
  return stub;
}
