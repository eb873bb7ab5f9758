// The main page started against the fake bridge, with the note panel's navigation stood in for by
// a recorder (window.__opened) and alerts and confirmations recorded (page.dialogs) and accepted.
import { usePages, waitForCall } from './harness.mjs';

export const WORKSPACE = 'halvo_library:/home/user/Notes';

// One server and one browser for the file; `open(options)` opens the main page in them.
export function useMainPage() {
  const visit = usePages();
  return (options) => openMain(visit, options);
}

// A page record as list_pages_grouped answers it.
export const note = (id, content, extra = {}) => ({
  id, pageId: id, parentId: null, content, contentHash: '0', blockType: 'page', depth: 0, position: 0, isPage: true,
  createdAt: '2026-05-01T10:00:00Z', updatedAt: '2026-05-01T10:00:00Z', pageType: null, pageDate: null, filePath: id + '.md', ...extra,
});

export async function started(page) {
  await waitForCall(page, 'get_desktop_update_state');
  await page.waitForFunction(() => libraryWorkspaceKey !== '' && sidebarControlsReady);
}

async function openMain(visit, { pages = [], fake = {}, storage, viewport, dialogs = 'accept' } = {}) {
  const page = await visit('/index.html', {
    fake: { ...fake, answers: { list_pages_grouped: pages, ...(fake.answers || {}) } }, storage, viewport,
  });
  page.dialogs = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    // Accepting a prompt takes its default text, as Enter in the dialog does.
    if (dialogs === 'accept') dialog.accept(dialog.type() === 'prompt' ? dialog.defaultValue() : undefined);
    else dialog.dismiss();
  });
  await started(page);
  await page.evaluate(() => {
    window.__opened = [];
    pageHooks.attemptNoteNavigation = async (target, mode) => {
      window.__opened.push({ target, source: mode && mode.source });
      return true;
    };
  });
  return page;
}

export const calls = (page, command) => page.evaluate((name) => window.__fakeBridge.calls.filter((c) => c.cmd === name).map((c) => c.args), command);

// Lets the page's pending answers and frames run.
export const settle = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20))));
