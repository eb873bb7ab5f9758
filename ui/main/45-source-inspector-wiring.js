// The main window's one source inspector: notes open in it from chat answers, links inside it and
// "Ask about this note"; "Open note" hands the note to the note panel.

function createMainSourceInspector() {
  if (!window.HalvoSourceInspector) return null;
  return window.HalvoSourceInspector.create({
    document,
    root: document.getElementById('main'),
    invoke: (command, args) => invoke(command, args),
    renderMarkdown: (text) => renderMarkdown(text),
    enhanceContent: async (article) => {
      for (const image of article.querySelectorAll('img[src]')) {
        const path = normalizeAssetPath(image.getAttribute('src'));
        if (path) image.setAttribute('src', assetProtocolUrl(path));
      }
      await enhanceRenderedMarkdown(article);
    },
    onOpenNote: (reference) => attemptNoteNavigation(reference, { source: 'source-inspector' }),
    onAsk: (reference) => {
      if (!showLibraryConversation()) return false;
      setLibraryContext({ pageId: reference.pageId, title: reference.title });
      return true;
    },
    resolveWikiLink: async ({ title }) => {
      const lookup = await loadVaultPageLookup();
      const { title: target, heading } = splitWikiTarget(title);
      const pages = pageMatchesForWikiTitle(target, lookup);
      if (pages.length !== 1) return null;
      return { pageId: pages[0].id, title: pages[0].content, heading: heading || null };
    },
    logger: console,
  });
}

pageHooks.createSourceInspector = createMainSourceInspector;
pageHooks.openSourceInspector = (request) => (sourceInspector ? sourceInspector.open(request) : Promise.resolve(false));
