// The JSON every face writes: numbers in their shortest text that reads back the same, the rest
// laid out as jsoncpp lays it out.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>

#include "stats/JsonText.h"

namespace {

Json::Value Read(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string error;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &error))
        << text << ": " << error;
    return v;
}

TEST(JsonText, NumbersAreShortestAndReadBackTheSame) {
    struct Case {
        Json::Value value;
        const char* text;
    };
    const Case cases[] = {
        {4.912, "4.912"},
        {0.1, "0.1"},
        {1e-7, "1e-07"},
        {4.9119999999999999, "4.912"},  // what jsoncpp's 17 digits wrote for 4.912
        {1.0 / 3, "0.3333333333333333"},
        {2.0, "2.0"},  // still a real for its reader
        {-0.5, "-0.5"},
        {123456.789, "123456.789"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {Json::UInt64(std::numeric_limits<uint64_t>::max() - 1), "18446744073709551614"},
        {Json::Int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json::UInt64(9007199254740993u), "9007199254740993"},  // above a double's exact range
    };
    for (const Case& c : cases) {
        const std::string text = stats::OneLine(c.value);
        EXPECT_EQ(text, c.text);
        const Json::Value back = Read("[" + text + "]")[0];
        if (c.value.isDouble() && !c.value.isIntegral()) {
            EXPECT_EQ(back.asDouble(), c.value.asDouble()) << text;
        } else if (c.value.isUInt64()) {
            EXPECT_EQ(back.asUInt64(), c.value.asUInt64()) << text;
        } else {
            EXPECT_EQ(back.asInt64(), c.value.asInt64()) << text;
        }
    }
    EXPECT_EQ(stats::NumberText(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(stats::NumberText(-std::numeric_limits<double>::infinity()), "-1e+9999");
}

// Without a fraction anywhere the text is jsoncpp's own, byte for byte, on one line and indented.
TEST(JsonText, LayoutIsJsoncppsOwn) {
    Json::Value v = Read(R"({"target": "h\u00e9\"\u0001", "tries": 3, "none": null, "ok": true,
        "empty": {}, "list": [], "offsets": [[17, 3], [18, 2]], "nested": {"a": [1, {"b": []}]},
        "neg": -4, "big": 18446744073709551614})");
    for (const char* indentation : {"", "  ", "\t"}) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = indentation;
        EXPECT_EQ(stats::Indented(v, indentation), Json::writeString(builder, v))
            << "indentation '" << indentation << "'";
    }
    EXPECT_EQ(stats::OneLine(v), stats::Indented(v, ""));
    EXPECT_EQ(stats::OneLine(Read(R"({"rtt": 4.912, "at": [0.1, 1e-7]})")),
              R"({"at":[0.1,1e-07],"rtt":4.912})");
}

}  // namespace
