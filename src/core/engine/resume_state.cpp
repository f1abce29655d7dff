/*
 * Turns a transfer's segment list into JSON text and back. format_state() builds the text by hand,
 * which fixes its key order and spacing, and write_state_file() stores it; read_state_file()
 * parses it and returns either a complete state or nothing. File failures reach the caller as
 * false or an absent value, not as exceptions.
 */
#include "engine/resume_state.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/digest.h"

namespace zuvex {

namespace {

std::string sha1_hex(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return to_hex(sha1(std::span<const unsigned char>(bytes, text.size())));
}

std::string ascii_json_string(std::string_view text) {
    // The `true` escapes non-ASCII characters; the replace handler turns invalid UTF-8, which a
    // file name may contain, into U+FFFD where the default would throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The shortest text that reads back as the same double, always with a fraction part or exponent.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // A whole number such as 5 becomes "5.0", while "1e+20" stays as it is; the "n" in the set
    // leaves "nan" and "inf" alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// A number written with a fraction, even 1.0, parses as a float and fails this test.
bool is_int_triple(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 3) return false;
    for (const auto& part : value) {
        if (!part.is_number_integer()) return false;
    }
    return true;
}

}  // namespace

std::string state_key(std::string_view direction, std::string_view server_key, std::string_view remote_path,
                      std::string_view absolute_local_path, std::optional<std::int64_t> size) {
    // The size is part of the key, so a state saved while it was unknown is not found under the
    // key made once it is known.
    const std::string size_text = size ? std::to_string(*size) : "None";
    return sha1_hex(fmt::format("{}|{}|{}|{}|{}", direction, server_key, remote_path, absolute_local_path, size_text));
}

std::string format_state(const ResumeState& state, std::string_view remote, std::string_view local, double saved_at) {
    std::string text = "{\"size\": ";
    text += state.size ? std::to_string(*state.size) : "null";
    text += ", \"segments\": [";
    for (std::size_t i = 0; i < state.segments.size(); ++i) {
        const auto& [start, pos, end] = state.segments[i];
        text += fmt::format("{}[{}, {}, {}]", i == 0 ? "" : ", ", start, pos, end);
    }
    text += "], \"remote\": " + ascii_json_string(remote);
    text += ", \"local\": " + ascii_json_string(local);
    text += ", \"t\": " + float_text(saved_at) + "}";
    return text;
}

bool write_state_file(const std::filesystem::path& path, const std::string& text) noexcept {
    try {
        write_file_atomic(path, text);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<ResumeState> read_state_file(const std::filesystem::path& path) noexcept {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // With exceptions turned off, bad text gives a discarded value, which the object check
        // below rejects.
        const nlohmann::json object = nlohmann::json::parse(buffer.str(), nullptr, false);
        if (!object.is_object()) return std::nullopt;
        const auto segments = object.find("segments");
        if (segments == object.end() || !segments->is_array()) return std::nullopt;
        ResumeState state;
        const auto size = object.find("size");
        // A missing size and a null one both mean unknown; any other non-integer rejects the file.
        if (size != object.end() && !size->is_null()) {
            if (!size->is_number_integer()) return std::nullopt;
            state.size = size->get<std::int64_t>();
        }
        for (const auto& triple : *segments) {
            // One malformed triple rejects the whole state, since a list with a range left out
            // would no longer describe the transfer.
            if (!is_int_triple(triple)) return std::nullopt;
            state.segments.push_back({triple[0].get<std::int64_t>(), triple[1].get<std::int64_t>(),
                                      triple[2].get<std::int64_t>()});
        }
        return state;
    } catch (...) {
        return std::nullopt;
    }
}

void remove_state_file(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // A write cut off before its rename can leave this companion behind.
    std::filesystem::remove(path.string() + ".tmp", ignored);
}

}  // namespace zuvex
