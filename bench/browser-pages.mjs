// The list pages as a person's browser gets them (bench/browser-pages runs this), in headless
// Chromium and Firefox ESR through Puppeteer (Chromium over its DevTools protocol, Firefox over
// WebDriver BiDi), Bootstrap answered from the browser tests' npm copies.
//
// Each page's HTML is read once from each dorvane given (today's build and, when asked, an older
// one) and served from memory by a local HTTP server, beside the plain table made from today's:
// the same HTML with every row's forms, buttons and button groups, the rows' dialogs and every
// <template> taken out; where the page's rows come in blocks (row-blocks), also that plain table
// with its rows in one row group of a plain table ("floor-one-group"), as the lists were before. So the figures are the browser's alone (no directory search, no
// rendering in dorvane), and every variant is loaded the same way, alternating, run by run, so
// that a slow spell of a shared machine falls on all alike. Per load, in a fresh page:
//   load     the load event, from the start of the navigation;
//   stall    the longest gap between two frames from the start of the document until a second
//            after the load event (the longest the page stood still while it loaded);
//   scroll   40 wheel steps of 600 px down from the top, 50 ms apart, a second after the load:
//            the 95th percentile of the frames drawn meanwhile, how many took over 50 ms, and
//            how many frames there were;
//   open     (not for the plain table) the time from a click on the first, the middle and the
//            last row's dialog button to the first frame drawn with its dialog shown (each one
//            closed before the next; the browsers are asked for reduced motion, so Bootstrap's
//            fades are not part of it).
//
// Input (environment): CHROMIUM, FIREFOX (executables; an empty one is left out), BENCH_SOURCES
// (JSON: [{name, url, session}]: the dorvanes, today's first), BENCH_PAGES (JSON: [{label, path,
// button}]), BENCH_BROWSER_RUNS, BENCH_BROWSER_TIMEOUT (s), BENCH_TRY (JSON, optional: {name:
// css}: today's page with that style added at the end of its head, as a further variant, for
// trying a change without a build).
// Output: one JSON line per page, browser and variant on stdout (medians over the runs, in ms).
import http from 'node:http';
import path from 'node:path';
import { readFile } from 'node:fs/promises';
import { puppeteer } from '../tests/e2e/lib/puppeteer.mjs';
import { CDN_HOST, cdnPathToFile, nodeModules } from '../tests/e2e/lib/cdn.mjs';
import { CHROMIUM_ARGS } from '../tests/e2e/lib/browser.mjs';

const sources = JSON.parse(process.env.BENCH_SOURCES);
const pages = JSON.parse(process.env.BENCH_PAGES);
const runs = Number(process.env.BENCH_BROWSER_RUNS || 3);
const loadTimeout = Number(process.env.BENCH_BROWSER_TIMEOUT || 300) * 1000;
const tries = Object.entries(JSON.parse(process.env.BENCH_TRY || '{}'));
const browsers = [
  { name: 'chromium', executable: process.env.CHROMIUM },
  { name: 'firefox', executable: process.env.FIREFOX },
].filter((b) => b.executable);

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- The pages, served from memory -----------------------------------------------------------

async function fetchPage(source, p) {
  const res = await fetch(source.url + p.path, { headers: { cookie: `session=${source.session}` }, redirect: 'manual' });
  if (res.status !== 200) throw new Error(`${source.name} ${p.path} answered ${res.status}`);
  return res.text();
}

// The plain table of a page: its HTML without the rows' forms, buttons and button groups,
// without every <template> and without every dialog whose id ends in a number (a row's; the
// page's own dialogs have plain names). Made in the browser's own parser.
// With oneGroup, the rows of a table that comes in blocks of rows (row-blocks) stand in one row
// group of a plain table again, as a list's rows did before they came in blocks.
async function floorOf(browser, html, oneGroup = false) {
  const page = await browser.newPage();
  try {
    return await page.evaluate((text, oneGroup) => {
      const doc = new DOMParser().parseFromString(text, 'text/html');
      if (oneGroup) {
        doc.querySelectorAll('table.row-blocks').forEach((t) => {
          const [first, ...rest] = t.tBodies;
          rest.forEach((b) => {
            first.append(...b.rows);
            b.remove();
          });
          t.classList.remove('row-blocks');
          t.style.cssText = '';
        });
      }
      doc.querySelectorAll('template').forEach((t) => t.remove());
      doc.querySelectorAll('.modal').forEach((m) => {
        if (/\d$/.test(m.id)) m.remove();
      });
      doc.querySelectorAll('tbody form, tbody button, tbody .btn, tbody .btn-group').forEach((e) => e.remove());
      return '<!DOCTYPE html>\n' + doc.documentElement.outerHTML;
    }, html, oneGroup);
  } finally {
    await page.close();
  }
}

const served = new Map();  // "/variant/label" -> HTML
const server = http.createServer((req, res) => {
  const body = served.get(req.url);
  if (body === undefined) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(body), 'cache-control': 'no-store' });
  res.end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// --- The CDN answered from node_modules ------------------------------------------------------

const versions = new Map();
for (const name of ['bootstrap', 'bootstrap-icons']) {
  versions.set(name, JSON.parse(await readFile(path.join(nodeModules, name, 'package.json'), 'utf8')).version);
}
const cdnFiles = new Map();
const contentTypes = { '.css': 'text/css; charset=utf-8', '.js': 'application/javascript; charset=utf-8', '.woff2': 'font/woff2', '.woff': 'font/woff' };

async function answer(request) {
  const url = new URL(request.url());
  if (url.origin === origin) return request.continue();
  if (url.protocol === 'https:' && url.hostname === CDN_HOST) {
    const file = cdnPathToFile(url.pathname, versions);
    if (file) {
      if (!cdnFiles.has(file)) cdnFiles.set(file, await readFile(file).catch(() => null));
      const body = cdnFiles.get(file);
      if (body) {
        return request.respond({
          status: 200,
          headers: { 'access-control-allow-origin': '*', 'cache-control': 'no-store' },
          contentType: contentTypes[path.extname(file)] || 'application/octet-stream',
          body,
        });
      }
    }
    return request.respond({ status: 404, headers: { 'access-control-allow-origin': '*' }, body: '' });
  }
  return request.abort();
}

// --- One load -------------------------------------------------------------------------------

// From the start of the document: every frame's time, and the load event's.
const watchFrames = () => {
  window.__frames = [];
  const tick = (t) => {
    window.__frames.push(t);
    if (window.__frames.length < 200_000) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
};

async function measure(browser, address, button) {
  const page = await browser.newPage();
  try {
    await page.setViewport({ width: 1280, height: 900 });
    await page.setRequestInterception(true);
    page.on('request', (r) => {
      answer(r).catch(() => {});
    });
    await page.evaluateOnNewDocument(watchFrames);
    try {
      await page.goto(address, { waitUntil: 'load', timeout: loadTimeout });
    } catch (e) {
      if (!/timeout/i.test(String(e))) throw e;
      return { load: loadTimeout, timedOut: true };
    }
    await sleep(1000);
    const loaded = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const until = nav.loadEventStart + 1000;
      const f = window.__frames.filter((t) => t <= until);
      let stall = f.length ? f[0] : until;
      for (let i = 1; i < f.length; i++) stall = Math.max(stall, f[i] - f[i - 1]);
      return { load: nav.loadEventStart, stall, rows: document.querySelectorAll('tbody tr').length, forms: document.forms.length };
    });
    // The wheel, from the top, over the table.
    await page.evaluate(() => window.scrollTo(0, 0));
    await sleep(300);
    await page.mouse.move(640, 600);
    const start = await page.evaluate(() => performance.now());
    for (let i = 0; i < 40; i++) {
      await page.mouse.wheel({ deltaY: 600 });
      await sleep(50);
    }
    await sleep(300);
    const scroll = await page.evaluate((start) => {
      const f = window.__frames.filter((t) => t >= start);
      const d = [];
      for (let i = 1; i < f.length; i++) d.push(f[i] - f[i - 1]);
      d.sort((a, b) => a - b);
      return { p95: d.length ? d[Math.min(d.length - 1, Math.floor(d.length * 0.95))] : NaN, over50: d.filter((x) => x > 50).length,
        frames: d.length, scrolled: window.scrollY };
    }, start);
    const result = { ...loaded, scrollP95: scroll.p95, scrollOver50: scroll.over50, scrollFrames: scroll.frames, scrolled: scroll.scrolled };
    if (button) {
      result.opens = [];
      for (const at of ['first', 'middle', 'last']) result.opens.push(await openDialog(page, button, at));
    }
    return result;
  } finally {
    await page.close();
  }
}

// Brings the row into view, clicks its button; the time until its dialog is shown (Bootstrap's
// event) and the next frame is drawn. The dialog is closed again before the answer.
async function openDialog(page, button, at) {
  await page.evaluate(async (selector, at) => {
    const rows = document.querySelectorAll('tbody tr');
    const index = at === 'first' ? 0 : at === 'last' ? rows.length - 1 : Math.floor(rows.length / 2);
    window.__trigger = rows[index].querySelector(selector);
    window.__trigger.scrollIntoView({ block: 'center' });
    for (let i = 0; i < 2; i++) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
  }, button, at);
  const ms = await page.evaluate(async () => {
    const trigger = window.__trigger;
    const target = trigger.getAttribute('data-bs-target');
    const shown = new Promise((resolve) => document.addEventListener('shown.bs.modal', () => resolve(true), { once: true }));
    const t0 = performance.now();
    trigger.click();
    if (!(await Promise.race([shown, new Promise((resolve) => setTimeout(() => resolve(false), 10_000))]))) return -1;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const t1 = performance.now();
    const dialog = document.querySelector(target);
    if (!dialog || !dialog.classList.contains('show')) return -1;
    const hidden = new Promise((resolve) => dialog.addEventListener('hidden.bs.modal', resolve, { once: true }));
    bootstrap.Modal.getInstance(dialog).hide();
    await hidden;
    return t1 - t0;
  });
  if (ms < 0) throw new Error(`the dialog of ${button} (${at} row) did not open`);
  return ms;
}

function launch(b) {
  if (b.name === 'firefox') {
    return puppeteer.launch({
      browser: 'firefox', executablePath: b.executable, headless: true, protocolTimeout: loadTimeout + 60_000,
      extraPrefsFirefox: { 'ui.prefersReducedMotion': 1, 'general.smoothScroll': true },
    });
  }
  return puppeteer.launch({
    executablePath: b.executable, headless: true, protocolTimeout: loadTimeout + 60_000,
    args: [...CHROMIUM_ARGS, '--force-prefers-reduced-motion'],
  });
}

// --- The runs --------------------------------------------------------------------------------

try {
  const html = new Map();  // label -> { variant: HTML }
  for (const p of pages) {
    const of = {};
    for (const s of sources) of[s.name] = await fetchPage(s, p);
    html.set(p.label, of);
  }
  for (const b of browsers) {
    const browser = await launch(b);
    const version = await browser.version();
    try {
      for (const p of pages) {
        const of = html.get(p.label);
        const variants = sources.map((s) => ({ name: s.name, path: `/${s.name}/${p.label}`, button: p.button, bytes: Buffer.byteLength(of[s.name]) }));
        served.clear();
        for (const s of sources) served.set(`/${s.name}/${p.label}`, of[s.name]);
        for (const [name, css] of tries) {
          const tried = of[sources[0].name].replace('</head>', `<style>${css}</style>\n</head>`);
          served.set(`/${name}/${p.label}`, tried);
          variants.push({ name, path: `/${name}/${p.label}`, button: p.button, bytes: Buffer.byteLength(tried) });
        }
        const floor = await floorOf(browser, of[sources[0].name]);
        served.set(`/floor/${p.label}`, floor);
        variants.push({ name: 'floor', path: `/floor/${p.label}`, button: null, bytes: Buffer.byteLength(floor) });
        if (of[sources[0].name].includes('row-blocks')) {
          const one = await floorOf(browser, of[sources[0].name], true);
          served.set(`/floor-one-group/${p.label}`, one);
          variants.push({ name: 'floor-one-group', path: `/floor-one-group/${p.label}`, button: null, bytes: Buffer.byteLength(one) });
        }
        const got = new Map(variants.map((v) => [v.name, []]));
        for (let i = 0; i < runs; i++) {
          for (const v of variants) {
            const r = await measure(browser, origin + v.path, v.button);
            got.get(v.name).push(r);
            process.stderr.write(`browser-pages: ${b.name} ${p.label} ${v.name} run ${i + 1}: load ${r.load.toFixed(0)} ms, stall ${(r.stall ?? NaN).toFixed(0)} ms, ` +
              `scroll p95 ${(r.scrollP95 ?? NaN).toFixed(1)} ms, ${r.scrollOver50} of ${r.scrollFrames} frames over 50 ms` +
              `${r.opens ? `, open ${r.opens.map((o) => o.toFixed(0)).join('/')} ms` : ''}${r.timedOut ? ' (did not load)' : ''}\n`);
          }
        }
        for (const v of variants) {
          const rs = got.get(v.name);
          const m = (k) => median(rs.map((r) => r[k]));
          console.log(JSON.stringify({
            browser: b.name, version, label: p.label, variant: v.name, bytes: v.bytes, rows: rs[0].rows, forms: rs[0].forms,
            timed_out: rs.some((r) => r.timedOut), load: m('load'), stall: m('stall'), scroll_p95: m('scrollP95'),
            scroll_over50: m('scrollOver50'), scroll_frames: m('scrollFrames'),
            open_first: v.button ? median(rs.map((r) => r.opens?.[0])) : null,
            open_middle: v.button ? median(rs.map((r) => r.opens?.[1])) : null,
            open_last: v.button ? median(rs.map((r) => r.opens?.[2])) : null,
          }));
        }
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  server.close();
}
