/*
 * Runs an external program named in the configuration and takes a number back from it, and looks
 * up a file extension in a configured list. A run resolves the program path, creates an empty
 * result file, starts the program with that file's path as the last argument, polls until it ends
 * and then reads the digits. The result file has to exist before the start and is read only after
 * the program has ended. Nothing is kept between calls.
 */
#include "foundation/helper/Utility.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/trace/Trace.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

constexpr size_t kPathSize = 260;
// Sixty polls of 999 ms.
constexpr long kWaitLimitMs = 60L * 999;
constexpr long kPollMs = 10;

// The program path of [Utility] <name>, or empty.
std::string UtilityPath(const char* name)
{
    char value[kPathSize] = "";
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK ||
        config.GetString(helper_settings::kUtilitySection, name, value, sizeof value, false) != CKR_OK)
        return {};
    std::string path = value;
    if (path.empty())
        return {};
    // Only a bare name gets the install folder in front; a value holding either kind of slash
    // keeps its own path.
    if (path.find_first_of("/\\") == std::string::npos)
    {
        const char* product = HelperProductName();
        char folder[kPathSize];
        if (!product || !*product || OsGetInstallFolder(folder, sizeof folder) == 0)
            return {};
        path = std::string(folder) + HelperProductPrefix() + "/" + path;
        if (path.size() >= kPathSize)
            return {};
    }
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// Makes the result file new and owner-only, so that nothing planted under
// its (predictable) name can be read as the answer.
bool CreateResultFile(const std::string& path)
{
    // A leftover file has to go first because O_EXCL makes open fail on an existing name. A file
    // that appears between the two calls therefore makes the creation fail.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void SleepMs(long ms)
{
    // 10 ms becomes 0 s and 10000000 ns. After a signal, nanosleep has written the remaining time
    // back, so the loop sleeps only the rest.
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

// Starts the program with the argument vector and waits for its end; false
// when it cannot be started or had to be stopped.
bool RunAndWait(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // The vector borrows the strings' memory, so program and arguments must stay unchanged until
    // the start is done.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int rc = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
    {
        TraceWrite("Helper - Failed to start utility '%s' (%d)", program.c_str(), rc);
        return false;
    }
    // Only the requested pauses are counted: after 5994 pauses of 10 ms the sum is 59940 and the
    // limit is reached.
    for (long waited = 0;; waited += kPollMs)
    {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) || WIFSIGNALED(status);
        if (done < 0 && errno != EINTR)
            return false;
        if (waited >= kWaitLimitMs)
            break;
        SleepMs(kPollMs);
    }
    TraceWrite("Helper - Utility '%s' did not finish", program.c_str());
    kill(child, SIGKILL);
    int status = 0;
    // Collects the killed child, which would otherwise stay in the process table as a zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return false;
}

// The leading decimal digits (at most 8) of the file; false when it does not
// begin with a digit.
bool ReadNumber(const std::string& path, uint64_t* number)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[9] = "";
    ssize_t got;
    while ((got = read(fd, text, 8)) < 0 && errno == EINTR)
    {
    }
    close(fd);
    uint64_t value = 0;
    ssize_t digits = 0;
    // "42 ok" gives 42. A failed read leaves got at -1, so no digit is counted and the result is
    // false.
    while (digits < got && text[digits] >= '0' && text[digits] <= '9')
        value = value * 10 + static_cast<uint64_t>(text[digits++] - '0');
    if (digits == 0)
        return false;
    if (number)
        *number = value;
    return true;
}

} // namespace

bool HelperRunUtility(const char* name, const char* first, const char* second, uint64_t* number)
{
    if (!name || !*name)
        return false;
    const std::string program = UtilityPath(name);
    if (program.empty())
        return false;
    char result[kPathSize];
    if (!HelperTempFileName("res", result, sizeof result) || !CreateResultFile(result))
    {
        TraceWrite("Helper - No result file for utility '%s'", name);
        return false;
    }
    std::vector<std::string> arguments;
    if (first)
        arguments.emplace_back(first);
    if (second)
        arguments.emplace_back(second);
    arguments.emplace_back(result);
    const bool ran = RunAndWait(program, arguments);
    const bool answered = ran && ReadNumber(result, number);
    // Deleted after a failed run as well, so no result file is left behind.
    unlink(result);
    return answered;
}

bool HelperHasViewer(const char* extension)
{
    if (!extension || !*extension)
        return false;
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    char list[helper_settings::kViewHasViewer.room] = "";
    CSettingsReader(&config).Text(helper_settings::kViewHasViewer, list, sizeof list);
    const size_t length = std::strlen(extension);
    for (const char* at = list; *at;)
    {
        const char* end = std::strchr(at, ';');
        const size_t itemLength = end ? static_cast<size_t>(end - at) : std::strlen(at);
        // Whole items are compared, so ".htm" does not match ".html"; an item longer than 15
        // characters is passed over.
        if (itemLength <= 15 && itemLength == length && std::strncmp(at, extension, length) == 0)
            return true;
        if (!end)
            break;
        at = end + 1;
    }
    return false;
}
