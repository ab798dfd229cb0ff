// The list pages as a browser gets them (bench/browser-pages runs this): headless Chromium
// through the browser tests' Playwright, Bootstrap answered from their npm copies. Per page and
// run, in a fresh browser context: the load event, the longest main-thread task (long-task
// entries, up to a second after the load event), the longest frame (long animation frames) and
// the page drawn whole (the end of the last long frame, or the load event), the same for the
// plain table (the floor: the same page's HTML with every row's forms, buttons
// and button groups, the rows' dialogs and their <template>s taken out, served in place of the
// page), and the time from a click on a row's button until the
// first frame drawn with its dialog shown, for the first, the middle and the last row in turn
// (each dialog closed before the next row's is opened, as an administrator goes).
//
// Input (environment): CHROMIUM, DORVANE_URL, BENCH_SESSION (a signed-in session token),
// BENCH_PAGES (JSON: [{label, path, button}]), BENCH_BROWSER_RUNS, BENCH_BROWSER_TIMEOUT (s).
// Output: one JSON line per page on stdout: medians in ms and the HTML's bytes; the load event
// also less the time to the page's last byte (the browser's own share, the floor's likewise).
import { launchBrowser } from '../tests/e2e/lib/browser.mjs';
import { interceptCdn } from '../tests/e2e/lib/cdn.mjs';

const appOrigin = new URL(process.env.DORVANE_URL).origin;
const pages = JSON.parse(process.env.BENCH_PAGES);
const runs = Number(process.env.BENCH_BROWSER_RUNS || 3);
const token = process.env.BENCH_SESSION;
const loadTimeout = Number(process.env.BENCH_BROWSER_TIMEOUT || 300) * 1000;

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};

// Collects every long task from the start of the document, and every long animation frame: a
// task and the style, layout and paint of the frame it led to (the long-task entries leave the
// rendering out, and on a long table that is most of the work), with the time it ended.
const observeLongTasks = () => {
  window.__longTasks = [];
  window.__longFrames = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longFrames.push({ duration: e.duration, end: e.startTime + e.duration });
  }).observe({ type: 'long-animation-frame', buffered: true });
};

async function newContext(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, reducedMotion: 'reduce' });
  await context.addCookies([{ name: 'session', value: token, url: appOrigin }]);
  await interceptCdn(context, { appOrigin });
  await context.addInitScript(observeLongTasks);
  return context;
}

// One load of the page (or of `html` served in its place): the load event and the longest task.
async function load(browser, address, html, button) {
  const context = await newContext(browser);
  try {
    const page = await context.newPage();
    if (html !== null) {
      await page.route(address, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
    }
    let res;
    try {
      res = await page.goto(address, { waitUntil: 'load', timeout: loadTimeout });
    } catch (e) {
      if (!/Timeout/.test(String(e))) throw e;
      // A page that does not load in time counts as the time waited, marked as such.
      return { load: loadTimeout, body: NaN, longest: NaN, longestFrame: NaN, rendered: NaN, opens: [NaN, NaN, NaN], forms: NaN, elements: NaN, timedOut: true };
    }
    if (!res || res.status() !== 200) throw new Error(`${address} answered ${res && res.status()}`);
    await page.waitForTimeout(1000);
    const timing = await page.evaluate(() => {
      const navigation = performance.getEntriesByType('navigation')[0];
      return {
        load: navigation.loadEventStart,
        // The page's last byte: the live page is made by dorvane while it is read (the directory
        // search and the rendering), the floor comes from memory, so the load event less this is
        // the browser's own share of the two.
        body: navigation.responseEnd,
        longest: Math.max(0, ...window.__longTasks),
        longestFrame: Math.max(0, ...window.__longFrames.map((f) => f.duration)),
        // The page drawn whole: the load event fires after a layout, but the table can still be
        // laid out again after it (the icon font arriving, rows' buttons coming into view), and on
        // a short page before it is drawn at all; the end of the last long frame before the
        // dialogs are opened, or the load event where none came later.
        rendered: Math.max(navigation.loadEventStart, ...window.__longFrames.map((f) => f.end)),
        forms: document.forms.length,
        elements: document.getElementsByTagName('*').length,
      };
    });
    if (button && html === null) {
      timing.opens = [];
      for (const at of ['first', 'middle', 'last']) timing.opens.push(await openDialog(page, button, at));
    }
    return timing;
  } finally {
    await context.close();
  }
}

// Brings the row into view, clicks its button; the time until Bootstrap says its dialog is shown
// and the next frame is drawn. The dialog is closed again before the answer. The contexts ask for reduced motion, so Bootstrap's fade transitions (a fixed
// 450 ms of animation, the same for any page) are not part of it.
async function openDialog(page, button, at) {
  await page.evaluate(async ([selector, at]) => {
    const rows = document.querySelectorAll('tbody tr');
    const index = at === 'first' ? 0 : at === 'last' ? rows.length - 1 : Math.floor(rows.length / 2);
    window.__trigger = rows[index].querySelector(selector);
    window.__trigger.scrollIntoView({ block: 'center' });
    for (let i = 0; i < 2; i++) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
  }, [button, at]);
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

// The plain table: the page's HTML without the rows' forms, buttons and button groups (a group
// is laid out only near the window, which costs a page of empty groups more than it saves), without every <template>
// and without every dialog whose id ends in a number (a row's; the page's own dialogs have plain
// names).
async function floorOf(browser, address) {
  const context = await newContext(browser);
  try {
    const res = await context.request.get(address);
    const html = await res.text();
    const page = await context.newPage();
    const floor = await page.evaluate((text) => {
      const doc = new DOMParser().parseFromString(text, 'text/html');
      doc.querySelectorAll('template').forEach((t) => t.remove());
      doc.querySelectorAll('.modal').forEach((m) => {
        if (/\d$/.test(m.id)) m.remove();
      });
      doc.querySelectorAll('tbody form, tbody button, tbody .btn, tbody .btn-group').forEach((e) => e.remove());
      return '<!DOCTYPE html>\n' + doc.documentElement.outerHTML;
    }, html);
    return { bytes: Buffer.byteLength(html), floor };
  } finally {
    await context.close();
  }
}

const browser = await launchBrowser(process.env.CHROMIUM);
try {
  for (const p of pages) {
    const address = appOrigin + p.path;
    const { bytes, floor } = await floorOf(browser, address);
    const live = [];
    const bare = [];
    // Alternating, so that a slow spell of a shared machine falls on both alike.
    for (let i = 0; i < runs; i++) {
      live.push(await load(browser, address, null, p.button));
      bare.push(await load(browser, address, floor, null));
      process.stderr.write(`browser-pages: ${p.label} run ${i + 1}: load ${live[i].load.toFixed(0)} ms${live[i].timedOut ? ' (did not load)' : ''}, ` +
        `longest task ${live[i].longest.toFixed(0)} ms (frame ${live[i].longestFrame.toFixed(0)}), drawn ${live[i].rendered.toFixed(0)} ms, open ${live[i].opens ? live[i].opens.map((o) => o.toFixed(0)).join('/') : 'nan'} ms; floor ${bare[i].load.toFixed(0)} ms, ${bare[i].longest.toFixed(0)} ms (frame ${bare[i].longestFrame.toFixed(0)}), drawn ${bare[i].rendered.toFixed(0)} ms\n`);
    }
    console.log(JSON.stringify({
      label: p.label,
      timed_out: live.some((t) => t.timedOut),
      bytes,
      forms: live[0].forms,
      elements: live[0].elements,
      load: median(live.map((t) => t.load)),
      browser_load: median(live.map((t) => t.load - t.body)),
      floor_browser_load: median(bare.map((t) => t.load - t.body)),
      longest: median(live.map((t) => t.longest)),
      longest_frame: median(live.map((t) => t.longestFrame)),
      rendered: median(live.map((t) => t.rendered)),
      open_first: median(live.map((t) => t.opens[0])),
      open_middle: median(live.map((t) => t.opens[1])),
      open_last: median(live.map((t) => t.opens[2])),
      floor_load: median(bare.map((t) => t.load)),
      floor_longest: median(bare.map((t) => t.longest)),
      floor_longest_frame: median(bare.map((t) => t.longestFrame)),
      floor_rendered: median(bare.map((t) => t.rendered)),
      floor_forms: bare[0].forms,
    }));
  }
} finally {
  await browser.close();
}
