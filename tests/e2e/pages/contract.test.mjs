// The fake bridge must answer like the back end: for every command that exists, the answer that
// halvo-cli gives on a fixture vault and the fake's answer have the same keys and value types.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import vm from 'node:vm';
import { repoRoot } from './support/harness.mjs';

const cli = path.join(process.env.HALVO_BINARY_DIR || path.join(repoRoot, 'build'), 'bin', 'halvo-cli');

// Command and arguments, as the pages send them.
const CASES = [
  ['is_configured', {}],
  ['get_notes_dir', {}],
  ['get_config', {}],
  ['get_build_info', {}],
  ['get_current_changelog_entry', {}],
  ['list_provider_runtime_descriptors', {}],
  ['get_vault_layout_status', {}],
  ['search', { query: 'garden' }],
  ['get_analytics_status', {}],
  ['get_desktop_update_state', {}],
  ['sync', {}],
  ['sync_preserving_files', {}],
  ['list_pages_grouped', {}],
  ['get_tasks', {}],
  ['get_due_tasks', {}],
  ['get_or_create_daily_note', { date: '2026-05-02' }],
  ['archive_stale_completed_tasks', {}],
  ['get_daily_note_migration_status', {}],
  ['sync_app_menu_state', { sync: { mainReady: true, hasActiveNote: false, noteIsEditing: false, activeNoteIsTasks: false, canGoBack: false,
    sidebarOpen: true, isRunning: false } }],
  ['dev_log_event', { input: { level: 'info', component: 'frontend', event: 'main_loaded', fields: { url: '/index.html' } } }],
];
// Failures whose texts the pages show.
const FAILURES = [
  ['dev_log_event', {}],
  ['search', { query: 5 }],
  ['no_such_command', {}],
];

function loadFake(settings) {
  const storage = new Map(settings ? [['halvo_fake_bridge', JSON.stringify(settings)]] : []);
  const context = {
    sessionStorage: { getItem: (k) => (storage.has(k) ? storage.get(k) : null), setItem: (k, v) => storage.set(k, String(v)) },
    location: { pathname: '/index.html' },
    setTimeout,
    JSON,
    Promise,
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(path.join(repoRoot, 'tests/e2e/pages/fake-bridge.js'), 'utf8'), context);
  return context.HalvoBridge;
}

// Differences of keys and types between two answers; null matches any type (a nullable field),
// and lists are compared by their first elements.
function differences(fake, real, where = '$') {
  if (fake === null || real === null) return [];
  const kind = (v) => (Array.isArray(v) ? 'array' : typeof v);
  if (kind(fake) !== kind(real)) return [`${where}: ${kind(fake)} instead of ${kind(real)}`];
  if (Array.isArray(fake)) return fake.length && real.length ? differences(fake[0], real[0], where + '[0]') : [];
  if (typeof fake !== 'object') return [];
  const keys = (v) => Object.keys(v).sort().join(',');
  if (keys(fake) !== keys(real)) return [`${where}: keys ${keys(fake)} instead of ${keys(real)}`];
  return Object.keys(real).flatMap((key) => differences(fake[key], real[key], `${where}.${key}`));
}

function fixture() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-contract-'));
  fs.mkdirSync(path.join(dir, 'app.halvo.desktop'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'vault'));
  fs.writeFileSync(path.join(dir, 'vault', 'garden.md'), '# Garden\n\nRaised beds and seeds.\n');
  fs.writeFileSync(path.join(dir, 'app.halvo.desktop', '.halvo.json'),
    JSON.stringify({ notesDir: path.join(dir, 'vault'), dbPath: '.halvo/index.db', ui: { lastSeenChangelogVersion: '0.1.0' } }));
  return path.join(dir, 'app.halvo.desktop');
}

function runCli(dataDir, command, args) {
  try {
    return { ok: true, value: JSON.parse(execFileSync(cli, ['--data-dir', dataDir, command, JSON.stringify(args)], { stdio: ['ignore', 'pipe', 'pipe'] })) };
  } catch (error) {
    return { ok: false, error: String(error.stderr).trim().split('\n').pop() };
  }
}

test('fake answers have the shapes of the real ones', { skip: !fs.existsSync(cli) && 'halvo-cli is not built' }, async () => {
  const dataDir = fixture();
  const bridge = loadFake();
  for (const [command, args] of CASES) {
    const real = runCli(dataDir, command, args);
    assert.ok(real.ok, `${command}: ${real.error}`);
    const fake = await bridge.invoke(command, args);
    // Descriptor texts and labels differ by design; the records' fields and their types must not.
    assert.deepEqual(differences(fake, real.value), [], command);
  }
});

test('fake failures have the texts of the real ones', { skip: !fs.existsSync(cli) && 'halvo-cli is not built' }, async () => {
  const dataDir = fixture();
  const bridge = loadFake();
  for (const [command, args] of FAILURES) {
    const real = runCli(dataDir, command, args);
    assert.equal(real.ok, false, command);
    const fake = await bridge.invoke(command, args).then(() => 'resolved', (error) => error);
    assert.equal(fake, real.error, command);
  }
});

// The note commands on the same note in both: the fake's store is seeded with the fixture's note.
test('note commands answer with the shapes and texts of the real ones', { skip: !fs.existsSync(cli) && 'halvo-cli is not built' }, async () => {
  const dataDir = fixture();
  const bridge = loadFake({ notes: [{ pageId: 'pg_garden', title: 'Garden', filePath: 'garden.md', body: 'Raised beds and seeds.\n' }] });
  assert.ok(runCli(dataDir, 'sync', {}).ok);
  const realId = runCli(dataDir, 'list_pages_grouped', {}).value[0].id;
  const ids = { real: realId, fake: 'pg_garden' };
  const realHash = runCli(dataDir, 'get_note_source', { pageId: realId }).value.contentHash;
  const fakeHash = (await bridge.invoke('get_note_source', { pageId: 'pg_garden' })).contentHash;
  const save = (id, hash, title = 'Garden') => ({ input: { pageId: id, title, body: 'Raised beds.\r\n', expectedHash: hash, tags: ['a'],
    pageType: null, overwrite: false } });
  const cases = [
    ['list_pages_grouped', () => ({})],
    ['get_page', () => ({ title: 'garden' })],
    ['get_page_by_id', (side) => ({ pageId: ids[side] })],
    ['get_note_source', (side) => ({ pageId: ids[side] })],
    ['save_note_source', (side) => save(ids[side], side === 'real' ? realHash : fakeHash)],
    ['create_note', () => ({ title: 'Seed list', pageType: null, tags: null })],
    ['get_daily_note_migration_status', () => ({})],
  ];
  for (const [command, args] of cases) {
    const real = runCli(dataDir, command, args('real'));
    assert.ok(real.ok, `${command}: ${real.error}`);
    const fake = await bridge.invoke(command, args('fake'));
    assert.deepEqual(differences(fake, real.value), [], command);
  }
  const failures = [
    ['get_page', () => ({ title: 'Nowhere' })],
    ['get_note_source', () => ({ pageId: 'pg_00000000000000ff' })],
    ['save_note_source', (side) => save(ids[side], '0'.repeat(64))],
    ['save_note_source', (side) => save(ids[side], '0'.repeat(64), '  ')],
  ];
  for (const [command, args] of failures) {
    const real = runCli(dataDir, command, args('real'));
    assert.equal(real.ok, false, command);
    const fake = await bridge.invoke(command, args('fake')).then(() => 'resolved', (error) => error);
    assert.equal(fake, real.error, command);
  }
});
