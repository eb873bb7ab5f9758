// A whisper.cpp model for tests and benchmarks that ship no real one: the English layout
// (n_vocab 51864, 80 mel bins, 30 s window) with tiny widths, one encoder and one decoder layer,
// random weights from a fixed seed (F16 matrices and convolutions), and ASCII token texts, entry
// 0 being " ". The same bytes on every run, about 7.5 MB; it loads and transcribes
// deterministically into nonsense words.
#pragma once

#include <filesystem>

namespace halvo::testing {

// Writes the model file; throws std::runtime_error when it cannot be written.
void write_test_whisper_model(const std::filesystem::path& path);

}  // namespace halvo::testing
