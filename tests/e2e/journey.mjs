// One administrator's journey through Dorvane in headless Chromium, against the real test
// domain controller: first run, set-up, sign-in, registering the DC, the server page and its
// links, users, groups and members, computers, the audit log and its scripts, a second
// administrator removed after the confirmation, and log-out. Every step leaves a screenshot in
// the artifacts directory; any console error, script error, failed request, request to an
// outside host or a CDN file refused for its integrity hash fails the step it happened in.
//
// Environment: DORVANE_URL (the running app, http://127.0.0.1:PORT), CHROMIUM (the browser
// binary), E2E_ARTIFACTS (screenshot directory) and the TESTDC_* variables of the test DC.
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { launchBrowser, openSession, assertPageClean, checkPageAssets, screenshot } from './lib/browser.mjs';
import { testDc, addComputer, findDns, deleteDn, canBind, readDomainPolicy, replaceAttribute } from './lib/directory.mjs';

const appOrigin = new URL(required('DORVANE_URL')).origin;
const chromiumPath = required('CHROMIUM');
const artifacts = required('E2E_ARTIFACTS');
const dc = testDc();

// Unique names, so that runs never meet each other's leftovers on the shared DC. The
// passwords satisfy the DC's default policy (7 characters, three character classes, no part
// of the account name).
const tag = randomBytes(3).toString('hex');
const names = {
  admin: 'e2e-admin',
  adminPassword: `Journey-Admin-${tag}-1`,
  second: 'e2e-second',
  secondPassword: `Second-Admin-${tag}-2`,
  server: `E2E DC ${tag}`,
  user: `e2e-u-${tag}`,
  firstName: 'Journey',
  lastName: `Tester ${tag}`,
  email: `e2e-u-${tag}@example.org`,
  editedLast: `Edited ${tag}`,
  editedEmail: `edited-${tag}@example.org`,
  userPassword1: `Fresh-Start-${tag}-7a`,
  userPassword2: `Reset-Value-${tag}-8b`,
  group: `E2E Team ${tag}`,
  groupDescription: 'Made by the browser journey',
  groupDescription2: 'Changed by the browser journey',
  computer: `e2e-pc-${tag}`,
};
const upn = `${names.user}@${dc.dnsDomain}`;


function required(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`journey: ${name} is not set`);
    process.exit(2);
  }
  return v;
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const steps = [];
const step = (name, fn) => steps.push({ name, fn });

let browser;
let main; // the first administrator's browser session
let second; // the second administrator's, for the sign-out check
let serverId;
let shotNo = 0;
const expectedAudit = []; // [action, target] in the order the journey makes them
const createdComputerDn = [];

const url = (p) => appOrigin + p;
const pathOf = (u) => new URL(u).pathname + new URL(u).search;
const serverPath = (suffix = '') => `/servers/${serverId}${suffix}`;

async function shot(name) {
  shotNo += 1;
  await screenshot(main.page, artifacts, `${String(shotNo).padStart(2, '0')}-${name}`);
}

// Loads a page and checks that it answered 200 and rendered completely.
async function visit(session, p, expectPath = p) {
  const res = await session.page.goto(url(p));
  check(res && res.status() === 200, `GET ${p} answered ${res && res.status()}`);
  check(pathOf(session.page.url()) === expectPath, `GET ${p} ended at ${pathOf(session.page.url())}, not ${expectPath}`);
  await assertPageClean(session, `page ${expectPath}`);
}

// Clicks something that submits a form or follows a link, and waits for the page it leads to.
async function follow(session, locator, expectPath) {
  const [res] = await Promise.all([session.page.waitForNavigation({ waitUntil: 'load' }), locator.click()]);
  check(res === null || res.status() === 200, `${expectPath} answered ${res && res.status()}`);
  const at = pathOf(session.page.url());
  check(at === expectPath, `expected to land on ${expectPath}, landed on ${at}`);
  await assertPageClean(session, `page ${expectPath}`);
  return res;
}

// Opens a Bootstrap dialog through its trigger and gives it back once it is shown. A dialog
// only opens when Bootstrap's script works, so this is where a broken bundle shows.
async function openDialog(page, trigger) {
  const target = await trigger.getAttribute('data-bs-target');
  check(target && target.startsWith('#'), 'the button opens no dialog');
  await trigger.click();
  const modal = page.locator(`${target}.modal.show`);
  await modal.waitFor({ state: 'visible' });
  // Wait for the fade-in to finish, so that typing is not lost to the focus trap.
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return el && el.classList.contains('show') && getComputedStyle(el).opacity === '1' && !document.body.classList.contains('modal-animating');
  }, `${target}.modal`);
  return modal;
}

async function closeDialogWithCancel(page, modal) {
  await modal.getByRole('button', { name: 'Cancel' }).click();
  await modal.waitFor({ state: 'hidden' });
  check((await page.locator('.modal.show').count()) === 0, 'a dialog stayed open after Cancel');
}

// The table row whose name cell (the medium-weight span) is exactly `name`.
function rowOf(page, name) {
  return page.locator('tbody tr').filter({ has: page.locator('span.fw-medium').getByText(name, { exact: true }) });
}

async function cellTexts(row) {
  return (await row.locator('td').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
}

async function expectAlerts(page, { error = null, success = null } = {}) {
  const danger = page.locator('.alert-danger');
  if (error === null) check((await danger.count()) === 0, `unexpected error alert: ${await danger.allInnerTexts()}`);
  else check((await danger.innerText()).includes(error), `error alert should say "${error}", says "${await danger.allInnerTexts()}"`);
  if (success !== null) {
    const ok = page.locator('.alert-success');
    check((await ok.count()) === 1 && (await ok.innerText()).includes(success), `notice should say "${success}"`);
  }
}

// ---------------------------------------------------------------------------------------
step('a CDN file whose integrity hash does not match is refused and noticed', async () => {
  const tampered = await openSession(browser, { appOrigin, tamper: true, label: 'tampered' });
  try {
    await tampered.page.goto(url('/login'));
    const faults = await checkPageAssets(tampered);
    const integrityErrors = tampered.problems.filter((p) => /integrity/i.test(p));
    check(faults.includes('the Bootstrap style sheet is not applied'), 'a changed style sheet was applied anyway');
    check(faults.includes('the Bootstrap script bundle did not run'), 'a changed script bundle ran anyway');
    check(integrityErrors.length >= 2, `the browser did not report the integrity mismatches: ${tampered.problems.join('; ')}`);
    check(tampered.cdn.served.some((s) => s.status === 200), 'the CDN requests were not intercepted');
  } finally {
    await tampered.context.close();
  }
});

step('first run sends the browser to the set-up page', async () => {
  const res = await main.page.goto(url('/'));
  check(res.status() === 200, `first page answered ${res.status()}`);
  check(pathOf(main.page.url()) === '/setup', `first run landed on ${main.page.url()}`);
  await assertPageClean(main, 'set-up page');
  check((await main.page.title()) === 'Setup - Dorvane', 'set-up title');
  check(main.cdn.served.length >= 3 && main.cdn.served.every((s) => s.status === 200), `CDN files: ${JSON.stringify(main.cdn.served)}`);
  await shot('first-run-setup');
});

step('set-up refuses a mismatched confirmation, then creates the first administrator', async () => {
  const { page } = main;
  await page.fill('#username', names.admin);
  await page.fill('#password', names.adminPassword);
  await page.fill('#confirm_password', names.adminPassword + 'x');
  await follow(main, page.getByRole('button', { name: 'Create Account' }), '/setup');
  await expectAlerts(page, { error: 'Passwords do not match' });
  await shot('setup-mismatch');
  await page.fill('#username', names.admin);
  await page.fill('#password', names.adminPassword);
  await page.fill('#confirm_password', names.adminPassword);
  await follow(main, page.getByRole('button', { name: 'Create Account' }), '/login');
  check((await page.title()) === 'Login - Dorvane', 'log-in title');
  await shot('login');
});

step('sign-in refuses a wrong password, then signs in', async () => {
  const { page } = main;
  await page.fill('#username', names.admin);
  await page.fill('#password', 'Not-The-Password-1');
  await follow(main, page.getByRole('button', { name: 'Sign In' }), '/login');
  await expectAlerts(page, { error: 'Invalid username or password' });
  await page.fill('#username', names.admin);
  await page.fill('#password', names.adminPassword);
  await follow(main, page.getByRole('button', { name: 'Sign In' }), '/');
  check((await page.title()) === 'Dashboard - Dorvane', 'dashboard title');
  check(await page.getByText('No servers configured yet').isVisible(), 'empty dashboard text');
  check((await page.locator('.app-version').innerText()).trim() === 'v0.3.1', 'version in the corner');
  await shot('dashboard-empty');
});

step('the dashboard dialog registers the test DC', async () => {
  const { page } = main;
  const modal = await openDialog(page, page.getByRole('button', { name: 'Add Server' }));
  await shot('dashboard-add-dialog');
  await modal.locator('#addName').fill(names.server);
  await modal.locator('#addLdapUrl').fill(dc.ldapsUrl);
  await modal.locator('#addBindDn').fill(dc.bindDn);
  await modal.locator('#addBindPassword').fill(dc.bindPassword);
  await modal.locator('#addSkipTls').check();
  await follow(main, modal.getByRole('button', { name: 'Add Server' }), '/');
  expectedAudit.push(['server.create', names.server]);
  const card = page.locator('.card').filter({ has: page.locator('.card-title', { hasText: names.server }) });
  check((await card.count()) === 1, 'the new server has no card');
  const text = await card.innerText();
  check(text.includes(dc.ldapsUrl) && text.includes(dc.bindDn), 'the card lacks the URL or bind DN');
  check(text.includes('TLS Disabled'), 'the card should say TLS Disabled');
  check(!(await page.content()).includes(dc.bindPassword), 'the bind password is in the page');
  await shot('dashboard-server');
  await follow(main, card.getByRole('link', { name: 'Manage' }), await card.getByRole('link', { name: 'Manage' }).getAttribute('href'));
  serverId = Number(/^\/servers\/(\d+)$/.exec(new URL(page.url()).pathname)?.[1]);
  check(Number.isInteger(serverId) && serverId > 0, `no server id in ${page.url()}`);
});

step('the server page shows its eight areas', async () => {
  const { page } = main;
  check((await page.title()) === `${names.server} - Dorvane`, 'server page title');
  const titles = (await page.locator('a.hover-card .card-title').allInnerTexts()).map((t) => t.trim());
  const want = ['User Management', 'Group Management', 'Computer Management', 'DNS Management', 'GPO Management', 'Password Policy', 'Health Check', 'OU Management'];
  check(JSON.stringify(titles) === JSON.stringify(want), `cards: ${titles.join(', ')}`);
  await shot('server-page');
});

step('every link on the server page leads to a page that renders', async () => {
  const { page, context } = main;
  const hrefs = [...new Set(await page.locator('a[href]').evaluateAll((as) => as.map((a) => a.getAttribute('href'))))];
  check(hrefs.length >= 10, `only ${hrefs.length} links`);
  for (const href of hrefs) {
    const target = new URL(href, page.url());
    check(target.origin === appOrigin, `link to another site: ${href}`);
    const res = await context.request.get(target.href, { maxRedirects: 0 });
    const body = await res.text();
    check(res.status() === 200, `${href} answered ${res.status()}`);
    check(body.trim().length > 0, `${href} answered an empty page`);
    await visit(main, target.pathname);
  }
  await visit(main, serverPath());
});

step('the users page lists the domain users', async () => {
  const { page } = main;
  const res = await follow(main, page.locator('a.hover-card', { hasText: 'User Management' }), serverPath('/users'));
  // Chromium accepts gzip, so the page came packed, and it rendered from the unpacked bytes.
  check(res !== null && (await res.headerValue('content-encoding')) === 'gzip',
    `the users page came with content-encoding ${res && (await res.headerValue('content-encoding'))}, not gzip`);
  check((await page.title()) === `Users - ${names.server} - Dorvane`, 'users page title');
  await expectAlerts(page);
  check((await rowOf(page, 'Administrator').count()) === 1, 'Administrator is not listed');
  await shot('users');
});

step('the add-user dialog creates an enabled user with a working password', async () => {
  const { page } = main;
  const modal = await openDialog(page, page.getByRole('button', { name: 'Add User' }));
  await modal.locator('#newUsername').fill(names.user);
  await modal.locator('#newFirst').fill(names.firstName);
  await modal.locator('#newLast').fill(names.lastName);
  await modal.locator('#newEmail').fill(names.email);
  await modal.locator('#newPassword').fill(names.userPassword1);
  await shot('users-add-dialog');
  await follow(main, modal.getByRole('button', { name: 'Create User' }), serverPath('/users'));
  expectedAudit.push(['user.create', names.user]);
  await expectAlerts(page);
  const row = rowOf(page, names.user);
  check((await row.count()) === 1, `${names.user} is not listed after creation`);
  const cells = await cellTexts(row);
  check(cells[1] === `${names.firstName} ${names.lastName}`, `display name ${cells[1]}`);
  check(cells[2] === names.email, `email ${cells[2]}`);
  check(cells[3] === 'Enabled', `status ${cells[3]}`);
  check(await canBind(dc, upn, names.userPassword1), 'the new user cannot bind with the password given in the dialog');
  await shot('users-created');
});

step('the edit dialog shows the stored values and saves new ones', async () => {
  const { page } = main;
  const modal = await openDialog(page, rowOf(page, names.user).locator('button[title="Edit"]'));
  check((await modal.locator('.modal-title').innerText()).trim() === `Edit — ${names.user}`, 'edit dialog title');
  check((await modal.locator('input[name="first_name"]').inputValue()) === names.firstName, 'first name not prefilled');
  check((await modal.locator('input[name="last_name"]').inputValue()) === names.lastName, 'last name not prefilled');
  check((await modal.locator('input[name="email"]').inputValue()) === names.email, 'email not prefilled');
  await modal.locator('input[name="last_name"]').fill(names.editedLast);
  await modal.locator('input[name="email"]').fill(names.editedEmail);
  await shot('users-edit-dialog');
  await follow(main, modal.getByRole('button', { name: 'Save Changes' }), serverPath('/users'));
  expectedAudit.push(['user.update', names.user]);
  const cells = await cellTexts(rowOf(page, names.user));
  check(cells[1] === `${names.firstName} ${names.editedLast}`, `display name after edit: ${cells[1]}`);
  check(cells[2] === names.editedEmail, `email after edit: ${cells[2]}`);
  check(await canBind(dc, upn, names.userPassword1), 'an edit with an empty password changed the password');
});

step('disable and enable the user from its row', async () => {
  const { page } = main;
  await follow(main, rowOf(page, names.user).locator('button[title="Disable account"]'), serverPath('/users'));
  expectedAudit.push(['user.disable', names.user]);
  let cells = await cellTexts(rowOf(page, names.user));
  check(cells[3] === 'Disabled', `status after disabling: ${cells[3]}`);
  check(!(await canBind(dc, upn, names.userPassword1)), 'a disabled user can still bind');
  await shot('users-disabled');
  await follow(main, rowOf(page, names.user).locator('button[title="Enable account"]'), serverPath('/users'));
  expectedAudit.push(['user.enable', names.user]);
  cells = await cellTexts(rowOf(page, names.user));
  check(cells[3] === 'Enabled', `status after enabling: ${cells[3]}`);
});

step('the reset dialog sets a new password', async () => {
  const { page } = main;
  const modal = await openDialog(page, rowOf(page, names.user).locator('button[title="Reset password"]'));
  check((await modal.locator('.modal-title').innerText()).trim() === `Reset Password — ${names.user}`, 'reset dialog title');
  const force = modal.locator('input[name="force_change"]');
  check(await force.isChecked(), '"User must change password at next logon" should start ticked');
  await modal.locator('input[name="password"]').fill(names.userPassword2);
  // Cleared, so that the new password can be tried with a plain bind below.
  await force.uncheck();
  await shot('users-reset-dialog');
  await follow(main, modal.getByRole('button', { name: 'Reset Password' }), serverPath('/users'));
  expectedAudit.push(['user.reset_password', names.user]);
  await expectAlerts(page);
  // Only the new password is tried: Samba keeps accepting the previous one for a while
  // after a change ("old password allowed period"), so its refusal proves nothing here.
  check(await canBind(dc, upn, names.userPassword2), 'the password set in the reset dialog does not work');
});

step('the groups page lists the domain groups', async () => {
  const { page } = main;
  await visit(main, serverPath());
  await follow(main, page.locator('a.hover-card', { hasText: 'Group Management' }), serverPath('/groups'));
  check((await page.title()) === `Groups - ${names.server} - Dorvane`, 'groups page title');
  await expectAlerts(page);
  check((await rowOf(page, 'Domain Admins').count()) === 1, 'Domain Admins is not listed');
  await shot('groups');
});

step('the add-group dialog creates a group', async () => {
  const { page } = main;
  const modal = await openDialog(page, page.getByRole('button', { name: 'Add Group' }));
  await modal.locator('#newGroupName').fill(names.group);
  await modal.locator('#newGroupDescription').fill(names.groupDescription);
  check((await modal.locator('#newGroupType').inputValue()) === '-2147483646', 'Global Security should be preselected');
  await modal.locator('#newGroupType').selectOption({ label: 'Universal Security' });
  await shot('groups-add-dialog');
  await follow(main, modal.getByRole('button', { name: 'Create Group' }), serverPath('/groups'));
  expectedAudit.push(['group.create', names.group]);
  await expectAlerts(page);
  const row = rowOf(page, names.group);
  check((await row.count()) === 1, `${names.group} is not listed after creation`);
  const cells = await cellTexts(row);
  check(cells[1] === names.groupDescription, `description ${cells[1]}`);
  check(cells[2] === 'Universal Security', `type ${cells[2]}`);
  check(cells[3] === '0', `member count ${cells[3]}`);
});

step('the group edit dialog changes the description', async () => {
  const { page } = main;
  const modal = await openDialog(page, rowOf(page, names.group).locator('button[title="Edit"]'));
  check((await modal.locator('input[name="description"]').inputValue()) === names.groupDescription, 'description not prefilled');
  await modal.locator('input[name="description"]').fill(names.groupDescription2);
  await follow(main, modal.getByRole('button', { name: 'Save Changes' }), serverPath('/groups'));
  expectedAudit.push(['group.update', names.group]);
  const cells = await cellTexts(rowOf(page, names.group));
  check(cells[1] === names.groupDescription2, `description after edit: ${cells[1]}`);
  await shot('groups-edited');
});

step('the members page adds the user to the group and removes it again', async () => {
  const { page } = main;
  const membersPath = serverPath(`/groups/${encodeURIComponent(names.group)}/members`);
  await follow(main, rowOf(page, names.group).locator('a[title="Manage members"]'), membersPath);
  check((await page.locator('h2').innerText()).trim() === names.group, 'members page heading');
  check(await page.getByText('No members in this group').isVisible(), 'a new group should have no members');
  await page.locator('#addUsername').fill(names.user);
  await follow(main, page.getByRole('button', { name: 'Add' }), membersPath);
  expectedAudit.push(['group.add_member', `${names.user} → ${names.group}`]);
  await expectAlerts(page);
  check((await rowOf(page, names.user).count()) === 1, 'the user is not listed as a member');
  await shot('group-members');

  await follow(main, page.getByRole('link', { name: 'Back to Groups' }), serverPath('/groups'));
  check((await cellTexts(rowOf(page, names.group)))[3] === '1', 'the group should count one member');
  await follow(main, rowOf(page, names.group).locator('a[title="Manage members"]'), membersPath);

  const modal = await openDialog(page, rowOf(page, names.user).locator('button[title="Remove from group"]'));
  const prompt = (await modal.locator('.modal-body').innerText()).replace(/\s+/g, ' ').trim();
  check(prompt === `Remove ${names.user} from ${names.group}?`, `remove prompt: ${prompt}`);
  await shot('group-members-remove-dialog');
  await follow(main, modal.getByRole('button', { name: 'Remove' }), membersPath);
  expectedAudit.push(['group.remove_member', `${names.user} ✕ ${names.group}`]);
  check(await page.getByText('No members in this group').isVisible(), 'the member is still listed after removal');
});

step('the delete dialog deletes the group', async () => {
  const { page } = main;
  await follow(main, page.getByRole('link', { name: 'Back to Groups' }), serverPath('/groups'));
  const modal = await openDialog(page, rowOf(page, names.group).locator('button[title="Delete"]'));
  check((await modal.locator('.modal-body').innerText()).includes(`Delete ${names.group}?`), 'group delete prompt');
  await follow(main, modal.getByRole('button', { name: 'Delete' }), serverPath('/groups'));
  expectedAudit.push(['group.delete', names.group]);
  check((await rowOf(page, names.group).count()) === 0, 'the group is still listed after deletion');
  check((await findDns(dc, names.group)).length === 0, 'the group is still in the directory');
});

step('the user delete dialog cancels, then deletes', async () => {
  const { page } = main;
  await visit(main, serverPath('/users'));
  let modal = await openDialog(page, rowOf(page, names.user).locator('button[title="Delete"]'));
  const prompt = (await modal.locator('.modal-body').innerText()).replace(/\s+/g, ' ').trim();
  check(prompt === `Permanently delete ${names.user}? This cannot be undone.`, `delete prompt: ${prompt}`);
  await shot('users-delete-dialog');
  await closeDialogWithCancel(page, modal);
  check((await rowOf(page, names.user).count()) === 1, 'Cancel deleted the user');
  modal = await openDialog(page, rowOf(page, names.user).locator('button[title="Delete"]'));
  await follow(main, modal.getByRole('button', { name: 'Delete' }), serverPath('/users'));
  expectedAudit.push(['user.delete', names.user]);
  check((await rowOf(page, names.user).count()) === 0, 'the user is still listed after deletion');
  check((await findDns(dc, names.user)).length === 0, 'the user is still in the directory');
  await shot('users-deleted');
});

step('the computers page disables, enables and removes a computer account', async () => {
  const { page } = main;
  createdComputerDn.push(await addComputer(dc, names.computer));
  await visit(main, serverPath());
  await follow(main, page.locator('a.hover-card', { hasText: 'Computer Management' }), serverPath('/computers'));
  check((await page.title()) === `Computers - ${names.server} - Dorvane`, 'computers page title');
  await expectAlerts(page);
  check((await rowOf(page, 'DC1').count()) === 1, 'the domain controller DC1 is not listed');
  let cells = await cellTexts(rowOf(page, names.computer));
  check(cells[0] === names.computer, `${names.computer} is not listed`);
  check(cells[1] === `${names.computer}.${dc.dnsDomain}` && cells[2] === 'Debian GNU/Linux' && cells[3] === '12', `row ${cells.join(' | ')}`);
  check(cells[4] === 'Enabled', `status ${cells[4]}`);
  await shot('computers');

  await follow(main, rowOf(page, names.computer).locator('button[title="Disable computer account"]'), serverPath('/computers'));
  expectedAudit.push(['computer.disable', names.computer]);
  cells = await cellTexts(rowOf(page, names.computer));
  check(cells[4] === 'Disabled', `status after disabling: ${cells[4]}`);
  await follow(main, rowOf(page, names.computer).locator('button[title="Enable computer account"]'), serverPath('/computers'));
  expectedAudit.push(['computer.enable', names.computer]);
  cells = await cellTexts(rowOf(page, names.computer));
  check(cells[4] === 'Enabled', `status after enabling: ${cells[4]}`);

  const modal = await openDialog(page, rowOf(page, names.computer).locator('button[title="Remove from domain"]'));
  const body = (await modal.locator('.modal-body').innerText()).replace(/\s+/g, ' ').trim();
  check(body.startsWith(`Remove ${names.computer} from the domain?`), `remove prompt: ${body}`);
  await shot('computers-remove-dialog');
  await follow(main, modal.getByRole('button', { name: 'Remove' }), serverPath('/computers'));
  expectedAudit.push(['computer.delete', names.computer]);
  check((await rowOf(page, names.computer).count()) === 0, 'the computer is still listed after removal');
  check((await rowOf(page, 'DC1').count()) === 1, 'DC1 disappeared');
  check((await findDns(dc, names.computer)).length === 0, 'the computer is still in the directory');
});

// The OU page: an OU made in its dialog and renamed, a user whose CN holds a comma moved into
// it and out again to the domain root (the dialog offers the domain root and the OUs), and the
// emptied OU deleted. The user is made in the users dialog for this, and deleted at the end.
const ouNames = {
  ou: `E2E OU ${tag}`,
  renamed: `E2E Renamed ${tag}`,
  user: `e2e-ou-${tag}`,
  userFirst: 'Doe,',
  userLast: `Jane ${tag}`,
};
const createdOuDns = [];

step('the OU page creates an OU, renames it, moves a user into it and out again, and deletes it', async () => {
  const { page } = main;
  await visit(main, serverPath('/users'));
  let modal = await openDialog(page, page.getByRole('button', { name: 'Add User' }));
  await modal.locator('#newUsername').fill(ouNames.user);
  await modal.locator('#newFirst').fill(ouNames.userFirst);
  await modal.locator('#newLast').fill(ouNames.userLast);
  await modal.locator('#newPassword').fill(names.userPassword1);
  await follow(main, modal.getByRole('button', { name: 'Create User' }), serverPath('/users'));
  expectedAudit.push(['user.create', ouNames.user]);
  const userRdn = `CN=Doe\\, Jane ${tag}`;
  const userAt = async () => JSON.stringify(await findDns(dc, ouNames.user));
  check((await userAt()) === JSON.stringify([`${userRdn},CN=Users,${dc.baseDn}`]), `the user is at ${await userAt()}`);

  await visit(main, serverPath());
  await follow(main, page.locator('a.hover-card', { hasText: 'OU Management' }), serverPath('/ous'));
  check((await page.title()) === `OUs - ${names.server} - Dorvane`, 'OU page title');
  await expectAlerts(page);
  check((await rowOf(page, 'Domain Controllers').count()) === 1, 'Domain Controllers is not listed');
  const rootLabel = `Domain Root (${dc.baseDn})`;
  await shot('ous');

  modal = await openDialog(page, page.getByRole('button', { name: 'New OU' }));
  const parent = modal.locator('#newOuParent');
  check((await parent.inputValue()) === dc.baseDn, `the default parent is ${await parent.inputValue()}`);
  check((await parent.locator('option').first().innerText()).trim() === rootLabel, 'the domain root is not the first parent');
  await modal.locator('#newOuName').fill(ouNames.ou);
  await modal.locator('#newOuDescription').fill('Made by the browser journey');
  await shot('ous-new-dialog');
  await follow(main, modal.getByRole('button', { name: 'Create', exact: true }), serverPath('/ous'));
  const ouDn = `OU=${ouNames.ou},${dc.baseDn}`;
  createdOuDns.push(ouDn);
  expectedAudit.push(['ou.create', ouDn]);
  await expectAlerts(page);
  let cells = await cellTexts(rowOf(page, ouNames.ou));
  check(cells[0] === ouNames.ou && cells[1] === 'Made by the browser journey' && cells[2] === ouDn, `row ${cells.join(' | ')}`);

  modal = await openDialog(page, rowOf(page, ouNames.ou).locator('button[title="Rename"]'));
  check((await modal.locator('input[name="new_name"]').inputValue()) === ouNames.ou, 'the new name is not prefilled');
  await modal.locator('input[name="new_name"]').fill(ouNames.renamed);
  await follow(main, modal.getByRole('button', { name: 'Rename', exact: true }), serverPath('/ous'));
  const renamedDn = `OU=${ouNames.renamed},${dc.baseDn}`;
  createdOuDns.push(renamedDn);
  expectedAudit.push(['ou.rename', `${ouDn} → ${ouNames.renamed}`]);
  check((await rowOf(page, ouNames.ou).count()) === 0, 'the old name is still listed');
  cells = await cellTexts(rowOf(page, ouNames.renamed));
  check(cells[0] === ouNames.renamed && cells[2] === renamedDn, `row after renaming ${cells.join(' | ')}`);

  modal = await openDialog(page, page.getByRole('button', { name: 'Move Object' }));
  const target = modal.locator('#moveTarget');
  check((await target.locator('option').first().innerText()).trim() === rootLabel, 'the domain root is not the first destination');
  await modal.locator('#moveAccount').fill(ouNames.user);
  await target.selectOption({ label: ouNames.renamed });
  await shot('ous-move-dialog');
  await follow(main, modal.getByRole('button', { name: 'Move', exact: true }), serverPath('/ous'));
  expectedAudit.push(['ou.move_object', `${ouNames.user} → ${renamedDn}`]);
  await expectAlerts(page);
  check((await userAt()) === JSON.stringify([`${userRdn},${renamedDn}`]), `the user is at ${await userAt()}`);

  modal = await openDialog(page, page.getByRole('button', { name: 'Move Object' }));
  await modal.locator('#moveAccount').fill(ouNames.user);
  check((await modal.locator('#moveTarget').inputValue()) === dc.baseDn, 'the domain root is not the default destination');
  await follow(main, modal.getByRole('button', { name: 'Move', exact: true }), serverPath('/ous'));
  expectedAudit.push(['ou.move_object', `${ouNames.user} → ${dc.baseDn}`]);
  check((await userAt()) === JSON.stringify([`${userRdn},${dc.baseDn}`]), `the user is at ${await userAt()}`);

  modal = await openDialog(page, rowOf(page, ouNames.renamed).locator('button[title="Delete"]'));
  const prompt = (await modal.locator('.modal-body').innerText()).replace(/\s+/g, ' ').trim();
  check(prompt === `Delete ${ouNames.renamed}? The OU must be empty (no child OUs or objects) before it can be deleted.`, `delete prompt: ${prompt}`);
  await shot('ous-delete-dialog');
  await follow(main, modal.getByRole('button', { name: 'Delete', exact: true }), serverPath('/ous'));
  expectedAudit.push(['ou.delete', renamedDn]);
  check((await rowOf(page, ouNames.renamed).count()) === 0, 'the OU is still listed after deletion');

  await visit(main, serverPath('/users'));
  modal = await openDialog(page, rowOf(page, ouNames.user).locator('button[title="Delete"]'));
  await follow(main, modal.getByRole('button', { name: 'Delete', exact: true }), serverPath('/users'));
  expectedAudit.push(['user.delete', ouNames.user]);
  check((await findDns(dc, ouNames.user)).length === 0, 'the OU journey user is still in the directory');
});

// The GPO pages: a GPO made in the dialog, edited, linked to an OU the journey makes, the link
// removed after its dialog, the GPO deleted. What a failure leaves behind is removed here.
import { addOu, readValues } from './lib/directory.mjs';

const gpoNames = { gpo: `E2E Policy ${tag}`, renamed: `E2E Policy ${tag} v2`, ou: `e2e-gpo-ou-${tag}` };

step('the GPO pages create, edit, link, unlink and delete a group policy object', async () => {
  const { page } = main;
  const leftovers = []; // deleted in this order should the step stop half-way
  try {
    const ouDn = await addOu(dc, gpoNames.ou);
    leftovers.push(ouDn);
    await visit(main, serverPath());
    await follow(main, page.locator('a.hover-card', { hasText: 'GPO Management' }), serverPath('/gpo'));
    check((await page.title()) === `GPO - ${names.server} - Dorvane`, 'GPO page title');
    await expectAlerts(page);
    check((await rowOf(page, 'Default Domain Policy').count()) === 1, 'Default Domain Policy is not listed');

    let modal = await openDialog(page, page.getByRole('button', { name: 'New GPO' }));
    await modal.locator('#newGpoName').fill(gpoNames.gpo);
    await shot('gpo-create-dialog');
    await follow(main, modal.getByRole('button', { name: 'Create GPO' }), serverPath('/gpo'));
    expectedAudit.push(['gpo.create', gpoNames.gpo]);
    await expectAlerts(page);
    let cells = await cellTexts(rowOf(page, gpoNames.gpo));
    check(/^\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$/.test(cells[1] ?? ''), `GUID ${cells[1]}`);
    check(cells[2] === 'Enabled' && cells[3] === '0', `new GPO row ${cells.join(' | ')}`);
    const guid = cells[1].slice(1, -1);
    const gpoDn = `CN={${guid}},CN=Policies,CN=System,${dc.baseDn}`;
    leftovers.unshift(gpoDn);
    await shot('gpo-created');

    modal = await openDialog(page, rowOf(page, gpoNames.gpo).locator('button[title="Edit"]'));
    check((await modal.locator('input[name="display_name"]').inputValue()) === gpoNames.gpo, 'display name not prefilled');
    check((await modal.locator('select[name="flags"]').inputValue()) === '0', 'status "Enabled" not preselected');
    await modal.locator('input[name="display_name"]').fill(gpoNames.renamed);
    await modal.locator('select[name="flags"]').selectOption({ label: 'User Configuration Disabled' });
    await follow(main, modal.getByRole('button', { name: 'Save' }), serverPath('/gpo'));
    expectedAudit.push(['gpo.update', gpoNames.renamed]);
    cells = await cellTexts(rowOf(page, gpoNames.renamed));
    check(cells[2] === 'User Config Disabled', `status after editing: ${cells[2]}`);

    const manage = rowOf(page, gpoNames.renamed).locator('a[title="Manage OU links"]');
    const manageHref = await manage.getAttribute('href');
    check(decodeURIComponent(manageHref) === serverPath(`/gpo/${guid}/links`), `links page link ${manageHref}`);
    await follow(main, manage, manageHref);
    check((await page.title()) === `GPO Links - ${gpoNames.renamed} - Dorvane`, 'links page title');
    check(await page.getByText('This GPO is not linked to any OU').isVisible(), 'a new GPO should be linked nowhere');
    // The redirects carry the guid as one path segment (its hyphens as they are).
    const linksPath = serverPath(`/gpo/${guid}/links`);

    modal = await openDialog(page, page.getByRole('button', { name: 'Link to OU' }));
    const targets = (await modal.locator('select[name="ou_dn"] option').allInnerTexts()).map((t) => t.trim());
    check(targets[0] === `Domain Root (${dc.dnsDomain})`, `first target ${targets[0]}`);
    await modal.locator('select[name="ou_dn"]').selectOption({ label: gpoNames.ou });
    await shot('gpo-link-dialog');
    await follow(main, modal.getByRole('button', { name: 'Link GPO' }), linksPath);
    expectedAudit.push(['gpo.link', `${guid} → ${ouDn}`]);
    await expectAlerts(page);
    cells = await cellTexts(rowOf(page, gpoNames.ou));
    check(cells[1] === ouDn && cells[2] === 'Enabled', `link row ${cells.join(' | ')}`);
    const linked = await readValues(dc, ouDn, 'gPLink');
    check(JSON.stringify(linked) === JSON.stringify([`[LDAP://${gpoDn};0]`]), `the OU's gPLink: ${JSON.stringify(linked)}`);
    await shot('gpo-linked');

    modal = await openDialog(page, rowOf(page, gpoNames.ou).locator('button[title="Remove link"]'));
    const prompt = (await modal.locator('.modal-body p').innerText()).replace(/\s+/g, ' ').trim();
    check(prompt === `Remove link from ${gpoNames.ou}?`, `remove prompt: ${prompt}`);
    await follow(main, modal.getByRole('button', { name: 'Remove' }), linksPath);
    expectedAudit.push(['gpo.unlink', `${guid} ✕ ${ouDn}`]);
    check(await page.getByText('This GPO is not linked to any OU').isVisible(), 'the link is still listed after removal');
    check(JSON.stringify(await readValues(dc, ouDn, 'gPLink')) === '[]', 'the OU still has a gPLink');

    await follow(main, page.locator('.breadcrumb').getByRole('link', { name: 'GPO', exact: true }), serverPath('/gpo'));
    modal = await openDialog(page, rowOf(page, gpoNames.renamed).locator('button[title="Delete"]'));
    check((await modal.locator('.modal-body').innerText()).includes(`Delete ${gpoNames.renamed}?`), 'GPO delete prompt');
    await follow(main, modal.getByRole('button', { name: 'Delete' }), serverPath('/gpo'));
    expectedAudit.push(['gpo.delete', guid]);
    check((await rowOf(page, gpoNames.renamed).count()) === 0, 'the GPO is still listed after deletion');
    check((await readValues(dc, gpoDn, 'cn')) === null, 'the GPO is still in the directory');
  } finally {
    for (const dn of leftovers) {
      if (!(await deleteDn(dc, dn))) console.log(`journey: could not clean up ${dn}`);
    }
  }
});

// The DNS pages: a forward zone of the journey's own, created and deleted through the page.
const dnsZone = `e2e-${tag}.test`;
// A path segment as the pages write it: every byte but ASCII letters and digits percent-encoded.
const strictSegment = (s) => [...Buffer.from(s, 'utf8')].map((b) => (/[A-Za-z0-9]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`)).join('');

step('the DNS page previews a reverse zone and creates a forward zone', async () => {
  const { page } = main;
  await visit(main, serverPath());
  await follow(main, page.locator('a.hover-card', { hasText: 'DNS Management' }), serverPath('/dns'));
  check((await page.title()) === `DNS - ${names.server} - Dorvane`, 'DNS page title');
  await expectAlerts(page);
  check((await rowOf(page, dc.dnsDomain.toLowerCase()).count()) === 1, `the domain's zone ${dc.dnsDomain} is not listed`);
  check((await rowOf(page, dc.dnsDomain.toLowerCase()).locator('form').count()) === 0, "the domain's own zone has a delete button");
  const help = page.locator('#zoneHelp');
  check((await help.innerText()).trim() === 'A fully qualified zone name.', 'forward help text');
  await page.locator('#zoneReverse').check();
  check((await page.locator('#zoneName').getAttribute('placeholder')) === '192.168.10', 'reverse placeholder');
  check((await help.innerText()).trim() === 'A network, for example 192.168.10 or 192.168.10.0/24.', 'reverse help text before typing');
  await page.locator('#zoneName').fill('192.168.10.0/24');
  check((await help.innerText()).trim() === 'Creates 10.168.192.in-addr.arpa', `reverse preview: ${await help.innerText()}`);
  await shot('dns-reverse-preview');
  await page.locator('#zoneReverse').uncheck();
  check((await help.innerText()).trim() === 'A fully qualified zone name.', 'help text after unticking');

  await page.locator('#zoneName').fill(dnsZone);
  await follow(main, page.getByRole('button', { name: 'Create zone' }), serverPath('/dns-zones/new'));
  expectedAudit.push(['dns.zone_create', dnsZone]);
  await expectAlerts(page);
  check((await page.locator('.alert-info').innerText()).includes(`Zone ${dnsZone} created.`), 'creation notice');
  check((await rowOf(page, dnsZone).count()) === 1, `${dnsZone} is not listed`);
  await shot('dns-zone-created');
});

step("the zone's records page adds an A record in its dialog and deletes it after a cancelled confirmation", async () => {
  const { page } = main;
  const zonePath = serverPath(`/dns/${dnsZone}`);
  await visit(main, serverPath('/dns'));
  await follow(main, rowOf(page, dnsZone).getByRole('link', { name: 'View Records' }), serverPath(`/dns/${strictSegment(dnsZone)}`));
  check((await page.title()) === `${dnsZone} - DNS - ${names.server} - Dorvane`, 'zone page title');
  await expectAlerts(page);
  const recordRow = (node, value) =>
    page.locator('tbody tr').filter({ has: page.locator('code').getByText(node, { exact: true }) }).filter({ hasText: value });
  check((await recordRow('@', '(zone authority)').count()) === 1, 'the new zone shows no SOA record');

  const modal = await openDialog(page, page.getByRole('button', { name: 'Add Record' }));
  check((await modal.locator('.modal-title').innerText()).trim() === 'Add DNS Record', 'add record dialog title');
  const valueHint = modal.locator('#recordValueHint');
  const hints = [
    ['MX', 'Priority and hostname, e.g. 10 mail.example.com', 'Priority and hostname', '@'],
    ['PTR', 'Target FQDN, e.g. host.example.com.', 'Target FQDN', '53'],
    ['A', 'IPv4 address, e.g. 192.168.1.10', 'IPv4 address', '@'],
  ];
  for (const [type, hint, placeholder, nodePlaceholder] of hints) {
    await modal.locator('#recordType').selectOption(type);
    check((await valueHint.innerText()).trim() === hint, `value hint for ${type}: ${await valueHint.innerText()}`);
    check((await modal.locator('#recordValue').getAttribute('placeholder')) === placeholder, `value placeholder for ${type}`);
    check((await modal.locator('#recordNode').getAttribute('placeholder')) === nodePlaceholder, `name placeholder for ${type}`);
  }
  await modal.locator('#recordNode').fill('www');
  await modal.locator('#recordValue').fill('10.20.30.40');
  await shot('dns-add-record-dialog');
  await follow(main, modal.getByRole('button', { name: 'Add Record' }), zonePath);
  expectedAudit.push(['dns.add_record', `${dnsZone} www A (10.20.30.40)`]);
  await expectAlerts(page);
  const cells = await cellTexts(recordRow('www', '10.20.30.40'));
  check(cells[0] === 'www' && cells[1] === 'A' && cells[2] === '10.20.30.40' && cells[3] === '3600s', `record row: ${cells.join(' | ')}`);
  await shot('dns-record-added');

  const button = recordRow('www', '10.20.30.40').locator('button[title="Delete record"]');
  let asked = null;
  page.once('dialog', async (d) => {
    asked = { type: d.type(), message: d.message() };
    await d.dismiss();
  });
  await button.click();
  await page.waitForTimeout(300);
  check(asked && asked.type === 'confirm' && asked.message === 'Delete A record for www?', `confirmation: ${JSON.stringify(asked)}`);
  check((await recordRow('www', '10.20.30.40').count()) === 1, 'the record vanished although the deletion was cancelled');
  page.once('dialog', (d) => d.accept());
  await follow(main, button, zonePath);
  expectedAudit.push(['dns.delete_record', `${dnsZone} www`]);
  await expectAlerts(page);
  check((await recordRow('www', '10.20.30.40').count()) === 0, 'the record is still listed after deletion');
});

step('deleting the zone asks for its name and refuses a wrong one', async () => {
  const { page } = main;
  await visit(main, serverPath('/dns'));
  const button = rowOf(page, dnsZone).locator('button[title="Delete zone"]');
  let asked = null;
  page.once('dialog', async (d) => {
    asked = { type: d.type(), message: d.message() };
    await d.accept(dnsZone.toUpperCase());
  });
  await button.click();
  await page.waitForTimeout(300);
  const want = `Delete the zone ${dnsZone} and every record in it?\n\nThe DNS server will keep answering for ${dnsZone} until samba is restarted on each DC.\n\nType the zone name to confirm:`;
  check(asked && asked.type === 'prompt' && asked.message === want, `prompt: ${JSON.stringify(asked)}`);
  check(pathOf(page.url()) === serverPath('/dns'), 'a wrong name still submitted the form');
  check((await rowOf(page, dnsZone).count()) === 1, 'the zone vanished after a wrong name');

  page.once('dialog', (d) => d.accept(dnsZone));
  await follow(main, button, serverPath(`/dns-zones/${strictSegment(dnsZone)}/delete`));
  expectedAudit.push(['dns.zone_delete', dnsZone]);
  await expectAlerts(page);
  // The apex, and the node of the deleted record, which the directory may keep without values.
  const notice = await page.locator('.alert-info').innerText();
  check(new RegExp(`^Zone ${dnsZone.replace(/\./g, '\\.')} and its [12] node\\(s\\) removed from the directory\\.`).test(notice.trim()), `deletion notice: ${notice}`);
  check((await rowOf(page, dnsZone).count()) === 0, 'the zone is still listed after deletion');
  await shot('dns-zone-deleted');
});

async function readAuditRows(page) {
  return page.locator('#audit-table tbody tr').evaluateAll((trs) =>
    trs.map((tr) => {
      const td = tr.querySelectorAll('td');
      const detail = td[3].querySelector('.text-danger');
      return {
        ts: td[0].getAttribute('data-ts'),
        time: td[0].textContent.trim(),
        localTime: new Date(Number(td[0].getAttribute('data-ts')) * 1000).toLocaleString(),
        actor: td[1].textContent.trim(),
        action: td[2].textContent.trim(),
        target: (detail ? td[3].firstChild.textContent : td[3].textContent).trim(),
        detail: detail ? detail.textContent.trim() : '',
        server: td[4].textContent.trim(),
        result: td[5].textContent.trim(),
        text: tr.textContent.toLowerCase(),
        visible: tr.offsetParent !== null,
      };
    }),
  );
}

function checkAuditRows(rows, expected) {
  // Newest first: reversed, the rows are the journey's changes in the order it made them.
  const got = rows.slice().reverse().map((r) => [r.action, r.target]);
  check(JSON.stringify(got) === JSON.stringify(expected), `audit rows:\n${got.map((g) => g.join(' ')).join('\n')}\nexpected:\n${expected.map((e) => e.join(' ')).join('\n')}`);
  for (const r of rows) {
    check(r.result === 'success', `${r.action} ${r.target} failed: ${r.detail}`);
    check(r.actor === names.admin, `${r.action} was made by ${r.actor}`);
    // A server's creation and the administrator changes concern no registered server row.
    const wantServer = r.action.startsWith('settings.') || r.action === 'server.create' ? '—' : names.server;
    check(r.server === wantServer, `${r.action} shows the server "${r.server}"`);
    check(Number(r.ts) > 0 && r.time === r.localTime && r.time !== r.ts, `time of ${r.action} not shown in local time: ${r.time}`);
  }
}

step('the audit page shows every change, in local time, and its filter narrows the list', async () => {
  const { page } = main;
  await follow(main, page.locator('nav').getByRole('link', { name: 'Audit Log' }), '/audit');
  check((await page.title()) === 'Audit Log - Dorvane', 'audit title');
  const rows = await readAuditRows(page);
  checkAuditRows(rows, expectedAudit);
  await shot('audit');

  const box = page.locator('#audit-filter');
  check((await box.getAttribute('placeholder')) === 'Filter by actor, action, target…', 'filter placeholder');
  // The filter ignores letter case on both sides: the user name (lower case in the rows) is
  // typed in capitals, the group name (mixed case in the rows) in small letters.
  for (const needle of [names.user.toUpperCase(), names.group.toLowerCase(), 'GROUP.', 'COMPUTER.DISABLE', `zz-no-such-entry-${tag}`]) {
    await box.fill(needle);
    const now = await readAuditRows(page);
    const want = rows.filter((r) => r.text.includes(needle.toLowerCase())).length;
    const shown = now.filter((r) => r.visible);
    check(shown.length === want, `filter "${needle}" shows ${shown.length} rows, expected ${want}`);
    check(shown.every((r) => r.text.includes(needle.toLowerCase())), `filter "${needle}" shows a row without it`);
    if (needle === 'GROUP.') {
      check(want > 0 && want < rows.length, 'the group filter should narrow the list');
      await shot('audit-filtered');
    }
  }
  await box.fill('');
  check((await readAuditRows(page)).every((r) => r.visible), 'clearing the filter does not show every row again');
  await assertPageClean(main, 'audit page after filtering');
});

step('settings adds a second administrator, who can sign in', async () => {
  const { page } = main;
  await follow(main, page.locator('nav').getByRole('link', { name: 'Settings' }), '/settings');
  check((await page.title()) === 'Settings - Dorvane', 'settings title');
  const me = page.locator('li.list-group-item', { hasText: names.admin });
  check((await me.locator('.badge', { hasText: 'you' }).count()) === 1, 'the own row lacks the "you" badge');
  check((await page.locator('form.js-delete-admin').count()) === 0, 'a lone administrator must have no delete button');
  await page.fill('#new_admin_username', names.second);
  await page.fill('#new_admin_password', names.secondPassword);
  await page.fill('#new_admin_confirm', names.secondPassword);
  await follow(main, page.getByRole('button', { name: 'Add administrator' }), '/settings?done=created');
  expectedAudit.push(['settings.admin_create', names.second]);
  await expectAlerts(page, { success: 'Administrator added.' });
  check((await page.locator('form.js-delete-admin').count()) === 1, 'the second administrator has no delete button');
  await shot('settings-two-admins');

  second = await openSession(browser, { appOrigin, label: 'second' });
  await visit(second, '/login');
  await second.page.fill('#username', names.second);
  await second.page.fill('#password', names.secondPassword);
  await follow(second, second.page.getByRole('button', { name: 'Sign In' }), '/');
});

step('removing the second administrator asks first and signs them out', async () => {
  const { page } = main;
  const form = page.locator(`form.js-delete-admin[data-admin="${names.second}"]`);
  const want = `Remove administrator ${names.second}? They will be signed out immediately.`;
  let asked = null;
  page.once('dialog', async (d) => {
    asked = { type: d.type(), message: d.message() };
    await d.dismiss();
  });
  await form.getByRole('button').click();
  await page.waitForTimeout(300);
  check(asked && asked.type === 'confirm' && asked.message === want, `confirmation: ${JSON.stringify(asked)}`);
  check(pathOf(page.url()) === '/settings?done=created', 'dismissing the confirmation still submitted the form');
  check((await form.count()) === 1, 'the administrator vanished although the removal was cancelled');

  page.once('dialog', (d) => d.accept());
  await follow(main, form.getByRole('button'), '/settings?done=deleted');
  expectedAudit.push(['settings.admin_delete', names.second]);
  await expectAlerts(page, { success: 'Administrator removed and signed out.' });
  check((await page.locator('li.list-group-item', { hasText: names.second }).count()) === 0, 'the removed administrator is still listed');
  await shot('settings-removed');

  await second.page.goto(url('/'));
  check(pathOf(second.page.url()) === '/login', `the removed administrator still reaches ${second.page.url()}`);
  await assertPageClean(second, 'second session after removal');
  await second.context.close();
  second = null;

  await visit(main, '/audit');
  checkAuditRows(await readAuditRows(page), expectedAudit);
});

step('a page on another loopback port cannot post the add-administrator form', async () => {
  // The other page is served by a server of its own on a second port of the same host: the
  // browser counts it as the same site, so the SameSite=Strict cookie still goes with its post.
  const evilName = `e2e-evil-${tag}`;
  const evilPage = `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<form id="f" method="post" action="${url('/settings/admins/new')}">
<input name="username" value="${evilName}"><input name="password" value="Evil-Pass-${tag}-9">
<input name="confirm_password" value="Evil-Pass-${tag}-9"></form>
<script>document.getElementById('f').submit();</script>`;
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(evilPage);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const otherOrigin = `http://127.0.0.1:${other.address().port}`;
  const letThrough = (route) => route.continue();
  await main.context.route(`${otherOrigin}/**`, letThrough);
  const page = await main.context.newPage();
  try {
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url() === url('/settings/admins/new')),
      page.goto(otherOrigin + '/'),
    ]);
    check(answer.status() === 403, `the cross-site post answered ${answer.status()}`);
    check((await answer.text()) === 'Cross-site requests are not allowed', 'the refusal text');
  } finally {
    await page.close();
    await main.context.unroute(`${otherOrigin}/**`, letThrough);
    await new Promise((resolve) => other.close(resolve));
  }
  await visit(main, '/settings');
  check((await main.page.locator('li.list-group-item', { hasText: evilName }).count()) === 0, 'the cross-site post added an administrator');
  await visit(main, '/audit');
  checkAuditRows(await readAuditRows(main.page), expectedAudit);
  await shot('cross-site-post-refused');
});

step('the health report shows fourteen checks, filters them by status and re-runs', async () => {
  const { page } = main;
  await visit(main, serverPath());
  await follow(main, page.locator('a.hover-card', { hasText: 'Health Check' }), serverPath('/health'));
  check((await page.title()) === `Health Check - ${names.server} - Dorvane`, 'health page title');
  await expectAlerts(page);
  const rows = page.locator('.health-check');
  check((await rows.count()) === 14, `${await rows.count()} check rows`);
  const counts = {};
  for (const status of ['fail', 'warn', 'pass', 'skip']) counts[status] = Number((await page.locator(`#count-${status}`).innerText()).trim());
  const total = counts.fail + counts.warn + counts.pass + counts.skip;
  check(total === 14, `the counts add up to ${total}: ${JSON.stringify(counts)}`);
  const statuses = await rows.evaluateAll((els) => els.map((el) => el.dataset.status));
  for (const status of ['fail', 'warn', 'pass', 'skip']) {
    check(statuses.filter((s) => s === status).length === counts[status], `the ${status} card says ${counts[status]}`);
  }
  await shot('health');
  for (const filter of ['fail', 'warn', 'pass', 'skip', 'all']) {
    await page.locator(`button.health-filter[data-filter="${filter}"]`).click();
    const shown = await rows.evaluateAll((els) => els.filter((el) => el.offsetParent !== null).map((el) => el.dataset.status));
    if (filter === 'all') {
      check(shown.length === 14, `"All" shows ${shown.length} rows`);
    } else {
      check(shown.length === counts[filter] && shown.every((s) => s === filter), `filter ${filter} shows ${shown.join(', ')}`);
    }
    const active = await page.locator('button.health-filter.active').evaluateAll((els) => els.map((el) => el.dataset.filter));
    check(JSON.stringify(active) === JSON.stringify([filter]), `active filter buttons after ${filter}: ${active.join(', ')}`);
    if (filter === 'warn') await shot('health-warnings');
  }
  const before = await page.locator('#health-subtitle').innerText();
  check(/ — completed in \d+ ms$/.test(before), `subtitle: ${before}`);
  await page.evaluate(() => { window.__beforeRerun = true; });
  await follow(main, page.locator('#health-rerun'), serverPath('/health'));
  check(!(await page.evaluate(() => window.__beforeRerun === true)), 'Re-run did not load the page again');
  check((await rows.count()) === 14, 'the re-run report lacks rows');
});

// The stale-computer fix end to end: a computer made for this with a last logon 100 days back is
// the only target left ticked; the preview lists exactly it, applying disables it (0x2 added to
// userAccountControl) and audits it; the computer is removed again. The quota fix is only
// previewed: the shared DC keeps its quota.
step('the health report previews and applies the stale-computer fix to one computer', async () => {
  const { page } = main;
  const staleName = `e2e-st-${tag}`;
  const staleDn = await addComputer(dc, staleName);
  createdComputerDn.push(staleDn);
  const stamp = (BigInt(Math.floor(Date.now() / 1000) - 100 * 86400) + 11644473600n) * 10000000n;
  await replaceAttribute(dc, staleDn, 'lastLogonTimestamp', stamp.toString());
  await visit(main, serverPath('/health'));
  const form = page.locator('#check-stale_computers form.health-fix');
  check((await form.count()) === 1, 'the stale check offers no fix');
  const boxes = form.locator('input[type="checkbox"]');
  let ours = 0;
  for (let i = 0; i < (await boxes.count()); i++) {
    const box = boxes.nth(i);
    const label = await form.locator(`label[for="${await box.getAttribute('id')}"]`).innerText();
    if (label.startsWith(`${staleName}$ — last logon 100 days ago`)) ours++;
    else await box.uncheck();
  }
  check(ours === 1, `${ours} targets for ${staleName}`);
  await follow(main, form.locator('button[type="submit"]'), serverPath('/health/fix'));
  check((await page.title()) === `Apply fix - ${names.server} - Dorvane`, 'fix page title');
  const lines = await page.locator('#fix-preview li').allInnerTexts();
  check(lines.length === 1 && lines[0] === `Disable computer ${staleName}$ (last logon 100 days ago)`, `preview: ${lines.join(' | ')}`);
  check((await readValues(dc, staleDn, 'userAccountControl'))?.[0] === '4096', 'the preview changed the computer');
  await shot('health-fix-preview');
  await follow(main, page.locator('#fix-apply button[type="submit"]'), serverPath('/health/fix'));
  check((await page.locator('#fix-done').innerText()).trim() === 'Done', 'the apply did not end in Done');
  check((await readValues(dc, staleDn, 'userAccountControl'))?.[0] === '4098', 'the computer was not disabled');
  await shot('health-fix-done');
  await visit(main, '/audit');
  check((await page.locator('tr', { hasText: 'health.fix.disable_computer' }).filter({ hasText: `${staleName}$` }).count()) === 1,
    'no audit row health.fix.disable_computer');

  await visit(main, serverPath('/health'));
  const quota = page.locator('#check-machine_account_quota form.health-fix');
  if ((await quota.count()) === 1) {
    await follow(main, quota.locator('button[type="submit"]'), serverPath('/health/fix'));
    const q = await page.locator('#fix-preview li').allInnerTexts();
    check(q.length === 1 && /^Set ms-DS-MachineAccountQuota from \d+ to 0$/.test(q[0]), `quota preview: ${q.join(' | ')}`);
  }
  check(await deleteDn(dc, staleDn), `could not remove ${staleDn}`);
});

step('the password policy page shows the domain policy, saves it unchanged, refuses a minimum age not below the maximum and a value changed meanwhile', async () => {
  const { page } = main;
  await visit(main, serverPath());
  await follow(main, page.locator('a.hover-card', { hasText: 'Password Policy' }), serverPath('/policy'));
  check((await page.title()) === `Password Policy - ${names.server} - Dorvane`, 'policy page title');
  await expectAlerts(page);
  check((await page.getByText('Applies to every account in').innerText()).includes(dc.dnsDomain), 'the page does not name the domain');
  // The stored values in the page's units: intervals are negative 100-ns counts, 0 and the
  // smallest 64-bit number meaning none.
  const stored = await readDomainPolicy(dc);
  const units = (v, per) => (v === '' || v === '0' || v === '-9223372036854775808' ? 0n : -BigInt(v) / per);
  const day = 864000000000n;
  const minute = 600000000n;
  const want = {
    min_length: stored.minPwdLength || '0',
    history: stored.pwdHistoryLength || '0',
    max_age_days: String(units(stored.maxPwdAge, day)),
    min_age_days: String(units(stored.minPwdAge, day)),
    lockout_threshold: stored.lockoutThreshold || '0',
    lockout_minutes: String(units(stored.lockoutDuration, minute)),
    observation_minutes: String(units(stored.lockOutObservationWindow, minute)),
    machine_account_quota: stored['ms-DS-MachineAccountQuota'] || '0',
  };
  for (const [field, value] of Object.entries(want)) {
    const shown = await page.locator(`#${field}`).inputValue();
    check(shown === value, `${field} shows ${shown}, the DC holds ${value}`);
  }
  const complex = (Number(stored.pwdProperties || '0') & 1) === 1;
  check((await page.locator('#complexity').isChecked()) === complex, 'the complexity box does not match the DC');
  await shot('policy');

  await follow(main, page.getByRole('button', { name: 'Save policy' }), serverPath('/policy'));
  await expectAlerts(page, { success: 'Password policy updated.' });
  const saved = await readDomainPolicy(dc);
  check(JSON.stringify(saved) === JSON.stringify(stored), `saving unchanged changed the stored policy: ${JSON.stringify(saved)}`);
  await shot('policy-saved');

  await page.fill('#max_age_days', '30');
  await page.fill('#min_age_days', '30');
  await follow(main, page.getByRole('button', { name: 'Save policy' }), serverPath('/policy'));
  await expectAlerts(page, { error: 'Minimum age must be shorter than maximum age' });
  check((await page.locator('#max_age_days').inputValue()) === want.max_age_days, 'the refused values are shown instead of the stored ones');
  const after = await readDomainPolicy(dc);
  check(JSON.stringify(after) === JSON.stringify(stored), 'a refused save changed the stored policy');
  await shot('policy-refused');

  // The form carries what it showed; another writer changes the history length after the page
  // was loaded while the administrator changes it too: the save is refused, nothing is written,
  // and the page shows the value now stored. The other writer's value is then put back.
  await visit(main, serverPath('/policy'));
  check((await page.locator('input[type=hidden][name=shown_history]').inputValue()) === want.history,
        'the form does not carry the history length it shows');
  await replaceAttribute(dc, dc.baseDn, 'pwdHistoryLength', '5');
  await page.fill('#history', '12');
  await follow(main, page.getByRole('button', { name: 'Save policy' }), serverPath('/policy'));
  await expectAlerts(page, { error: 'changed meanwhile; try again' });
  check((await page.locator('#history').inputValue()) === '5', 'the page does not show the history length now stored');
  check((await readDomainPolicy(dc)).pwdHistoryLength === '5', 'a refused save wrote the history length');
  await shot('policy-changed-meanwhile');
  await replaceAttribute(dc, dc.baseDn, 'pwdHistoryLength', stored.pwdHistoryLength);

  // The report judges the same DC: its LDAPS row passes.
  await follow(main, page.getByRole('link', { name: 'Check this against the health report' }), serverPath('/health'));
  const ldaps = page.locator('#check-ldaps');
  check((await ldaps.getAttribute('data-status')) === 'pass', `the LDAPS row says ${await ldaps.getAttribute('data-status')}: ${await ldaps.innerText()}`);
  check((await ldaps.innerText()).includes('LDAPS reachable, certificate valid for '), 'the LDAPS row lacks its summary');
  await shot('health-ldaps');
});

step('log out ends the session', async () => {
  const { page } = main;
  await follow(main, page.getByRole('button', { name: 'Logout' }), '/login');
  await shot('logged-out');
  await main.page.goto(url('/audit'));
  check(pathOf(page.url()) === '/login', 'a protected page is still reachable after logging out');
  await assertPageClean(main, 'log-in page after log-out');
});

// ---------------------------------------------------------------------------------------
// Removes what a journey that stopped half-way left in the shared directory.
async function cleanUp() {
  const left = [];
  for (const name of [names.user, names.group, names.computer, ouNames.user]) {
    let dns = [];
    try {
      dns = await findDns(dc, name);
    } catch (e) {
      left.push(`${name}: ${e.message}`);
      continue;
    }
    for (const dn of dns) {
      if (await deleteDn(dc, dn)) console.log(`journey: cleaned up ${dn}`);
      else left.push(dn);
    }
  }
  // The OUs once their accounts are gone (an OU is deleted only when empty).
  for (const dn of createdOuDns) if (!(await deleteDn(dc, dn))) left.push(dn);
  if (left.length) console.log(`journey: could not clean up ${left.join(', ')}`);
}

async function main_() {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  try {
    browser = await launchBrowser(chromiumPath);
    main = await openSession(browser, { appOrigin, label: 'main' });
    for (const [i, s] of steps.entries()) {
      if (failed) {
        skipped += 1;
        console.log(`skip ${i + 1} - ${s.name}`);
        continue;
      }
      const started = Date.now();
      try {
        await s.fn();
        passed += 1;
        console.log(`ok ${i + 1} - ${s.name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed += 1;
        console.log(`not ok ${i + 1} - ${s.name}\n  ${String(e && e.stack ? e.stack : e).split('\n').join('\n  ')}`);
        try {
          shotNo += 1;
          await screenshot(main.page, artifacts, `${String(shotNo).padStart(2, '0')}-FAILED`);
        } catch {
          // The page may be gone with the browser; the message above is what counts.
        }
      }
    }
  } catch (e) {
    failed += 1;
    console.log(`not ok - the browser could not be started: ${e.message}`);
  } finally {
    await cleanUp();
    if (browser) await browser.close().catch(() => {});
  }
  console.log(`screenshots: ${artifacts}`);
  console.log(`journey: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
  process.exitCode = failed ? 1 : 0;
}

await main_();
