/*
 * Parses YAML text with yaml-cpp into the plain strings of a ConfigText, so no YAML type crosses
 * the exported function at the end. It checks shape only: which nodes must be maps, lists or
 * single values, and which top-level keys exist. Whether a setting's name or value makes sense is
 * left to the caller, LoadConfig. Top walks the root and hands each part to Entry or Scalars, and
 * Read turns yaml-cpp's exceptions into the same false and *error.
 */
#include "cli/ConfigModule.h"

#include <yaml-cpp/yaml.h>

namespace cli {
namespace {

std::string Where(const YAML::Node& node, const std::string& path) {
    const YAML::Mark mark = node.Mark();
    return (mark.line >= 0 ? "line " + std::to_string(mark.line + 1) + ": " : std::string()) + path;
}

// A map of scalars, each value kept as written.
bool Scalars(const YAML::Node& node, const std::string& path, ConfigPairs* out,
             std::string* error) {
    if (!node.IsMap()) {
        *error = Where(node, path) + " is not a map of keys and values";
        return false;
    }
    for (const auto& pair : node) {
        // A key that is itself a list or map cannot become a string; yaml-cpp throws then, and
        // Read reports it.
        const std::string key = pair.first.as<std::string>();
        // A key with nothing after it is a null node, not a scalar, so it is refused here rather
        // than read as an empty string.
        if (!pair.second.IsScalar()) {
            *error = Where(pair.second, path + "." + key) + " is not a single value";
            return false;
        }
        out->emplace_back(key, pair.second.as<std::string>());
    }
    return true;
}

bool Entry(const YAML::Node& node, const std::string& path, ConfigEntry* entry,
           std::string* error) {
    // Kept without a line number, for the messages Check writes later when the YAML nodes are
    // gone.
    entry->where = path;
    if (!node.IsMap()) {
        *error = Where(node, path) + " is not a map of keys and values";
        return false;
    }
    for (const auto& pair : node) {
        const std::string key = pair.first.as<std::string>();
        if (key == "labels") {
            // Set before the map is read, so an empty labels map still counts as given.
            entry->hasLabels = true;
            if (!Scalars(pair.second, path + ".labels", &entry->labels, error)) {
                return false;
            }
        } else if (!pair.second.IsScalar()) {
            *error = Where(pair.second, path + "." + key) + " is not a single value";
            return false;
        } else {
            entry->settings.emplace_back(key, pair.second.as<std::string>());
        }
    }
    return true;
}

bool Top(const YAML::Node& root, ConfigText* out, std::string* error) {
    // An empty document, or one with comments alone, is a valid configuration: *out keeps its
    // initial values.
    if (root.IsNull()) {
        return true;
    }
    if (!root.IsMap()) {
        *error = Where(root, "the file") +
                 " is not a map of the keys defaults, targets, probe, "
                 "accept and listen";
        return false;
    }
    for (const auto& pair : root) {
        const std::string key = pair.first.as<std::string>();
        const YAML::Node& value = pair.second;
        if (key == "defaults") {
            if (!Entry(value, key, &out->defaults, error)) {
                return false;
            }
        } else if (key == "targets") {
            if (!value.IsSequence()) {
                *error = Where(value, key) + " is not a list";
                return false;
            }
            for (size_t i = 0; i < value.size(); ++i) {
                // The entry is added first and filled in place; nothing else is appended while
                // Entry holds the pointer to it, so the pointer stays valid.
                out->targets.emplace_back();
                // Counted from 1 for the reader: the first list item is "targets[1]".
                const std::string path = "targets[" + std::to_string(i + 1) + "]";
                if (!Entry(value[i], path, &out->targets.back(), error)) {
                    return false;
                }
            }
        } else if (key == "probe" || key == "accept") {
            if (!Scalars(value, key, key == "probe" ? &out->probe : &out->accept, error)) {
                return false;
            }
        } else if (key == "listen") {
            if (!value.IsScalar()) {
                *error = Where(value, key) + " is not a single ADDR:PORT";
                return false;
            }
            out->listen = value.as<std::string>();
            out->hasListen = true;
        } else {
            *error = Where(pair.first, "'" + key) +
                     "' is not a key of the file (defaults, targets, probe, accept, listen)";
            return false;
        }
    }
    return true;
}

// Catches here what yaml-cpp throws, both for malformed text in Load and for failed conversions
// under Top. *out may be partly filled on failure, so the caller must discard it.
bool Read(const std::string& text, ConfigText* out, std::string* error) {
    try {
        return Top(YAML::Load(text), out, error);
    } catch (const YAML::Exception& e) {
        *error = e.what();
        return false;
    }
}

}  // namespace
}  // namespace cli

// C linkage keeps the name unmangled and the visibility attribute keeps it exported, so it can be
// looked up at run time. The parameters are still C++ types, so both sides must be built with the
// same standard library ABI and ConfigText layout.
extern "C" __attribute__((visibility("default"))) bool korvander_cli_read_config(
    const std::string& text, cli::ConfigText* out, std::string* error) {
    return cli::Read(text, out, error);
}
