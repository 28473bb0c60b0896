/*
 * Turns a jsoncpp value into text, on one line or indented, through a small recursive writer.
 * OneLine and Indented each make a fresh Writer, which walks the tree, appends to one string and
 * carries the current indentation along. Scalar writes the leaves and the empty containers, and
 * hands real numbers to NumberText.
 */
#include "stats/JsonText.h"

#include <json/writer.h>

#include <charconv>
#include <cmath>

namespace stats {
namespace {

bool IsFilledContainer(const Json::Value& v) {
    return (v.isArray() || v.isObject()) && !v.empty();
}

std::string Quoted(const std::string& text) {
    return Json::valueToQuotedString(text.c_str());
}

// Value sends an array or object here only when it is empty, so a bare [] or {} says all there is.
std::string Scalar(const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue:
            return "null";
        case Json::intValue:
            return std::to_string(v.asLargestInt());
        case Json::uintValue:
            return std::to_string(v.asLargestUInt());
        case Json::realValue:
            return NumberText(v.asDouble());
        case Json::stringValue:
            return Quoted(v.asString());
        case Json::booleanValue:
            return v.asBool() ? "true" : "false";
        case Json::arrayValue:
            return "[]";
        case Json::objectValue:
            break;
    }
    return "{}";
}

class Writer {
  public:
    explicit Writer(std::string_view indentation) : unit(indentation) {}

    void Value(const Json::Value& v) {
        if (!IsFilledContainer(v)) {
            out += Scalar(v);
            return;
        }
        const bool object = v.isObject();
        out += object ? '{' : '[';
        // The indentation grows by one unit on entry and shrinks by the same on exit, so the two
        // must balance around the recursion. With an empty unit it stays empty and NewLine adds
        // nothing.
        depth += unit;
        bool first = true;
        const auto names = object ? v.getMemberNames() : std::vector<std::string>();
        for (Json::ArrayIndex i = 0; i < (object ? names.size() : v.size()); ++i) {
            if (!first) {
                out += ',';
            }
            first = false;
            NewLine();
            const Json::Value& child = object ? v[names[i]] : v[i];
            if (object) {
                out += Quoted(names[i]) + (unit.empty() ? ":" : " : ");
                if (IsFilledContainer(child)) {
                    NewLine();  // jsoncpp puts a member's array or object on a line of its own
                }
            }
            Value(child);
        }
        depth.resize(depth.size() - unit.size());
        NewLine();
        out += object ? '}' : ']';
    }

    std::string out;

  private:
    void NewLine() {
        if (!unit.empty()) {
            out += '\n' + depth;
        }
    }

    const std::string unit;
    std::string depth;
};

}  // namespace

std::string NumberText(double value) {
    if (std::isnan(value)) {
        return "null";
    }
    if (std::isinf(value)) {
        return value > 0 ? "1e+9999" : "-1e+9999";
    }
    char text[32];
    // to_chars writes no terminating zero, so the string is cut at result.ptr. The shortest text
    // of a double takes at most 24 characters, which is why the error code needs no check.
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string number(text, result.ptr);
    // A whole number keeps its ".0", as jsoncpp writes it: a reader still gets a real.
    if (number.find_first_of(".e") == std::string::npos) {
        number += ".0";
    }
    return number;
}

std::string OneLine(const Json::Value& value) {
    Writer writer("");
    writer.Value(value);
    return writer.out;
}

std::string Indented(const Json::Value& value, std::string_view indentation) {
    Writer writer(indentation);
    writer.Value(value);
    return writer.out;
}

}  // namespace stats
