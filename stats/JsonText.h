#pragma once

// JSON text as every face writes it: jsoncpp's layout, with each number in the shortest text
// that reads back as the same number (jsoncpp's writer gives 17 digits: 4.9119999999999999).
#include <json/value.h>

#include <string>
#include <string_view>

namespace stats {

// The shortest decimal text that reads back as `value` (std::to_chars): 4.912, 1e-07, and 5.0
// for a whole number (a real, as jsoncpp writes it);
// null for NaN and +-1e+9999 for the infinities, as jsoncpp writes them.
std::string NumberText(double value);

// A JSON value on one line, without a line end.
std::string OneLine(const Json::Value& value);

// The value laid out as jsoncpp's StreamWriterBuilder lays it out with this indentation (the
// window's saved report), without a line end.
std::string Indented(const Json::Value& value, std::string_view indentation);

}  // namespace stats
