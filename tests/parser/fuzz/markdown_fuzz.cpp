// libFuzzer target: any bytes through parse_markdown, in both layouts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    halvo::SetBlockIdClaims claims;
    halvo::ParsedNote managed = halvo::parse_markdown("fuzz/some-note.md", text, std::nullopt, claims, true);
    // blocks[0] exists even for empty input, since the page block comes first in every note.
    halvo::ParsedNote again =
        halvo::parse_markdown("fuzz/some-note.md", managed.text, std::string_view(managed.blocks[0].id), claims, true);
    halvo::ParsedNote preserved = halvo::parse_markdown("fuzz/some-note.md", text, std::nullopt, claims, false);
    // Outside the managed layout the text must come back byte for byte; the trap turns a
    // difference into a crash that libFuzzer reports.
    if (preserved.text != text) __builtin_trap();
    return 0;
}
