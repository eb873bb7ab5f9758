// Notes that point at notes: the cached lookup of every vault page by normalised title, relative
// links to ".md" files, decoration of a rendered note (wiki links, attachment links and images)
// and the "Linked note not found" dialog.

let vaultPageLookupCache = null;
let vaultPageLookupPromise = null;
let wikiLinkDialogState = null;
// Every opening or closing of the dialog takes a new value, so a search that ends after the user
// closed the dialog does not open it again.
let wikiLinkDialogSeq = 0;

// The titles are normalised the first time a wiki link is looked up: a search of the sidebar only
// needs the list, and normalising ten thousand titles held the page while typing.
function buildVaultPageLookup(pages) {
  const list = Array.isArray(pages) ? pages : [];
  let normalized = null;
  return {
    pages: list,
    get normalized() {
      if (!normalized) {
        normalized = new Map();
        for (const page of list) {
          const key = HalvoWikiTitle.normalize(page && page.content);
          if (!key) continue;
          if (!normalized.has(key)) normalized.set(key, []);
          normalized.get(key).push(page);
        }
      }
      return normalized;
    },
  };
}

function loadVaultPageLookup(force = false) {
  if (!force) {
    if (vaultPageLookupCache) return Promise.resolve(vaultPageLookupCache);
    if (vaultPageLookupPromise) return vaultPageLookupPromise;
  }
  const request = requestPageList().then((pages) => {
    const lookup = buildVaultPageLookup(pages);
    if (vaultPageLookupPromise === request) vaultPageLookupCache = lookup;
    return lookup;
  });
  vaultPageLookupPromise = request;
  const forget = () => {
    if (vaultPageLookupPromise === request) vaultPageLookupPromise = null;
  };
  request.then(forget, forget);
  return request;
}

function invalidateVaultPageLookup() {
  markPageListChanged();
  vaultPageLookupCache = null;
  vaultPageLookupPromise = null;
}

function normalizeRelativeNotePath(value) {
  let text = String(value == null ? '' : value).trim();
  if (!text) return '';
  try {
    text = decodeURIComponent(text);
  } catch (_) {
    // not valid percent-encoding: kept as written
  }
  const hash = text.indexOf('#');
  if (hash >= 0) text = text.slice(0, hash);
  const query = text.indexOf('?');
  if (query >= 0) text = text.slice(0, query);
  text = text.replace(/\\/g, '/');
  if (text.startsWith('./')) text = text.slice(2);
  else if (text.startsWith('/')) text = text.slice(1);
  const kept = [];
  for (const part of text.split('/')) {
    if (!part || part === '.') continue;
    if (part === '..') kept.pop();
    else kept.push(part);
  }
  return kept.join('/').toLowerCase();
}

function noteTitleFromPath(value) {
  const last = String(value == null ? '' : value).split('/').pop() || '';
  return last.replace(/\.md$/i, '').replace(/[_-]+/g, ' ').trim();
}

function isRootTasksNote(note) {
  return Boolean(note) && normalizeRelativeNotePath(note.filePath) === 'tasks.md';
}

const pagePathOf = (page) => normalizeRelativeNotePath((page && (page.filePath || page.path)) || '');

// The exact file wins over a namesake elsewhere: first the path from the linking note's folder,
// then from the vault root, then a file of that name in any folder, then a page of that title.
function findLocalNotePage(lookup, rawTarget, linkingNotePath) {
  const target = normalizeRelativeNotePath(rawTarget);
  if (!target) return null;
  const pages = lookup && Array.isArray(lookup.pages) ? lookup.pages : [];
  const exact = [];
  const folder = String(linkingNotePath || '').replace(/\\/g, '/').split('/').slice(0, -1).join('/');
  if (folder) exact.push(normalizeRelativeNotePath(folder + '/' + String(rawTarget).replace(/^\.\//, '')));
  exact.push(target);
  for (const path of exact) {
    const page = pages.find((candidate) => pagePathOf(candidate) === path);
    if (page) return page;
  }
  const base = target.split('/').pop();
  const bySuffix = pages.find((candidate) => pagePathOf(candidate).endsWith('/' + base));
  if (bySuffix) return bySuffix;
  const titleKey = HalvoWikiTitle.normalize(noteTitleFromPath(target));
  if (!titleKey) return null;
  return pages.find((candidate) => HalvoWikiTitle.normalize(candidate && candidate.content) === titleKey) || null;
}

async function openLocalNoteReference(classification, inspect) {
  const info = classification || {};
  const raw = info.normalizedUrl || info.rawUrl || '';
  if (!normalizeRelativeNotePath(raw)) return false;
  const anchor = inspect && typeof inspect === 'object' ? inspect.anchor : null;
  const inInspector = inspect && typeof inspect === 'object' ? Boolean(inspect.inInspector) : Boolean(inspect);
  const fromOpenNote = Boolean(anchor && anchor.closest && anchor.closest('#note-content'));
  const lookup = await loadVaultPageLookup();
  const page = findLocalNotePage(lookup, raw, fromOpenNote && activeNoteSource ? activeNoteSource.filePath : '');
  if (!page) {
    console.warn('local note link target not found:', info.rawUrl);
    return false;
  }
  if (inInspector && sourceInspector) {
    await sourceInspector.open({ pageId: page.id, title: page.content });
    return true;
  }
  await attemptNoteNavigation({ pageId: page.id, title: page.content }, { source: 'wiki' });
  return true;
}

// The back end resolves "[[Plan#Goals]]" to Plan: its target title keeps the heading.
function resolvedWikiTargets(pageData) {
  const targets = new Map();
  for (const link of (pageData && Array.isArray(pageData.links) ? pageData.links : [])) {
    if (!Array.isArray(link) || link[2] !== 'wiki-link' || !link[0]) continue;
    const key = HalvoWikiTitle.normalize(splitWikiTarget(link[1]).title || link[1]);
    if (key && !targets.has(key)) targets.set(key, link[0]);
  }
  return targets;
}

function bestWikiPage(title, lookup) {
  return chooseBestWikiPageMatch(title, pageMatchesForWikiTitle(title, lookup));
}

// A long note links thousands of images, and the browser checks every lazy image against the view
// in each frame until it loads (about 10 ms a key beside a 1 MB note's view). So an image waits
// without a source while the top-level node that holds it is far from the view, and one observer
// of those nodes hands its images to the browser's own lazy loading. The margin lies well past
// where either engine starts a lazy image, so each image still starts loading when it did. Until
// then it has no alt text either: a lazy image that has not started draws nothing in both engines,
// and neither does an image with no source and no alt text.
const NOTE_IMAGE_HANDOVER_MARGIN = '8000px 0px';
// A waiting image -> the source and alt text it takes when handed over.
const noteImagesWaiting = new WeakMap();
// A rendered view -> the observer of its top-level nodes that hold waiting images. Observed nodes
// later taken out of the view are not held: both engines observe their targets weakly.
const noteImageObservers = new WeakMap();
// An image -> the source this file gave it. That source read back as a path is decoded once more
// ("%2520" in the note comes back as a space), so each decoration would change it again and a view
// would end as often as its nodes happened to be decorated: a source given here stays.
const noteImageSources = new WeakMap();

function setNoteImageSource(image, source) {
  if (image.getAttribute('src') !== source) image.setAttribute('src', source);
  noteImageSources.set(image, source);
}

function handOverNoteImage(image) {
  const waiting = noteImagesWaiting.get(image);
  if (!waiting) return;
  noteImagesWaiting.delete(image);
  image.setAttribute('alt', waiting.alt);
  setNoteImageSource(image, waiting.src);
}

function noteImageObserver(content) {
  let observer = noteImageObservers.get(content);
  if (observer) return observer;
  observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      if (entry.target.matches('img')) handOverNoteImage(entry.target);
      for (const image of entry.target.querySelectorAll('img.note-asset-image-preview')) handOverNoteImage(image);
    }
  }, { root: scrollingAncestorOf(content), rootMargin: NOTE_IMAGE_HANDOVER_MARGIN });
  noteImageObservers.set(content, observer);
  return observer;
}

// Puts `image` after `link` in the rendered view `content`: lazy, and waiting for its top-level
// node to come near when the browser can say when that is.
function placeNoteImage(content, link, image, src, alt) {
  if (typeof IntersectionObserver !== 'function') {
    setNoteImageSource(image, src);
    image.setAttribute('alt', alt);
    link.after(image);
    return;
  }
  noteImagesWaiting.set(image, { src, alt });
  link.after(image);
  let node = image;
  while (node.parentNode && node.parentNode !== content) node = node.parentNode;
  noteImageObserver(content).observe(node);
}

// The resolution of each wiki title in one decoration: by the page detail's links, else by the
// vault's titles. A long note names the same few pages many times.
function wikiLinkResolver(pageData, lookup) {
  const resolved = resolvedWikiTargets(pageData);
  const known = new Map();
  return (title) => {
    let isResolved = known.get(title);
    if (isResolved === undefined) {
      isResolved = resolved.has(HalvoWikiTitle.normalize(title)) || Boolean(lookup && bestWikiPage(title, lookup));
      known.set(title, isResolved);
    }
    return isResolved;
  };
}

// A top-level node of the rendered note -> its images and wiki links, found when it was decorated.
// After each save the whole view is decorated again, and for a long note finding its links and
// working out their paths again held the page for 70 ms. An attachment link's decoration follows
// from its address alone and, once done, stays as it is; an image's source and a wiki link's
// state are set again from these lists.
const decoratedNoteNodes = new WeakMap();

function decorateNoteImage(image) {
  if (noteImageSources.get(image) !== image.getAttribute('src')) {
    const path = normalizeAssetPath(image.getAttribute('src'));
    if (!path) return;
    // Setting a long note's thousands of sources to the values they held cost as much as the rest.
    setNoteImageSource(image, assetProtocolUrl(path));
  }
  image.classList.add('note-asset-image-preview');
}

// Marks an attachment link and puts its image after it; answers the image placed, if any.
function decorateNoteAssetLink(content, link) {
  const path = normalizeAssetPath(link.getAttribute('href'));
  if (!path) return null;
  link.classList.add('note-asset-link');
  if (link.getAttribute('data-asset-path') !== path) link.setAttribute('data-asset-path', path);
  if (!isImageAssetPath(path)) return null;
  const parent = link.parentElement;
  const next = link.nextElementSibling;
  if (next && next.localName === 'img' && next.getAttribute('data-source-asset') === path) return null;
  if (parent && parent.querySelector(`img[data-source-asset="${cssEscapeValue(path)}"]`)) return null;
  const image = document.createElement('img');
  // A long note links many images: only those scrolled near are fetched.
  image.loading = 'lazy';
  image.decoding = 'async';
  image.className = 'note-asset-image-preview';
  image.setAttribute('data-source-asset', path);
  placeNoteImage(content, link, image, assetProtocolUrl(path), link.textContent.trim() || path.split('/').pop() || 'Attached image');
  return image;
}

// The note a link names: "[[Plan#Goals|the plan]]" names Plan.
function wikiLinkNoteTitle(link) {
  const title = link.getAttribute('data-wiki-title') || '';
  return splitWikiTarget(title).title || title;
}

function decorateWikiLink(link, isResolved) {
  const title = link.getAttribute('data-wiki-title') || '';
  const resolvedHere = isResolved(wikiLinkNoteTitle(link));
  link.classList.toggle('wikilink-resolved', resolvedHere);
  link.classList.toggle('wikilink-unresolved', !resolvedHere);
  const tip = resolvedHere ? title : 'Create or resolve note: ' + title;
  if (link.getAttribute('title') !== tip) link.setAttribute('title', tip);
  if (link.dataset.wikiWired) return;
  link.dataset.wikiWired = '1';
  link.addEventListener('click', (event) => {
    event.preventDefault();
    followRenderedWikiLink(link).catch(() => {});
  });
}

// The node's (and its own) elements that match `selector`.
function nodeElementsMatching(node, selector) {
  const found = Array.from(node.querySelectorAll(selector));
  if (node.matches(selector)) found.unshift(node);
  return found;
}

function decorateNoteNode(content, node, isResolved) {
  const images = nodeElementsMatching(node, 'img');
  for (const image of images) if (image.hasAttribute('src')) decorateNoteImage(image);
  for (const link of nodeElementsMatching(node, 'a[href]')) {
    const image = decorateNoteAssetLink(content, link);
    if (image) images.push(image);
  }
  const wikiLinks = nodeElementsMatching(node, '.wikilink');
  for (const link of wikiLinks) decorateWikiLink(link, isResolved);
  decoratedNoteNodes.set(node, { images, wikiLinks, fill: markdownPieceFill(node) });
}

// Whether the note's text names a diagram, remembered for the text last asked about: a long note
// is decorated a piece at a time, and searching a 64 MiB text again for each piece took a tenth of
// the rendering's time in Chromium.
let noteDiagramText = null;
let noteDiagramNamed = false;
function noteTextNamesDiagram(text) {
  if (text !== noteDiagramText) {
    noteDiagramText = text;
    noteDiagramNamed = /mermaid/i.test(text);
  }
  return noteDiagramNamed;
}

// Decorates the rendered note, or only the given top-level nodes of it (a piece just placed).
async function decorateRenderedNoteContent(nodes) {
  const content = document.getElementById('note-content');
  if (!content) return;
  let lookup = null;
  try {
    lookup = await loadVaultPageLookup();
  } catch (error) {
    console.warn('vault page lookup failed:', error);
  }
  // Read after the wait: a detail that came meanwhile is the one to show.
  const isResolved = wikiLinkResolver(activeNotePageData, lookup);
  const roots = (nodes || Array.from(content.childNodes)).filter((node) => node.parentNode === content && node.nodeType === Node.ELEMENT_NODE);
  // A diagram is drawn in place of its block after the block was decorated.
  const mayHoldDiagrams = noteTextNamesDiagram(content.getAttribute('data-markdown') || '');
  for (const node of roots) {
    // A huge note's piece far from the view holds nothing: it is decorated once filled. A piece
    // filled again holds new nodes.
    const fill = markdownPieceFill(node);
    if (fill === 0) continue;
    const found = !mayHoldDiagrams && decoratedNoteNodes.get(node);
    if (!found || found.fill !== fill) {
      decorateNoteNode(content, node, isResolved);
      continue;
    }
    for (const image of found.images) if (image.hasAttribute('src')) decorateNoteImage(image);
    for (const link of found.wikiLinks) decorateWikiLink(link, isResolved);
  }
  // A page list asked for before the vault changed can answer after a newer one was used: these
  // nodes are decorated again with the newest, so no link keeps a state the vault has left.
  if (lookup && lookup !== vaultPageLookupCache) await decorateRenderedNoteContent(nodes);
}

async function followRenderedWikiLink(link) {
  const title = wikiLinkNoteTitle(link);
  try {
    if (link.classList.contains('wikilink-resolved') && (await openWikiLinkTarget(title))) return;
    await handleUnresolvedWikiLink(title);
  } catch (error) {
    console.warn('wiki link open failed:', error);
    try {
      await handleUnresolvedWikiLink(title);
    } catch (fallbackError) {
      console.warn('wiki link fallback failed:', fallbackError);
    }
  }
}

async function openWikiLinkTarget(rawTitle) {
  const title = String(rawTitle == null ? '' : rawTitle).trim();
  if (!title) return false;
  const pageId = resolvedWikiTargets(activeNotePageData).get(HalvoWikiTitle.normalize(title));
  if (pageId) {
    await attemptNoteNavigation({ pageId, title }, { source: 'wiki' });
    return true;
  }
  const page = bestWikiPage(title, await loadVaultPageLookup());
  if (!page) return false;
  await attemptNoteNavigation({ pageId: page.id, title: page.content }, { source: 'wiki' });
  return true;
}

async function handleUnresolvedWikiLink(rawTitle) {
  const title = String(rawTitle == null ? '' : rawTitle).trim();
  if (!title) return;
  openWikiLinkDialog({
    title,
    matches: [],
    allowCreate: true,
    copy: `Looking for notes related to "${title}"… You can also create it directly.`,
  });
  const seq = wikiLinkDialogSeq;
  let lookup = null;
  try {
    lookup = await loadVaultPageLookup();
  } catch (error) {
    console.warn('vault page lookup failed:', error);
  }
  const page = lookup ? bestWikiPage(title, lookup) : null;
  if (page) {
    if (seq === wikiLinkDialogSeq) closeWikiLinkDialog();
    await attemptNoteNavigation({ pageId: page.id, title: page.content }, { source: 'wiki' });
    return;
  }
  let matches = [];
  try {
    const openId = activeNoteSource ? activeNoteSource.pageId : null;
    const seen = new Set();
    const results = (await invoke('search', { query: title, limit: 5, mode: 'fts' })) || [];
    const unique = results.filter((result) => {
      if (!result || !result.pageId || result.pageId === openId || seen.has(result.pageId)) return false;
      seen.add(result.pageId);
      return true;
    });
    matches = filterStrongWikiLinkMatches(title, unique);
  } catch (error) {
    console.warn('similar note search failed:', error);
  }
  // The user closed the dialog (or another link opened it) while the search ran.
  if (seq !== wikiLinkDialogSeq) return;
  openWikiLinkDialog({ title, matches, allowCreate: true });
}

function openWikiLinkDialog({ title, matches, allowCreate, copy } = {}) {
  const backdrop = document.getElementById('wiki-link-backdrop');
  if (!backdrop) return;
  wikiLinkDialogSeq += 1;
  const name = String(title == null ? '' : title).trim();
  const list = Array.isArray(matches) ? matches : [];
  const creatable = allowCreate !== false;
  wikiLinkDialogState = { title: name, matches: list, allowCreate: creatable };
  document.getElementById('wiki-link-copy').textContent = copy || (list.length
    ? `No exact note exists for "${name}" yet. Open one of the closest matches below, or create a new note.`
    : `No note exists for "${name}" yet. Create it now, or cancel and keep browsing.`);
  const container = document.getElementById('wiki-link-matches');
  container.replaceChildren();
  container.classList.toggle('hidden', list.length === 0);
  for (const match of list.slice(0, 5)) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'wiki-link-dialog-match';
    const head = document.createElement('span');
    head.className = 'wiki-link-dialog-match-title';
    head.textContent = match.pageTitle || match.content || 'Untitled note';
    const meta = document.createElement('span');
    meta.className = 'wiki-link-dialog-match-meta';
    meta.textContent = [match.pageType, match.path].filter(Boolean).join(' • ') || 'Open this note';
    button.append(head, meta);
    button.addEventListener('click', () => {
      openWikiLinkDialogMatch(match).catch((error) => console.warn('wiki link match open failed:', error));
    });
    container.appendChild(button);
  }
  document.getElementById('wiki-link-create').classList.toggle('hidden', !creatable || !name);
  backdrop.classList.add('visible');
  backdrop.setAttribute('aria-hidden', 'false');
}

function closeWikiLinkDialog() {
  wikiLinkDialogSeq += 1;
  wikiLinkDialogState = null;
  const backdrop = document.getElementById('wiki-link-backdrop');
  if (!backdrop) return;
  document.getElementById('wiki-link-matches').replaceChildren();
  backdrop.classList.remove('visible');
  backdrop.setAttribute('aria-hidden', 'true');
}

async function openWikiLinkDialogMatch(match) {
  if (!match || !match.pageId) return;
  closeWikiLinkDialog();
  await attemptNoteNavigation({ pageId: match.pageId, title: match.pageTitle || match.content || null }, { source: 'wiki' });
}

async function createWikiLinkDialogNote() {
  const title = wikiLinkDialogState ? String(wikiLinkDialogState.title || '').trim() : '';
  if (!title) return;
  closeWikiLinkDialog();
  try {
    await createNote(title, { enterEdit: true, focusTitle: true, source: 'wiki' });
  } catch (error) {
    console.warn('wiki link note creation failed:', error);
  }
}

function isWikiLinkDialogOpen() {
  const backdrop = document.getElementById('wiki-link-backdrop');
  return Boolean(backdrop && backdrop.classList.contains('visible'));
}

function wireWikiLinkDialog() {
  const backdrop = document.getElementById('wiki-link-backdrop');
  if (!backdrop) return;
  document.getElementById('wiki-link-cancel').addEventListener('click', () => closeWikiLinkDialog());
  document.getElementById('wiki-link-create').addEventListener('click', () => {
    createWikiLinkDialogNote().catch((error) => console.warn('wiki link note creation failed:', error));
  });
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) closeWikiLinkDialog();
  });
}

pageHooks.loadVaultPageLookup = loadVaultPageLookup;
pageHooks.invalidateVaultPageLookup = invalidateVaultPageLookup;
pageHooks.openLocalNoteReference = openLocalNoteReference;
pageHooks.wireWikiLinkDialog = wireWikiLinkDialog;
pageHooks.isWikiLinkDialogOpen = isWikiLinkDialogOpen;
pageHooks.closeWikiLinkDialog = closeWikiLinkDialog;
