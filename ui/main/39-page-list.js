// The list of every page of the vault (`list_pages_grouped`), read by the sidebar, the vault page
// lookup and the workbench. With thousands of notes one answer is megabytes that the window copies
// and parses, so callers asking while a request is in flight share its answer, unless the notes
// changed since that request was sent.

let pageListGeneration = 0;
let pageListRequest = null;

function requestPageList() {
  if (pageListRequest && pageListRequest.generation === pageListGeneration) return pageListRequest.promise;
  const entry = { generation: pageListGeneration, promise: invoke('list_pages_grouped') };
  pageListRequest = entry;
  const forget = () => {
    if (pageListRequest === entry) pageListRequest = null;
  };
  entry.promise.then(forget, forget);
  return entry.promise;
}

// A request sent before a change is not shared with anyone who asks after it.
function markPageListChanged() {
  pageListGeneration += 1;
  pageListRequest = null;
}

addPageHook('onNotesChanged', markPageListChanged);
