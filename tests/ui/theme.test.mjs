import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MemoryStorage, evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const load = (entries) => loadScripts(makeContext({ storage: new MemoryStorage(entries) }), 'ui/theme.js');
const custom = Object.fromEntries(
  ['00', '01', '02', '03', '04', '05', '06', '07', '08', '09', '0A', '0B', '0C', '0D', '0E', '0F'].map((k, i) => [
    'base' + k,
    '#' + String(i).padStart(2, '0').repeat(3),
  ]),
);

test('the built-in table: 29 palettes in four groups, every colour six lower-case digits', () => {
  const h = load();
  const themes = evaluate(h, 'BUILTIN_THEMES');
  const keys = Object.keys(themes);
  assert.equal(keys.length, 29);
  assert.deepEqual(keys.slice(0, 3), ['default-dark', 'monokai', 'solarized-dark']);
  const groups = {};
  for (const theme of Object.values(themes)) {
    groups[theme.group] = (groups[theme.group] || 0) + 1;
    for (const [name, value] of Object.entries(theme)) {
      if (name.startsWith('base')) assert.match(value, /^#[0-9a-f]{6}$/, `${theme.scheme} ${name}`);
    }
  }
  assert.deepEqual(groups, { 'Halvo Originals': 6, 'Open Source Classics': 11, 'Operating Systems': 7, 'Focus & Accessibility': 5 });
});

test('hexToRgba', () => {
  const h = load();
  const cases = [
    ['#7c6ef7', 0.5, 'rgba(124,110,247,0.5)'],
    ['0f0f0f', 0.12, 'rgba(15,15,15,0.12)'],
  ];
  for (const [hex, alpha, want] of cases) assert.equal(evaluate(h, `hexToRgba(${JSON.stringify(hex)}, ${alpha})`), want);
});

test('load paints the stored theme without storing anything', () => {
  const cases = [
    { name: 'empty store', store: {}, bg: '#0f0f0f', stored: {} },
    { name: 'stored key', store: { halvo_active_theme: 'nord' }, bg: '#2e3440', stored: { halvo_active_theme: 'nord' } },
    {
      name: 'stored palette wins over the key',
      store: { halvo_active_theme: 'nord', halvo_custom_theme_colors: JSON.stringify(custom) },
      bg: custom.base00,
    },
    { name: 'unreadable palette falls back to the key', store: { halvo_active_theme: 'dracula', halvo_custom_theme_colors: '{oops' }, bg: '#282a36' },
    {
      name: 'malformed palette paints default-dark',
      store: { halvo_active_theme: 'custom', halvo_custom_theme_colors: JSON.stringify({ base00: 'red' }) },
      bg: '#0f0f0f',
    },
  ];
  for (const c of cases) {
    const h = load(c.store);
    assert.equal(h.properties.get('--bg'), c.bg, c.name);
    assert.equal(h.properties.size, 22, c.name);
    assert.deepEqual(h.storage.entries(), c.stored || c.store, c.name);
  }
});

test('applyTheme writes the 22 properties and mirrors only persisted choices', () => {
  const h = load({ halvo_custom_theme_colors: JSON.stringify(custom) });
  evaluate(h, `applyTheme('nord')`);
  assert.deepEqual(h.storage.entries(), { halvo_active_theme: 'nord' });
  assert.equal(h.properties.get('--accent'), '#81a1c1');
  assert.equal(h.properties.get('--accent-dim'), 'rgba(129,161,193,0.5)');
  assert.equal(h.properties.get('--shadow-color'), 'rgba(46,52,64,0.42)');
  assert.equal(h.properties.get('--border-subtle'), 'rgba(229,233,240,0.09)');

  evaluate(h, `applyTheme('custom', ${JSON.stringify(custom)})`);
  assert.deepEqual(h.storage.entries(), { halvo_active_theme: 'custom', halvo_custom_theme_colors: JSON.stringify(custom) });
  assert.equal(h.properties.get('--bg'), custom.base00);

  evaluate(h, `applyTheme('dracula', null, { persist: false })`);
  assert.equal(h.properties.get('--bg'), '#282a36');
  assert.equal(h.storage.getItem('halvo_active_theme'), 'custom', 'persistence off leaves the store');

  // "custom" without a palette takes the stored one and does not store it again.
  evaluate(h, `applyTheme('custom')`);
  assert.equal(h.properties.get('--bg'), custom.base00);
});

test('an unknown key without a stored palette changes nothing', () => {
  const h = load({ halvo_active_theme: 'nord' });
  const before = new Map(h.properties);
  evaluate(h, `applyTheme('no-such-theme')`);
  assert.deepEqual(h.properties, before);
  assert.deepEqual(h.storage.entries(), { halvo_active_theme: 'nord' });
});
