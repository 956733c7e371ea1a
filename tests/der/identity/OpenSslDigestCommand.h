// Checksums computed by the openssl command line tool, the oracle of the
// installation and web resource tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace identitytest
{

// The first 16 hex digits, in upper case, of "openssl dgst <options> -r" over
// the file; empty when the command gives no output.
inline std::string OpenSslDigestPrefix(const std::string& options, const std::string& path)
{
    FILE* pipe = popen(("openssl dgst " + options + " -r '" + path + "'").c_str(), "r");
    char line[256] = "";
    if (!pipe || !std::fgets(line, sizeof line, pipe))
        line[0] = 0;
    if (pipe)
        pclose(pipe);
    std::string text(line, std::min<size_t>(16, std::strlen(line)));
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

} // namespace identitytest
