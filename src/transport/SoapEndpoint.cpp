/*
 * Splits a URL into host, port and path for the SOAP clients, checks header text for line breaks,
 * and formats the value of the Host header.
 */
#include "transport/SoapEndpoint.h"

#include <cstdlib>

SoapEndpoint SoapEndpoint::parse(const std::string& url) {
    SoapEndpoint e;
    e.url = url;
    size_t start = 0;
    const size_t slashes = url.find("//");
    if (slashes != std::string::npos) {
        e.secure = url.find("https://") != std::string::npos;
        start = slashes + 2;
    }
    size_t end = url.find('/', start);
    if (end == std::string::npos) end = url.size();

    size_t portSearch = start;
    size_t hostBegin = start;
    size_t hostEnd = std::string::npos;
    if (start < end && url[start] == '[') {
        const size_t close = url.find(']', start);
        if (close == std::string::npos || close > end) return e;
        hostBegin = start + 1;
        hostEnd = close;
        portSearch = close + 1;
    }
    // The port belongs to the authority: a ":" further on (in the path) is no port.
    const size_t colon = url.find(':', portSearch);
    if (colon == std::string::npos || colon > end) return e;
    if (hostEnd == std::string::npos) hostEnd = colon;
    else if (colon != hostEnd + 1) return e;

    e.host = url.substr(hostBegin, hostEnd - hostBegin);
    // atoi reads the leading digits and gives 0 when none follow the colon, so "host:/p" is valid
    // with port 0.
    e.port = std::atoi(url.c_str() + colon + 1);
    e.path = url.substr(end);
    e.valid = true;
    return e;
}

bool soapHeaderTextIsSafe(const std::string& text) {
    return text.find_first_of("\r\n", 0, 3) == std::string::npos;  // CR, LF and NUL
}

std::string soapHostHeaderText(const std::string& host) {
    // Any colon means an IPv6 literal here, because parse keeps the port out of the host.
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}
