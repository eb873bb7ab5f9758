// Desktop updates in Chromium against the fake bridge: the Settings window's "App Updates" section
// and the main window's update banner, both following the updater's snapshot.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { until, waitForCall, usePages } from './support/harness.mjs';

const visit = usePages();

const snapshot = (status, extra = {}) => ({ configured: true, status, currentVersion: '1.0.0', latestVersion: '1.2.3', notes: null,
  pubDate: null, error: null, ...extra });

// Confirmations are accepted unless the test sets `page.refuse`.
async function withDialogs(page) {
  page.dialogs = [];
  page.refuse = false;
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    (page.refuse ? dialog.dismiss() : dialog.accept()).catch(() => {});
  });
  return page;
}

const emit = (page, payload) => page.evaluate((p) => window.__fakeBridge.emit('desktop_updater_state', p), payload);
const calls = (page, cmd) => page.evaluate((cmd) => window.__fakeBridge.calls.filter((c) => c.cmd === cmd).length, cmd);

describe('Settings: App Updates', () => {
  async function openSettings(answers = {}, failures = {}) {
    const page = await withDialogs(await visit('/settings.html?tab=system', { fake: { answers, failures } }));
    await page.waitForFunction(() => document.body.dataset.loaded === 'true');
    return page;
  }
  const view = (page) => page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const button = (id) => (el(id).hidden ? 'hidden' : el(id).disabled ? 'disabled' : 'enabled');
    return { version: el('desktop-update-version').textContent, status: el('desktop-update-status').textContent,
      tone: el('desktop-update-status').className.replace('provider-auth-status-line', '').trim(),
      notes: el('desktop-update-notes').hidden ? null : el('desktop-update-notes').textContent,
      check: button('desktop-update-check-btn'), download: button('desktop-update-download-btn'), install: button('desktop-update-install-btn') };
  });

  test('each snapshot shows its version line, status, notes and buttons', async () => {
    const page = await openSettings();
    // The fake answers as a build without an update feed does.
    assert.deepEqual(await view(page), { version: 'Halvo 0.1.0 (updates unavailable in this build)', status: 'Updater is not configured for this build.',
      tone: 'error', notes: null, check: 'disabled', download: 'hidden', install: 'hidden' });
    const cases = [
      [snapshot('ready', { notes: '  Faster sync.\nFewer crashes.  ' }), { version: 'Halvo 1.0.0', status: 'Version 1.2.3 is ready to install.', tone: 'success',
        notes: 'Faster sync.\nFewer crashes.', check: 'enabled', download: 'hidden', install: 'enabled' }],
      [snapshot('ready', { latestVersion: null }), { version: 'Halvo 1.0.0', status: 'Version  is ready to install.', tone: 'success', notes: null,
        check: 'enabled', download: 'hidden', install: 'enabled' }],
      [snapshot('downloading'), { version: 'Halvo 1.0.0', status: 'Downloading version 1.2.3 in the background…', tone: '', notes: null,
        check: 'disabled', download: 'hidden', install: 'hidden' }],
      [snapshot('checking'), { version: 'Halvo 1.0.0', status: 'Checking for updates…', tone: '', notes: null, check: 'disabled', download: 'hidden',
        install: 'hidden' }],
      [snapshot('available', { error: 'signature mismatch' }), { version: 'Halvo 1.0.0',
        status: 'Version 1.2.3 is available, but download failed: signature mismatch', tone: 'error', notes: null, check: 'enabled',
        download: 'enabled', install: 'hidden' }],
      [snapshot('available'), { version: 'Halvo 1.0.0', status: 'Version 1.2.3 is available.', tone: '', notes: null, check: 'enabled',
        download: 'hidden', install: 'hidden' }],
      [snapshot('up_to_date', { latestVersion: null }), { version: 'Halvo 1.0.0', status: 'You’re up to date on 1.0.0.', tone: 'success', notes: null,
        check: 'enabled', download: 'hidden', install: 'hidden' }],
      [snapshot('error', { error: 'feed unreachable' }), { version: 'Halvo 1.0.0', status: 'feed unreachable', tone: 'error', notes: null,
        check: 'enabled', download: 'hidden', install: 'hidden' }],
      [snapshot('error'), { version: 'Halvo 1.0.0', status: 'Update check failed.', tone: 'error', notes: null, check: 'enabled', download: 'hidden',
        install: 'hidden' }],
      [snapshot('idle', { latestVersion: null }), { version: 'Halvo 1.0.0', status: 'Check the beta feed for a newer desktop release.', tone: '',
        notes: null, check: 'enabled', download: 'hidden', install: 'hidden' }],
      [null, { version: 'Halvo unknown (updates unavailable in this build)', status: 'Updater is not configured for this build.', tone: 'error',
        notes: null, check: 'disabled', download: 'hidden', install: 'hidden' }],
    ];
    for (const [given, want] of cases) {
      await emit(page, given);
      assert.deepEqual(await view(page), want, JSON.stringify(given));
    }
    await page.assertClean();
    await page.close();
  });

  test('a failed load disables the check and hides the rest', async () => {
    const page = await openSettings({}, { get_desktop_update_state: 'updater state unavailable' });
    assert.deepEqual(await view(page), { version: 'Halvo', status: 'Failed to load updater state: updater state unavailable', tone: 'error',
      notes: null, check: 'disabled', download: 'hidden', install: 'hidden' });
    await page.close();
  });

  test('check, download and install: busy while running, the answer applied, toasts and failure texts', async () => {
    const page = await openSettings({ get_desktop_update_state: snapshot('up_to_date', { latestVersion: null }),
      download_desktop_update: snapshot('ready') });
    await page.evaluate(() => window.__fakeBridge.hold('check_for_desktop_update'));
    await page.click('#desktop-update-check-btn');
    assert.deepEqual(await view(page), { version: 'Halvo 1.0.0', status: 'Checking the beta desktop feed…', tone: '', notes: null, check: 'disabled',
      download: 'hidden', install: 'hidden' });
    await page.evaluate(() => window.__fakeBridge.release('check_for_desktop_update', 0, {
      configured: true, status: 'available', currentVersion: '1.0.0', latestVersion: '1.2.3', notes: null, pubDate: null, error: 'disk full' }));
    await page.waitForFunction(() => !document.getElementById('desktop-update-download-btn').hidden);
    assert.equal(await page.textContent('#desktop-update-status'), 'Version 1.2.3 is available, but download failed: disk full');

    await page.click('#desktop-update-download-btn');
    await page.waitForFunction(() => !document.getElementById('desktop-update-install-btn').hidden);
    assert.equal(await page.textContent('#toast'), 'Update 1.2.3 downloaded');

    // Install: a refused confirmation sends nothing; a failure puts the buttons back as the snapshot allows.
    page.refuse = true;
    await page.click('#desktop-update-install-btn');
    await until(() => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs, ['Install the downloaded update and relaunch Halvo now?']);
    assert.equal(await calls(page, 'install_desktop_update'), 0);
    page.refuse = false;
    await page.click('#desktop-update-install-btn');
    await page.waitForFunction(() => document.getElementById('desktop-update-status').textContent.startsWith('Install failed'));
    assert.deepEqual(await view(page), { version: 'Halvo 1.0.0', status: 'Install failed: No downloaded update is ready to install.', tone: 'error',
      notes: null, check: 'enabled', download: 'hidden', install: 'enabled' });

    const toasts = [
      [snapshot('up_to_date'), 'You are up to date'],
      [snapshot('ready'), 'Update 1.2.3 is ready to install'],
      [snapshot('downloading'), 'Downloading update 1.2.3'],
    ];
    for (const [answer, toast] of toasts) {
      await page.evaluate((a) => {
        window.__fakeBridge.answers.check_for_desktop_update = a;
        document.getElementById('toast').textContent = '';
      }, answer);
      await emit(page, snapshot('idle'));
      await page.click('#desktop-update-check-btn');
      // The check is still held from above: each one is let through with its usual answer.
      await page.evaluate(() => window.__fakeBridge.release('check_for_desktop_update', 0));
      await page.waitForFunction((t) => document.getElementById('toast').textContent === t, toast);
    }
    await page.evaluate(() => {
      delete window.__fakeBridge.answers.check_for_desktop_update;
      window.__fakeBridge.failures.check_for_desktop_update = 'network down';
    });
    await emit(page, snapshot('idle'));
    await page.click('#desktop-update-check-btn');
    await page.evaluate(() => window.__fakeBridge.release('check_for_desktop_update', 0));
    await page.waitForFunction(() => document.getElementById('desktop-update-status').textContent === 'Update check failed: network down');
    assert.equal((await view(page)).check, 'enabled');
    await page.assertClean();
    await page.close();
  });
});

describe('main window: update banner', () => {
  const NOTES = [{ pageId: 'pg_plan', title: 'Garden Plan', filePath: 'garden-plan.md', body: 'Seeds.' }];
  async function openMain(answers = {}) {
    const page = await withDialogs(await visit('/index.html', { fake: { notes: NOTES, answers } }));
    await waitForCall(page, 'get_desktop_update_state');
    await page.waitForFunction(() => typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey !== '');
    return page;
  }
  const banner = (page) => page.evaluate(() => {
    const el = document.getElementById('update-banner');
    if (el.hidden || getComputedStyle(el).display === 'none') return null;
    return { kind: el.className.replace('banner update-banner', '').trim(), text: el.textContent.trim(),
      actions: [...el.querySelectorAll('.banner-action-btn')].map((b) => b.textContent),
      area: document.getElementById('banner-area').classList.contains('visible') };
  });
  const click = (page, label) => page.evaluate((label) => [...document.querySelectorAll('#update-banner .banner-action-btn')]
    .find((b) => b.textContent === label).click(), label);
  const READY = { kind: '', text: 'Update 1.2.3 is ready. Restart Halvo to install it.Restart to UpdateLater', actions: ['Restart to Update', 'Later'],
    area: true };
  const FAILED = { kind: 'warning', text: 'Update 1.2.3 is available, but the background download failed.Retry DownloadLater',
    actions: ['Retry Download', 'Later'], area: true };

  test('banner keys, "Later" and re-arming', async () => {
    const page = await openMain({ get_desktop_update_state: snapshot('ready') });
    await page.waitForFunction(() => !document.getElementById('update-banner').hidden);
    assert.deepEqual(await banner(page), READY);
    // Each step: whether "Later" is pressed first, the snapshot that follows, the banner afterwards.
    const steps = [
      ['later', snapshot('ready'), null],
      ['', snapshot('ready'), null],
      ['', snapshot('available', { error: 'disk full' }), FAILED],
      ['later', snapshot('available', { error: 'disk full' }), null],
      ['', snapshot('available', { error: 'disk full again' }), FAILED],
      ['', snapshot('available'), null],
      ['', snapshot('ready'), READY],
      ['later', snapshot('downloading'), null],
      ['', snapshot('ready'), READY],
      ['later', snapshot('idle', { latestVersion: null }), null],
      ['', snapshot('ready'), READY],
      ['', snapshot('ready', { latestVersion: null }), null],
      ['', snapshot('ready', { configured: false }), null],
      ['', null, null],
    ];
    for (const [first, given, want] of steps) {
      if (first === 'later') await click(page, 'Later');
      await emit(page, given);
      assert.deepEqual(await banner(page), want, `${first} then ${JSON.stringify(given)}`);
    }
    assert.equal(await page.evaluate(() => document.getElementById('banner-area').classList.contains('visible')), false);
    await page.assertClean();
    await page.close();
  });

  test('retry downloads again; a failed action shows its error as a warning', async () => {
    const page = await openMain();
    await emit(page, snapshot('available', { error: 'disk full' }));
    await page.evaluate(() => window.__fakeBridge.hold('download_desktop_update'));
    await click(page, 'Retry Download');
    assert.deepEqual(await banner(page), { kind: '', text: 'Retrying download for 1.2.3…', actions: [], area: true });
    await page.evaluate(() => window.__fakeBridge.release('download_desktop_update', 0));
    await page.waitForFunction(() => document.getElementById('update-banner').classList.contains('warning'));
    assert.deepEqual(await banner(page), { kind: 'warning', text: 'Updater is not configured for this build.', actions: [], area: true });
    await page.assertClean();
    await page.close();
  });

  test('"Restart to Update" saves an edited note first; a note it cannot save is given up only when the user agrees', async () => {
    const page = await openMain();
    await emit(page, snapshot('ready'));
    assert.equal(await page.evaluate(() => attemptNoteNavigation({ pageId: 'pg_plan' }, { source: 'search' })), true);
    await page.click('#edit-note-btn');
    await page.waitForSelector('#note-editor-host .cm-content');
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await page.click('#note-editor-host .cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' Water daily.');
    await page.waitForFunction(() => hasLocalNoteDraft());
    await click(page, 'Restart to Update');
    // The save is held: the install waits for the note.
    await page.waitForFunction(() => window.__fakeBridge.waiting('save_note_source') === 1);
    assert.equal(await calls(page, 'install_desktop_update'), 0);
    await page.evaluate(() => window.__fakeBridge.release('save_note_source'));
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'install_desktop_update'));
    assert.match(await page.evaluate(() => window.__fakeNotes.get('pg_plan').body), / Water daily\.$/);
    assert.deepEqual(page.dialogs, []);

    // A note changed on disk cannot be saved: the user is asked, and a refusal installs nothing.
    await page.evaluate(() => window.__fakeNotes.write('pg_plan', 'Changed elsewhere.'));
    await page.keyboard.type(' Mine.');
    await page.waitForFunction(() => document.getElementById('note-save-status').textContent === 'External change detected');
    await emit(page, snapshot('ready', { latestVersion: '1.2.4' }));
    page.refuse = true;
    await click(page, 'Restart to Update');
    await until(() => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs, ['Discard local note edits?']);
    assert.equal(await calls(page, 'install_desktop_update'), 1);
    page.refuse = false;
    await click(page, 'Restart to Update');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'install_desktop_update').length === 2);
    assert.deepEqual(page.dialogs, ['Discard local note edits?', 'Discard local note edits?']);
    assert.match(await page.evaluate(() => noteEditor.getValue()), / Mine\.$/);
    await page.close();
  });
});
