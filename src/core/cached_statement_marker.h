// The comment that opens the SQL of every statement kept in a connection's statement cache
// (index/statement_cache.h). Whoever closes a connection finalizes the statements carrying it:
// they have no owner left, and a connection closed with them alive would never be freed.
#pragma once

#include <string_view>

namespace halvo {

inline constexpr std::string_view k_cached_statement_marker = "/* halvo:cached */ ";

}  // namespace halvo
