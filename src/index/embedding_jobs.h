// Embedding work on the shared application state: embedding given pages, the back-fill of pages
// without a vector, and the body of the `fill_embeddings` command.
//
// Lock rule: a request to the embedding service can take up to its 30-second time limit, so none
// of these holds the database lock while it waits. Each reads a page's text under one short hold
// of the lock, sends the request with no lock held, and stores the vector under another short
// hold; commands and synchronisations run in between. A page removed meanwhile gets no vector.
// The configuration lock is held only to copy the record, never together with the database lock.
//
// Threads: any thread; each call works on its own values. Two runs may overlap: they may embed a
// page twice, and the later store replaces the earlier.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/halvo_config.h"
#include "core/result.h"
#include "index/embedding_client.h"
#include "index/embedding_sources.h"
#include "index/embedding_settings.h"
#include "index/index_records.h"
#include "state/app_state.h"

namespace halvo {

// How long a back-fill waits before it starts, so the synchronisation that started it settles.
inline constexpr std::chrono::milliseconds k_embedding_backfill_delay{800};

struct PageEmbeddingError {
    std::string page_id;
    std::string error;  // the outermost message
    bool operator==(const PageEmbeddingError&) const = default;
};

struct EmbedPagesOutcome {
    uint32_t stored = 0;                    // pages whose vector was stored
    std::vector<PageEmbeddingError> errors;  // pages whose read, request or store failed
};

// Embeds each page of `page_ids` in order: its text (page_embedding_text of blocks_of_page) is sent
// as it is, blank or not. A page whose read, request or store fails is listed and the next one
// tried; a page that is no longer in the index is skipped. For the synchronisation, which calls it
// after releasing the database lock. Error: "database not initialized" (or the poisoned-lock text)
// when the database is closed when a page's text is read; vectors stored so far stay.
Result<EmbedPagesOutcome> embed_pages(AppState& state, const EmbeddingClient& client,
                                      const std::vector<std::string>& page_ids);

// One back-fill pass: after `start_delay`, embeds every page that has no vector, skipping pages
// whose text is blank. Ends quietly when no endpoint resolves or no database is open (also when
// the database closes during the pass). A failed request writes "[watcher] embedding error for
// {page id}: {error}" to standard error and the pass goes on; other errors are dropped. Pages left
// without a vector are tried again by the next pass. When `stop_requested` answers true (asked
// before each page) the pass ends there.
void embedding_backfill(AppState& state, std::chrono::milliseconds start_delay = k_embedding_backfill_delay,
                        const std::function<bool()>& stop_requested = {});

// The `fill_embeddings` command: embeds every page without a vector, blank text included. Answers
// added = vectors stored, updated = removed = 0, one error per failed page (its id in file_path),
// duration_ms from just after the client is built to the end of the loop.
// Errors: "no embedding config"; "database not initialized"; the database error of listing the
// pages or reading a page's rows (vectors stored so far stay).
Result<SyncResult> fill_embeddings(AppState& state);

}  // namespace halvo
