// Headless Chromium as the journey drives it: Debian's own binary, a fresh profile for every
// launch, no network but the app on the loopback address, and every page watched for console
// errors, script errors and failed requests.
import { chromium } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { interceptCdn } from './cdn.mjs';
import { accessibilityFaults } from './axe.mjs';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
  // Nothing is resolved or preconnected but the app's own address; the CDN requests never
  // leave the browser because the interception answers them first.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

// Playwright gives every launch a new temporary --user-data-dir and deletes it when the
// browser closes, so no state carries over between runs.
export async function launchBrowser(executablePath) {
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS, timeout: 60_000 });
}

// One browser context (one cookie jar: one signed-in administrator) with the CDN interception
// and a record of every problem its pages report.
export async function openSession(browser, { appOrigin, tamper = false, label = 'main' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-GB', timezoneId: 'Europe/Berlin' });
  const cdn = await interceptCdn(context, { appOrigin, tamper });
  const problems = [];
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  page.setDefaultNavigationTimeout(30_000);
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`[${label}] console error on ${page.url()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`[${label}] script error on ${page.url()}: ${err.message}`));
  page.on('requestfailed', (req) => {
    problems.push(`[${label}] request failed: ${req.url()} (${req.failure()?.errorText})`);
  });
  page.on('response', (res) => {
    // A page or a file the page needs that answers with an error status.
    if (res.status() >= 400) problems.push(`[${label}] ${res.status()} for ${res.url()}`);
  });
  return { context, page, cdn, problems, label };
}

// What every rendered page must have: Bootstrap's style sheet applied, its script bundle run,
// the icon font loaded, and nothing refused or broken on the way.
export async function checkPageAssets(session) {
  const { page } = session;
  await page.waitForLoadState('load');
  const state = await page.evaluate(async () => {
    await document.fonts.ready;
    const faces = [];
    document.fonts.forEach((f) => faces.push({ family: f.family.replace(/["']/g, ''), status: f.status }));
    return {
      bsBlue: getComputedStyle(document.documentElement).getPropertyValue('--bs-blue').trim(),
      bootstrapScript: typeof window.bootstrap === 'object' && typeof window.bootstrap.Modal === 'function',
      iconFont: faces.some((f) => f.family === 'bootstrap-icons' && f.status === 'loaded'),
      hasIcons: document.querySelector('i.bi') !== null,
      bodyText: document.body.innerText.trim().length,
    };
  });
  const faults = [];
  if (state.bsBlue !== '#0d6efd') faults.push('the Bootstrap style sheet is not applied');
  if (!state.bootstrapScript) faults.push('the Bootstrap script bundle did not run');
  if (state.hasIcons && !state.iconFont) faults.push('the Bootstrap Icons font did not load');
  if (state.bodyText === 0) faults.push('the page body is empty');
  return faults;
}

// Fails the step when the page reported any problem since the last call, when its assets are
// not all there, or when axe-core finds a critical or serious accessibility violation.
export async function assertPageClean(session, what) {
  const faults = [...(await checkPageAssets(session)), ...(await accessibilityFaults(session.page))];
  const problems = session.problems.splice(0);
  const outside = session.cdn.outside.splice(0);
  const all = [...faults, ...problems, ...outside.map((u) => `a request left the machine: ${u}`)];
  if (all.length) throw new Error(`${what}: ${all.join('; ')}`);
}

export async function screenshot(page, dir, name) {
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
