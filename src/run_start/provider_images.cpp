#include "run_start/provider_images.h"

#include <system_error>

#include "attachments/attachment_rows.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

std::optional<std::string> kept_inside(const fs::path& vault, const std::optional<std::string>& path) {
    if (!path || !path_inside_vault(vault, *path)) return std::nullopt;
    return path;
}

}  // namespace

bool path_inside_vault(const fs::path& vault, std::string_view path) {
    fs::path candidate(path);
    if (path.empty() || !candidate.is_absolute()) return false;
    fs::path base = resolved(vault);
    fs::path target = resolved(candidate);
    auto rel = target.lexically_relative(base);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

Result<std::vector<AttachmentRef>> confine_attachment_paths(sqlite3& db, const fs::path& vault,
                                                            std::vector<AttachmentRef> attachments) {
    for (auto& attachment : attachments) {
        auto row = get_attachment_row(db, attachment.id);
        if (!row.ok()) return Error(row.error().message());
        if (row.value()) {
            const auto& stored = *row.value();
            std::string absolute = (vault / stored.file_path).string();
            attachment.relativePath = stored.file_path;
            attachment.absolutePath = path_inside_vault(vault, absolute) ? absolute : std::string();
        } else if (!path_inside_vault(vault, attachment.absolutePath)) {
            attachment.absolutePath.clear();
        }
        attachment.optimizedAbsolutePath = kept_inside(vault, attachment.optimizedAbsolutePath);
    }
    return attachments;
}

Result<std::vector<AttachmentRef>> resolve_provider_images(sqlite3& db, const fs::path& vault, bool, std::string_view,
                                                           std::vector<AttachmentRef> attachments) {
    auto confined = TRY(confine_attachment_paths(db, vault, std::move(attachments)));
    for (auto& attachment : confined) attachment.resolvedProviderImage.reset();
    return confined;
}

}  // namespace halvo
