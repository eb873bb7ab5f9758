// make_test_whisper_model OUT: writes the tests' random-weight whisper.cpp model to OUT.
#include <cstdio>
#include <exception>

#include "support/test_whisper_model.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
        return 2;
    }
    try {
        halvo::testing::write_test_whisper_model(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
