// The users page of a domain of a thousand accounts in headless Chromium: until a row's dialog
// is opened the live page holds none of the rows' dialogs and no form of a row (only the one
// form the rows' one-button actions post through, the log-out form and the add-user dialog's);
// the page scrolls to its end with the mouse wheel, and the last row's edit dialog opens there
// with that row's values and posts, beside what it shows, the values exactly as the directory
// holds them (a first name with a line break, blanks around a display name and an e-mail
// address); the 500th row's one-button action posts that row; its edit and reset dialogs open
// filled with that row's values and post to that row's routes, as the audit log and the
// directory show.
//
// Environment: DORVANE_URL (a freshly started app), CHROMIUM, E2E_ARTIFACTS and the TESTDC_*
// variables of the thousand-user DC (tests/e2e/thousand-users-dc).
import { randomBytes } from 'node:crypto';
import { launchBrowser, openSession, assertPageClean, screenshot } from './lib/browser.mjs';
import { testDc, readValues, findDns, replaceAttribute } from './lib/directory.mjs';

const appOrigin = new URL(process.env.DORVANE_URL).origin;
const artifacts = process.env.E2E_ARTIFACTS;
const dc = testDc();
const tag = randomBytes(3).toString('hex');
const admin = { name: 'e2e-kilo', password: `Kilo-Admin-${tag}-1` };
const serverName = `Kilo DC ${tag}`;

const url = (p) => appOrigin + p;
const pathOf = (u) => new URL(u).pathname + new URL(u).search;

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function follow(session, locator, expectPath) {
  const [res] = await Promise.all([session.page.waitForNavigation({ waitUntil: 'load', timeout: 60_000 }), locator.click()]);
  check(res === null || res.status() === 200, `${expectPath} answered ${res && res.status()}`);
  check(pathOf(session.page.url()) === expectPath, `expected ${expectPath}, landed on ${pathOf(session.page.url())}`);
  await assertPageClean(session, `page ${expectPath}`);
}

// What the live page holds: every form by where it stands, and the dialogs in the document.
function liveForms(page) {
  return page.evaluate(() => {
    const forms = [...document.forms];
    return {
      rowForms: forms.filter((f) => f.closest('tbody') !== null).length,
      rowButtons: document.querySelectorAll('#rowAction tbody button[type="submit"][formaction]').length,
      dialogForms: forms.filter((f) => f.closest('.modal') !== null).map((f) => f.closest('.modal').id),
      other: forms.filter((f) => f.closest('tbody') === null && f.closest('.modal') === null).map((f) => f.id || f.getAttribute('action')),
      rows: document.querySelectorAll('tbody tr').length,
      dialogs: [...document.querySelectorAll('.modal')].map((m) => m.id),
    };
  });
}

// Opens the dialog of a row's button as the administrator does and waits until it is shown.
// A row's text as a person reads it: brought into view and drawn first (a long list draws only
// the rows near the window; the others show no text until they come near).
async function shown(locator) {
  await locator.scrollIntoViewIfNeeded();
  await locator.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return locator.innerText();
}

async function openDialog(page, trigger) {
  const target = await trigger.getAttribute('data-bs-target');
  await trigger.click();
  const modal = page.locator(`${target}.modal.show`);
  await modal.waitFor({ state: 'visible' });
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return el && getComputedStyle(el).opacity === '1' && !document.body.classList.contains('modal-animating');
  }, `${target}.modal`);
  check((await page.locator(target).count()) === 1, `${target} is in the page more than once`);
  return modal;
}

async function auditRows(session) {
  await session.page.goto(url('/audit'));
  await assertPageClean(session, 'audit page');
  return session.page.locator('#audit-table tbody tr').evaluateAll((trs) =>
    trs.map((tr) => {
      const td = tr.querySelectorAll('td');
      return { action: td[2].textContent.trim(), target: td[3].textContent.trim(), result: td[5].textContent.trim() };
    }),
  );
}

// Scrolls the page with the mouse wheel, 600 px a step, until its end is in view (at most
// `steps` steps), and gives the frames drawn meanwhile: their 95th percentile and how many took
// over 50 ms.
async function wheelToEnd(page, steps) {
  await page.mouse.move(640, 450);
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (window.__frames.length < 100_000) window.__frameLoop = requestAnimationFrame(tick);
    };
    window.__frameLoop = requestAnimationFrame(tick);
  });
  let done = 0;
  for (; done < steps; done++) {
    const atEnd = await page.evaluate(() => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1);
    if (atEnd) break;
    await page.mouse.wheel(0, 600);
    await page.waitForTimeout(16);
  }
  return page.evaluate((done) => {
    cancelAnimationFrame(window.__frameLoop);
    const f = window.__frames.slice(1).sort((a, b) => a - b);
    return { steps: done, frames: f.length, p95: f.length ? f[Math.floor(f.length * 0.95)] : NaN, over50: f.filter((x) => x > 50).length,
      atEnd: window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1 };
  }, done);
}

async function main() {
  const browser = await launchBrowser(process.env.CHROMIUM);
  const session = await openSession(browser, { appOrigin, label: 'kilo' });
  const { page } = session;
  page.setDefaultTimeout(30_000);
  let shot = 0;
  // The last user's values as the test sets them, and as they were before.
  const odd = { givenName: 'Kilo\r\nLast', displayName: '  Kilo  \tLast ', mail: '  kilo1000@example.org ' };
  const original = {};
  let lastDn = null;
  const snap = async (name) => screenshot(page, artifacts, `kilo-${String(++shot).padStart(2, '0')}-${name}`);
  try {
    // First administrator, sign-in, the DC registered in the dashboard dialog.
    await page.goto(url('/'));
    await page.fill('#username', admin.name);
    await page.fill('#password', admin.password);
    await page.fill('#confirm_password', admin.password);
    await follow(session, page.getByRole('button', { name: 'Create Account' }), '/login');
    await page.fill('#username', admin.name);
    await page.fill('#password', admin.password);
    await follow(session, page.getByRole('button', { name: 'Sign In' }), '/');
    await page.getByRole('button', { name: 'Add Server' }).click();
    const add = page.locator('#addServerModal.show');
    await add.waitFor({ state: 'visible' });
    await add.locator('#addName').fill(serverName);
    await add.locator('#addLdapUrl').fill(dc.ldapsUrl);
    await add.locator('#addBindDn').fill(dc.bindDn);
    await add.locator('#addBindPassword').fill(dc.bindPassword);
    await add.locator('#addSkipTls').check();
    await follow(session, add.getByRole('button', { name: 'Add Server' }), '/');
    const manage = await page.getByRole('link', { name: 'Manage' }).getAttribute('href');
    const usersPath = `${manage}/users`;

    // The last user's values as a person may have stored them elsewhere: a line break in the
    // first name, blanks around and inside the display name, blanks around the e-mail address.
    [lastDn] = await findDns(dc, 'kilo1000');
    check(lastDn, 'no user kilo1000');
    for (const a of Object.keys(odd)) original[a] = (await readValues(dc, lastDn, a))?.[0] ?? '';
    for (const [a, v] of Object.entries(odd)) await replaceAttribute(dc, lastDn, a, v);
    for (const [a, v] of Object.entries(odd)) check((await readValues(dc, lastDn, a))?.[0] === v, `the DC did not keep ${a} as given`);
    const lastSn = (await readValues(dc, lastDn, 'sn'))?.[0] ?? '';

    await page.goto(url(usersPath), { timeout: 60_000 });
    await assertPageClean(session, 'users page');
    const before = await liveForms(page);
    console.log(`kilo: ${before.rows} rows; live forms: ${before.rowForms} in rows, dialogs ${JSON.stringify(before.dialogForms)}, other ${JSON.stringify(before.other)}`);
    check(before.rows >= 1000, `the page lists ${before.rows} users`);
    check(before.rowForms === 0, `${before.rowForms} forms in the rows`);
    check(before.rowButtons >= before.rows, `${before.rowButtons} one-button actions for ${before.rows} rows`);
    check(JSON.stringify(before.dialogForms) === JSON.stringify(['addUserModal']), `dialog forms before any opened: ${before.dialogForms.join(', ')}`);
    check(JSON.stringify(before.dialogs) === JSON.stringify(['addUserModal']), `dialogs in the page before any opened: ${before.dialogs.join(', ')}`);
    check(JSON.stringify(before.other) === JSON.stringify(['/logout', 'rowAction']), `other forms: ${before.other.join(', ')}`);

    // Scrolled to the end with the wheel, as a person goes down a long list.
    const scroll = await wheelToEnd(page, 200);
    console.log(`kilo: wheel to the end: ${scroll.steps} steps, ${scroll.frames} frames, p95 ${scroll.p95.toFixed(1)} ms, ${scroll.over50} over 50 ms`);
    check(scroll.atEnd, `the page did not reach its end in ${scroll.steps} wheel steps`);
    const lastRow = page.locator('tbody tr').nth(before.rows - 1);
    check(await lastRow.isVisible() && (await lastRow.boundingBox()).y < 900, 'the last row is not in view at the end');

    // The last row's edit dialog, where the wheel left it: its own title and route.
    const lastName = (await lastRow.locator('span.fw-medium').innerText()).trim();
    const endEdit = await openDialog(page, lastRow.locator('button[title="Edit"]'));
    check((await page.locator(`#editModal${before.rows}`).count()) === 1, `the last row's edit dialog is not editModal${before.rows}`);
    check((await endEdit.locator('.modal-title').innerText()).trim() === `Edit — ${lastName}`, 'the last row\'s edit dialog title');
    check((await endEdit.locator('form').getAttribute('action')) === `${manage}/users/${encodeURIComponent(lastName)}/edit`, 'the last row\'s edit dialog posts elsewhere');
    await endEdit.getByRole('button', { name: 'Cancel' }).click();
    await page.locator(`#editModal${before.rows}.modal.show`).waitFor({ state: 'hidden' });

    // kilo1000's row, near the end (the names sort kilo0001 ... kilo1000, krbtgt): what its edit
    // dialog shows is what a text input can hold of the stored values (a line break dropped),
    // what it sends beside them is the values as stored (each line break as CR LF, as a browser
    // sends every one).
    // (The names as the page holds them: rows far from the window are not drawn, so show no text.)
    const lastIndex = (await page.locator('tbody tr span.fw-medium').allTextContents()).findIndex((n) => n.trim() === 'kilo1000') + 1;
    check(lastIndex > 0, 'no row of kilo1000');
    const lastRowOfKilo = page.locator('tbody tr').nth(lastIndex - 1);
    const lastEdit = await openDialog(page, lastRowOfKilo.locator('button[title="Edit"]'));
    check((await page.locator(`#editModal${lastIndex}`).count()) === 1, `kilo1000's edit dialog is not editModal${lastIndex}`);
    check((await lastEdit.locator('.modal-title').innerText()).trim() === 'Edit — kilo1000', 'kilo1000\'s edit dialog title');
    const lastRoute = `${manage}/users/kilo1000/edit`;
    check((await lastEdit.locator('form').getAttribute('action')) === lastRoute, 'the last edit dialog posts elsewhere');
    check((await lastEdit.locator('input[name="first_name"]').inputValue()) === odd.givenName.replace(/[\r\n]/g, ''), 'first name shown');
    check((await lastEdit.locator('input[name="email"]').inputValue()) === odd.mail, `e-mail shown: "${await lastEdit.locator('input[name="email"]').inputValue()}"`);
    check((await lastEdit.locator('input[name="email"]').getAttribute('type')) === 'text', 'the e-mail input checks its value');
    await snap('last-row-edit-dialog');
    let body = null;
    await page.route(url(lastRoute), (r) => {
      body = r.request().postData();
      // Nothing reaches the app: the values stay as stored for the check after it.
      return r.fulfill({ status: 204, body: '' });
    });
    await lastEdit.getByRole('button', { name: 'Save Changes' }).click();
    for (let i = 0; i < 100 && body === null; i++) await page.waitForTimeout(50);
    await page.unroute(url(lastRoute));
    // The empty answer leaves the page where it is, which the browser reports as a navigation
    // given up: that one is no fault.
    const given_up = `request failed: ${url(lastRoute)} (net::ERR_ABORTED)`;
    session.problems.splice(0, session.problems.length, ...session.problems.filter((p) => !p.endsWith(given_up)));
    check(body !== null, 'the last edit dialog posted nothing');
    const sent = [...new URLSearchParams(body)];
    const crlf = (v) => v.replace(/\r\n|\r|\n/g, '\r\n');
    const want = [
      ['first_name', odd.givenName.replace(/[\r\n]/g, '')], ['last_name', lastSn], ['email', odd.mail], ['password', ''],
      ['shown_first_name', crlf(odd.givenName)], ['shown_last_name', lastSn], ['shown_email', odd.mail],
      ['shown_display_name', odd.displayName],
    ];
    check(JSON.stringify(sent) === JSON.stringify(want), `the last edit dialog posted ${JSON.stringify(sent)}, not ${JSON.stringify(want)}`);
    await lastEdit.getByRole('button', { name: 'Cancel' }).click();
    await page.locator(`#editModal${lastIndex}.modal.show`).waitFor({ state: 'hidden' });
    await assertPageClean(session, 'kilo1000\'s edit dialog sent');

    // The 500th row: its own values, as the directory holds them.
    const row = page.locator('tbody tr').nth(499);
    const username = (await shown(row.locator('span.fw-medium'))).trim();
    check(/^kilo\d{4}$/.test(username), `the 500th row is ${username}`);
    const [dn] = await findDns(dc, username);
    const stored = {};
    for (const a of ['givenName', 'sn', 'mail', 'pwdLastSet']) stored[a] = (await readValues(dc, dn, a))?.[0] ?? '';
    const route = `${manage}/users/${username}`;
    const uac = async () => Number((await readValues(dc, dn, 'userAccountControl'))?.[0] ?? 'NaN');
    const wasDisabled = (await uac() & 2) !== 0;

    // The row's one-button action posts that row (through the one shared form): the account
    // switched from the row, then switched back from the same row.
    const toggle = async (title, expectDisabled) => {
      const button = page.locator('tbody tr').nth(499).locator(`button[title="${title}"]`);
      check((await button.getAttribute('formaction')) === `${route}/toggle`, `${title} posts to ${await button.getAttribute('formaction')}`);
      await follow(session, button, usersPath);
      check(((await uac() & 2) !== 0) === expectDisabled, `${title} did not reach the row's user`);
    };
    const [first, second] = wasDisabled ? ['Enable account', 'Disable account'] : ['Disable account', 'Enable account'];
    await toggle(first, !wasDisabled);
    check((await shown(page.locator('tbody tr').nth(499).locator('td').nth(3))).includes(wasDisabled ? 'Enabled' : 'Disabled'),
      'the row does not show its new state');
    await toggle(second, wasDisabled);

    // Edit: the row's values, its title and route; a new e-mail saved.
    const edit = await openDialog(page, page.locator('tbody tr').nth(499).locator('button[title="Edit"]'));
    check((await page.locator('#editModal500').count()) === 1, 'the 500th row\'s edit dialog is not editModal500');
    check((await edit.locator('.modal-title').innerText()).trim() === `Edit — ${username}`, 'edit dialog title');
    check((await edit.locator('form').getAttribute('action')) === `${route}/edit`, `edit posts to ${await edit.locator('form').getAttribute('action')}`);
    check((await edit.locator('#editFirst500').inputValue()) === stored.givenName, 'first name not that of the row');
    check((await edit.locator('#editLast500').inputValue()) === stored.sn, 'last name not that of the row');
    check((await edit.locator('#editEmail500').inputValue()) === stored.mail, 'e-mail not that of the row');
    const label = await page.locator('#editModal500').getAttribute('aria-labelledby');
    check(label && (await edit.locator(`#${label}.modal-title`).count()) === 1, `the edit dialog is labelled by ${label}, not its title`);
    await assertPageClean(session, 'the 500th row\'s edit dialog open');
    const after = await liveForms(page);
    // The row's dialog goes in after the page's own, last in the page's content.
    check(JSON.stringify(after.dialogs) === JSON.stringify(['addUserModal', 'editModal500']), `dialogs once one is opened: ${after.dialogs.join(', ')}`);
    await snap('edit-dialog');
    const newMail = `${username}-${tag}@example.org`;
    await edit.locator('#editEmail500').fill(newMail);
    await follow(session, edit.getByRole('button', { name: 'Save Changes' }), usersPath);
    check((await readValues(dc, dn, 'mail'))?.[0] === newMail, 'the edit did not reach the row\'s user');
    check((await shown(page.locator('tbody tr').nth(499).locator('td').nth(2))).trim() === newMail, 'the row does not show the new e-mail');

    // Reset: the row's title and route; the password set without the change at next logon.
    const reset = await openDialog(page, page.locator('tbody tr').nth(499).locator('button[title="Reset password"]'));
    check((await page.locator('#resetModal500').count()) === 1, 'the 500th row\'s reset dialog is not resetModal500');
    check((await reset.locator('.modal-title').innerText()).trim() === `Reset Password — ${username}`, 'reset dialog title');
    check((await reset.locator('form').getAttribute('action')) === `${route}/reset-password`, 'reset posts elsewhere');
    check(await reset.locator('#forceChange500').isChecked(), 'the change at next logon is not ticked');
    await reset.locator('#resetPassword500').fill(`Reset-${tag}-Pw9z`);
    await reset.locator('#forceChange500').uncheck();
    await snap('reset-dialog');
    await follow(session, reset.getByRole('button', { name: 'Reset Password' }), usersPath);
    const pwdLastSet = (await readValues(dc, dn, 'pwdLastSet'))?.[0] ?? '';
    check(BigInt(pwdLastSet || '0') > BigInt(stored.pwdLastSet || '0'), `the row's user has no new password (pwdLastSet ${pwdLastSet})`);

    // The audit log: the two changes, to that user, both successful (newest first).
    const rows = (await auditRows(session)).filter((r) => r.action.startsWith('user.'));
    const got = rows.map((r) => `${r.action} ${r.target} ${r.result}`);
    const switched = wasDisabled ? ['disable', 'enable'] : ['enable', 'disable'];  // newest first
    check(JSON.stringify(got) === JSON.stringify([`user.reset_password ${username} success`, `user.update ${username} success`,
      ...switched.map((a) => `user.${a} ${username} success`)]),
      `audit rows: ${got.join('; ')}`);
    console.log(`ok - the thousand-user page: no row dialog or row form live until opened; row 500 (${username}) switched and back, edited and reset`);
  } catch (e) {
    await snap('FAILED').catch(() => {});
    throw e;
  } finally {
    await browser.close().catch(() => {});
    if (lastDn) for (const [a, v] of Object.entries(original)) if (v) await replaceAttribute(dc, lastDn, a, v).catch(() => {});
  }
}

main().catch((e) => {
  console.log(`not ok - the thousand-user page\n  ${String(e && e.stack ? e.stack : e).split('\n').join('\n  ')}`);
  process.exitCode = 1;
});
