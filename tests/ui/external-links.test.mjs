import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

function load(extra = {}) {
  const h = loadScripts(makeContext({ extra }), 'ui/external-links.js');
  return { h, links: evaluate(h, 'HalvoExternalLinks') };
}

// Just enough of an element for the wiki test.
const element = ({ href = null, title = null, classes = [] } = {}) => ({
  getAttribute: (name) => (name === 'href' ? href : name === 'data-wiki-title' ? title : null),
  hasAttribute: (name) => (name === 'href' ? href !== null : false),
  classList: { contains: (name) => classes.includes(name) },
});

test('classifyLinkTarget', () => {
  const { links } = load();
  const cases = [
    ['javascript:alert(1)', 'unsafe', 'blocked-scheme'],
    ['  JavaScript:x', 'unsafe', 'blocked-scheme'],
    ['data:text/html,x', 'unsafe', 'blocked-scheme'],
    ['file:///etc/passwd', 'unsafe', 'blocked-scheme'],
    ['halvo-app://localhost/settings.html', 'unsafe', 'blocked-scheme'],
    ['', 'unsafe', 'malformed'],
    ['a\nb', 'unsafe', 'malformed'],
    ['1a:b', 'unsafe', 'malformed'],
    ['*:x', 'unsafe', 'malformed'],
    ['notes/today.txt', 'unsafe', 'unknown-relative'],
    ['notes/today.md#top', 'internal', 'local-note', 'notes/today.md'],
    ['./Plan.MD?x=1', 'internal', 'local-note', 'Plan.MD'],
    ['./assets/a.md', 'internal', 'asset'],
    ['assets/2024-05-01/a.png', 'internal', 'asset'],
    ['asset://localhost/2024-05-01/a.png', 'internal', 'asset'],
    ['#section', 'internal', 'hash'],
    ['settings.html', 'internal', 'route'],
    ['settings.html?tab=ai', 'internal', 'route'],
    ['https://example.com/a', 'external-web', 'web', 'https://example.com/a'],
    ['//example.com/path', 'external-web', 'web', 'https://example.com/path'],
    // An address elsewhere that merely ends in one of our page names is a web page.
    ['https://evil.example/index.html', 'external-web', 'web', 'https://evil.example/index.html'],
    ['mailto:someone', 'external-app', 'app-protocol', 'mailto:someone'],
    ['tel:+123', 'external-app', 'app-protocol'],
    ['zoommtg://join', 'external-app', 'app-protocol'],
  ];
  for (const [target, kind, subtype, normalized] of cases) {
    const got = links.classifyLinkTarget(target, {});
    assert.equal(`${got.kind}/${got.subtype}`, `${kind}/${subtype}`, JSON.stringify(target));
    if (normalized !== undefined) assert.equal(got.normalizedUrl, normalized, JSON.stringify(target));
  }
});

test('wiki links are href-less anchors only', () => {
  const { links } = load();
  const cases = [
    [element({ title: 'Plan' }), 'x', 'internal/wiki'],
    [element({ classes: ['wikilink'] }), '', 'internal/wiki'],
    // Raw HTML can put the wiki class on a real link; it is then judged by its address.
    [element({ href: 'https://a.example/', classes: ['wikilink'] }), 'https://a.example/', 'external-web/web'],
    [element({ href: 'javascript:x', title: 'Plan' }), 'javascript:x', 'unsafe/blocked-scheme'],
  ];
  for (const [el, target, want] of cases) {
    const got = links.classifyLinkTarget(target, { element: el });
    assert.equal(`${got.kind}/${got.subtype}`, want, target);
  }
});

test('normalizeTrustedAssetPath', () => {
  const { links } = load();
  const cases = [
    ['assets/2024-05-01/a.png', 'assets/2024-05-01/a.png'],
    ['./assets/x/a%20b.png', 'assets/x/a b.png'],
    ['asset://localhost/2024-05-01/a.png', 'assets/2024-05-01/a.png'],
    ['asset:///2024-05-01/a.png', 'assets/2024-05-01/a.png'],
    ['asset://evil/2024-05-01/a.png', ''],
    ['assets/../x.png', ''],
    ['assets/%2e%2e/x.png', ''],
    ['assets/', ''],
    ['assets/a%5Cb.png', ''],
    ['assets/%E0%A4%A.png', ''],
    ['https://example.com/assets/a.png', ''],
    ['notes/a.png', ''],
  ];
  for (const [target, want] of cases) assert.equal(links.normalizeTrustedAssetPath(target), want, target);
});

test('allowed-URI expression of the sanitiser', () => {
  const { links } = load();
  const re = links.MARKDOWN_ALLOWED_URI_REGEXP;
  const allowed = ['asset://localhost/a.png', 'asset:///a.png', 'https://x.example', 'mailto:a@b', '#top', '/x', 'notes/a.md', '2024.md'];
  const refused = ['javascript:alert(1)', 'JAVASCRIPT:x', 'data:text/html,x', 'asset://evil/a.png', 'halvo-app://localhost/', 'view-source:x'];
  for (const uri of allowed) assert.ok(re.test(uri), uri);
  for (const uri of refused) assert.ok(!re.test(uri), uri);
});

test('openExternalUrl opens through the system handler once per repeat window', async () => {
  const opened = [];
  const notices = [];
  const { h, links } = load({ HalvoBridge: { opener: { openUrl: async (url) => opened.push(url) } } });
  const options = { logger: { warn() {} }, notice: (message) => notices.push(message) };
  assert.equal(await links.openExternalUrl('https://a.example/', options), true);
  assert.equal(await links.openExternalUrl('https://a.example/', options), true);
  assert.deepEqual(opened, ['https://a.example/']);
  assert.equal(await links.openExternalUrl('mailto:x@y.example', options), true);
  assert.equal(await links.openExternalUrl('https://a.example/', options), true, 'a different address in between resets');
  assert.deepEqual(opened, ['https://a.example/', 'mailto:x@y.example', 'https://a.example/']);

  assert.equal(await links.openExternalUrl('javascript:alert(1)', options), false);
  assert.equal(await links.openExternalUrl('notes/a.md', options), false);
  assert.equal(await links.openExternalUrl('zoommtg://join', options), false);
  assert.deepEqual(notices, ['Links with the scheme “zoommtg:” cannot be opened from Halvo.']);
  assert.equal(opened.length, 3);
  assert.ok(h.warnings.length === 0, 'warnings go to the given logger');
});

test('openExternalUrl without an opener, or with a failing one, answers false', async () => {
  const warnings = [];
  const logger = { warn: (...args) => warnings.push(args[0]) };
  let { links } = load();
  assert.equal(await links.openExternalUrl('https://a.example/', { logger }), false);
  ({ links } = load({ HalvoBridge: { opener: { openUrl: async () => { throw new Error('no handler'); } } } }));
  assert.equal(await links.openExternalUrl('https://b.example/', { logger }), false);
  assert.deepEqual(warnings, ['no external opener available for url', 'failed to open external url via OS handler']);
});
