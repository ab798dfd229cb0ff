// Direct access to the test domain controller with the OpenLDAP command-line tools, for what
// the pages cannot do themselves: preparing a computer account (machines join the domain on
// their own, never through the pages), proving that a password set through a dialog really
// works, and removing whatever a failed journey left behind.
import { spawn } from 'node:child_process';

function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start the test domain controller first`);
  return v;
}

export function testDc() {
  return {
    ldapsUrl: env('TESTDC_LDAPS_URL'),
    bindDn: env('TESTDC_BIND_DN'),
    bindPassword: env('TESTDC_BIND_PASSWORD'),
    baseDn: env('TESTDC_BASE_DN'),
    dnsDomain: env('TESTDC_DNS_DOMAIN'),
  };
}

// Runs one tool with arguments (never through a shell) and optional standard input.
function run(tool, args, input) {
  return new Promise((resolve) => {
    // The shared DC serves samba's self-signed certificate without a name for its address.
    const child = spawn(tool, args, { env: { ...process.env, LDAPTLS_REQCERT: 'never' }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', (e) => {
      clearTimeout(timer);
      resolve({ code: -1, out, err: String(e) });
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, out, err });
    });
    child.stdin.end(input ?? '');
  });
}

function adminArgs(dc) {
  return ['-x', '-H', dc.ldapsUrl, '-D', dc.bindDn, '-w', dc.bindPassword];
}

export async function addComputer(dc, name) {
  const dn = `CN=${name},CN=Computers,${dc.baseDn}`;
  const ldif = [
    `dn: ${dn}`,
    'objectClass: computer',
    `sAMAccountName: ${name}$`,
    'userAccountControl: 4096',
    `dNSHostName: ${name}.${dc.dnsDomain}`,
    'operatingSystem: Debian GNU/Linux',
    'operatingSystemVersion: 12',
    '',
  ].join('\n');
  const r = await run('ldapadd', adminArgs(dc), ldif);
  if (r.code !== 0) throw new Error(`ldapadd of ${dn} failed (${r.code}): ${r.err.trim()}`);
  return dn;
}

// Replaces one attribute of an entry with one value, exactly as given (sent in base64, so that
// blanks around it and line breaks inside it are kept).
export async function replaceAttribute(dc, dn, attr, value) {
  const b64 = Buffer.from(value, 'utf8').toString('base64');
  const r = await run('ldapmodify', adminArgs(dc), `dn: ${dn}\nchangetype: modify\nreplace: ${attr}\n${attr}:: ${b64}\n`);
  if (r.code !== 0) throw new Error(`ldapmodify of ${dn} failed (${r.code}): ${r.err.trim()}`);
}

// An empty organizational unit directly below the domain root, for the GPO links page.
export async function addOu(dc, name) {
  const dn = `OU=${name},${dc.baseDn}`;
  const r = await run('ldapadd', adminArgs(dc), `dn: ${dn}\nobjectClass: organizationalUnit\n`);
  if (r.code !== 0) throw new Error(`ldapadd of ${dn} failed (${r.code}): ${r.err.trim()}`);
  return dn;
}

// The values of one attribute of the entry at `dn` (none when it has none); null when there
// is no such entry.
export async function readValues(dc, dn, attr) {
  const r = await run('ldapsearch', [...adminArgs(dc), '-LLL', '-o', 'ldif-wrap=no', '-b', dn, '-s', 'base', '(objectClass=*)', attr]);
  if (r.code === 32) return null;
  if (r.code !== 0) throw new Error(`ldapsearch of ${dn} failed (${r.code}): ${r.err.trim()}`);
  // A value that is not plain text (blanks around it, a line break) comes in base64.
  const prefix = `${attr}: `;
  const coded = `${attr}:: `;
  return r.out
    .split('\n')
    .filter((l) => l.startsWith(prefix) || l.startsWith(coded))
    .map((l) => (l.startsWith(coded) ? Buffer.from(l.slice(coded.length), 'base64').toString('utf8') : l.slice(prefix.length)));
}

// The DNs below the base DN whose cn or sAMAccountName equals `name`.
export async function findDns(dc, name) {
  const filter = `(|(cn=${escapeFilter(name)})(sAMAccountName=${escapeFilter(name)})(sAMAccountName=${escapeFilter(name)}$))`;
  const r = await run('ldapsearch', [...adminArgs(dc), '-LLL', '-o', 'ldif-wrap=no', '-b', dc.baseDn, filter, '1.1']);
  if (r.code !== 0) throw new Error(`ldapsearch for ${name} failed (${r.code}): ${r.err.trim()}`);
  return r.out
    .split('\n')
    .filter((l) => l.startsWith('dn: '))
    .map((l) => l.slice(4));
}

export async function deleteDn(dc, dn) {
  const r = await run('ldapdelete', adminArgs(dc), `${dn}\n`);
  return r.code === 0 || r.code === 32; // 32: already gone
}

// True when `principal` can bind with `password`.
export async function canBind(dc, principal, password) {
  const r = await run('ldapsearch', ['-x', '-H', dc.ldapsUrl, '-D', principal, '-w', password, '-LLL', '-b', '', '-s', 'base', '1.1']);
  return r.code === 0;
}

function escapeFilter(value) {
  return value.replace(/[\\*()\0]/g, (c) => '\\' + c.charCodeAt(0).toString(16).padStart(2, '0'));
}

// The password, lockout and machine-quota attributes of the domain object, as stored (texts).
export async function readDomainPolicy(dc) {
  const attrs = ['minPwdLength', 'pwdProperties', 'pwdHistoryLength', 'maxPwdAge', 'minPwdAge', 'lockoutThreshold',
    'lockoutDuration', 'lockOutObservationWindow', 'ms-DS-MachineAccountQuota'];
  const r = await run('ldapsearch', [...adminArgs(dc), '-LLL', '-o', 'ldif-wrap=no', '-b', dc.baseDn, '-s', 'base', '(objectClass=*)', ...attrs]);
  if (r.code !== 0) throw new Error(`ldapsearch of the domain object failed (${r.code}): ${r.err.trim()}`);
  const values = {};
  for (const a of attrs) {
    const line = r.out.split('\n').find((l) => l.startsWith(`${a}: `));
    values[a] = line ? line.slice(a.length + 2) : '';
  }
  return values;
}
