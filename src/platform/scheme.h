// Answers to requests of the shell's custom URI schemes. A SchemeHandler runs on a worker thread
// and returns one complete response; the shell hands it to the web view on the main thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace halvo {

struct SchemeResponse {
    int status = 200;
    std::string body;
    // Sent in this order. "Content-Type" among them sets the response's type.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Argument: the request's full URL.
using SchemeHandler = std::function<SchemeResponse(const std::string& url)>;

}  // namespace halvo
