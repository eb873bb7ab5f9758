import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import vm from 'node:vm';
import { repoRoot } from './support/load-script.mjs';

// The module is TypeScript; compile it the way the build does.
const esbuild = await import(path.join(repoRoot, 'node_modules/esbuild/lib/main.js'));
const { code } = esbuild.transformSync(fs.readFileSync(path.join(repoRoot, 'ui/lib/thinkingMessages.ts'), 'utf8'), {
  loader: 'ts',
  format: 'iife',
});
const context = vm.createContext({ Math });
context.globalThis = context;
vm.runInContext(code, context);
const messages = context.HalvoThinkingMessages;

test('phrase lists and the phase sequence', () => {
  const counts = Object.fromEntries(Object.entries(messages.THINKING_MESSAGES).map(([phase, list]) => [phase, list.length]));
  assert.deepEqual(counts, { retrieval: 10, context: 8, reasoning: 10, generation: 8, general: 7 });
  assert.deepEqual([...messages.THINKING_PHASE_SEQUENCE], ['retrieval', 'context', 'reasoning', 'generation']);
});

test('the iterator shows each phase once through, in order, then starts again', () => {
  const next = messages.createThinkingIterator();
  const phases = ['retrieval', 'context', 'reasoning', 'generation', 'retrieval'];
  for (const phase of phases) {
    const list = messages.THINKING_MESSAGES[phase];
    const seen = Array.from({ length: list.length }, () => next());
    assert.deepEqual([...seen].sort(), [...list].sort(), phase);
  }
});

test('getThinkingMessage picks from its phase; unknown phases get a general phrase', () => {
  for (let i = 0; i < 20; i++) {
    assert.ok(messages.THINKING_MESSAGES.reasoning.includes(messages.getThinkingMessage('reasoning')));
    assert.ok(messages.THINKING_MESSAGES.general.includes(messages.getThinkingMessage()));
    assert.ok(messages.THINKING_MESSAGES.general.includes(messages.getThinkingMessage('no-such-phase')));
  }
});
