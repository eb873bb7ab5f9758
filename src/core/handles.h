// RAII for C handles: one alias per handle type, declared next to the code that wraps it.
//   using SqliteDb = std::unique_ptr<sqlite3, Freer<sqlite3_close_v2>>;
#pragma once

#include <memory>

namespace halvo {

template <auto Free>
struct Freer {
    void operator()(auto* p) const {
        if (p) Free(p);
    }
};

}  // namespace halvo
