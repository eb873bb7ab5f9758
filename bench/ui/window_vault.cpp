// Writes a generated vault for the real-window page benchmarks:
//   window_vault_gen --notes N --out DIR [--seed S]
// DIR must not hold notes yet. The notes are those of the synchronisation benchmarks, in the
// managed layout; a quarter of them also carry a note type, so the sidebar has several groups.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../sync/vault_generator.h"

int main(int argc, char** argv) {
    size_t notes = 10000;
    std::filesystem::path out;
    uint32_t seed = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--notes") notes = std::stoul(argv[i + 1]);
        else if (flag == "--out") out = argv[i + 1];
        else if (flag == "--seed") seed = uint32_t(std::stoul(argv[i + 1]));
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: window_vault_gen --notes N --out DIR [--seed S]\n");
        return 2;
    }
    const auto vault = halvo::bench::generate_vault(out, notes, halvo::bench::VaultStyle::Managed, seed);
    halvo::bench::add_note_types(vault);
    std::printf("%zu notes in %s\n", vault.notes.size(), out.c_str());
    return 0;
}
