/*
 * Converts a session between memory and text in both directions. ReadSession goes line by line and
 * pairs each response with the command just before it.
 */
#include "cardsim/RecordedSession.h"

#include <cctype>
#include <sstream>

namespace cardsim
{

std::string WriteSession(const Bytes& atr, const std::vector<Exchange>& exchanges)
{
    std::string out = "# ATR " + ToHex(atr, true) + "\n";
    for (const Exchange& exchange : exchanges)
    {
        out += ToHex(exchange.command, true) + "\n";
        out += "< " + ToHex(exchange.response, true) + "\n";
    }
    return out;
}

bool ReadSession(const std::string& text, Bytes& atr, std::vector<Exchange>& exchanges)
{
    atr.clear();
    exchanges.clear();
    std::istringstream lines(text);
    std::string line;
    // A second response to the same command fails like one that comes before any command. The
    // output arguments then keep what was read up to that line.
    bool open = false; // a command waits for its response
    while (std::getline(lines, line))
    {
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos)
            continue;
        const std::string rest = line.substr(start);
        if (std::isxdigit(static_cast<unsigned char>(rest[0])))
        {
            // The response stays empty until its line comes; if another command follows first it
            // remains empty, which ReplayReader answers with CKR_DEVICE_ERROR.
            exchanges.push_back({FromHex(rest), {}});
            open = true;
        }
        else if (rest[0] == '<')
        {
            if (!open)
                return false;
            exchanges.back().response = FromHex(rest.substr(1));
            open = false;
        }
        else if (rest.compare(0, 5, "# ATR") == 0)
            atr = FromHex(rest.substr(5));
    }
    return true;
}

} // namespace cardsim
