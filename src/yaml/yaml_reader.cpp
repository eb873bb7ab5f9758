/*
 * Turns YAML text into a Value tree in stages. parse() first rejects bytes yaml-cpp would misread,
 * then runs yaml-cpp once just to count documents and a second time to load a node tree, which a
 * Converter walks into Values. Scalars that yaml-cpp marks as strings are kept as text; others go
 * through plain_scalar(), which picks the type by trying one form after another. Failures,
 * yaml-cpp's exceptions included, come back as an Error.
 */
#include "yaml/yaml_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "core/regex.h"
#include "core/utf8.h"

namespace halvo::yaml {

namespace {

const Regex& int_re() {
    static const Regex re = Regex::must("^[-+]?[0-9]+$");
    return re;
}
// Matches plain integers such as "12" as well, so plain_scalar() must try int_re() first or
// integers would become floats.
const Regex& float_re() {
    static const Regex re = Regex::must("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
    return re;
}

bool is_ascii_digit_run(std::string_view s, int base) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = base == 8    ? (c >= '0' && c <= '7')
                  : base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                               : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

double parse_double(std::string_view s) {
    // from_chars accepts a leading "-" but not a "+".
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double d = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow and underflow; tell them apart by the exponent.
        bool negative = !s.empty() && s[0] == '-';
        auto e = s.find_first_of("eE");
        // "1e-400" becomes 0 and "1e400" infinity; the sign is kept, so "-1e-400" gives -0.0.
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    (void)ptr;
    return d;
}

// Parses the digits without their sign, as the lowest int64 has a magnitude one above the highest.
// "-9223372036854775808" is therefore still an integer, while the same digits without "-" go to
// parse_double().
Value decimal_integer(std::string_view s) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    constexpr uint64_t max_positive = uint64_t(std::numeric_limits<int64_t>::max());
    if (ec == std::errc() && (magnitude <= max_positive || (negative && magnitude == max_positive + 1)))
        return Value::from_int(negative ? int64_t(0 - magnitude) : int64_t(magnitude));
    return Value::from_float(parse_double(s));
}

// Expects digits already checked by is_ascii_digit_run() and without their "0o" or "0x" prefix, so
// from_chars can fail only by overflow.
Value radix_integer(std::string_view digits, int base) {
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    (void)ptr;
    if (ec == std::errc() && magnitude <= uint64_t(std::numeric_limits<int64_t>::max()))
        return Value::from_int(int64_t(magnitude));
    double d = 0;
    // Adds one digit at a time: for "0x8000000000000000" d starts at 8 and is multiplied by 16
    // fifteen times, giving 2^63. c | 0x20 folds "A" to "a", so both count as 10.
    for (char c : digits) d = d * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return Value::from_float(d);
}

// Counts documents without building them.
class DocumentCounter final : public YAML::EventHandler {
public:
    // The handlers do nothing because count_documents() needs only the return value of
    // HandleNextDocument().
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// 0, 1, or 2 for "more than one". Stops at two: yaml-cpp's own document loop never ends on a stray
// top-level "," (it reports an empty document there forever), so it must not be run to the end.
int count_documents(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCounter counter;
    int count = 0;
    while (count < 2 && parser.HandleNextDocument(counter)) ++count;
    return count;
}

class Converter {
public:
    explicit Converter(size_t budget) : m_budget(budget) {}

    // Converts one node and, by recursion, what it holds. m_budget is shared by the whole tree and
    // drops by one per visit, so a node reached through several aliases is paid for each time. The
    // root has depth 0; a value inside 64 nested collections is still accepted and one level more
    // is not, which also stops an alias that contains itself.
    Result<Value> convert(const YAML::Node& node, int depth) {
        if (depth > k_max_depth) return Error("yaml nesting deeper than 64 levels");
        if (m_budget == 0) return Error("yaml aliases expand too far");
        --m_budget;
        switch (node.Type()) {
            case YAML::NodeType::Scalar: return scalar(node);
            case YAML::NodeType::Sequence: {
                std::vector<Value> items;
                for (const auto& item : node) {
                    Value value = TRY(convert(item, depth + 1));
                    items.push_back(std::move(value));
                }
                return Value::sequence(std::move(items));
            }
            case YAML::NodeType::Map: return mapping(node, depth);
            case YAML::NodeType::Null:
                // A string tag on a null node makes it an empty string instead of null.
                if (node.Tag() == "tag:yaml.org,2002:str" || node.Tag() == "!") return Value::from_string("");
                return Value::null();
            case YAML::NodeType::Undefined: break;
        }
        return Value::null();
    }

private:
    static Result<Value> scalar(const YAML::Node& node) {
        std::string text = TRY(checked_text(node.Scalar()));
        const std::string& tag = node.Tag();
        // yaml-cpp tags quoted and block scalars "!", so "12" in quotes stays a string while a
        // bare 12 is typed by plain_scalar().
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::from_string(text);
        return plain_scalar(text);
    }

    // Escapes can spell text that is not valid UTF-8; such a value could never be written back.
    static Result<std::string> checked_text(const std::string& text) {
        if (!is_valid_utf8(text)) return Error("yaml text is not valid UTF-8");
        return text;
    }

    // Keys are compared by text, not by type: 1 and "1" in one mapping are duplicates, and so are
    // ~ and "null".
    Result<Value> mapping(const YAML::Node& node, int depth) {
        std::vector<Entry> entries;
        std::unordered_set<std::string> seen;
        for (const auto& kv : node) {
            std::string key;
            if (kv.first.IsNull()) {
                key = "null";
            } else if (kv.first.IsScalar()) {
                key = TRY(checked_text(kv.first.Scalar()));
            } else {
                return Error("mapping key is not a scalar");
            }
            if (!seen.insert(key).second) return Error(fmt::format("duplicate mapping key {}", key));
            // TRY stays out of the braced initialiser: returning from inside it would skip the
            // destruction of the half-built entry.
            Value value = TRY(convert(kv.second, depth + 1));
            entries.push_back({std::move(key), std::move(value)});
        }
        return Value::mapping(std::move(entries));
    }

    size_t m_budget;
};

}  // namespace

Value plain_scalar(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null();
    if (s == "true" || s == "True" || s == "TRUE") return Value::from_bool(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value::from_bool(false);
    // "0o17" gives 1 * 8 + 7 = 15. The size test leaves a bare "0o" a string, and a signed "-0o17"
    // matches no numeric form and ends as a string too.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && is_ascii_digit_run(s.substr(2), 8))
        return radix_integer(s.substr(2), 8);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && is_ascii_digit_run(s.substr(2), 16))
        return radix_integer(s.substr(2), 16);
    if (int_re().is_match(s)) return decimal_integer(s);
    if (float_re().is_match(s)) return Value::from_float(parse_double(s));
    std::string_view unsigned_part = s;
    bool negative = false;
    // s cannot be empty here, as the first test returned null for that, so s[0] exists.
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        unsigned_part.remove_prefix(1);
    }
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
        double inf = std::numeric_limits<double>::infinity();
        return Value::from_float(negative ? -inf : inf);
    }
    // Compared with the sign still on, so "-.nan" stays a string.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::from_float(std::numeric_limits<double>::quiet_NaN());
    return Value::from_string(std::string(s));
}

Result<Value> parse(std::string_view text) {
    if (!is_valid_utf8(text)) return Error("yaml text is not valid UTF-8");
    // yaml-cpp takes NUL bytes near the start for UTF-16 or UTF-32 and decodes garbage.
    if (text.find('\0') != std::string_view::npos) return Error("yaml text holds a NUL character");
    // Covers counting, loading and converting alike. DeepRecursion derives from YAML::Exception,
    // so its handler has to stay first.
    try {
        std::string owned(text);
        // YAML::Load reads only the first document, so further ones have to be counted beforehand
        // or they would be dropped silently.
        int documents = count_documents(owned);
        if (documents > 1) return Error("more than one yaml document");
        if (documents == 0) return Value::null();
        YAML::Node root = YAML::Load(owned);
        // Without aliases every value takes at least one byte of text; far more values than bytes
        // means aliases are multiplying the tree.
        Converter converter(2 * text.size() + 1024);
        // A 10-byte text may expand to at most 2 * 10 + 1024 = 1044 values.
        return converter.convert(root, 0);
    } catch (const YAML::DeepRecursion&) {
        // yaml-cpp stops a few hundred levels down, with the message "bad file".
        return Error("yaml nesting deeper than 64 levels");
    } catch (const YAML::Exception& e) {
        // yaml-cpp counts lines and columns from 0, hence the + 1 below; a null mark has no
        // position to report.
        if (e.mark.is_null()) return Error(fmt::format("invalid yaml: {}", e.msg));
        return Error(fmt::format("invalid yaml: {} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
    } catch (const std::exception& e) {
        return Error(fmt::format("invalid yaml: {}", e.what()));
    }
}

}  // namespace halvo::yaml
