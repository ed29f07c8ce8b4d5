// Drives the Debian chromium (headless, a new empty profile, no network but loopback) over the
// admin server's list, an endpoint's page and the badges, at a desktop window (1280x900) and a
// phone's (390x844): a table on the one and cards without sideways scrolling on the other, the
// sparklines with one mark a result, pages of 100 over thousands of endpoints, the view kept in
// the address (a shared link and the back button restore it), held and pending endpoints shown
// as such, the endpoint's chart from InfluxDB and the note when InfluxDB is away, badges parsed
// as SVG, and hostile names and texts shown as text everywhere. Screenshots go to OUT_DIR.
//
// node status_views.mjs BASE_URL AWAY_URL OUT_DIR EXPECTED_JSON
//   BASE_URL: the admin server with InfluxDB; AWAY_URL: the same view, InfluxDB unreachable.
//   EXPECTED_JSON: {"total", "hostile", "hostile_label", "spark": {name: marks}, "held",
//                   "pending", "history": {name, status, uptime24h, buckets, recent}}
// Prints one line per check; exits 1 on the first failure.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [baseUrl, awayUrl, outDir, expectedJson] = process.argv.slice(2);
const expected = JSON.parse(expectedJson);
const WAIT = 20000;
const CRITICAL = 'rgb(198, 40, 40)';

function check(cond, what) {
  if (!cond) throw new Error(what);
  console.log(`ok - ${what}`);
}

async function until(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: WAIT, polling: 50 });
  } catch (e) {
    throw new Error(`${what}: ${e.message.split('\n')[0]}`);
  }
}

async function shot(page, name) {
  // The window as a person sees it first; the endpoint's page whole.
  await page.screenshot({ path: path.join(outDir, name), fullPage: name.startsWith('endpoint') });
}

const rowNames = (page) => page.$$eval('#endpoints tbody tr.endpoint td.name', (tds) => tds.map((t) => t.textContent));
const noSideways = (page) => page.evaluate(() =>
  document.documentElement.scrollWidth <= window.innerWidth && document.body.scrollWidth <= window.innerWidth);
const untouched = (page) => page.evaluate(() => window.__pwned === undefined &&
  document.querySelectorAll('main img, #endpoints img, #endpoints script, #facts img, #facts script, h1 *').length === 0);

fs.mkdirSync(outDir, { recursive: true });
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-chromium-'));
const root = typeof process.getuid === 'function' && process.getuid() === 0;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !root,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: WAIT,
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const origins = [new URL(baseUrl).origin, new URL(awayUrl).origin];
  const elsewhere = [];
  page.on('request', (r) => { if (!origins.some((o) => r.url().startsWith(o))) elsewhere.push(r.url()); });

  // --- The desktop window: a table, grouped, paged, the view in the address.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(baseUrl, { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.querySelectorAll('#endpoints tbody tr.endpoint').length === 100, null,
              'the first page of 100');
  check(await page.$eval('#endpoints thead', (t) => getComputedStyle(t).display) !== 'none' &&
        await page.$eval('#endpoints tbody tr.endpoint', (t) => getComputedStyle(t).display) === 'table-row',
        'a table at 1280');
  check((await page.textContent('#page-info')) === `1\u2013100 of ${expected.total}`, 'page 1 of the whole list');
  const groups = await page.$$eval('#endpoints tr.group', (rs) => rs.map((r) => r.textContent));
  check(groups[0] === 'critical', `grouped by status, the worst first (${groups.join(', ')})`);
  await shot(page, 'list-1280.png');

  const first = await rowNames(page);
  await page.click('#next');
  await until(page, () => document.getElementById('page-info').textContent.startsWith('101\u2013200 of'), null,
              'the next page');
  const second = await rowNames(page);
  check(second.length === 100 && !second.some((n) => first.includes(n)), 'the next page holds the next 100');
  check(new URL(page.url()).searchParams.get('offset') === '100', 'the page in the address');
  await page.goBack();
  await until(page, () => document.getElementById('page-info').textContent.startsWith('1\u2013100 of'), null,
              'back to the first page');
  check(JSON.stringify(await rowNames(page)) === JSON.stringify(first), 'the back button restores the first page');

  // Keyboard: the counts are buttons; Enter on "critical" filters.
  await page.focus('button.count[data-status="critical"]');
  await page.keyboard.press('Enter');
  await until(page, () => [...document.querySelectorAll('#endpoints tbody tr.endpoint')].every((r) => r.dataset.status === 'critical'),
              null, 'the critical count by keyboard');
  check(new URL(page.url()).searchParams.get('status') === 'critical', 'the status in the address');

  // A shared link with a filter, an order and a page gives that view.
  const shared = new URL(baseUrl);
  shared.searchParams.set('status', 'ok');
  shared.searchParams.set('q', 'site-4');
  shared.searchParams.set('sort', 'name');
  shared.searchParams.set('offset', '100');
  await page.goto(shared.toString(), { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.getElementById('page-info').textContent.startsWith('101\u2013'), null,
              'the shared view loaded');
  check(await page.inputValue('#filter') === 'site-4' && await page.inputValue('#status-filter') === 'ok' &&
        await page.inputValue('#sort') === 'name', 'the shared link fills the controls');
  const sharedRows = await page.$$eval('#endpoints tbody tr.endpoint', (rs) => rs.map((r) => [r.dataset.status, r.querySelector('td.name').textContent]));
  check(sharedRows.length > 0 && sharedRows.every(([s, n]) => s === 'ok' && n.includes('site-4')), 'the shared view filtered');
  const names = sharedRows.map(([, n]) => n);
  check(JSON.stringify(names) === JSON.stringify([...names].sort()), 'the shared view ordered by name');
  await page.fill('#filter', 'site-47');
  await until(page, () => new URL(location.href).searchParams.get('q') === 'site-47', null, 'the typed filter in the address');
  await page.reload({ waitUntil: 'load' });
  await until(page, () => document.querySelectorAll('#endpoints tbody tr.endpoint').length > 0, null, 'reloaded');
  check(await page.inputValue('#filter') === 'site-47', 'a reload keeps the typed filter');

  // Sparklines: one mark a result, at most 30.
  for (const [name, marks] of Object.entries(expected.spark)) {
    const url = new URL(baseUrl);
    url.searchParams.set('q', name);
    await page.goto(url.toString(), { waitUntil: 'load', timeout: WAIT });
    await until(page, (n) => [...document.querySelectorAll('#endpoints td.name')].some((t) => t.textContent === n), name,
                `the row of ${name}`);
    const got = await page.$$eval('#endpoints tbody tr.endpoint', (rs, n) => {
      const r = rs.find((x) => x.querySelector('td.name').textContent === n);
      return r.querySelectorAll('td.history svg.spark rect.mark').length;
    }, name);
    check(got === marks, `${name}: a sparkline of ${marks} marks (${got})`);
  }

  // Held and pending: said in words, not the plain colour of the status.
  for (const [name, words] of [[expected.held, 'held: silence'], [expected.pending, 'pending: CRITICAL 1 of 3']]) {
    const url = new URL(baseUrl);
    url.searchParams.set('q', name);
    await page.goto(url.toString(), { waitUntil: 'load', timeout: WAIT });
    await until(page, () => document.querySelectorAll('#endpoints tbody tr.endpoint').length === 1, null, `the row of ${name}`);
    const st = await page.$eval('#endpoints tbody tr.endpoint td.status', (td) => ({
      note: td.querySelector('.note') ? td.querySelector('.note').textContent : '',
      bg: getComputedStyle(td).backgroundColor,
    }));
    check(st.note.startsWith(words) && st.bg !== CRITICAL, `${name}: "${st.note}", not plain red`);
  }
  await shot(page, 'pending-1280.png');

  // The hostile endpoint on the list.
  const hostileUrl = new URL(baseUrl);
  hostileUrl.searchParams.set('q', 'onerror');
  await page.goto(hostileUrl.toString(), { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.querySelectorAll('#endpoints tbody tr.endpoint').length === 1, null, 'the hostile row');
  check((await rowNames(page))[0] === expected.hostile, 'the hostile name on the list as text');
  check(await untouched(page), 'nothing made or run from the hostile texts on the list');
  await shot(page, 'hostile-list-1280.png');

  // --- The endpoint's page with its history from InfluxDB.
  const endpointUrl = (base, name) => new URL('endpoint/' + encodeURIComponent(name), base).toString();
  const h = expected.history;
  await page.goto(endpointUrl(baseUrl, h.name), { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.getElementById('uptime-24h') !== null, null, 'the uptime from InfluxDB');
  check(await page.textContent('#uptime-24h') === h.uptime24h, `uptime over 24 h ${h.uptime24h}`);
  const buckets = await page.$$eval('#history-chart rect.bucket', (rs) => rs.length);
  check(buckets === h.buckets, `the 24 h chart has ${h.buckets} buckets (${buckets})`);
  check(await page.$$eval('#recent tbody tr', (rs) => rs.length) === h.recent &&
        await page.$$eval('#recent-chart rect.mark', (rs) => rs.length) === h.recent, 'the last results as table and chart');
  check((await page.textContent('#record')).includes('"check_profile"') &&
        !(await page.textContent('#record')).includes('hunter2'), 'the record without its password');
  await shot(page, 'endpoint-1280.png');

  // InfluxDB away: a clear note, the rest of the page as it is.
  await page.goto(endpointUrl(awayUrl, h.name), { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.getElementById('history-note').textContent.includes('InfluxDB is unreachable'), null,
              'the note when InfluxDB is away');
  check(await page.$$eval('#recent tbody tr', (rs) => rs.length) === h.recent, 'the page still shows the last results');
  await shot(page, 'endpoint-influxdb-away-1280.png');

  // The hostile endpoint's own page.
  await page.goto(endpointUrl(baseUrl, expected.hostile), { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.getElementById('facts').children.length > 0, null, 'the hostile endpoint page');
  check(await page.textContent('h1') === expected.hostile, 'the hostile name as the heading, as text');
  check(await untouched(page), 'nothing made or run from the hostile texts on its page');
  await shot(page, 'hostile-endpoint-1280.png');

  // Badges, parsed as SVG by the browser.
  const badges = await page.evaluate(async (list) => {
    const out = [];
    for (const [target, name] of list) {
      const r = await fetch(target);
      const text = await r.text();
      const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
      out.push({ name, status: r.status, error: doc.querySelector('parsererror') !== null,
                 root: doc.documentElement.nodeName, scripts: doc.querySelectorAll('script').length,
                 texts: [...doc.querySelectorAll('text')].map((t) => t.textContent) });
    }
    return out;
  }, [[new URL('badge/' + encodeURIComponent(expected.hostile) + '.svg', baseUrl).toString(), 'hostile'],
      [new URL('badge/' + encodeURIComponent(h.name.replace(/^endpoint:/, '')) + '.svg', baseUrl).toString(), 'status'],
      [new URL('badge/' + encodeURIComponent(h.name) + '/uptime.svg?period=24h', baseUrl).toString(), 'uptime'],
      [new URL('badge/no-such-endpoint.svg', baseUrl).toString(), 'unknown']]);
  for (const b of badges) {
    check(!b.error && b.root === 'svg' && b.scripts === 0, `${b.name} badge parses as SVG`);
  }
  const [hb, sb, ub, nb] = badges;
  check(hb.texts.includes(expected.hostile_label), 'the hostile name in its badge as text');
  check(sb.texts.includes(h.status), `the status badge says ${h.status}`);
  check(ub.texts.includes(h.uptime24h.replace(' ', '')), `the uptime badge says ${h.uptime24h.replace(' ', '')}`);
  check(nb.status === 404 && nb.texts.includes('unknown'), 'an unknown name: a grey unknown badge with 404');

  // --- The phone's window: cards, nothing sideways.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(baseUrl, { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.querySelectorAll('#endpoints tbody tr.endpoint').length === 100, null, 'the list at 390');
  check(await page.$eval('#endpoints tbody tr.endpoint', (t) => getComputedStyle(t).display) === 'grid' &&
        await page.$eval('#endpoints thead', (t) => getComputedStyle(t).display) === 'none', 'cards at 390');
  check(await noSideways(page), 'the list does not scroll sideways at 390');
  const filterWidth = await page.$eval('#filter', (f) => f.getBoundingClientRect().width);
  check(filterWidth >= 390 - 2 * 16 - 2, `the filter fills the width (${filterWidth} px)`);
  await shot(page, 'list-390.png');
  await page.goto(hostileUrl.toString(), { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.querySelectorAll('#endpoints tbody tr.endpoint').length === 1, null, 'the hostile card');
  check(await noSideways(page), 'the hostile card does not scroll sideways at 390');
  await shot(page, 'hostile-list-390.png');
  await page.goto(endpointUrl(baseUrl, h.name), { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.getElementById('uptime-24h') !== null, null, 'the endpoint page at 390');
  check(await noSideways(page), 'the endpoint page does not scroll sideways at 390');
  await shot(page, 'endpoint-390.png');

  // Dark mode follows the system setting.
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(baseUrl, { waitUntil: 'load', timeout: WAIT });
  await until(page, () => document.querySelectorAll('#endpoints tbody tr.endpoint').length > 0, null, 'the dark list');
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bg === 'rgb(18, 18, 18)', `dark mode (${bg})`);
  await shot(page, 'list-390-dark.png');
  await page.setViewportSize({ width: 1280, height: 900 });
  await shot(page, 'list-1280-dark.png');

  check(errors.length === 0, `no script errors ${errors.join('; ')}`);
  check(elsewhere.length === 0, `no request elsewhere ${elsewhere.join(' ')}`);
  console.log('all checks passed');
} catch (e) {
  console.log(`FAILED: ${e.message}`);
  process.exitCode = 1;
} finally {
  if (context) await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
