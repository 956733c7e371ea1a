/*
 * Turns each reported test result into a grid character, a counter, a trace line and summary
 * entries, all kept in one process-wide state. TestToolReport drives the rest: with '#' it only
 * redirects tracing to the variant's own file, and with another character it draws, counts,
 * records and then switches tracing off. Paths come from one builder, which the trace and both
 * summaries share. The JUnit summary is built from the recorded results, so it has to be written
 * before the state is reset as a whole.
 */
#include "agent/TestToolReport.h"

#include "agent/ConsoleInput.h"
#include "client/CWrapperPkcs11.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceReport.h"
#include "platform/OwnerFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <unistd.h>

namespace
{

TestToolStateRecord g_state;

// One key of the console's input without waiting.
int ConsoleKey(char* key)
{
    struct pollfd waiting = {CommandConsoleInput(), POLLIN, 0};
    // The zero timeout makes this return at once; a poll error counts as no key.
    if (poll(&waiting, 1, 0) <= 0)
        return 0;
    for (;;)
    {
        const ssize_t got = read(waiting.fd, key, 1);
        if (got == 1)
            return 1;
        // A signal may interrupt the read, which is then simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

TestToolKeyReader g_keys = &ConsoleKey;

void Copy(char* target, const char* text)
{
    std::snprintf(target, kTestToolTextMax, "%s", text ? text : "");
}

// The strict comparison leaves room for the terminator: 63 characters fit, 64 do not. After this
// check Copy cannot cut a text. Null passes, as it is handled as an empty text.
bool Fits(const char* text)
{
    return !text || std::strlen(text) < kTestToolTextMax;
}

// Only absolute paths are accepted. With neither variable usable the result is empty, which makes
// TestToolBuildPath fail, so no trace or summary file is written.
std::string Base()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache && *cache == '/')
        base = cache;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        base = std::string(home) + "/.cache";
    else
        return "";
    return base + "/" + ProductIdentityPrefix() + "/test/";
}

// A text as one folder name: no separator inside it.
std::string FolderName(const char* text)
{
    std::string name = text ? text : "";
    for (char& c : name)
        if (c == '/')
            c = '_';
    // These two names would resolve to the current or the parent folder instead of a folder of
    // their own.
    if (name == "." || name == "..")
        name = "_";
    return name;
}

// Appends a line to a file of the (private) test folder, owner-only, never
// through a link.
void AppendLine(const std::string& path, const std::string& line)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

// Must agree with the switch in TestToolReport: 'X' and unknown characters count as failures in
// both.
bool CountedFailed(char result)
{
    return result != '0' && result != '_' && result != '-' && result != '?' && result != '#';
}

} // namespace

TestToolStateRecord& TestToolState()
{
    return g_state;
}

void TestToolSetKeyReader(TestToolKeyReader reader)
{
    g_keys = reader ? reader : &ConsoleKey;
}

const char* TestToolResultName(char result)
{
    switch (result)
    {
    case '#':
        return "START";
    case '?':
        return "INITIAL";
    case '0':
        return "SUCCESS";
    case '1':
        return "FAILED";
    case '2':
        return "BAD CONFIG";
    case '3':
        return "BAD ACCESS";
    case '-':
        return "UNSUPPORTED";
    case '_':
        return "SKIPPED";
    case 'X':
        return "CANCEL";
    default:
        return "UNKNOWN";
    }
}

bool TestToolBuildPath(uint64_t id, const char* name, const char* first, const char* second, char* path,
                       size_t size)
{
    if (!path || size == 0)
        return false;
    *path = '\0';
    // An early estimate without the base folder; the 32 covers the id's nine characters, the
    // separators and the terminator. The exact check on the built path follows below.
    const size_t needed = std::strlen(ProductIdentityPrefix()) + 32 + (name ? std::strlen(name) : 0) +
                          (first ? std::strlen(first) : 0) + (second ? std::strlen(second) : 0);
    std::string built = Base();
    if (built.empty() || needed >= size)
        return false;
    if (id)
    {
        char number[16];
        std::snprintf(number, sizeof number, "%.8X ", static_cast<unsigned>(id & 0xFFFFFFFFu));
        built += number;
    }
    // The name directly follows the number, so id 1 with "Sign", "RSA" and "SHA/256" ends in
    // "00000001 Sign/RSA/SHA_256/". Empty texts add no folder.
    for (const char* text : {name, first, second})
        if (text && *text)
            built += FolderName(text) + "/";
    if (built.size() >= size)
        return false;
    std::memcpy(path, built.c_str(), built.size() + 1);
    return true;
}

// Both traces are closed first and reopened only when a file was settled. If the configuration
// does not open or the folder cannot be made, the file name stays empty and tracing stays off.
void TestToolSetTrace(uint64_t id, const char* name, const char* first, const char* second)
{
    TraceOpen(nullptr);
    WrapperPkcs11().C_SetTraceFile(nullptr);
    std::string file;
    CConfig config;
    if (config.OpenLocal(1, false) == CKR_OK)
    {
        if (name && first && second)
        {
            char folder[260] = {};
            // The size passed is reduced by the length of the prefix and ".txt", so that the
            // complete file name still fits in 260 characters with its terminator.
            if (TestToolBuildPath(id, name, first, second, folder,
                                  sizeof folder - (std::strlen(ProductIdentityPrefix()) + 4)) &&
                OwnerFolderMake(folder))
                file = std::string(folder) + ProductIdentityPrefix() + ".txt";
        }
        if (!file.empty())
            config.SetString("Trace", "File", file.c_str(), false);
        else
            config.Delete("Trace", "File");
        config.Close(true);
    }
    if (!file.empty())
    {
        TraceOpen(file.c_str());
        WrapperPkcs11().C_SetTraceFile(file.c_str());
    }
}

void TestToolWriteSummary(uint64_t id, const char* name, const char* first, const char* second, char result)
{
    if (result == '?' || result == '#')
        return;
    char folder[244] = {};
    if (!TestToolBuildPath(0, nullptr, nullptr, nullptr, folder, sizeof folder) || !OwnerFolderMake(folder))
        return;
    char line[512];
    std::snprintf(line, sizeof line, "%s - %.4X '%s' '%s' '%s'\n", TestToolResultName(result),
                  static_cast<unsigned>(id & 0xFFFFFFFFu), name ? name : "", first ? first : "",
                  second ? second : "");
    AppendLine(std::string(folder) + "_summary.txt", line);
}

bool TestToolWriteJUnit()
{
    char folder[244] = {};
    if (!TestToolBuildPath(0, nullptr, nullptr, nullptr, folder, sizeof folder) || !OwnerFolderMake(folder))
        return false;
    // The map puts the suites in ascending id order, whatever order the tests ran in. It holds
    // pointers into the state's results, so nothing may be added to them while the text is built.
    std::map<uint64_t, std::vector<const TestToolResult*>> suites;
    for (const TestToolResult& result : g_state.results)
        suites[result.id].push_back(&result);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    for (const auto& [id, results] : suites)
    {
        size_t failures = 0, skipped = 0;
        std::string cases;
        for (const TestToolResult* result : results)
        {
            cases += "    <testcase classname=\"" + TraceHtmlEscape(result->name) + "\" name=\"" +
                     TraceHtmlEscape(result->first + " / " + result->second) + "\">";
            if (CountedFailed(result->result))
            {
                ++failures;
                cases += "<failure message=\"" + std::string(TestToolResultName(result->result)) + "\"/>";
            }
            else if (result->result == '_' || result->result == '-')
            {
                ++skipped;
                cases += "<skipped message=\"" + std::string(TestToolResultName(result->result)) + "\"/>";
            }
            cases += "</testcase>\n";
        }
        char head[160];
        std::snprintf(head, sizeof head,
                      "  <testsuite name=\"%.4X\" tests=\"%zu\" failures=\"%zu\" skipped=\"%zu\">\n",
                      static_cast<unsigned>(id & 0xFFFFFFFFu), results.size(), failures, skipped);
        xml += head + cases + "  </testsuite>\n";
    }
    xml += "</testsuites>\n";
    OwnerFolderLock lock(folder);
    return OwnerFileWrite(folder, "_summary.xml", reinterpret_cast<const uint8_t*>(xml.data()), xml.size(),
                          false) == 0;
}

void TestToolResetState(bool whole)
{
    if (whole)
    {
        g_state = TestToolStateRecord();
        g_state.start = HelperMillisecondsSince(0);
        return;
    }
    // The counters, results and cancel flag survive. Clearing the id makes the next report with a
    // nonzero id start a new grid block.
    g_state.id = 0;
    g_state.column = 0;
    *g_state.name = *g_state.first = *g_state.second = '\0';
}

bool TestToolIsCancelled()
{
    if (g_state.cancel)
        return true;
    // At most one waiting key is taken per call, and a key other than Q or X is consumed without
    // effect. The end of the input does not cancel.
    char key = 0;
    const int got = g_keys(&key);
    if (got <= 0)
        return false;
    g_state.cancel = key == 'Q' || key == 'X';
    return g_state.cancel;
}

bool TestToolReport(uint64_t id, const char* name, const char* first, const char* second, char result)
{
    // True stops the caller here although the cancel flag stays unset; nothing is drawn, counted
    // or recorded.
    if (!name || !Fits(name) || !Fits(first) || !Fits(second))
        return true;
    first = first ? first : "";
    second = second ? second : "";
    // The layout bit is masked away, so id 0x80000004 is traced as 0004.
    const unsigned shown = static_cast<unsigned>(id & 0xFFFFu);
    if (result == '#')
    {
        TestToolSetTrace(id, name, first, second);
        TraceWrite("TestTool - Test %.4X '%s' '%s' '%s' ...", shown, name, first, second);
        return false;
    }
    // The layout bit takes part in this comparison: 0x80000004 and 4 are different ids. The result
    // pass therefore starts again at column 0 and breaks its lines at the same places as the
    // layout pass.
    if (id != g_state.id)
    {
        g_state.id = id;
        Copy(g_state.name, name);
        *g_state.first = *g_state.second = '\0';
        g_state.column = 0;
    }
    // Lines break only between groups, never inside one, and separators count as columns. With
    // groups of 30 results the column stands at 31, 62 and 93 after three groups, so the fourth
    // begins a new line.
    if (std::strcmp(first, g_state.first) != 0)
    {
        if (g_state.column == 0)
            CommandPrint("\n\n   ");
        else if (g_state.column >= 64)
        {
            CommandPrint("\n   ");
            g_state.column = 0;
        }
        else
            CommandPrint(" ");
        Copy(g_state.first, first);
        ++g_state.column;
        *g_state.second = '\0';
    }
    Copy(g_state.second, second);
    CommandPrint("%c", result);
    ++g_state.column;
    switch (result)
    {
    case '0':
        ++g_state.success;
        break;
    case '_':
        ++g_state.skipped;
        break;
    case '-':
        ++g_state.unsupported;
        break;
    case '?':
        break;
    default:
        ++g_state.failed;
    }
    // Layout characters are left out, so the recorded results match the four counters.
    if (result != '?')
        g_state.results.push_back({id & 0xFFFFFFFFu, name, first, second, result});
    TraceWrite("TestTool - Test %.4X '%s' '%s' '%s' ... %s (%c)", shown, name, first, second,
               TestToolResultName(result), result);
    TestToolWriteSummary(id, name, first, second, result);
    // Has to follow the trace line above, which would otherwise miss the variant's own file.
    TestToolSetTrace(0, nullptr, nullptr, nullptr);
    // Cancelling is checked last, so the variant just finished is already counted and written.
    return TestToolIsCancelled();
}
