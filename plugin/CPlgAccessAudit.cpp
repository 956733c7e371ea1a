// The audit file of the access checks ([Plugin] Audit, read at
// Initialize): "path" writes a line for every refused request, "1,path" for
// every request, and with the flag 2 ("3,path") the lines of writes carry
// their values, secrets as "********".  A line:
//   [pid:tid] hh.mm.ss.mmm <page origin>,<kind>,<name>,ALLOWED|BLOCKED[ <value>]
// The file is
// opened for each line and appended to; a line that cannot be written is
// lost silently.
#include "plugin/CPlg.h"

#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// Flags of the audit setting.
constexpr unsigned kAuditAllowed = 1;
constexpr unsigned kAuditValues = 2;
// What of a name and of a value a line keeps.
constexpr size_t kAuditName = 32;
constexpr size_t kAuditValue = 65536;

const char* const kKindWords[4] = {"GetProperty", "SetProperty", "EnumProperty", "Invoke"};

// Bytes that would break the line (or, in names, its fields) become '?'.
std::string Sanitised(const char* text, size_t most, bool name)
{
    std::string out;
    const size_t length = strnlen(text, most + 1);
    for (size_t i = 0; i < length && i < most; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c >= 0x80 || (name && c == ',') ? '?' : static_cast<char>(c);
    }
    if (name && length > most)
        out += "...";
    return out;
}

} // namespace

void CPlg::WriteAudit(int kind, const char* name, const char* value, bool blocked)
{
    if (m_audit.size() <= 2 || kind < PLG_ACCESS_GET || kind > PLG_ACCESS_INVOKE)
        return;
    unsigned flags = 0;
    const char* path = m_audit.c_str();
    if (path[0] >= '0' && path[0] <= '9' && path[1] == ',')
    {
        flags = static_cast<unsigned>(path[0] - '0');
        path += 2;
    }
    if (!blocked && !(flags & kAuditAllowed))
        return;
    const uint32_t clock = TraceClockMilliseconds();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%.4u:%.4u] %.2u.%.2u.%.2u.%.3u", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(syscall(SYS_gettid)), clock / 3600000 % 100, clock / 60000 % 60,
                  clock / 1000 % 60, clock % 1000);
    const char* origin = AccessOrigin();
    std::string line = std::string(stamp) + " " + (origin ? origin : "") + "," + kKindWords[kind] + "," +
                       Sanitised(name ? name : "", kAuditName, true) + "," +
                       (blocked ? "BLOCKED" : "ALLOWED");
    if ((flags & kAuditValues) && value)
        // A secret's value never reaches the file, as it never reaches the
        // trace.
        line +=
            " " + (IsSecretName(name, true) ? std::string("********") : Sanitised(value, kAuditValue, false));
    line += "\n";
    if (FILE* file = std::fopen(path, "ab"))
    {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}
