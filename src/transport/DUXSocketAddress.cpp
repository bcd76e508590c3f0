// Address helpers of the crypto library.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/DUXCrypto.h"

// Resolves with getaddrinfo and copies the first IPv4 or IPv6 result that fits in
// sockaddr_storage, then writes the port in network order. It returns false when nothing
// qualifies, and in that case the address is left untouched.
bool DUXCrypto::VSK_ResolveAddress(const char* host, uint32_t port, sockaddr_storage* address) {
    if (!host || !address || port > 65535) return false;
    std::string name(host);
    // Brackets as used in URL authorities are stripped, so "[::1]" resolves as "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the port comes only from the argument.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    for (addrinfo* ai = found; ai && !ok; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ai->ai_addrlen > sizeof *address) continue;
        std::memset(address, 0, sizeof *address);
        std::memcpy(address, ai->ai_addr, ai->ai_addrlen);
        if (ai->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(static_cast<uint16_t>(port));
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}

bool DUXCrypto::VSK_ResolveAddressFromURI(const char* url, sockaddr_storage* address) {
    if (!url) return false;
    std::string text(url);
    size_t scheme = text.find("://");
    if (scheme == std::string::npos) return false;
    // Only the exact lower-case scheme "https" selects 443; every other scheme, "HTTPS" included,
    // gets 80.
    bool secure = text.compare(0, scheme, "https") == 0;
    size_t start = scheme + 3;
    size_t end = text.find('/', start);
    std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string host = authority;
    uint32_t port = secure ? 443 : 80;
    size_t bracket = authority.find(']');
    // The port colon is searched for after any closing bracket, so the colons inside an IPv6
    // literal are skipped: "[::1]:8443" gives host "[::1]" and port 8443.
    size_t colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        // An empty or non-numeric port parses as 0 and is refused, so "host:/x" fails rather than
        // falling back to the default port.
        long value = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
        if (value <= 0 || value > 65535) return false;
        port = static_cast<uint32_t>(value);
    }
    if (host.empty()) return false;
    return VSK_ResolveAddress(host.c_str(), port, address);
}

uint32_t DUXCrypto::VSK_GetAddressPort(const sockaddr_storage* address) {
    if (address->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

// 1025 bytes is more than any IPv4 or IPv6 text form needs; other families leave the buffer empty
// and return "".
std::string DUXCrypto::VSK_GetAddressAsText(const sockaddr_storage* address) {
    char text[1025] = {0};
    if (address->ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// Returns 0 for families other than IPv4 and IPv6.
uint32_t DUXCrypto::VSK_GetAddressLength(const sockaddr_storage* address) {
    if (address->ss_family == AF_INET) return sizeof(sockaddr_in);
    if (address->ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}
