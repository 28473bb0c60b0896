/*
 * Builds the HTML page that lists the targets, escaping each text for the place it lands in. Html
 * covers page text and quoted attributes, UrlPart covers a query value, and LandingPage puts the
 * pieces together in the order the targets are given.
 */
#include "cli/LandingPage.h"

#include <cctype>

namespace cli {
namespace {

std::string Html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string UrlPart(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because a negative char would be out of range for isalnum
    // and would index before the hex table. A colon, 0x3A, becomes %3A, so "::1" is written
    // "%3A%3A1".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string LandingPage(const std::vector<RunInfo>& targets, bool probes) {
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>korvander-cli</title>"
        "</head><body>\n<h1>korvander-cli</h1>\n<p><a href=\"/metrics\">Metrics</a></p>\n"
        "<h2>Targets</h2>\n<ul>\n";
    // The target is encoded for the URL first and for HTML second, the reverse of the order in
    // which a browser undoes them. An empty list gives an empty "Targets" section.
    for (const RunInfo& info : targets) {
        page += "<li>" + Html(info.target) + " (" + Html(info.address) + ", " + Html(info.family) +
                ")" +
                (probes ? " <a href=\"/probe?target=" + Html(UrlPart(info.target)) + "\">probe</a>"
                        : std::string()) +
                "</li>\n";
    }
    return page + "</ul>\n" +
           (probes ? "<p>/probe?target=HOST[&amp;count=N&amp;size=S]: a short burst to any "
                     "HOST, its series alone.</p>\n"
                   : std::string()) +
           "</body></html>\n";
}

}  // namespace cli
