// The keyboard layer's texts without the page: shortcut labels, the shortcut help table, the
// palette's action filter, and the result messages of the task archive and the folder migration.

const SHORTCUT_HELP_GROUPS = Object.freeze([
  { title: 'Chat', rows: [['Focus composer', 'Mod+L'], ['Send message', 'Enter'], ['New line', 'Shift+Enter'], ['Search from composer', '!s query']] },
  { title: 'Notes', rows: [['New note', 'Mod+N'], ['Edit current note', 'Mod+E'], ['Save note', 'Mod+S'], ['Today journal', 'Mod+J'], ['Tasks', 'Mod+Shift+T']] },
  { title: 'Search', rows: [['Command palette', 'Mod+K'], ['Sidebar hybrid search', 'Enter'], ['Move results', '↑ / ↓'], ['Select focused result', 'Enter']] },
  { title: 'Navigation', rows: [['Back in note history', 'back'], ['New conversation', 'Mod+Shift+N'], ['Settings', 'Mod+,'], ['Hide transient UI', 'Esc'], ['Keyboard shortcuts', '?']] },
]);

function shortcutLabel(text, isMac) {
  const value = String(text == null ? '' : text);
  if (value === 'back') return isMac ? 'Cmd+[' : 'Alt+Left';
  return value.replace('Mod', isMac ? 'Cmd' : 'Ctrl');
}

// Actions whose title and detail contain the query, in table order; an empty query keeps all.
function matchCommandPaletteActions(actions, query) {
  const needle = String(query == null ? '' : query).trim().toLowerCase();
  return actions.filter((action) => !action.disabled
    && (!needle || `${action.title} ${action.detail || ''}`.toLowerCase().includes(needle)));
}

// Note hits of the palette: the first hit of each note.
function commandPaletteNoteHits(hits) {
  const seen = new Set();
  const notes = [];
  for (const hit of Array.isArray(hits) ? hits : []) {
    const pageId = hit && hit.pageId != null ? String(hit.pageId) : '';
    if (!pageId || seen.has(pageId)) continue;
    seen.add(pageId);
    notes.push({ pageId, title: hit.pageTitle == null ? '' : String(hit.pageTitle) });
  }
  return notes;
}

function archiveCompletedTasksMessage(result) {
  const moved = Number((result && result.movedCount) || 0);
  const stamped = Number((result && result.stampedCount) || 0);
  if (moved === 1) return 'Moved 1 completed task to done.md';
  if (moved > 1) return `Moved ${moved} completed tasks to done.md`;
  if (stamped === 1) return 'Updated 1 completed task date';
  if (stamped > 1) return `Updated ${stamped} completed task dates`;
  return 'No completed tasks to move';
}

function pageFolderMigrationMessage(result) {
  const migrated = Number((result && result.migratedCount) || 0);
  return `${migrated} ${migrated === 1 ? 'note' : 'notes'} migrated into notes/.`;
}

function countLabel(count, singular, plural) {
  return `${count} ${count === 1 ? singular : plural}`;
}
