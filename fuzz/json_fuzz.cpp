// The JSON reader on any bytes, with the round trip every record must survive:
// a text that reads as a record is written, and the written text reads back
// as the same record. The stream reader takes the same bytes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace {

struct Inner {
    std::string Name;
    std::int64_t Count = 0;
    bool operator==(const Inner&) const = default;
};
constexpr auto jsonFields(const Inner*) {
    return std::tuple{json::field("name", &Inner::Name),
                      json::field("count", &Inner::Count, json::Omit::whenEmpty)};
}

// Every kind of member the launcher's records use.
struct Record {
    std::string Command;
    std::string Text;
    std::int64_t Signed = 0;
    std::uint32_t Small = 0;
    int Status = 0;
    bool Flag = false;
    std::optional<bool> Maybe;
    std::optional<std::string> Note;
    std::vector<std::int64_t> Numbers;
    std::optional<std::vector<Inner>> Items;
    std::map<std::string, std::string> Labels;
    Inner Nested;
    bool operator==(const Record&) const = default;
};
constexpr auto jsonFields(const Record*) {
    using json::Omit;
    return std::tuple{
        json::field("command", &Record::Command),
        json::field("text", &Record::Text, Omit::whenEmpty), json::field("signed", &Record::Signed),
        json::field("small", &Record::Small, Omit::whenEmpty),
        json::field("status", &Record::Status), json::field("flag", &Record::Flag, Omit::whenEmpty),
        json::field("maybe", &Record::Maybe),
        // An optional text is written whenever it is there, as the
        // launcher's records have it: with "when empty", a present
        // "" would be left out and read back as absent.
        json::field("note", &Record::Note), json::field("numbers", &Record::Numbers),
        json::field("items", &Record::Items),
        json::field("labels", &Record::Labels, Omit::whenEmpty),
        json::field("nested", &Record::Nested)};
}

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

void RoundTrip(const Record& first) {
    for (const auto& written : {json::Encode(first), json::EncodeIndented(first)}) {
        Check(written.ok());
        Record second;
        Check(json::Read(*written, second).ok());
        Check(second == first);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Record record;
    if (json::Read(text, record).ok()) {
        RoundTrip(record);
    }
    // A stream holds the first value and whatever follows it.
    std::istringstream stream{std::string(text)};
    Record first;
    if (json::ReadFirst(stream, first).ok()) {
        RoundTrip(first);
    }
    // Any text written as a member is read back as valid UTF-8 of itself.
    Record echo;
    echo.Text = std::string(text);
    echo.Labels[std::string(text)] = std::string(text);
    const auto written = json::Encode(echo);
    Check(written.ok());
    Record back;
    Check(json::Read(*written, back).ok());
    Check(back.Text == json::ValidUtf8(text) && back.Labels.size() == 1 &&
          back.Labels.begin()->first == back.Text);
    return 0;
}
