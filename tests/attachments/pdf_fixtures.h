// PDFs written by hand for the extraction tests and benchmarks, with a correct cross-reference table.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvo::testing {

// A page showing each line of `text` in Helvetica (characters outside ASCII are not supported).
std::string pdf_with_text(const std::string& text);
// One page per text, each line shown in 9-point Helvetica; for large documents (benchmarks).
std::string pdf_with_pages(const std::vector<std::string>& pages);
// A page holding only a 1x1 grey image: no text layer.
std::string pdf_with_image_only();
// A page whose Flate-compressed content stream inflates to `inflated_bytes` of drawing operators.
std::string pdf_flate_bomb(size_t inflated_bytes);

}  // namespace halvo::testing
