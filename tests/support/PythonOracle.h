// Runs a small python3 script on a file and returns what it prints: real
// parsers (json, html.parser) as oracles for the files our writers produce.
#pragma once

#include <cstdio>
#include <string>

namespace pythonoracle
{

// The script's standard output; "ERROR" when python3 cannot be started or
// the script fails.  The script gets the file path as sys.argv[1].
inline std::string Run(const std::string& script, const std::string& path)
{
    auto quote = [](const std::string& text)
    {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const std::string command = "python3 -c " + quote(script) + " " + quote(path) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "ERROR";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    return pclose(pipe) == 0 ? out : "ERROR";
}

// The members of a JSON object file as lines "<key hex> <value hex>\n", the
// value as its text (numbers in digits, true and false in lower case), the
// key and value in UTF-8; "ERROR" when the file is not valid JSON.
inline std::string JsonMembers(const std::string& path)
{
    return Run("import json,sys\n"
               "o=json.load(open(sys.argv[1],encoding='utf-8'))\n"
               "for k,v in o.items():\n"
               "  t=('true' if v else 'false') if isinstance(v,bool) else str(v)\n"
               "  print(k.encode().hex(),t.encode().hex())\n",
               path);
}

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace pythonoracle
