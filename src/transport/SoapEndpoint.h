// Where an HTTP/SOAP client sends its request, read from its URL.
#pragma once

#include <cstdint>
#include <string>

struct SoapEndpoint {
    std::string path;  // from the first "/" after the authority, "/" included
    std::string host;
    int32_t port = 0;
    std::string url;
    bool secure = false;
    bool valid = false;

    // The authority is what follows "//" (the whole URL when there is none);
    // a host without ":" and a port is refused (valid stays false and host,
    // path and port stay empty). "https://" anywhere makes the endpoint
    // secure. A bracketed IPv6 literal keeps its colons out of the port search.
    static SoapEndpoint parse(const std::string& url);
};

// A request line or header may not carry a line break of its own.
bool soapHeaderTextIsSafe(const std::string& text);

// The host as a Host header writes it: an IPv6 literal goes back in brackets.
std::string soapHostHeaderText(const std::string& host);
