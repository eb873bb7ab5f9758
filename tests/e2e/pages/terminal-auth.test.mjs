// The Terminal Login page in Chromium against the fake bridge: the start-up polling, input and
// resize only while a session runs, output filtered by session, the three buttons, the sign-in
// checks of its own origin, and text that is actually painted.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot, screenshotDir, waitForCall, usePages } from './support/harness.mjs';
import { distinctColours } from './support/png-colours.mjs';
import path from 'node:path';
import fs from 'node:fs';

const visit = usePages();

const snapshot = (extra = {}) => ({ sessionId: 'session-2', provider: 'acp', origin: 'settings-auth', status: 'running', pending: false,
  exitCode: null, output: 'Welcome to the agent login\nOpen https://example.invalid/device and enter ABCD-1234\n', commandLabel: 'agent login',
  outputTail: '', ...extra });
const emit = (page, event, payload) => page.evaluate(([event, payload]) => window.__fakeBridge.emit(event, payload), [event, payload]);
const commands = (page, name) => page.evaluate((name) => window.__fakeBridge.calls.filter((c) => c.cmd === name).map((c) => c.args), name);
const statusLine = (page) => page.evaluate(() => [document.getElementById('status-line').textContent, document.getElementById('status-line').className]);
const screenText = (page) => page.evaluate(() => {
  const lines = [];
  for (let i = 0; i < terminal.buffer.active.length; i++) lines.push(terminal.buffer.active.getLine(i).translateToString(true));
  return lines.join('\n').trim();
});

async function openTerminalPage(answers = {}) {
  const page = await visit('/terminal-auth.html', { viewport: { width: 900, height: 600 }, fake: { answers } });
  await waitForCall(page, 'get_active_terminal_auth_session');
  return page;
}

test('before the session exists the page polls 20 times, 100 ms apart, then shows the preparing copy', async () => {
  const page = await openTerminalPage();
  await page.waitForFunction(() => document.getElementById('provider-name').textContent === 'Preparing ACP Provider login…');
  const calls = await page.evaluate(() => window.__fakeBridge.calls.map((c) => c.cmd));
  assert.deepEqual(calls, ['terminal_auth_window_ready', 'get_config', ...Array(20).fill('get_active_terminal_auth_session')]);
  assert.deepEqual(await statusLine(page), ['Preparing terminal login…', 'status']);
  assert.equal(await page.evaluate(() => document.getElementById('footer-copy').textContent), 'Halvo will open the provider login flow in this window.');
  // Keystrokes while nothing runs, and while the session waits for this window, are dropped.
  await page.click('#terminal');
  await page.keyboard.type('x');
  await emit(page, 'terminal_auth_started', snapshot({ pending: true, output: '' }));
  assert.deepEqual(await statusLine(page), ['Preparing terminal login…', 'status']);
  assert.deepEqual(await page.evaluate(() => ['done-btn', 'cancel-btn', 'retry-btn'].map((id) => document.getElementById(id).disabled)), [true, true, true]);
  await page.keyboard.type('y');
  assert.deepEqual(await commands(page, 'terminal_auth_input'), []);
  await emit(page, 'terminal_auth_started', snapshot());
  assert.deepEqual(await statusLine(page), ['Waiting for authentication to complete…', 'status']);
  await page.keyboard.type('ok');
  await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'terminal_auth_input').length === 2);
  assert.deepEqual(await commands(page, 'terminal_auth_input'), [{ sessionId: 'session-2', input: 'o' }, { sessionId: 'session-2', input: 'k' }]);
  // The size goes out on the frame after the snapshot, not with the typed input.
  await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'terminal_auth_resize' && c.args.sessionId === 'session-2'));
  const resize = (await commands(page, 'terminal_auth_resize')).at(-1);
  assert.equal(resize.sessionId, 'session-2');
  assert.ok(resize.cols > 20 && resize.rows > 5, JSON.stringify(resize));
  await page.assertClean();
  await page.close();
});

test('output of another session is ignored; the snapshot carries the whole output', async () => {
  const page = await openTerminalPage({ get_active_terminal_auth_session: snapshot() });
  await page.waitForFunction(() => document.getElementById('provider-name').textContent === 'ACP Provider');
  await emit(page, 'terminal_auth_output', { sessionId: 'session-1', text: 'STALE OUTPUT\n' });
  await emit(page, 'terminal_auth_output', { sessionId: 'session-2', text: 'Signed in as user@example.invalid\n' });
  await page.waitForFunction(() => terminal.buffer.active.getLine(2).translateToString(true).includes('Signed in'));
  assert.equal(await screenText(page),
    'Welcome to the agent login\nOpen https://example.invalid/device and enter ABCD-1234\nSigned in as user@example.invalid');
  await page.assertClean();
  await page.close();
});

test('Done, Cancel and Retry send their commands for the session shown', async () => {
  const page = await openTerminalPage({ get_active_terminal_auth_session: snapshot() });
  await page.waitForFunction(() => !document.getElementById('cancel-btn').disabled);
  await page.click('#cancel-btn');
  await page.click('#done-btn');
  assert.deepEqual(await statusLine(page), ['Finishing terminal login…', 'status']);
  await waitForCall(page, 'complete_terminal_auth');
  assert.deepEqual(await commands(page, 'cancel_terminal_auth'), [{ sessionId: 'session-2' }]);
  assert.deepEqual(await commands(page, 'complete_terminal_auth'), [{ sessionId: 'session-2' }]);
  const endings = [
    [{ provider: 'acp', exitCode: 127 }, 'Authentication did not complete. Exit code 127 usually means the provider command or one of its helper commands was not found in this app launch environment.'],
    [{ provider: 'Gemini', exitCode: 127 }, 'Google is transitioning Gemini CLI consumer access to Antigravity CLI. Gemini ACP may still work through the registry, but API-key auth is the more stable path. Gemini CLI exited with code 127 during terminal auth. Choose GEMINI_API_KEY or GOOGLE_API_KEY in Settings, or choose another ACP app.'],
    [{ provider: 'gemini-cli', exitCode: 127 }, 'Authentication did not complete. Exit code 127 usually means the provider command or one of its helper commands was not found in this app launch environment.'],
    [{ provider: 'gemini', exitCode: 1 }, 'Google is transitioning Gemini CLI consumer access to Antigravity CLI. Gemini ACP may still work through the registry, but API-key auth is the more stable path. Gemini terminal auth did not complete. Exit code: 1.'],
    [{ provider: 'acp', exitCode: null }, 'Authentication did not complete.'],
  ];
  for (const [fields, want] of endings) {
    await emit(page, 'terminal_auth_finished', snapshot({ status: 'failed', ...fields }));
    assert.deepEqual(await statusLine(page), [want, 'status error'], JSON.stringify(fields));
  }
  assert.deepEqual(await page.evaluate(() => ['done-btn', 'cancel-btn', 'retry-btn'].map((id) => document.getElementById(id).disabled)), [false, true, false]);
  // Done after the end verifies once while the check is in flight.
  await page.click('#done-btn');
  await page.click('#done-btn');
  await waitForCall(page, 'verify_terminal_auth_session');
  assert.deepEqual(await commands(page, 'verify_terminal_auth_session'), [{ sessionId: 'session-2' }]);
  assert.deepEqual(await statusLine(page), ['Verifying provider authentication…', 'status']);
  await page.click('#retry-btn');
  await waitForCall(page, 'retry_terminal_auth');
  assert.deepEqual(await statusLine(page), ['Restarting terminal login…', 'status']);
  await page.assertClean();
  await page.close();
});

test('sign-in checks of the session origin: no methods left closes the session; other origins are ignored', async () => {
  const page = await openTerminalPage({ get_active_terminal_auth_session: snapshot() });
  await page.waitForFunction(() => !document.getElementById('cancel-btn').disabled);
  const message = (body) => emit(page, 'sidecar_message', JSON.stringify(body));
  await message({ type: 'auth_methods', origin: 'main-chat', methods: [] });
  await emit(page, 'sidecar_message', 'not json');
  assert.deepEqual(await commands(page, 'complete_terminal_auth'), []);
  await message({ type: 'auth_failed', origin: 'settings-auth', error: 'token expired' });
  assert.deepEqual(await statusLine(page), ['token expired', 'status error']);
  await message({ type: 'auth_methods', origin: 'settings-auth', methods: [{ id: 'x' }] });
  assert.deepEqual(await statusLine(page), ['Waiting for authentication to complete…', 'status']);
  await message({ type: 'auth_methods', origin: 'settings-auth', methods: [] });
  assert.deepEqual(await statusLine(page), ['Authentication verified. Closing terminal session…', 'status success']);
  await waitForCall(page, 'complete_terminal_auth');
  await page.assertClean();
  await page.close();
});

test('a rejected command shows its text; theme_changed repaints', async () => {
  const page = await visit('/terminal-auth.html', { fake: { failures: { terminal_auth_window_ready: 'The terminal auth session is no longer active.' } } });
  await page.waitForFunction(() => document.getElementById('status-line').classList.contains('error'));
  assert.deepEqual(await statusLine(page), ['The terminal auth session is no longer active.', 'status error']);
  await emit(page, 'theme_changed', { theme: 'dracula', customColors: null });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(40, 42, 54)');
  await page.assertClean();
  await page.close();
});

test('the terminal text is painted under the page policy', async () => {
  const page = await openTerminalPage({ get_active_terminal_auth_session: snapshot() });
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('ABCD-1234'));
  await screenshot(page, 'terminal-auth-chromium');
  const shot = fs.readFileSync(path.join(screenshotDir, 'terminal-auth-chromium.png'));
  assert.ok(shot.length > 1000);
  assert.ok(await page.evaluate(() => {
    const styles = [...document.querySelectorAll('style')];
    return styles.length > 0 && styles.every((s) => s.sheet && s.sheet.cssRules.length > 0);
  }), "the emulator's own styles apply");
  const box = await page.locator('#terminal').screenshot();
  assert.ok(distinctColours(box) > 2, 'the terminal box shows more than its background and one colour');
  await page.assertClean();
  await page.close();
});
