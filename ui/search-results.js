// Search hits for display: the `search` command answers one hit per matching block; the sidebar and
// the composer show one result per note, with a readable passage around the query, the note type's
// label and the note's update time.
(function publishSearchResults(root) {
  'use strict';

  const DEFAULT_PASSAGE_LENGTH = 156;
  const ELLIPSIS = '…';

  function clean(value) {
    return String(value == null ? '' : value).replace(/\s+/g, ' ').trim();
  }

  function stripMarkdown(value) {
    const text = String(value == null ? '' : value)
      .replace(/^#{1,6}\s+/gm, '')
      .replace(/^[-*+]\s+(?:\[[ xX]\]\s*)?/gm, '')
      .replace(/^>\s?/gm, '')
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/\[([^\]]+)\]\([^)]*\)/g, '$1')
      .replace(/\[\[([^\]|]+)(?:\|[^\]]+)?\]\]/g, '$1')
      .replace(/[*_~`]+/g, '');
    return clean(text);
  }

  function queryTerms(query) {
    return clean(query).toLowerCase().split(' ').filter((term) => term.length > 1);
  }

  function matchingPassage(value, query, maxLength) {
    const limit = Number.isInteger(maxLength) && maxLength > 0 ? maxLength : DEFAULT_PASSAGE_LENGTH;
    const text = stripMarkdown(value);
    if (!text) return '';
    if (text.length <= limit) return text;
    const lower = text.toLowerCase();
    let match = -1;
    for (const term of queryTerms(query)) {
      const index = lower.indexOf(term);
      if (index >= 0 && (match < 0 || index < match)) match = index;
    }
    const start = match > limit / 2 ? Math.max(0, match - Math.floor(limit * 0.18)) : 0;
    const passage = text.slice(start, start + limit).trim();
    return (start > 0 ? ELLIPSIS : '') + passage + (start + limit < text.length ? ELLIPSIS : '');
  }

  function field(record, ...names) {
    if (!record) return undefined;
    for (const name of names) {
      if (record[name] != null) return record[name];
    }
    return undefined;
  }

  function noteTypeLabel(page) {
    const record = page || {};
    const type = clean(field(record, 'pageType', 'page_type')).toLowerCase();
    if (type === 'journal' || type === 'daily' || type === 'daily-note' || field(record, 'pageDate', 'page_date')) return 'Journal';
    if (type === 'source') return 'Source';
    if (type === 'capture') return 'Capture';
    if (type === 'task' || type === 'tasks') return 'Tasks';
    if (!type) return 'Note';
    return type.charAt(0).toUpperCase() + type.slice(1);
  }

  // The notes of the hits only: a vault's whole list is read once per search, but only the few
  // notes the hits name are kept (the last of a repeated id, as an index of every note would).
  function pagesOfHits(results, pages) {
    const wanted = new Set();
    for (const hit of Array.isArray(results) ? results : []) {
      const rawId = field(hit, 'pageId', 'page_id');
      if (rawId != null) wanted.add(String(rawId));
    }
    const byId = new Map();
    if (wanted.size === 0 || !Array.isArray(pages)) return byId;
    // A plain loop: this runs once per search over every note, too rarely for the engine to
    // optimise a helper call per note, which made it the longest part of a keystroke's search.
    for (let index = 0; index < pages.length; index++) {
      const page = pages[index];
      if (!page) continue;
      const id = page.id != null ? page.id : page.pageId;
      if (id == null) continue;
      const key = typeof id === 'string' ? id : String(id);
      if (wanted.has(key)) byId.set(key, page);
    }
    return byId;
  }

  function enrichSearchResults(results, pages, query) {
    const byId = pagesOfHits(results, pages);
    const seen = new Set();
    const enriched = [];
    for (const hit of Array.isArray(results) ? results : []) {
      if (!hit) continue;
      const rawId = field(hit, 'pageId', 'page_id');
      const pageId = rawId == null ? '' : String(rawId);
      if (!pageId || seen.has(pageId)) continue;
      seen.add(pageId);
      const page = byId.get(pageId);
      const title = clean(field(hit, 'pageTitle', 'page_title')) || clean(page && page.content) || 'Untitled';
      const type = page ? field(page, 'pageType', 'page_type') : undefined;
      const updated = page ? field(page, 'updatedAt', 'updated_at') : undefined;
      enriched.push({
        ...hit,
        pageId,
        title,
        pageTitle: title,
        passage: matchingPassage(hit.content, query),
        pageType: type == null ? null : type,
        pageTypeLabel: noteTypeLabel(page || {}),
        updatedAt: updated == null ? '' : String(updated),
      });
    }
    return enriched;
  }

  root.HalvoSearchResults = Object.freeze({ enrichSearchResults, matchingPassage, noteTypeLabel });
})(typeof window !== 'undefined' ? window : globalThis);
