// A read-only side panel for looking at a note without leaving the conversation: the rendered
// note, the referenced passage highlighted, the notes that link to it, and "Ask" / "Open note".
// In a window 1050 px wide or less it is a modal dialog over an inert background.
(function (global) {
  'use strict';

  const NARROW_QUERY = '(max-width: 1050px)';
  const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

  const text = (value) => (value == null ? '' : String(value).trim());

  function normalizeRequest(value) {
    if (!value || typeof value !== 'object') return null;
    const pageId = text(value.pageId) || text(value.id);
    if (!pageId) return null;
    return {
      pageId,
      title: text(value.title) || text(value.label) || text(value.pageTitle) || 'Source note',
      blockId: text(value.blockId) || text(value.block_id) || null,
      heading: text(value.heading) || null,
    };
  }

  function normalizeReference(value, wikiTitle) {
    if (!value || value === true || typeof value !== 'object') return null;
    const pageId = text(value.pageId) || text(value.id);
    if (!pageId) return null;
    return {
      pageId,
      title: text(value.title) || text(value.content) || text(value.pageTitle) || text(wikiTitle) || 'Untitled note',
      blockId: text(value.blockId) || text(value.block_id) || null,
      heading: text(value.heading) || null,
    };
  }

  function backlinkEntries(pageData, shownPageId) {
    const seen = new Set();
    const out = [];
    for (const raw of (pageData && Array.isArray(pageData.backlinks) ? pageData.backlinks : [])) {
      const pageId = text(raw.sourcePageId || raw.source_page_id);
      if (!pageId || pageId === shownPageId) continue;
      const blockId = text(raw.sourceBlockId || raw.source_block_id) || null;
      const excerpt = text(raw.sourceBlockContent || raw.source_block_content);
      const key = blockId || pageId + ':' + excerpt;
      if (seen.has(key)) continue;
      seen.add(key);
      out.push({ pageId, blockId, title: text(raw.sourcePageTitle || raw.source_page_title) || 'Untitled note', excerpt,
        linkType: raw.linkType || raw.link_type || null });
    }
    return out;
  }

  function linkTriple(link) {
    if (Array.isArray(link)) return { pageId: text(link[0]), title: link[1], type: link[2] };
    if (link && typeof link === 'object') {
      return { pageId: text(link.pageId || link.targetPageId), title: link.title || link.targetTitle, type: link.linkType || link.type };
    }
    return null;
  }

  function create(options) {
    const opts = options || {};
    const doc = opts.document || (typeof document !== 'undefined' ? document : null);
    if (!doc) throw new TypeError('Source inspector requires a document.');
    const root = opts.root || doc.getElementById('main');
    if (!root) throw new TypeError('Source inspector requires a root element.');
    if (typeof opts.renderMarkdown !== 'function') throw new TypeError('Source inspector requires the app sanitized Markdown renderer.');
    if (typeof opts.invoke !== 'function') throw new TypeError('Source inspector requires an invoke function.');
    const logger = opts.logger || console;
    const win = doc.defaultView || global;

    let currentRequest = null;
    let currentSource = null;
    let currentPageData = null;
    let returnFocus = null;
    let isOpen = false;
    let destroyed = false;
    let loadSeq = 0;
    const inertRecords = new Map();

    const el = (tag, className, content) => {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (content != null) node.textContent = content;
      return node;
    };

    const panel = el('aside', 'halvo-source-inspector');
    panel.setAttribute('aria-labelledby', 'halvo-source-inspector-title');
    panel.setAttribute('aria-hidden', 'true');
    panel.setAttribute('role', 'complementary');
    panel.setAttribute('data-state', 'closed');
    panel.tabIndex = -1;
    const header = el('div', 'halvo-source-inspector-header');
    const heading = el('div', 'halvo-source-inspector-heading');
    const title = el('h2', 'halvo-source-inspector-title', 'Source note');
    title.id = 'halvo-source-inspector-title';
    const meta = el('div', 'halvo-source-inspector-meta');
    heading.append(title, meta);
    const actions = el('div', 'halvo-source-inspector-actions');
    const askButton = el('button', 'halvo-source-inspector-ask', 'Ask');
    const openButton = el('button', 'halvo-source-inspector-open-note', 'Open note');
    const closeButton = el('button', 'halvo-source-inspector-close', 'Close');
    for (const button of [askButton, openButton, closeButton]) button.type = 'button';
    closeButton.setAttribute('aria-label', 'Close source inspector');
    askButton.hidden = typeof opts.onAsk !== 'function';
    askButton.disabled = true;
    openButton.disabled = true;
    actions.append(askButton, openButton, closeButton);
    header.append(heading, actions);
    const notice = el('div', 'halvo-source-inspector-notice');
    notice.setAttribute('role', 'status');
    notice.setAttribute('aria-live', 'polite');
    notice.hidden = true;
    const body = el('div', 'halvo-source-inspector-body');
    panel.append(header, notice, body);
    root.appendChild(panel);

    function setNotice(message, state) {
      notice.textContent = message || '';
      notice.hidden = !message;
      if (message && state) notice.setAttribute('data-state', state);
      else notice.removeAttribute('data-state');
    }

    const narrow = () => Boolean(win.matchMedia && win.matchMedia(NARROW_QUERY).matches);

    function background() {
      const nodes = Array.from(root.children).filter((child) => child !== panel);
      const sidebar = doc.getElementById('sidebar');
      if (sidebar && !nodes.includes(sidebar) && !sidebar.contains(panel)) nodes.push(sidebar);
      return nodes;
    }

    function makeBackgroundInert() {
      for (const node of background()) {
        if (!inertRecords.has(node)) inertRecords.set(node, { attribute: node.getAttribute('inert'), property: node.inert });
        node.setAttribute('inert', '');
        node.inert = true;
      }
    }

    function restoreBackground() {
      for (const [node, record] of inertRecords) {
        // The property reflects the attribute: set it first, then put the attribute's own text back.
        node.inert = Boolean(record.property);
        if (record.attribute === null) node.removeAttribute('inert');
        else node.setAttribute('inert', record.attribute);
      }
      inertRecords.clear();
    }

    function applyWidthRule() {
      if (!isOpen) return;
      if (narrow()) {
        panel.setAttribute('role', 'dialog');
        panel.setAttribute('aria-modal', 'true');
        makeBackgroundInert();
        if (!panel.contains(doc.activeElement)) closeButton.focus();
      } else {
        panel.setAttribute('role', 'complementary');
        panel.removeAttribute('aria-modal');
        restoreBackground();
      }
    }

    function visibleFocusables() {
      return Array.from(panel.querySelectorAll(FOCUSABLE)).filter((node) =>
        !node.hidden && !node.closest('[hidden]') && !node.closest('[aria-hidden="true"]') && node.getClientRects().length > 0);
    }

    function onKeyDown(event) {
      if (!isOpen) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
        return;
      }
      if (event.key !== 'Tab' || !narrow()) return;
      const items = visibleFocusables();
      if (items.length === 0) {
        event.preventDefault();
        panel.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = doc.activeElement;
      if (event.shiftKey && (active === first || !panel.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !panel.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    }
    const onResize = () => applyWidthRule();
    doc.addEventListener('keydown', onKeyDown);
    win.addEventListener('resize', onResize);

    async function load(request) {
      const seq = ++loadSeq;
      const [sourceResult, detailResult] = await Promise.allSettled([
        opts.invoke('get_note_source', { pageId: request.pageId }),
        opts.invoke('get_page_by_id', { pageId: request.pageId }),
      ]);
      const stale = seq !== loadSeq;
      if (sourceResult.status === 'rejected') return { stale, error: sourceResult.reason };
      return { stale, source: sourceResult.value, pageData: detailResult.status === 'fulfilled' ? detailResult.value : null };
    }

    function showLoading(request) {
      title.textContent = request.title;
      meta.textContent = '';
      askButton.disabled = true;
      openButton.disabled = true;
      setNotice('Loading source...');
      const loading = el('div', 'halvo-source-inspector-loading');
      loading.setAttribute('role', 'status');
      loading.append(el('span', 'halvo-source-inspector-loading-dot'), el('span', null, 'Loading the note'));
      body.replaceChildren(loading);
      panel.setAttribute('aria-busy', 'true');
      panel.setAttribute('data-state', 'loading');
      closeButton.focus();
    }

    function showError(request, error) {
      panel.setAttribute('data-state', 'error');
      panel.removeAttribute('aria-busy');
      askButton.disabled = true;
      openButton.disabled = true;
      setNotice('Could not load this source.', 'error');
      const box = el('div', 'halvo-source-inspector-error');
      box.setAttribute('role', 'alert');
      const message = (error && error.message) || text(error) || 'Halvo could not read the note.';
      box.append(el('p', null, message));
      const retry = el('button', 'halvo-source-inspector-retry', 'Retry');
      retry.type = 'button';
      retry.addEventListener('click', () => {
        open(request, { fromInside: true });
      });
      box.append(retry);
      body.replaceChildren(box);
    }

    function seekPassage(article, request) {
      if (!request.blockId && !request.heading) return;
      let target = null;
      if (request.blockId) {
        target = Array.from(article.querySelectorAll('[id]')).find((node) => node.id === request.blockId) || null;
      }
      if (!target) {
        let expected = request.heading;
        if (!expected && request.blockId && currentPageData && Array.isArray(currentPageData.blocks)) {
          const block = currentPageData.blocks.find((candidate) => candidate && candidate.id === request.blockId);
          expected = block ? String(block.content || '').replace(/^#{1,6}\s*/, '') : '';
        }
        const key = global.HalvoWikiTitle.normalize(expected);
        if (key) {
          const selector = request.heading ? 'h1, h2, h3, h4, h5, h6' : 'h1, h2, h3, h4, h5, h6, p, li, blockquote, pre';
          const hits = Array.from(article.querySelectorAll(selector)).filter((node) => global.HalvoWikiTitle.normalize(node.textContent) === key);
          if (hits.length === 1) target = hits[0];
        }
      }
      if (!target) {
        setNotice('The referenced passage is not visible in this rendered note.', 'reference-missing');
        return;
      }
      target.classList.add('halvo-source-inspector-target');
      target.tabIndex = -1;
      if (typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'center' });
      target.focus({ preventScroll: true });
      setNotice('Showing the referenced passage.', 'reference-found');
    }

    function renderBacklinks() {
      const entries = backlinkEntries(currentPageData, currentSource && currentSource.pageId);
      if (entries.length === 0) return;
      const section = el('section', 'halvo-source-inspector-backlinks');
      section.setAttribute('aria-label', 'Linked from');
      section.append(el('div', 'halvo-source-inspector-backlinks-label', 'Linked from'));
      const list = el('div', 'halvo-source-inspector-backlinks-list');
      for (const entry of entries) {
        const button = el('button', 'halvo-source-inspector-backlink');
        button.type = 'button';
        button.setAttribute('aria-label', `Open ${entry.title} in the source reader`);
        button.append(el('span', 'halvo-source-inspector-backlink-title', entry.title));
        if (entry.excerpt) button.append(el('span', 'halvo-source-inspector-backlink-excerpt', entry.excerpt));
        button.addEventListener('click', () => {
          open({ pageId: entry.pageId, title: entry.title, blockId: entry.blockId }, { fromInside: true });
        });
        list.append(button);
      }
      section.append(list);
      body.append(section);
    }

    function showNote(request, source, pageData) {
      currentSource = source || {};
      currentPageData = pageData || null;
      title.textContent = text(currentSource.title) || request.title;
      meta.textContent = [text(currentSource.pageType), text(currentSource.filePath)].filter(Boolean).join(' · ');
      askButton.disabled = !(currentSource.pageId && typeof opts.onAsk === 'function');
      openButton.disabled = !(currentSource.pageId && typeof opts.onOpenNote === 'function');
      body.replaceChildren();
      setNotice('');
      const markdown = String(currentSource.body == null ? '' : currentSource.body);
      if (!markdown.trim()) {
        body.append(el('p', 'halvo-source-inspector-empty', 'This note has no content.'));
        renderBacklinks();
      } else {
        const article = el('article', 'note-content halvo-source-inspector-content');
        article.innerHTML = opts.renderMarkdown(markdown);
        body.append(article);
        seekPassage(article, request);
        renderBacklinks();
        panel.setAttribute('data-state', 'ready');
        if (typeof opts.enhanceContent === 'function') {
          Promise.resolve()
            .then(() => opts.enhanceContent(article))
            .catch((error) => logger.warn('source inspector markdown enhancement failed:', error));
        }
      }
      panel.removeAttribute('aria-busy');
      panel.setAttribute('data-state', 'ready');
    }

    async function open(value, internal) {
      if (destroyed) return false;
      const request = normalizeRequest(value);
      if (!request) return false;
      if (!(internal && internal.fromInside)) {
        const active = doc.activeElement;
        returnFocus = active && active !== doc.body && !panel.contains(active) ? active : null;
      }
      currentRequest = request;
      currentSource = null;
      currentPageData = null;
      isOpen = true;
      root.classList.add('halvo-source-inspector-open');
      panel.classList.add('visible');
      panel.setAttribute('aria-hidden', 'false');
      applyWidthRule();
      showLoading(request);
      const result = await load(request);
      if (result.stale || !isOpen || currentRequest !== request) return false;
      if (result.error !== undefined) {
        showError(request, result.error);
        return false;
      }
      showNote(request, result.source, result.pageData);
      return currentRequest === request && isOpen;
    }

    function close({ restoreFocus = true } = {}) {
      if (!isOpen) return;
      loadSeq += 1;
      currentRequest = null;
      currentSource = null;
      currentPageData = null;
      isOpen = false;
      root.classList.remove('halvo-source-inspector-open');
      panel.classList.remove('visible');
      panel.setAttribute('aria-hidden', 'true');
      panel.removeAttribute('aria-modal');
      panel.removeAttribute('aria-busy');
      panel.setAttribute('role', 'complementary');
      panel.setAttribute('data-state', 'closed');
      restoreBackground();
      const focusTarget = returnFocus;
      returnFocus = null;
      if (restoreFocus !== false && focusTarget && typeof focusTarget.focus === 'function' && focusTarget.isConnected) focusTarget.focus();
    }

    async function runCallback(button, callback, failureText) {
      if (!currentSource || !currentSource.pageId || typeof callback !== 'function') return;
      button.disabled = true;
      const source = currentSource;
      try {
        const outcome = await callback({ pageId: source.pageId, title: source.title, pageType: source.pageType || null,
          date: source.date || null });
        if (outcome !== false) close({ restoreFocus: false });
      } catch (error) {
        logger.warn(failureText, error);
        setNotice(failureText, 'error');
      } finally {
        if (isOpen) button.disabled = false;
      }
    }

    async function followWikiLink(link) {
      const wikiTitle = text(link.getAttribute('data-wiki-title')) || text(link.textContent);
      if (!wikiTitle) return;
      setNotice(`Finding "${wikiTitle}"...`);
      try {
        let result;
        if (typeof opts.resolveWikiLink === 'function') {
          result = await opts.resolveWikiLink({ title: wikiTitle, pageData: currentPageData, source: currentSource });
        } else {
          const key = global.HalvoWikiTitle.normalize(wikiTitle);
          const found = (currentPageData && Array.isArray(currentPageData.links) ? currentPageData.links : [])
            .map(linkTriple)
            .find((link) => link && link.type === 'wiki-link' && link.pageId && global.HalvoWikiTitle.normalize(link.title) === key);
          result = found ? { pageId: found.pageId, title: found.title } : null;
        }
        if (result === true) {
          setNotice('');
          return;
        }
        const reference = normalizeReference(result, wikiTitle);
        if (!reference) {
          setNotice(`No linked note was found for "${wikiTitle}".`, 'reference-missing');
          return;
        }
        await open(reference, { fromInside: true });
      } catch (error) {
        logger.warn('source inspector wiki link failed:', error);
        setNotice(`Could not open "${wikiTitle}".`, 'error');
      }
    }

    closeButton.addEventListener('click', () => close());
    openButton.addEventListener('click', () => runCallback(openButton, opts.onOpenNote, 'Could not open the full note.'));
    askButton.addEventListener('click', () => runCallback(askButton, opts.onAsk, 'Could not start a question about this source.'));
    panel.addEventListener('click', (event) => {
      const link = event.target instanceof Element ? event.target.closest('.wikilink') : null;
      if (!link || !panel.contains(link)) return;
      event.preventDefault();
      event.stopPropagation();
      followWikiLink(link);
    });

    function destroy() {
      close({ restoreFocus: false });
      destroyed = true;
      doc.removeEventListener('keydown', onKeyDown);
      win.removeEventListener('resize', onResize);
      panel.remove();
    }

    return { open: (request) => open(request), close, element: panel, destroy };
  }

  global.HalvoSourceInspector = Object.freeze({ create });
})(typeof window !== 'undefined' ? window : globalThis);
