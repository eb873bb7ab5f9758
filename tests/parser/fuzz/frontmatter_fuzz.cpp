// libFuzzer target: any bytes through parse_frontmatter, and the YAML written back from what it read
// must read back as the same values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "yaml/yaml_reader.h"
#include "yaml/yaml_writer.h"

namespace {

// Fuzzed text can hold invalid UTF-8, on which a plain dump() throws; the replace handler keeps
// such an input from looking like a crash.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    halvo::FrontMatter fm = halvo::parse_frontmatter(text);
    std::vector<halvo::ParsedProperty> properties;
    for (const auto& [key, value] : fm.map.items()) halvo::flatten_property(properties, key, value);
    auto tags = fm.map.find("tags");
    (void)halvo::frontmatter_tags(tags == fm.map.end() ? nullptr : &*tags);

    // An empty map is left out because compose_note_text writes no block for it, so nothing would
    // read back as a Mapping. The body is compared as well, to catch a block that swallows or
    // leaves bytes at the seam.
    if (fm.block == halvo::FrontMatterBlock::Mapping && !fm.map.empty()) {
        halvo::FrontMatter again = halvo::parse_frontmatter(halvo::compose_note_text(fm.map, fm.body));
        if (again.block != halvo::FrontMatterBlock::Mapping || dump(again.map) != dump(fm.map) ||
            again.body != fm.body)
            __builtin_trap();
    }

    // The same bytes again as bare YAML, which also reaches values that are not mappings, such as
    // lists and scalars at the top level.
    auto value = halvo::yaml::parse(text);
    if (value.ok()) {
        auto back = halvo::yaml::parse(halvo::yaml::write(*value));
        if (!back.ok() || !(*back == *value)) __builtin_trap();
    }
    return 0;
}
