#pragma once

// --metrics-listen's address: read from its text, and the socket the server listens on.
#include <cstdint>
#include <string>

namespace cli {

// ADDR:PORT: a dotted IPv4 address or a bracketed IPv6 one ([::1]:9474), and a port from 1.
struct ListenAddress {
    std::string address;  // without the brackets
    uint16_t port = 0;
    int family = 0;  // AF_INET, AF_INET6
    // As the user wrote it: "127.0.0.1:9474", "[::1]:9474".
    std::string Text() const;
};
bool ParseListenAddress(const std::string& text, ListenAddress* out);

// The server's listening socket, bound and listening here so that the user is told why the
// address cannot be served (the server's own failure does not say): a broadcast or multicast
// address no client can connect to, one not of this host, a port taken. -1 with *error.
int OpenListener(const ListenAddress& listen, std::string* error);

}  // namespace cli
