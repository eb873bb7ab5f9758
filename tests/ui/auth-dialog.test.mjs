import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const dialog = evaluate(loadScripts(makeContext(), 'ui/auth-dialog.js'), 'HalvoAuthDialog');
const plain = (value) => JSON.parse(JSON.stringify(value));

test('a terminal method\'s launch: empty or malformed arguments and environment are none, replacing only when true', () => {
  const none = { launchArgs: null, replaceLaunchArgs: false, launchEnv: null };
  const cases = [
    [{}, none],
    [{ launchArgs: ['login', '--device'], replaceLaunchArgs: true, launchEnv: { NO_BROWSER: '1' } },
      { launchArgs: ['login', '--device'], replaceLaunchArgs: true, launchEnv: { NO_BROWSER: '1' } }],
    [{ launchArgs: [], launchEnv: {} }, none],
    [{ launchArgs: 'login', replaceLaunchArgs: 'true', launchEnv: 'A=1' }, none],
    [{ launchArgs: ['login'], replaceLaunchArgs: 1, launchEnv: null }, { ...none, launchArgs: ['login'] }],
  ];
  for (const [method, want] of cases) assert.deepEqual(plain(dialog.terminalLaunchOptions(method)), want, JSON.stringify(method));
});
