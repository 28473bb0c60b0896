// A Qt platform plugin, "korvandermarker", that does one thing: once loaded, it writes the
// loading process's capability lines to the file KORVANDER_PLUGIN_MARKER names. The window
// must never load it from a folder that a user names; the tests look for the marker.
#include <QObject>
#include <QtPlugin>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Runs as the library is loaded, before Qt looks at what it holds.
struct Marker {
    Marker() {
        const char* path = std::getenv("KORVANDER_PLUGIN_MARKER");
        if (path == nullptr) {
            return;
        }
        std::ifstream status("/proc/self/status");
        std::ofstream marker(path);
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Cap", 0) == 0) {
                marker << line << '\n';
            }
        }
        marker << "loaded\n";
    }
} marker;

}  // namespace

class MarkerPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                          "marker.json")
};

#include "MarkerPlugin.moc"
