import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const check = () => evaluate(loadScripts(makeContext(), 'ui/openrouter-check.js'), 'HalvoOpenRouterCheck');
const plain = (value) => JSON.parse(JSON.stringify(value));

test('report tags, in order, with context lengths in thousands', () => {
  const { reportTags } = check();
  const cases = [
    [{ supportsTools: false }, [['No tools', 'bad']]],
    [{ supportsTools: true, supportsImages: true, supportsReasoning: true, supportsAudio: false, provider: { name: 'Acme' }, contextLength: 131072 },
      [['Tools', 'ok'], ['Images', 'ok'], ['Reasoning', 'ok'], ['Provider: Acme', ''], ['Context: 131.1K', '']]],
    [{ supportsTools: true, contextLength: 8000 }, [['Tools', 'ok'], ['Context: 8K', '']]],
    [{ supportsTools: true, contextLength: 512 }, [['Tools', 'ok'], ['Context: 512', '']]],
  ];
  for (const [report, want] of cases) assert.deepEqual(plain(reportTags(report)), want, JSON.stringify(report));
});

test('requests that differ only in the fallback default share a key', () => {
  const { requestKey } = check();
  const base = { model: 'm', apiKey: 'k', providerSlug: null };
  assert.equal(requestKey({ ...base, allowFallbacks: null }), requestKey({ ...base, allowFallbacks: true }));
  assert.notEqual(requestKey({ ...base, allowFallbacks: false }), requestKey({ ...base, allowFallbacks: true }));
  assert.notEqual(requestKey({ ...base, apiKey: 'other' }), requestKey(base));
});

test('a check answers its report; a newer check owns the state and the older answer is dropped', async () => {
  const { runCheck } = check();
  const state = { key: '', status: 'idle', result: null, error: '' };
  const renders = [];
  const render = () => renders.push(state.status);
  const pending = [];
  const invoke = (cmd, args) => new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
  const errorText = (error) => String(error.message || error);

  const first = runCheck(state, { model: 'a', apiKey: 'k' }, { invoke, errorText, render });
  const second = runCheck(state, { model: 'b', apiKey: 'k' }, { invoke, errorText, render });
  assert.deepEqual(pending.map((p) => [p.cmd, p.args.request.model]), [['check_openrouter_model_capabilities', 'a'], ['check_openrouter_model_capabilities', 'b']]);
  pending[1].resolve({ supportsTools: false, message: 'No tool calls.' });
  assert.equal(await second, state.result);
  assert.deepEqual([state.status, state.error], ['error', 'No tool calls.']);
  pending[0].resolve({ supportsTools: true });
  assert.equal(await first, null);
  assert.equal(state.status, 'error');

  const failed = runCheck(state, { model: 'c', apiKey: 'k' }, { invoke, errorText, render });
  pending[2].reject(new Error('network down'));
  assert.equal(await failed, null);
  assert.deepEqual([state.status, state.result, state.error], ['error', null, 'network down']);
  assert.deepEqual(renders, ['checking', 'checking', 'error', 'checking', 'error']);
});
