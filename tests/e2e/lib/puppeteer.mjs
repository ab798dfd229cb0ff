// Puppeteer, for the browsers that Playwright cannot drive as Debian ships them: Firefox ESR
// over WebDriver BiDi (and Chromium beside it, so that both are driven alike). Resolved here,
// beside the pinned packages, for the scripts outside this directory too.
export { default as puppeteer } from 'puppeteer-core';
