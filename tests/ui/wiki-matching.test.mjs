import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/wiki-title.js', 'ui/main/01-wiki-matching.js');
const fn = (name) => evaluate(h, name);

test('the lookup key and wikiLinkTokens', () => {
  const normalize = fn('HalvoWikiTitle.normalize');
  const cases = [
    ['  Project_Plan--2024 ', 'project plan 2024'],
    ['Café: Notes!', 'café notes'],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(normalize(input), want);
  assert.deepEqual([...fn('wikiLinkTokens')('The notes of AI system design ideas')], ['design', 'ideas']);
});

test('scoreWikiTitleSimilarity', () => {
  const score = fn('scoreWikiTitleSimilarity');
  const cases = [
    ['meeting notes 2024', 'Meeting Notes 2024', 1],
    ['roadmap', 'Q3 roadmap', 0.96],
    ['garden design ideas', 'design ideas', 0.96],
    ['garden design ideas', 'garden ideas list', 0.75 * (2 / 3) + 0.25 * (2 / 3)],
    ['garden', 'kitchen', 0],
    ['', 'anything', 0],
    ['the of', 'and the', 0],
  ];
  for (const [query, candidate, want] of cases) assert.ok(Math.abs(score(query, candidate) - want) < 1e-9, `${query} / ${candidate}`);
});

test('filterStrongWikiLinkMatches keeps by score and query length, best first', () => {
  const filter = fn('filterStrongWikiLinkMatches');
  const results = [{ pageTitle: 'garden ideas list' }, { content: 'kitchen' }, { pageTitle: 'design ideas' }];
  const kept = filter('garden design ideas', results);
  assert.deepEqual(kept.map((r) => r.pageTitle || r.content), ['design ideas', 'garden ideas list']);
  // Two query tokens need 0.78: one shared of two is not enough.
  assert.deepEqual([...filter('garden design', [{ pageTitle: 'garden shed' }])], []);
});

test('chooseBestWikiPageMatch and pageMatchesForWikiTitle', () => {
  const choose = fn('chooseBestWikiPageMatch');
  assert.equal(choose('x', []), null);
  assert.equal(choose('x', [{ id: 1, content: 'Other' }]).id, 1);
  assert.equal(choose('PLAN', [{ id: 1, content: 'Plan' }, { id: 2, content: 'plan' }]), null);
  assert.equal(choose('Plan', [{ id: 1, content: 'Plan' }, { id: 2, content: 'Plans' }]).id, 1);
  const lookup = { pages: [], normalized: new Map([['project plan', [{ id: 'p1' }]]]) };
  assert.deepEqual(fn('pageMatchesForWikiTitle')('Project-Plan', lookup).map((p) => p.id), ['p1']);
  assert.deepEqual([...fn('pageMatchesForWikiTitle')('!!', lookup)], []);
  assert.deepEqual({ ...fn('splitWikiTarget')('Plan#Goals|the plan') }, { title: 'Plan', heading: 'Goals' });
});
