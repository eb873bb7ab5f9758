// The front-matter editor on blocks far larger than people write: one tag added to a list of N
// items written as a block list with comments between items, as a flow list, and in a flow mapping
// of N keys; a list whose N items are all reordered and one replaced (matching at its limit); a
// flow list whose N items all go for N new ones (each item erased in place); and a flow list of N
// lines whose commas lead them, closed at the margin, giving up every other item.
// Prints the median wall time of what a save does (front_matter_edits_left_out, then
// edit_note_text) for each, and whether the edit was made.
//
//   front_matter_bench [--items N] [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "notes/front_matter_editor.h"

namespace {

using nlohmann::json;

struct Shape {
    std::string name;
    std::string note;
    std::vector<halvo::FrontMatterEdit> edits;
};

json tags(size_t count) {
    json out = json::array();
    for (size_t i = 0; i < count; ++i) out.push_back(fmt::format("tag{}", i));
    return out;
}

std::vector<Shape> shapes(size_t items) {
    std::vector<Shape> out;
    json more = tags(items);
    more.push_back("added");
    std::string block = "---\ntitle: Big\ntags:\n";
    std::string flow = "---\ntitle: Big\ntags: [";
    std::string mapping = "---\n{title: Big, tags: [a]";
    std::string commas_first = "---\ntitle: Big\ntags: [";
    json every_other = json::array();
    for (size_t i = 0; i < items; ++i) {
        block += fmt::format("- tag{}\n", i);
        if (i % 10 == 0) block += fmt::format("# - paused{}\n", i);
        flow += fmt::format("{}tag{}", i ? ", " : "", i);
        mapping += fmt::format(", key{}: 0{}", i, i);
        commas_first += fmt::format("{}tag{}\n", i ? "  , " : " ", i);
        if (i % 2 == 0) every_other.push_back(fmt::format("tag{}", i));
    }
    commas_first += "]\n---\n\nbody\n";
    flow += "]  # many\n---\n\nbody\n";
    block += "---\n\nbody\n";
    mapping += "}\n---\n\nbody\n";
    out.push_back({"block list, one tag added", block, {{"tags", more}}});
    out.push_back({"flow list, one tag added", flow, {{"tags", more}}});
    out.push_back({"flow mapping, one tag added", mapping, {{"tags", json::array({"a", "added"})}}});
    // Reordered middles of 1024 items cost the whole match; more stop at the limit.
    json reordered = tags(std::min<size_t>(items, 1024));
    std::reverse(reordered.begin(), reordered.end());
    reordered[reordered.size() / 2] = "replaced";
    std::string small = "---\ntitle: Big\ntags:\n";
    for (size_t i = 0; i < std::min<size_t>(items, 1024); ++i) small += fmt::format("- tag{}\n", i);
    small += "---\n\nbody\n";
    out.push_back({"block list of 1024 reversed", small, {{"tags", reordered}}});
    json replaced = json::array();
    for (size_t i = 0; i < items; ++i) replaced.push_back(fmt::format("new{}", i));
    out.push_back({"flow list, every tag replaced", flow, {{"tags", replaced}}});
    out.push_back({"commas first, every other gone", commas_first, {{"tags", every_other}}});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    size_t items = 20000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--items")) items = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
    }
    for (const Shape& shape : shapes(items)) {
        std::vector<double> ms;
        bool made = false;
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            made = !halvo::front_matter_edits_left_out(shape.note, shape.edits);
            const std::string text = halvo::edit_note_text(shape.note, shape.edits, "body\n");
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            made = made && text != shape.note;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-32s %7zu bytes  %9.1f ms  %s\n", shape.name.c_str(), shape.note.size(), ms[ms.size() / 2],
                    made ? "edited" : "left out");
    }
    return 0;
}
