/*
 * Turns a URL or host text into the text of one network address. The host is cut out of the text
 * and resolved, then every result is converted and traced while the first usable one is kept. The
 * output is emptied up front, so a caller finds an empty string after a failed lookup.
 */
#include "foundation/helper/HostName.h"

#include "foundation/trace/Trace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

namespace
{

constexpr size_t kHostMax = 255;

// The host part of a URL or host text: after "://", before the port, the
// path, a query or a fragment; an IPv6 literal loses its brackets.
std::string HostPart(const char* text)
{
    const char* start = std::strstr(text, "://");
    start = start ? start + 3 : text;
    std::string host(start);
    // Brackets are handled before the search for ':', because an IPv6 literal is full of colons.
    // "[::1]:443" has its ']' at index 4, so substr(1, 3) gives "::1"; an unclosed bracket gives
    // an empty host, which is not looked up.
    if (!host.empty() && host[0] == '[')
    {
        const size_t close = host.find(']');
        return close == std::string::npos ? std::string() : host.substr(1, close - 1);
    }
    const size_t end = host.find_first_of(":/?#");
    if (end != std::string::npos)
        host.resize(end);
    return host;
}

} // namespace

char* HelperAddressToText(int family, const void* address, char* buffer, size_t size)
{
    if (!buffer || !size)
        return buffer;
    buffer[0] = 0;
    if (!address || (family != AF_INET && family != AF_INET6))
        return buffer;
    if (!inet_ntop(family, address, buffer, static_cast<socklen_t>(size)))
        buffer[0] = 0;
    if (!buffer[0] && family == AF_INET)
    {
        // The classic dotted form, when the converter gave nothing.
        const auto* b = static_cast<const unsigned char*>(address);
        const int n = std::snprintf(buffer, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        // A cut-off last number would read as a different address, so a text that does not fit is
        // dropped whole.
        if (n < 0 || static_cast<size_t>(n) >= size)
            buffer[0] = 0;
    }
    return buffer;
}

bool HelperResolveHost(const char* urlOrHost, char* address)
{
    if (!address)
        return false;
    address[0] = 0;
    if (!urlOrHost)
        return false;
    const char* afterScheme = std::strstr(urlOrHost, "://");
    // The limit counts everything after the scheme, so a short host with a 300-character path is
    // refused too.
    if (std::strlen(afterScheme ? afterScheme + 3 : urlOrHost) > kHostMax)
        return false;
    const std::string host = HostPart(urlOrHost);
    TraceWrite("Helper - Host name '%s'", host.c_str());

    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || !results)
    {
        TraceWrite("Helper - Failed to get address info for '%s'", host.c_str());
        return false;
    }
    for (const addrinfo* at = results; at; at = at->ai_next)
    {
        const void* raw = nullptr;
        if (at->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
        else if (at->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
        char text[INET6_ADDRSTRLEN + 64];
        HelperAddressToText(at->ai_family, raw, text, sizeof text);
        TraceWrite("Helper - Host address '%s'", text);
        const size_t length = std::strlen(text);
        // Once address is filled, later results are only traced.
        if (!address[0] && length && length <= HELPER_ADDRESS_TEXT_MAX)
            std::memcpy(address, text, length + 1);
    }
    freeaddrinfo(results);
    return address[0] != 0;
}
