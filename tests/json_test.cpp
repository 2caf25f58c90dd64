// The JSON conventions: reading and writing rules, as tables of cases.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "json/json.h"

namespace {

struct Inner {
    std::string name;
};
// The pointer only selects the overload for a type; its value isn't used. Because json.h comes
// before these types, its templates find the overload by argument-dependent lookup, so it must
// stay in the same namespace as the type.
constexpr auto jsonFields(const Inner*) {
    return std::tuple{json::field("name", &Inner::name)};
}

// Has one member of each kind the reader handles, all left out of the output when empty. dirId
// goes by "dir_id", which lets the tests check that the underscore counts in matching.
struct Sample {
    std::string command;
    std::string dirId;
    bool flag = false;
    int number = 0;
    std::uint8_t small = 0;
    std::optional<std::vector<int>> list;
    std::map<std::string, int> map;
    std::optional<Inner> inner;
};
// The order here is the order of members in the written text, which the expected strings below
// rely on.
constexpr auto jsonFields(const Sample*) {
    return std::tuple{json::field("command", &Sample::command, json::Omit::whenEmpty),
                      json::field("dir_id", &Sample::dirId, json::Omit::whenEmpty),
                      json::field("flag", &Sample::flag, json::Omit::whenEmpty),
                      json::field("number", &Sample::number, json::Omit::whenEmpty),
                      json::field("small", &Sample::small, json::Omit::whenEmpty),
                      json::field("list", &Sample::list, json::Omit::whenEmpty),
                      json::field("map", &Sample::map, json::Omit::whenEmpty),
                      json::field("inner", &Sample::inner, json::Omit::whenEmpty)};
}

// The counterpart of Sample: nothing is marked for omission, so empty values have to be written in
// full.
struct Plain {
    std::string text;
    bool flag = false;
    std::optional<std::vector<std::string>> absent;
    std::vector<std::string> empty;
    std::map<std::string, std::string> emptyMap;
};
constexpr auto jsonFields(const Plain*) {
    return std::tuple{json::field("text", &Plain::text), json::field("flag", &Plain::flag),
                      json::field("absent", &Plain::absent), json::field("empty", &Plain::empty),
                      json::field("emptyMap", &Plain::emptyMap)};
}

// For a case with `ok` false the remaining members are not compared.
struct ReadCase {
    std::string input;
    bool ok;
    std::string command;
    std::string dirId = "";
    int number = 0;
};

TEST(JsonRead, EnvelopeCases) {
    // An int member takes whole-number notation alone: 1e2 is refused although it equals 100. The
    // range is exact too: -2147483648 is read and 2147483648, one past the largest 32-bit int, is
    // an error, as are 256 and -1 for the 8-bit member. A bare null is accepted like an empty
    // object.
    const ReadCase cases[] = {
        {R"({"command":"getStatus"})", true, "getStatus"},
        {" \n{\"command\":\"getStatus\"}\t", true, "getStatus"},
        {R"({"Command":"getStatus"})", true, "getStatus"},
        {R"({"COMMAND":"x"})", true, "x"},
        {R"({"command":"a","Command":"b"})", true, "b"},  // later value wins
        {R"({"command":"a","command":"b"})", true, "b"},
        {R"({"command":"getStatus","other":[1,{"a":2}]})", true, "getStatus"},
        {R"({"dir_id":"7","dirid":"8","DIR_ID":"9"})", true, "", "9"},  // "_" must match
        {R"({"dirid":"8"})", true, "", ""},
        {"null", true, ""},
        {"{}", true, ""},
        {R"({"command":null})", true, ""},
        {"{\"\xE2\x84\xAA\":1}", true, ""},  // no field "k"
        {"{\"nu\xE2\x84\xAA\":1}", true, ""},
        {"", false, ""},
        {"undefined", false, ""},
        {"\"undefined\"", false, ""},
        {"[]", false, ""},
        {"5", false, ""},
        {"true", false, ""},
        {R"({"command":5})", false, ""},
        {R"({"command":"a"} {})", false, "a"},
        {R"({"command":"a"}x)", false, ""},
        {R"({"number":1.5})", false, ""},
        {R"({"number":1e2})", false, ""},
        {R"({"number":2147483648})", false, ""},
        {R"({"number":-2147483648})", true, "", "", -2147483648},
        {R"({"number":"5"})", false, ""},
        {R"({"small":256})", false, ""},
        {R"({"small":-1})", false, ""},
        {R"({"flag":"true"})", false, ""},
        {R"({"list":[1,"x"]})", false, ""},
    };
    for (const auto& c : cases) {
        // A new object for each case, so no value from the case before can pass for one that was
        // read.
        Sample sample;
        const Status status = json::Read(c.input, sample);
        EXPECT_EQ(status.ok(), c.ok) << c.input << " -> " << status.error();
        if (c.ok) {
            EXPECT_EQ(sample.command, c.command) << c.input;
            EXPECT_EQ(sample.dirId, c.dirId) << c.input;
            EXPECT_EQ(sample.number, c.number) << c.input;
        }
    }
}

TEST(JsonRead, CaseFoldingCoversKelvinAndLongS) {
    // "ks" spelt with KELVIN SIGN and LONG S still matches.
    Sample sample;
    ASSERT_TRUE(json::Read("{\"nUMBER\":3}", sample).ok());
    EXPECT_EQ(sample.number, 3);
    // The two sides differ in length, five bytes against two, so folding has to compare characters
    // and not bytes. The later lines show that a mere prefix doesn't match and that accents aren't
    // stripped.
    EXPECT_TRUE(json::EqualFold("\xE2\x84\xAA\xC5\xBF", "ks"));
    EXPECT_TRUE(json::EqualFold("KS", "ks"));
    EXPECT_FALSE(json::EqualFold("k", "ks"));
    EXPECT_FALSE(json::EqualFold("dirid", "dir_id"));
    EXPECT_FALSE(json::EqualFold("\xC3\xA9", "e"));
}

TEST(JsonRead, NullLeavesMembersAndEmptiesContainers) {
    Sample sample;
    // The members start with values other than their defaults, since otherwise "left alone" and
    // "emptied" would look the same.
    sample.command = "kept";
    sample.number = 4;
    sample.list = std::vector<int>{1};
    sample.map = {{"a", 1}};
    ASSERT_TRUE(
        json::Read(R"({"command":null,"number":null,"list":null,"map":null})", sample).ok());
    EXPECT_EQ(sample.command, "kept");
    EXPECT_EQ(sample.number, 4);
    EXPECT_FALSE(sample.list.has_value());
    EXPECT_TRUE(sample.map.empty());
}

// Members are filled in the order of the text and nothing is rolled back: "first" is stored, the
// bad number ends the reading, and "dir_id" isn't reached. A caller must not take the object as
// untouched after a failure.
TEST(JsonRead, FailureKeepsWhatWasFilledBefore) {
    Sample sample;
    EXPECT_FALSE(json::Read(R"({"command":"first","number":"bad","dir_id":"late"})", sample).ok());
    EXPECT_EQ(sample.command, "first");
    EXPECT_EQ(sample.dirId, "");
}

TEST(JsonRead, InvalidUtf8BecomesReplacementCharacter) {
    Sample sample;
    // The literal is split because a hex escape takes as many digits as follow, and "b" is one.
    // The second bad sequence, a cut-off C3, stands right before the closing quote, which must
    // still end the string.
    ASSERT_TRUE(json::Read("{\"command\":\"a\xFF"
                           "b\xC3\"}",
                           sample)
                    .ok());
    EXPECT_EQ(sample.command,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    ASSERT_TRUE(json::Read(R"({"command":"\u0000\u041f\n"})", sample).ok());
    // The length is given because the text begins with a zero byte, at which construction from a
    // plain literal would stop.
    EXPECT_EQ(sample.command, std::string("\0\xD0\x9F\n", 4));
}

TEST(JsonRead, LoneSurrogateEscapesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text;  // the escapes inside the member's quotes
        std::string read;
    };
    const Case cases[] = {
        {R"(\ud800)", fffd},
        {R"(\udc00)", fffd},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\ud83dx)", fffd + "x"},
        {R"(\ud83d\n)", fffd + "\n"},
        {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
        {R"(\udc00\ud800)", fffd + fffd},
        {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain letters
        {R"(a\"\ud800)", "a\"" + fffd},
        {R"(\u0041)", "A"},
    };
    for (const Case& c : cases) {
        const std::string text = R"({"command":")" + c.text + R"("})";
        Sample sample;
        ASSERT_TRUE(json::Read(text, sample).ok()) << text;
        EXPECT_EQ(sample.command, c.read) << text;
        // The stream reader reads in pieces of 4096 bytes: the same with the
        // escape cut by a piece's end.
        for (std::size_t cut = 0; cut < 12; ++cut) {
            // The text before the escapes, {"command":", is 12 bytes long, so they start at 4085 +
            // cut and 11 - cut bytes of them fit into the first piece. At cut 0 a 12-byte pair
            // loses just its last digit to the second piece; at cut 11 it begins there.
            const std::string padded = std::string(4096 - 23 + cut, ' ') + text;
            std::istringstream in(padded);
            Sample streamed;
            ASSERT_TRUE(json::ReadFirst(in, streamed).ok()) << text << " cut " << cut;
            EXPECT_EQ(streamed.command, c.read) << text << " cut " << cut;
        }
    }
    Sample sample;
    // The leniency ends at surrogates: a string without its closing quote and an escape without
    // hex digits remain errors.
    EXPECT_FALSE(json::Read(R"({"command":"\ud800)", sample).ok());
    EXPECT_FALSE(json::Read(R"({"command":"\uzzzz"})", sample).ok());
}

TEST(JsonRead, StreamReadsOnlyTheFirstValue) {
    // Read refuses text after the value, as the envelope cases show, while ReadFirst leaves it
    // unexamined. An empty or cut-off stream is still an error.
    std::istringstream in(R"({"command":"one"} trailing garbage {)");
    Sample sample;
    ASSERT_TRUE(json::ReadFirst(in, sample).ok());
    EXPECT_EQ(sample.command, "one");
    std::istringstream empty("");
    EXPECT_FALSE(json::ReadFirst(empty, sample).ok());
    std::istringstream broken("{\"command\":");
    EXPECT_FALSE(json::ReadFirst(broken, sample).ok());
}

TEST(JsonWrite, OmitWhenEmptyAndContainers) {
    Sample sample;
    EXPECT_EQ(*json::Encode(sample), "{}");
    sample.command = "c";
    sample.number = -3;
    // A list that is present but empty is omitted just like an absent one.
    sample.list = std::vector<int>{};
    EXPECT_EQ(*json::Encode(sample), R"({"command":"c","number":-3})");
    sample.list = std::vector<int>{1, 2};
    sample.map = {{"b", 2}, {"a", 1}};
    sample.inner = Inner{"x"};
    // Map keys come out sorted, because std::map iterates in that order: "b" was given first but
    // "a" is written first.
    EXPECT_EQ(
        *json::Encode(sample),
        R"({"command":"c","number":-3,"list":[1,2],"map":{"a":1,"b":2},"inner":{"name":"x"}})");
    EXPECT_EQ(*json::Encode(Plain{}),
              R"({"text":"","flag":false,"absent":null,"empty":[],"emptyMap":{}})");
}

TEST(JsonWrite, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"Привет", "\"Привет\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
        {"\x7F/", "\"\x7F/\""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(*json::Encode(input), expected) << input;
    }
}

TEST(JsonWrite, TimesInRfc3339) {
    using namespace std::chrono;
    const auto epoch = system_clock::time_point{};
    // With the quotes, a time ending in "Z" has 22 characters and one ending in an offset such as
    // "+03:00" has 27.
    const std::string whole = *json::Encode(json::Time{epoch + seconds(1700000000)});
    // Local zone: compare the shape, not the zone-dependent digits.
    EXPECT_TRUE(whole.size() == 22 || whole.size() == 27) << whole;
    EXPECT_EQ(whole.find('.'), std::string::npos) << whole;
    const std::string fraction =
        *json::Encode(json::Time{epoch + seconds(1700000000) + milliseconds(120)});
    // A fraction is written without trailing zeros: 120 ms become ".12", while 5 ns need all nine
    // digits.
    EXPECT_NE(fraction.find(".12"), std::string::npos) << fraction;
    EXPECT_EQ(fraction.find(".120"), std::string::npos) << fraction;
    const std::string nanos =
        *json::Encode(json::Time{epoch + seconds(1700000000) + nanoseconds(5)});
    EXPECT_NE(nanos.find(".000000005"), std::string::npos) << nanos;
}

TEST(JsonWrite, IndentedLayout) {
    Plain plain;
    plain.text = "t";
    // Four spaces a level, empty containers closed on the same line, and no newline at the end.
    EXPECT_EQ(*json::EncodeIndented(plain),
              "{\n    \"text\": \"t\",\n    \"flag\": false,\n    \"absent\": null,\n"
              "    \"empty\": [],\n    \"emptyMap\": {}\n}");
}

}  // namespace
