// Wiki-title matching: how a [[title]] finds its page (by HalvoWikiTitle's key), and how close a
// search result must be to count as the page a wiki link meant.

// A score at or above this is kept whatever the query.
const WIKI_STRONG_SCORE = 0.92;

function pageMatchesForWikiTitle(title, lookup) {
  const key = HalvoWikiTitle.normalize(title);
  if (!key || !lookup || !lookup.normalized) return [];
  const normalized = lookup.normalized;
  const pages = typeof normalized.get === 'function' ? normalized.get(key) : normalized[key];
  return Array.isArray(pages) ? pages : [];
}

function wikiLinkTokens(value) {
  return HalvoWikiTitle.significantWords(HalvoWikiTitle.normalize(value));
}

function scoreWikiTitleSimilarity(query, candidate) {
  const a = HalvoWikiTitle.normalize(query);
  const b = HalvoWikiTitle.normalize(candidate);
  if (!a || !b) return 0;
  if (a === b) return 1;
  if (a.includes(b) || b.includes(a)) return 0.96;
  const queryTokens = wikiLinkTokens(a);
  const candidateTokens = wikiLinkTokens(b);
  if (queryTokens.length === 0 || candidateTokens.length === 0) return 0;
  const candidateSet = new Set(candidateTokens);
  const overlap = queryTokens.filter((token) => candidateSet.has(token)).length;
  if (overlap === 0) return 0;
  return 0.75 * (overlap / queryTokens.length) + 0.25 * (overlap / candidateTokens.length);
}

function filterStrongWikiLinkMatches(query, results) {
  const tokenCount = wikiLinkTokens(query).length;
  const bar = tokenCount >= 3 ? 0.66 : tokenCount === 2 ? 0.78 : 0.88;
  const scored = (Array.isArray(results) ? results : []).map((result, index) => {
    const title = result && (result.pageTitle || result.content) ? result.pageTitle || result.content : '';
    return { result: Object.assign({}, result, { wikiLinkScore: scoreWikiTitleSimilarity(query, title) }), index };
  });
  return scored
    .filter(({ result }) => result.wikiLinkScore >= WIKI_STRONG_SCORE || result.wikiLinkScore >= bar)
    .sort((x, y) => y.result.wikiLinkScore - x.result.wikiLinkScore || x.index - y.index)
    .map(({ result }) => result);
}

function chooseBestWikiPageMatch(title, matches) {
  if (!Array.isArray(matches) || matches.length === 0) return null;
  if (matches.length === 1) return matches[0];
  const wanted = String(title == null ? '' : title).trim().toLowerCase();
  const exact = matches.filter((page) => String(page && page.content != null ? page.content : '').trim().toLowerCase() === wanted);
  return exact.length === 1 ? exact[0] : null;
}

// "[[Plan#Goals|the plan]]" -> {title: "Plan", heading: "Goals"}
function splitWikiTarget(raw) {
  const target = String(raw == null ? '' : raw).split('|')[0];
  const hash = target.indexOf('#');
  const title = (hash < 0 ? target : target.slice(0, hash)).trim();
  const heading = hash < 0 ? null : target.slice(hash + 1).trim() || null;
  return { title, heading };
}
