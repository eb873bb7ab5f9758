// The client of the embedding service: one "POST {base URL}/embeddings" per text, in the
// embeddings form of the OpenAI HTTP API, answering the first vector of the reply.
//
// A client lives as long as the operation that built it (a synchronisation, a search, a back-fill
// run); none is kept across operations, so a changed configuration counts from the next one.
// Threads: a client holds only values and a shared HTTP client; any thread may send through it,
// several at once. Requests block their thread, so callers must not hold the database lock while
// they wait (see embedding_jobs.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "http/http_client.h"
#include "index/embedding_settings.h"

namespace halvo {

// The whole-request time limit of every embedding request, connecting included.
inline constexpr std::chrono::milliseconds k_embedding_request_timeout{30000};
// Longer texts are cut to this many Unicode scalar values before they are sent.
inline constexpr size_t k_embedding_input_max_chars = 8000;

struct EmbeddingClient {
    std::string base_url;  // the endpoint's baseUrl without trailing "/"
    std::string model;
    std::string api_key;
    std::shared_ptr<const HttpClient> http;  // shared by every request of this client
};

// Builds the client of an endpoint; never fails. The endpoint's width is not kept: it is the
// vector table's business, not the service's. When the key would travel in the clear (plain
// "http" to a host that is not a loopback address), writes one WARN line to the diagnostic log,
// once per base URL and process, naming the host and never the key.
EmbeddingClient build_embedding_client(const EmbeddingEndpoint& endpoint);

// The vector of one text: sends {"input": the first 8000 scalar values of `text`, "model"} with
// "Authorization: Bearer {key}" and answers the "embedding" of the first element of the reply's
// "data". The HTTP status is not examined: any body is read as the reply. Blocks until the reply
// is read or the time limit passes.
// Errors: the HTTP client's transport error; "decoding embedding response: ..." when the body is
// not JSON of that shape ("data" missing, a value of the wrong type); "empty embedding response"
// when "data" is an empty list.
Result<std::vector<float>> request_embedding(const EmbeddingClient& client, std::string_view text);

// The stored form of a vector: each value as an IEEE 754 32-bit float, little-endian, in order.
std::vector<uint8_t> embedding_to_bytes(const std::vector<float>& vector);

// True when the URL's scheme is plain "http" and its host is not a loopback address
// ("localhost", 127.0.0.0/8, "::1"): a bearer key sent there crosses the network unencrypted.
bool sends_key_in_clear(std::string_view url);

}  // namespace halvo
