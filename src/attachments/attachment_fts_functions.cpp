#include "attachments/attachment_fts_functions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "index/fts_bm25_functions.h"
#include "index/fts_row_counts.h"
#include "index/fts_top_rows.h"
#include "index/sqlite_statement.h"

namespace halvo {

namespace {

// What one connection's functions share: the unicode61 tokenizer that splits snippet texts.
struct ConnectionFunctions {
    sqlite3* db = nullptr;
    fts5_tokenizer splitter{};
    Fts5Tokenizer* tokenizer = nullptr;
};

std::mutex g_mutex;
std::unordered_set<sqlite3*> g_registered;

void forget_connection(void* data) {
    auto* functions = static_cast<ConnectionFunctions*>(data);
    {
        std::lock_guard lock(g_mutex);
        g_registered.erase(functions->db);
    }
    if (functions->tokenizer) functions->splitter.xDelete(functions->tokenizer);
    delete functions;
}

// ---- halvo_bm25 ----

// bm25()'s per-query inputs: computed on a statement's first row, kept for its others.
struct RankInputs {
    std::vector<double> idf;
    double average_tokens = 0;
    PositionListCheck lists;
    // Given the table's name: row sizes read in rowid order rather than looked up one by one.
    std::unique_ptr<FtsRowSizes> sizes;
};

int count_matching_row(const Fts5ExtensionApi*, Fts5Context*, void* data) {
    ++*static_cast<sqlite3_int64*>(data);
    return SQLITE_OK;
}

// `table`: the table's name, or empty when not given.
int read_rank_inputs(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, std::string_view table,
                     RankInputs& inputs) {
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) inputs.average_tokens = static_cast<double>(tokens) / static_cast<double>(rows);
    const int phrases = api->xPhraseCount(fts);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, count_matching_row);
        inputs.idf.push_back(bm25_idf(rows, hits));
    }
    if (rc == SQLITE_OK && !table.empty()) inputs.sizes = std::make_unique<FtsRowSizes>(*db, table);
    return rc;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                   sqlite3_value** argv) {
    if (argc > 1) {
        sqlite3_result_error(context, "halvo_bm25: takes at most the table's name", -1);
        return;
    }
    auto* inputs = static_cast<RankInputs*>(api->xGetAuxdata(fts, 0));
    int rc = SQLITE_OK;
    if (!inputs) {
        inputs = new RankInputs{};
        const char* table = argc == 1 ? reinterpret_cast<const char*>(sqlite3_value_text(argv[0])) : nullptr;
        rc = read_rank_inputs(api, fts, sqlite3_context_db_handle(context), table ? table : "", *inputs);
        if (rc != SQLITE_OK) {
            delete inputs;
            sqlite3_result_error_code(context, rc);
            return;
        }
        rc = api->xSetAuxdata(fts, inputs, [](void* data) { delete static_cast<RankInputs*>(data); });
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
    }
    // Each phrase's own position list: counting it is far cheaper than the instance list, which
    // merges all phrases by position first.
    constexpr size_t k_inline = 32;
    int64_t inline_counts[k_inline] = {};
    std::vector<int64_t> heap_counts;
    int64_t* counts = inline_counts;
    if (inputs->idf.size() > k_inline) {
        heap_counts.assign(inputs->idf.size(), 0);
        counts = heap_counts.data();
    }
    for (size_t i = 0; rc == SQLITE_OK && i < inputs->idf.size(); ++i) {
        rc = count_phrase_instances(api, fts, static_cast<int>(i), inputs->lists, counts[i]);
    }
    int64_t tokens = 0;
    if (rc == SQLITE_OK) rc = row_token_count(api, fts, inputs->sizes.get(), tokens);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    sqlite3_result_double(context, bm25_row_score(inputs->idf, inputs->average_tokens, tokens, counts));
}

// ---- halvo_snippet ----

struct Instance {
    int phrase = 0;
    int offset = 0;  // token position in its column
};

// One column's text split into tokens: each token's bytes, and the positions that start a sentence
// as snippet() sees them (the first token; a token after blanks that follow '.' or ':').
struct SplitText {
    const char* text = nullptr;
    std::vector<std::pair<int, int>> tokens;  // [start, end) byte offsets, by position
    std::vector<int> sentence_starts;
};

void add_token(SplitText& split, int start, int end) {
    const int position = static_cast<int>(split.tokens.size());
    if (position == 0) {
        split.sentence_starts.push_back(0);
    } else {
        int i = start - 1;
        char c = 0;
        for (; i >= 0; --i) {
            c = split.text[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        }
        if (i != start - 1 && (c == '.' || c == ':')) split.sentence_starts.push_back(position);
    }
    split.tokens.emplace_back(start, end);
}

// A stretch of the text handed to unicode61, at `base` bytes into it.
struct Stretch {
    SplitText* split;
    int base;
};

int collect_token(void* data, int flags, const char*, int, int start, int end) {
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    auto& stretch = *static_cast<Stretch*>(data);
    add_token(*stretch.split, stretch.base + start, stretch.base + end);
    return SQLITE_OK;
}

// What a byte is to the split: 0 separates (ASCII other than letters and digits), 1 an ASCII letter
// or digit, 2 a part of a character outside ASCII.
constexpr std::array<unsigned char, 256> k_byte_kinds = [] {
    std::array<unsigned char, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        kinds[size_t(c)] = c >= 0x80 ? 2 : alphanumeric ? 1 : 0;
    }
    return kinds;
}();

// snippet()'s rating of the window of `tokens` positions from `first`: 1000 for each phrase seen
// in it, 1 for each further instance. `instances` are one column's, by position.
struct WindowScore {
    int score = 0;
    int first = -1;  // position of the first instance inside, -1 when none
    int last = 0;    // end of the last instance inside (its position plus the phrase's size)
};

WindowScore score_window(const std::vector<Instance>& instances, const std::vector<int>& phrase_sizes,
                         std::vector<unsigned char>& seen, int first, int tokens) {
    std::fill(seen.begin(), seen.end(), 0);
    const int64_t end = int64_t{first} + tokens;
    WindowScore window;
    auto it = std::lower_bound(instances.begin(), instances.end(), first,
                               [](const Instance& instance, int position) { return instance.offset < position; });
    for (; it != instances.end() && it->offset < end; ++it) {
        window.score += seen[size_t(it->phrase)] ? 1 : 1000;
        seen[size_t(it->phrase)] = 1;
        if (window.first < 0) window.first = it->offset;
        window.last = it->offset + phrase_sizes[size_t(it->phrase)];
    }
    return window;
}

// Where snippet() starts the window it scored at an instance: centred on what it holds, inside
// the column.
int adjusted_start(const WindowScore& window, int tokens, int column_size) {
    int64_t start = window.first - (tokens - (window.last - window.first)) / 2;
    if (start + tokens > column_size) start = column_size - tokens;
    if (start < 0) start = 0;
    return static_cast<int>(start);
}

// The output as snippet() appends it: each piece up to its first NUL byte.
void append_piece(std::string& out, const char* text, int64_t length) {
    if (!text || length <= 0) return;
    out.append(text, strnlen(text, size_t(length)));
}

// snippet()'s walk over the phrase instances of one column, joining instances that overlap.
struct JoinedInstances {
    const std::vector<Instance>* instances = nullptr;
    const std::vector<int>* phrase_sizes = nullptr;
    size_t next = 0;
    int start = -1;
    int end = -1;  // last token of the joined run

    void advance() {
        start = -1;
        end = -1;
        for (; next < instances->size(); ++next) {
            const Instance& instance = (*instances)[next];
            const int instance_end = instance.offset - 1 + (*phrase_sizes)[size_t(instance.phrase)];
            if (start < 0) {
                start = instance.offset;
                end = instance_end;
            } else if (instance.offset <= end) {
                end = std::max(end, instance_end);
            } else {
                break;
            }
        }
    }
};

// unicode61's split with its default options, most of it done here: in ASCII its tokens are runs
// of letters and digits and every other character separates. A stretch holding other characters
// goes to unicode61 itself, cut at ASCII separators (no token spans one), so each such character
// is still classified by it.
int split_column(const ConnectionFunctions& functions, const char* text, int length, SplitText& split) {
    split = SplitText{};
    split.text = text;
    if (!text) return SQLITE_OK;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    split.tokens.reserve(size_t(length) / 6);
    // The sentence rule, kept while passing separators rather than looked back for at each token:
    // whether the last separator that is not a blank was '.' or ':', and blanks followed it.
    bool after_mark = false;
    bool blanks_after_mark = false;
    int i = 0;
    while (i < length) {
        const unsigned char c = bytes[i];
        if (k_byte_kinds[c] == 0) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                blanks_after_mark = after_mark;
            } else {
                after_mark = c == '.' || c == ':';
                blanks_after_mark = false;
            }
            ++i;
            continue;
        }
        int end = i;
        unsigned char kinds = 0;
        for (unsigned char kind; end < length && (kind = k_byte_kinds[bytes[end]]) != 0; ++end) kinds |= kind;
        if (kinds == 1) {
            const int position = static_cast<int>(split.tokens.size());
            if (position == 0 || blanks_after_mark) split.sentence_starts.push_back(position);
            split.tokens.emplace_back(i, end);
        } else {
            Stretch stretch{&split, i};
            const int rc = functions.splitter.xTokenize(functions.tokenizer, &stretch, FTS5_TOKENIZE_AUX, text + i,
                                                        end - i, collect_token);
            if (rc != SQLITE_OK) return rc;
        }
        after_mark = false;
        blanks_after_mark = false;
        i = end;
    }
    return SQLITE_OK;
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                      sqlite3_value** argv) {
    if (argc != 5) {
        sqlite3_result_error(context, "wrong number of arguments to function halvo_snippet()", -1);
        return;
    }
    const auto text_of = [](sqlite3_value* value) {
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return text ? text : "";
    };
    const int wanted_column = sqlite3_value_int(argv[0]);
    const char* open = text_of(argv[1]);
    const char* close = text_of(argv[2]);
    const char* ellipsis = text_of(argv[3]);
    const int tokens = sqlite3_value_int(argv[4]);
    // snippet() itself marks the whole text when given one token at the text's start.
    if (tokens < 2 || tokens > 64) {
        sqlite3_result_error(context, "halvo_snippet: tokens must be between 2 and 64", -1);
        return;
    }
    const auto& functions = *static_cast<ConnectionFunctions*>(api->xUserData(fts));

    const int phrase_count = api->xPhraseCount(fts);
    std::vector<int> phrase_sizes(size_t(std::max(phrase_count, 0)));
    for (int i = 0; i < phrase_count; ++i) phrase_sizes[size_t(i)] = api->xPhraseSize(fts, i);
    int instance_count = 0;
    int rc = api->xInstCount(fts, &instance_count);
    const int column_count = api->xColumnCount(fts);
    std::vector<std::vector<Instance>> by_column(size_t(std::max(column_count, 0)));
    for (int i = 0; rc == SQLITE_OK && i < instance_count; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK && column >= 0 && column < column_count) by_column[size_t(column)].push_back({phrase, offset});
    }

    std::vector<unsigned char> seen(phrase_sizes.size());
    int best_score = 0;
    int best_column = wanted_column >= 0 ? wanted_column : 0;
    int best_start = 0;
    int best_column_size = 0;
    SplitText split;
    int split_of = -1;  // the column `split` holds
    for (int column = 0; rc == SQLITE_OK && column < column_count; ++column) {
        if (wanted_column >= 0 && wanted_column != column) continue;
        const char* text = nullptr;
        int length = 0;
        rc = api->xColumnText(fts, column, &text, &length);
        if (rc == SQLITE_OK) rc = split_column(functions, text, length, split);
        if (rc != SQLITE_OK) break;
        split_of = column;
        int column_size = 0;
        rc = api->xColumnSize(fts, column, &column_size);
        if (rc != SQLITE_OK) break;
        const auto& instances = by_column[size_t(column)];
        const auto& starts = split.sentence_starts;
        for (const Instance& instance : instances) {
            if (instance.offset > column_size) {
                rc = SQLITE_CORRUPT_VTAB;
                break;
            }
            const WindowScore at = score_window(instances, phrase_sizes, seen, instance.offset, tokens);
            if (at.score > best_score) {
                best_score = at.score;
                best_column = column;
                best_start = adjusted_start(at, tokens, column_size);
                best_column_size = column_size;
            }
            if (starts.empty() || column_size <= tokens) continue;
            // The sentence the instance is in, scored from its start, with a bonus.
            auto after = std::upper_bound(starts.begin() + 1, starts.end(), instance.offset);
            const int sentence = *(after - 1);
            if (sentence >= instance.offset) continue;
            const int score = score_window(instances, phrase_sizes, seen, sentence, tokens).score +
                              (sentence == 0 ? 120 : 100);
            if (score > best_score) {
                best_score = score;
                best_column = column;
                best_start = sentence;
                best_column_size = column_size;
            }
        }
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }

    const char* text = nullptr;
    int length = 0;
    rc = api->xColumnText(fts, best_column, &text, &length);
    if (rc == SQLITE_OK && best_column_size == 0) rc = api->xColumnSize(fts, best_column, &best_column_size);
    if (rc == SQLITE_OK && text && split_of != best_column) {
        rc = split_column(functions, text, length, split);
        split_of = best_column;
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    if (!text) {
        sqlite3_result_null(context);
        return;
    }

    std::string out;
    const int range_start = best_start;
    const int range_end = best_start + tokens - 1;
    static const std::vector<Instance> k_none;
    JoinedInstances joined{best_column >= 0 && best_column < column_count ? &by_column[size_t(best_column)] : &k_none,
                           &phrase_sizes};
    joined.advance();
    if (best_start > 0) append_piece(out, ellipsis, int64_t(std::strlen(ellipsis)));
    while (joined.start >= 0 && joined.start < best_start) joined.advance();

    int copied = 0;  // bytes of the text accounted for
    const int last_token = std::min<int>(range_end, static_cast<int>(split.tokens.size()) - 1);
    for (int position = range_start; position <= last_token; ++position) {
        const auto [start, end] = split.tokens[size_t(position)];
        if (range_start && position == range_start) copied = start;
        if (position == joined.start) {
            append_piece(out, text + copied, start - copied);
            append_piece(out, open, int64_t(std::strlen(open)));
            copied = start;
        }
        if (position == joined.end) {
            if (joined.start < range_start) append_piece(out, open, int64_t(std::strlen(open)));
            append_piece(out, text + copied, end - copied);
            append_piece(out, close, int64_t(std::strlen(close)));
            copied = end;
            joined.advance();
        }
        if (position == range_end) {
            append_piece(out, text + copied, end - copied);
            copied = end;
            if (position >= joined.start && position < joined.end) append_piece(out, close, int64_t(std::strlen(close)));
        }
    }
    if (range_end >= best_column_size - 1) {
        append_piece(out, text + copied, length - copied);
    } else {
        append_piece(out, ellipsis, int64_t(std::strlen(ellipsis)));
    }
    sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

Result<bool> ensure_attachment_fts_functions(sqlite3& db) {
    {
        std::lock_guard lock(g_mutex);
        if (g_registered.count(&db)) return true;
    }
    fts5_api* api = fts5_api_of(db);
    if (!api || api->iVersion < 2) return false;
    auto* functions = new ConnectionFunctions{};
    functions->db = &db;
    void* tokenizer_data = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &tokenizer_data, &functions->splitter) != SQLITE_OK ||
        functions->splitter.xCreate(tokenizer_data, nullptr, 0, &functions->tokenizer) != SQLITE_OK) {
        delete functions;
        return false;
    }
    if (api->xCreateFunction(api, k_attachment_rank_function.data(), nullptr, rank_function, nullptr) != SQLITE_OK) {
        forget_connection(functions);
        return sqlite_error(&db);
    }
    // The last registration owns the shared state, so it is freed with the connection.
    if (api->xCreateFunction(api, k_attachment_snippet_function.data(), functions, snippet_function,
                             forget_connection) != SQLITE_OK) {
        forget_connection(functions);  // not taken on failure
        return sqlite_error(&db);
    }
    std::lock_guard lock(g_mutex);
    g_registered.insert(&db);
    return true;
}

}  // namespace halvo
