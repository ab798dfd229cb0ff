// Answers the pages' requests to the public content network from the npm packages installed
// beside this file. The CDN serves a package's files byte for byte, so the integrity hashes in
// the page layouts must match these copies exactly; a page whose hash no longer matches is
// refused by the browser just as it would be for a real user, and the page checks notice that.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const nodeModules = path.resolve(here, '..', 'node_modules');

export const CDN_HOST = 'cdn.jsdelivr.net';

const contentTypes = {
  '.css': 'text/css; charset=utf-8',
  '.js': 'application/javascript; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

// The versions that are actually installed; a page asking for another version gets a 404
// rather than a silently different file.
async function installedVersions() {
  const versions = new Map();
  for (const name of ['bootstrap', 'bootstrap-icons']) {
    const meta = JSON.parse(await readFile(path.join(nodeModules, name, 'package.json'), 'utf8'));
    versions.set(name, meta.version);
  }
  return versions;
}

// "/npm/bootstrap@5.3.0/dist/css/bootstrap.min.css" -> the file inside node_modules, or null
// when the address does not name a file of an installed package version.
export function cdnPathToFile(pathname, versions) {
  const m = /^\/npm\/((?:@[^/@]+\/)?[^/@]+)@([^/]+)\/(.+)$/.exec(pathname);
  if (!m) return null;
  const [, name, version, rest] = m;
  if (versions.get(name) !== version) return null;
  let relative;
  try {
    relative = decodeURIComponent(rest);
  } catch {
    return null;
  }
  const root = path.join(nodeModules, name);
  const file = path.resolve(root, relative);
  // Never answer with anything outside the package directory.
  if (!file.startsWith(root + path.sep)) return null;
  return file;
}

// Installs the interception on a browser context.
//   appOrigin: requests to it go through untouched;
//   CDN requests are answered from node_modules (tamper: append a byte to scripts and style
//   sheets, to prove that an integrity mismatch is caught);
//   anything else is refused and remembered in `outside`, which the journey asserts is empty.
export async function interceptCdn(context, { appOrigin, tamper = false } = {}) {
  const versions = await installedVersions();
  const served = [];
  const outside = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === appOrigin) return route.continue();
    if (url.protocol === 'https:' && url.hostname === CDN_HOST) {
      const file = cdnPathToFile(url.pathname, versions);
      let body = null;
      if (file) {
        try {
          body = await readFile(file);
        } catch {
          body = null;
        }
      }
      if (!body) {
        served.push({ url: url.href, status: 404 });
        return route.fulfill({ status: 404, body: '', headers: { 'access-control-allow-origin': '*' } });
      }
      const ext = path.extname(file);
      if (tamper && (ext === '.css' || ext === '.js')) body = Buffer.concat([body, Buffer.from('\n')]);
      served.push({ url: url.href, status: 200 });
      return route.fulfill({
        status: 200,
        body,
        headers: {
          'content-type': contentTypes[ext] || 'application/octet-stream',
          // The layouts load these with crossorigin="anonymous": without this header the
          // browser would refuse them, integrity or not. The CDN sends the same.
          'access-control-allow-origin': '*',
          'cache-control': 'no-store',
        },
      });
    }
    outside.push(url.href);
    return route.abort('blockedbyclient');
  });
  return { served, outside };
}
