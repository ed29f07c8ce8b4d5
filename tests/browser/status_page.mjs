// Drives the Debian chromium (headless, a new empty profile, no network but loopback) against
// the admin server's status page and checks what a person would see: the rows worst first, the
// counts, the colours by status, the filter box and the status filter, the refresh picking up a
// changed status without reloading, and a hostile endpoint name shown as text with nothing run.
//
// node status_page.mjs PAGE_URL CONTROL_URL EXPECTED_JSON
//   CONTROL_URL/flip turns the endpoint "endpoint:flip" from ok to critical in the daemon's view.
//   EXPECTED_JSON: {"rows": [{"name", "url", "status"}...], "counts": {...}, "hostile": NAME}
// Prints one line per check; exits 1 on the first failure.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [pageUrl, controlUrl, expectedJson] = process.argv.slice(2);
const expected = JSON.parse(expectedJson);
const WAIT = 20000;

const COLOURS = {
  ok: 'rgb(46, 125, 50)',
  warning: 'rgb(249, 168, 37)',
  critical: 'rgb(198, 40, 40)',
  unknown: 'rgb(106, 27, 154)',
};

function check(cond, what) {
  if (!cond) throw new Error(what);
  console.log(`ok - ${what}`);
}

function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

const rowsOf = (page) => page.$$eval('#endpoints tbody tr.endpoint', (trs) => trs.map((tr) => ({
  name: tr.querySelector('td.name').textContent,
  url: tr.querySelector('td.url').textContent,
  status: tr.dataset.status,
  word: tr.querySelector('td.status').textContent,
  colour: getComputedStyle(tr.querySelector('td.status')).backgroundColor,
})));

const countsOf = (page) => page.$$eval('.count .n', (ns) =>
  Object.fromEntries(ns.map((n) => [n.id.replace('count-', ''), Number(n.textContent)])));

async function waitForRows(page, pred, what) {
  const deadline = Date.now() + WAIT;
  let last = [];
  while (Date.now() < deadline) {
    last = await rowsOf(page);
    if (pred(last)) return last;
    await page.waitForTimeout(50);
  }
  throw new Error(`${what}: still ${JSON.stringify(last.map((r) => r.name + '=' + r.status))}`);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-chromium-'));
const root = typeof process.getuid === 'function' && process.getuid() === 0;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !root,  // the sandbox cannot run as root
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: WAIT,
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Nothing but the admin server may be asked for anything.
  const origin = new URL(pageUrl).origin;
  const elsewhere = [];
  page.on('request', (r) => { if (!r.url().startsWith(origin)) elsewhere.push(r.url()); });

  await page.goto(pageUrl, { waitUntil: 'load', timeout: WAIT });
  const want = expected.rows;
  let rows = await waitForRows(page, (rs) => rs.length === want.length, 'the table filled');
  check(same(rows.map((r) => [r.name, r.url, r.status]), want.map((r) => [r.name, r.url, r.status])),
        'rows worst first, with name, URL and status');
  check(rows.every((r) => r.word === r.status.toUpperCase()), 'status in words');
  check(rows.every((r) => r.colour === COLOURS[r.status]), 'status in its colour');
  check(same(await countsOf(page), expected.counts), 'counts by status');

  // The hostile name: shown as text, no element made of it, its handler never run.
  const hostile = rows.find((r) => r.name === expected.hostile);
  check(hostile !== undefined, 'the hostile name shown as text');
  check(await page.$$eval('#endpoints img, #endpoints script', (es) => es.length) === 0,
        'no element made of a name');
  check(await page.evaluate(() => window.__pwned === undefined), 'no script from a name ran');

  // The filter box asks the server (q) and shows what matches.
  await page.fill('#filter', 'SHOP');
  rows = await waitForRows(page, (rs) => rs.length === 1, 'the filter box');
  check(rows[0].name === 'endpoint:shop', 'filter by text, any case');
  await page.fill('#filter', '');
  await waitForRows(page, (rs) => rs.length === want.length, 'the filter cleared');

  await page.selectOption('#status-filter', 'critical');
  const critical = want.filter((r) => r.status === 'critical').length;
  rows = await waitForRows(page, (rs) => rs.length === critical && rs.every((r) => r.status === 'critical'),
                           'the status filter');
  check(true, 'filter by status');
  await page.selectOption('#status-filter', '');
  await waitForRows(page, (rs) => rs.length === want.length, 'the status filter cleared');

  // The refresh: a change in the daemon shows without a reload of the page.
  await page.evaluate(() => { window.__sameDocument = true; });
  const flip = await fetch(new URL('/flip', controlUrl));
  check(flip.ok, 'the endpoint changed its status');
  rows = await waitForRows(page, (rs) => rs.find((r) => r.name === 'endpoint:flip')?.status === 'critical',
                           'the refresh');
  check(rows[0].status === 'critical' && rows.find((r) => r.name === 'endpoint:flip').colour === COLOURS.critical,
        'refresh picked up the change');
  const counts = await countsOf(page);
  check(counts.critical === expected.counts.critical + 1 && counts.ok === expected.counts.ok - 1,
        'counts follow the change');
  check(await page.evaluate(() => window.__sameDocument === true), 'without reloading the page');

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
