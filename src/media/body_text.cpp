/*
 * Reads Content-Type headers and turns a body into UTF-8 text. The charset that
 * content_type_charset finds can serve as the label for decode_body_text. ICU converts what is not
 * UTF-8, and when it fails the bytes go through lossy_utf8 instead.
 */
#include "media/body_text.h"

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "core/ascii.h"
#include "core/text_trim.h"
#include "core/utf8.h"

namespace halvo {

namespace {

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

using Converter = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

}  // namespace

std::string normalize_content_type(std::optional<std::string_view> header_value) {
    std::string_view value = "application/octet-stream";
    if (header_value) {
        // One byte outside printable ASCII and tab discards the whole header in favour of the
        // default type.
        bool visible = true;
        for (unsigned char c : *header_value)
            if (!((c >= 32 && c <= 126) || c == '\t')) visible = false;
        if (visible) value = *header_value;
    }
    return ascii_lower(trim_white_space(value.substr(0, value.find(';'))));
}

std::optional<std::string> content_type_charset(std::string_view header_value) {
    size_t semicolon = header_value.find(';');
    while (semicolon != std::string_view::npos) {
        std::string_view rest = header_value.substr(semicolon + 1);
        size_t next = rest.find(';');
        std::string_view parameter = trim_ascii(rest.substr(0, next));
        size_t eq = parameter.find('=');
        if (eq != std::string_view::npos && ascii_lower(trim_ascii(parameter.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(parameter.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            // An empty value does not end the search; a later charset parameter may still count.
            if (!value.empty()) return std::string(value);
        }
        // `next` counts from the start of `rest`, one past the semicolon: in "a;b;c" the first is
        // at 1 and `next` is 1, giving 3.
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
    }
    return std::nullopt;
}

std::string decode_body_text(std::string_view body, const std::optional<std::string>& charset) {
    std::string label = charset ? ascii_lower(*charset) : "utf-8";
    if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return lossy_utf8(body);
    // The web reads these labels as windows-1252, which has printable characters where Latin-1 has
    // controls: byte 0x80 becomes the euro sign.
    if (label == "latin1" || label == "iso-8859-1" || label == "iso8859-1" || label == "us-ascii" || label == "ascii" ||
        label == "l1" || label == "cp1252")
        label = "windows-1252";
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(label.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status) || !converter) return lossy_utf8(body);
    // Substitute U+FFFD for every byte sequence the charset cannot map.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    // ICU calls do nothing once `status` holds a failure, so the check below covers the callback
    // setup too.
    icu::UnicodeString decoded(body.data(), int32_t(body.size()), converter.get(), status);
    if (U_FAILURE(status)) return lossy_utf8(body);
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

}  // namespace halvo
