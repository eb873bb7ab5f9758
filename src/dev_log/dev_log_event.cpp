/*
 * Turns a JSON request into one diagnostic-log line. dev_log_event_input_from_json checks the
 * shape and gives a DevLogEventInput; dev_log_event then maps the level, flattens the fields to
 * text and calls dev_log_write. Shape errors arise only in the first step, so the second has
 * nothing to report except whether the log was open. format_json_double supplies the text of
 * floating-point fields.
 */
#include "dev_log/dev_log_event.h"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/ascii.h"

namespace halvo {

namespace {

constexpr size_t k_max_fields = 20;

// Null is refused like every other non-string kind; callers that accept null test for it first.
Result<std::string> read_string(const JsonNode& v) {
    if (!v.is_string()) return Error(fmt::format("invalid type: {}, expected a string", v.describe()));
    return v.text;
}

std::string field_text(const JsonNode& v) {
    switch (v.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Boolean: return v.boolean ? "true" : "false";
    case JsonNode::Kind::Integer: return std::to_string(v.integer);
    case JsonNode::Kind::Unsigned: return std::to_string(v.unsigned_);
    case JsonNode::Kind::Float: return format_json_double(v.number);
    case JsonNode::Kind::String: return v.text;
    case JsonNode::Kind::Array:
    case JsonNode::Kind::Object: return dump_compact(v.to_json());
    }
    return {};
}

}  // namespace

Result<DevLogEventInput> dev_log_event_input_from_json(const JsonNode& value) {
    if (!value.is_object())
        return Error(fmt::format("invalid type: {}, expected struct DevLogEventInput", value.describe()));
    DevLogEventInput input;
    std::set<std::string> seen;
    bool has_component = false, has_event = false;
    for (const auto& m : value.members) {
        bool known = m.key == "component" || m.key == "event" || m.key == "level" || m.key == "fields";
        if (!known) continue;
        // The key is recorded before its value is looked at, so a repeated "level" is an error
        // even when both are null. Unknown keys were skipped above and may repeat.
        if (!seen.insert(m.key).second) return Error(fmt::format("duplicate field `{}`", m.key));
        const JsonNode& v = *m.value;
        if (m.key == "component") {
            input.component = TRY(read_string(v));
            has_component = true;
        } else if (m.key == "event") {
            input.event = TRY(read_string(v));
            has_event = true;
        } else if (m.key == "level") {
            // Null counts as absent, which later reads as Info.
            if (!v.is_null()) input.level = TRY(read_string(v));
        } else if (!v.is_null()) {
            input.fields = v;
        }
    }
    if (!has_component) return Error("missing field `component`");
    if (!has_event) return Error("missing field `event`");
    return input;
}

LogFields dev_log_event_fields(const JsonNode& fields) {
    LogFields out;
    if (!fields.is_object()) return out;
    // Repeated keys collapse to the last value, as in the JSON object map.
    std::map<std::string, const JsonNode*> sorted;
    for (const auto& m : fields.members) sorted[m.key] = m.value.get();
    for (const auto& [key, v] : sorted) {
        // The cap applies after sorting and merging, so the keys dropped are those last in byte
        // order, wherever the page put them.
        if (out.size() == k_max_fields) break;
        out.push_back(log_field_owned(key, field_text(*v)));
    }
    return out;
}

LogLevel dev_log_event_level(const std::optional<std::string>& level) {
    const std::string l = ascii_lower(level.value_or("info"));
    if (l == "warn" || l == "warning") return LogLevel::Warn;
    if (l == "error") return LogLevel::Error;
    return LogLevel::Info;
}

bool dev_log_event(const DevLogEventInput& input) {
    if (!dev_log_enabled()) return false;
    LogFields fields = input.fields ? dev_log_event_fields(*input.fields) : LogFields{};
    dev_log_write(dev_log_event_level(input.level), input.component, input.event, fields);
    return true;
}

// Takes the shortest digits and the exponent from to_chars, then places the decimal point itself.
std::string format_json_double(double value) {
    if (!std::isfinite(value)) return "null";
    // Zero is answered here, with the sign of negative zero kept.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision argument, to_chars gives the fewest digits that read back as the same
    // double.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // e.g. "-1.2345e+02"
    std::string sign;
    if (sci[0] == '-') { sign = "-"; sci.erase(0, 1); }
    auto e = sci.find('e');
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int length = int(digits.size());
    int kk = exp10 + 1;  // value = 0.digits * 10^kk
    // When k is not negative the value is integral and k is the number of zeros to append.
    int k = kk - length;
    std::string out;
    if (k >= 0 && kk <= 16) {
        // 100.0 arrives as "1e+02": digits "1", kk 3, k 2, giving "100.0". For 1e16, kk is 17, so
        // it falls through to the exponent form.
        out = digits + std::string(size_t(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 123.45 has digits "12345" and kk 3.
        out = digits.substr(0, size_t(kk)) + "." + digits.substr(size_t(kk));
    } else if (kk > -5 && kk <= 0) {
        // For 0.00015 the digits are "15" and kk is -3, so three zeros follow the point.
        out = "0." + std::string(size_t(-kk), '0') + digits;
    } else if (length == 1) {
        out = digits + "e" + std::to_string(kk - 1);
    } else {
        // 1.5e-7 has kk -6, too small for the branch above; kk - 1 restores the exponent of the
        // one-digit form.
        out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return sign + out;
}

}  // namespace halvo
