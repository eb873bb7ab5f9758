import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { waitForCall, usePages } from './support/harness.mjs';

const EVENTS = ['sidecar_message', 'sidecar_status', 'desktop_updater_state', 'external_capture_imported', 'terminal_auth_finished',
  'theme_changed', 'config_changed', 'provider_changed', 'speech_partial', 'speech_final', 'speech_ended', 'speech_error',
  'speech_download_progress', 'transcribe_progress', 'fetch_progress', 'halvo://menu-action', 'notes_changed'];
const WORKSPACE = 'halvo_library:/home/user/Notes';

const visit = usePages();

const devLogEvents = (calls) => calls.filter((c) => c.cmd === 'dev_log_event').map((c) => c.args.input.event);

describe('start-up', () => {
  test('a configured window subscribes to its 17 events once, in order, and restores the workspace', async () => {
    const page = await visit('/index.html');
    await waitForCall(page, 'get_desktop_update_state');
    await page.waitForFunction(() => window.localStorage.getItem('halvo_library:/home/user/Notes:location'));
    const bridge = await page.evaluate(() => ({ subscriptions: window.__fakeBridge.subscriptions, calls: window.__fakeBridge.calls }));
    assert.deepEqual(bridge.subscriptions, EVENTS);
    const events = devLogEvents(bridge.calls);
    assert.equal(events[0], 'main_loaded');
    assert.ok(events.includes('link_navigation_guard_installed'));
    assert.equal(await page.title(), 'Halvo');
    assert.equal(await page.locator('i[data-halvo-icon]').count(), 0, 'every icon placeholder rendered');
    assert.equal(await page.evaluate(() => libraryWorkspaceKey), WORKSPACE);
    assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), WORKSPACE + ':location')), { view: 'today' });
    await page.assertClean();
    await page.close();
  });

  test('an unconfigured window goes to the set-up page having logged only "main_loaded"', async () => {
    const page = await visit('/index.html', { fake: { answers: { is_configured: false } } });
    await page.waitForURL(/setup\.html$/);
    const journal = JSON.parse(await page.evaluate(() => sessionStorage.getItem('halvo_fake_bridge_log')));
    const onMain = journal.filter((entry) => entry.page === '/index.html');
    assert.deepEqual(onMain.map((e) => e.cmd || 'listen ' + e.listen), ['dev_log_event', 'is_configured']);
    assert.equal(onMain[0].args.input.event, 'main_loaded');
    await page.assertClean();
    await page.close();
  });

  test('is_configured failing starts the window normally', async () => {
    const page = await visit('/index.html', { fake: { failures: { is_configured: 'boom' } } });
    await waitForCall(page, 'get_desktop_update_state');
    assert.deepEqual(await page.evaluate(() => window.__fakeBridge.subscriptions), EVENTS);
    await page.assertClean();
    await page.close();
  });

  test('a composer draft left by a vault switch is restored once', async () => {
    const key = WORKSPACE + ':composer-draft';
    const page = await visit('/index.html', { storage: { [key]: 'What did I plan for May?' } });
    await page.waitForFunction(() => document.getElementById('input').value !== '');
    assert.equal(await page.inputValue('#input'), 'What did I plan for May?');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), null);
    // From here the text is the open conversation's draft (saved 400 ms after the input), which
    // the next start restores in place of the consumed key: once, not twice.
    await page.waitForFunction((k) => Object.keys(localStorage).some((name) => name.startsWith(k) && /What did I plan/.test(localStorage.getItem(name))),
      WORKSPACE + ':conversations');
    await page.reload();
    await waitForCall(page, 'get_notes_dir');
    await page.waitForFunction(() => libraryWorkspaceKey !== '');
    assert.equal(await page.inputValue('#input'), 'What did I plan for May?');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), null);
    await page.assertClean();
    await page.close();
  });

  test('a stored note that cannot be opened falls back to "today"', async () => {
    const key = WORKSPACE + ':location';
    const page = await visit('/index.html', {
      storage: { [key]: JSON.stringify({ view: 'note', pageId: 'gone', title: 'Gone' }) },
    });
    await page.waitForFunction((k) => JSON.parse(localStorage.getItem(k)).view === 'today', key);
    assert.equal(await page.getAttribute('#library-today', 'aria-current'), 'page');
    await page.assertClean();
    await page.close();
  });

  test('theme_changed repaints the window and stores the theme', async () => {
    const page = await visit('/index.html');
    await waitForCall(page, 'get_desktop_update_state');
    await page.evaluate(() => window.__fakeBridge.emit('theme_changed', { theme: 'dracula', customColors: null }));
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(40, 42, 54)');
    assert.equal(await page.evaluate(() => localStorage.getItem('halvo_active_theme')), 'dracula');
    await page.assertClean();
    await page.close();
  });
});

describe('layout', () => {
  const sidebarWidth = (page) => page.evaluate(() => {
    document.getElementById('sidebar').classList.remove('collapsed');
    return document.getElementById('sidebar').getBoundingClientRect().width;
  });

  test('the sidebar is 264, 228 and 190 px wide at 1200, 900 and 620 px; a stored width holds only above 900', async () => {
    const cases = [
      { width: 1200, want: 264 },
      { width: 900, want: 228 },
      { width: 620, want: 190 },
      { width: 1200, stored: '300', want: 300 },
      { width: 1200, stored: '900', want: 400 },
      { width: 900, stored: '300', want: 228 },
    ];
    for (const c of cases) {
      const storage = c.stored ? { halvo_library_sidebar_width: c.stored } : undefined;
      const page = await visit('/index.html', { viewport: { width: c.width, height: 700 }, storage, reducedMotion: true });
      await waitForCall(page, 'get_desktop_update_state');
      assert.equal(await sidebarWidth(page), c.want, JSON.stringify(c));
      await page.close();
    }
  });

  test('every drop-down draws its own box: the engine\'s native one is light under the dark theme\'s light text', async () => {
    const page = await visit('/index.html');
    await waitForCall(page, 'get_desktop_update_state');
    const drawn = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('select')]
      .map((select) => [select.id, getComputedStyle(select).appearance])));
    assert.equal(drawn['library-conversation-picker'], 'none');
    assert.deepEqual(Object.entries(drawn).filter(([, appearance]) => appearance !== 'none'), []);
    await page.close();
  });

  test('reduced motion switches transitions off', async () => {
    for (const reducedMotion of [false, true]) {
      const page = await visit('/index.html', { reducedMotion });
      const duration = await page.evaluate(() => getComputedStyle(document.getElementById('sidebar')).transitionDuration);
      assert.equal(duration === '0s', reducedMotion, duration);
      await page.close();
    }
  });

  test('the banner area shows only while a banner has content', async () => {
    const page = await visit('/index.html');
    await waitForCall(page, 'get_desktop_update_state');
    // Each case sets the three banners from scratch: [hidden, text, with a button] per banner.
    const visibleAfter = (banners) => page.evaluate((states) => {
      ['update-banner', 'auth-banner', 'task-alert'].forEach((id, index) => {
        const banner = document.getElementById(id);
        const [hidden, text, button] = states[index] || [true, '', false];
        banner.hidden = hidden;
        banner.textContent = text;
        if (button) banner.append(makeBannerBtn('Install', () => {}));
      });
      syncBannerArea();
      return document.getElementById('banner-area').classList.contains('visible');
    }, banners);
    const cases = [
      [[], false],
      [[null, [false, '   ', false]], false],
      [[null, null, [false, '2 tasks due', false]], true],
      [[[false, '', true]], true],
      [[null, null, [true, 'hidden text', false]], false],
    ];
    for (const [banners, want] of cases) {
      assert.equal(await visibleAfter(banners.map((b) => b || [true, '', false])), want, JSON.stringify(banners));
    }
    await page.close();
  });
});
