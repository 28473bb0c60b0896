#pragma once

// The JSON keys the table of figures (stats/Figures.h) gives a face and those an object holds, as
// paths ("corruption.offsets"), so a test holds a face's JSON to the table.
#include <json/value.h>

#include <set>
#include <string>
#include <string_view>

#include "stats/Figures.h"

namespace figure_keys {

// The table's figures of `face`, their paths less `prefix`.
inline std::set<std::string> TablePaths(unsigned face, std::string_view prefix = {}) {
    std::set<std::string> paths;
    for (const stats::Figure& f : stats::Figures()) {
        std::string_view name = f.name;
        if ((f.faces & face) != 0 && name.starts_with(prefix)) {
            paths.emplace(name.substr(prefix.size()));
        }
    }
    return paths;
}

// The paths of `v`'s members, into its objects but not into a member `whole` names (a figure
// that is a list or an object of its own).
inline std::set<std::string> JsonPaths(const Json::Value& v, const std::set<std::string>& whole,
                                       const std::string& at = {}) {
    std::set<std::string> paths;
    for (const std::string& name : v.getMemberNames()) {
        const std::string path = at + name;
        const Json::Value& member = v[name];
        if (whole.count(path) == 0 && member.isObject() && !member.empty()) {
            paths.merge(JsonPaths(member, whole, path + "."));
        } else {
            paths.insert(path);
        }
    }
    return paths;
}

}  // namespace figure_keys
