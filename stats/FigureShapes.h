#pragma once

// The figures that are more than a number, as the table of figures (stats/Figures.cpp) reads
// and words them: the run's parameters, the offsets, the bit positions, the quoted damage.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stats/Figures.h"

namespace stats {

using Offsets = std::vector<std::pair<uint32_t, uint64_t>>;

bool Started(const ReportMeta& meta);
// "ended by error limit", or "running".
std::string EndedByText(const FigureInput& in);
// "count 4, size 100; socket auto": the parameters that differ from their defaults, then the
// socket asked for.
std::string ParametersText(const FigureInput& in);
Json::Value ParametersJson(const RunParameters& p);
// {"11010": 3, ...}
Json::Value StatusCodesJson(const Summary& s);
// " 17 x3, 18 x2", or " -" for none.
std::string OffsetList(const Offsets& offsets);
// [[offset, count], ...]
Json::Value OffsetsJson(const Offsets& offsets);
Json::Value BitPositionsJson(const Summary::Corruption& c);
// " 0 0 0 7 0 0 0 0"
std::string BitPositionsText(const FigureInput& in);
Json::Value QuotedDamageJson(const Summary::Corruption& c);
// "3, as quoted by 198.51.100.10 (2, 2 bytes, 1 bits) 198.51.100.11 (1, 2 bytes, 9 bits)"
std::string QuotedDamageText(const FigureInput& in);

}  // namespace stats
