#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

pid_t ProcessStart(const char* path, const std::vector<std::string>& arguments)
{
    if (!path || !*path)
        return -1;
    try
    {
        std::vector<std::string> words;
        words.reserve(arguments.size() + 1);
        words.emplace_back(path);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int error = posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ);
        if (error != 0)
        {
            errno = error;
            return -1;
        }
        return pid;
    }
    catch (...)
    {
        return -1;
    }
}

namespace
{
// The caller's environment with the entries replaced or added.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& entries)
{
    std::vector<std::string> merged;
    for (char** variable = environ; variable && *variable; ++variable)
    {
        const std::string_view current(*variable);
        const std::string_view name = current.substr(0, current.find('='));
        const bool replaced =
            std::any_of(entries.begin(), entries.end(),
                        [&](const std::string& entry)
                        { return std::string_view(entry).substr(0, entry.find('=')) == name; });
        if (!replaced)
            merged.emplace_back(current);
    }
    merged.insert(merged.end(), entries.begin(), entries.end());
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}
} // namespace

pid_t ProcessStartWith(const char* path, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string* input)
{
    if (!path || !*path)
        return -1;
    if (input && input->size() > PIPE_BUF)
    {
        errno = EINVAL;
        return -1;
    }
    int pipeEnds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    bool haveActions = false;
    try
    {
        std::vector<std::string> words;
        words.reserve(arguments.size() + 1);
        words.emplace_back(path);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> variables = MergedEnvironment(environment);
        std::vector<char*> argv = Pointers(words);
        std::vector<char*> envp = Pointers(variables);
        if (input)
        {
            // The whole input goes into the pipe before the program runs,
            // and the caller's writing end is closed at once: no write can
            // block or meet a reader that is gone.
            if (pipe2(pipeEnds, O_CLOEXEC) != 0)
                return -1;
            const ssize_t written = input->empty() ? 0 : write(pipeEnds[1], input->data(), input->size());
            close(pipeEnds[1]);
            pipeEnds[1] = -1;
            if (written != static_cast<ssize_t>(input->size()))
            {
                close(pipeEnds[0]);
                errno = EIO;
                return -1;
            }
            if (posix_spawn_file_actions_init(&actions) != 0)
            {
                close(pipeEnds[0]);
                return -1;
            }
            haveActions = true;
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
        }
        pid_t pid = -1;
        const int error =
            posix_spawn(&pid, path, haveActions ? &actions : nullptr, nullptr, argv.data(), envp.data());
        if (haveActions)
            posix_spawn_file_actions_destroy(&actions);
        if (pipeEnds[0] >= 0)
            close(pipeEnds[0]);
        if (error != 0)
        {
            errno = error;
            return -1;
        }
        return pid;
    }
    catch (...)
    {
        if (haveActions)
            posix_spawn_file_actions_destroy(&actions);
        if (pipeEnds[0] >= 0)
            close(pipeEnds[0]);
        errno = ENOMEM;
        return -1;
    }
}

bool ProcessStartDetached(const char* path, const std::vector<std::string>& arguments)
{
    ProcessLaunchOptions options;
    options.closeHandles = false;
    return ProcessLaunch(path, arguments, options) > 0;
}

namespace
{
// Reads a reaped child's status; false for a child that did not exit itself.
bool ExitCodeOf(int status, int* exitCode)
{
    if (WIFEXITED(status))
    {
        if (exitCode)
            *exitCode = WEXITSTATUS(status);
        return true;
    }
    if (WIFSIGNALED(status) && exitCode)
        *exitCode = 128 + WTERMSIG(status);
    return false;
}
} // namespace

bool ProcessWait(pid_t pid, int timeoutMilliseconds, int* exitCode)
{
    if (pid <= 0)
        return false;
    int status = 0;
    if (timeoutMilliseconds < 0)
    {
        pid_t done;
        do
            done = waitpid(pid, &status, 0);
        while (done < 0 && errno == EINTR);
        return done == pid && ExitCodeOf(status, exitCode);
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // Short sleeps, so that a quick program is not kept waiting long.
    for (;;)
    {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return ExitCodeOf(status, exitCode);
        if (done < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool ProcessListIds(std::vector<pid_t>& ids)
{
    ids.clear();
    DIR* folder = opendir("/proc");
    if (!folder)
        return false;
    try
    {
        while (const dirent* entry = readdir(folder))
        {
            const char* name = entry->d_name;
            if (*name < '1' || *name > '9')
                continue;
            char* end = nullptr;
            const long id = std::strtol(name, &end, 10);
            if (*end == 0 && id > 0)
                ids.push_back(pid_t(id));
        }
    }
    catch (...)
    {
        closedir(folder);
        return false;
    }
    closedir(folder);
    std::sort(ids.begin(), ids.end());
    return true;
}

bool ProcessGetPath(pid_t pid, std::string& path)
{
    path.clear();
    if (pid <= 0)
        return false;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    // A full buffer may mean a cut path: no answer rather than a wrong one.
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return false;
    path.assign(buffer, size_t(length));
    return true;
}

pid_t ProcessCurrentId()
{
    return getpid();
}

// ---- Launching without a child to reap -------------------------------------------

namespace
{
// Everything the children need, prepared before fork: only async-signal-safe
// calls happen between fork and exec.
struct LaunchPlan
{
    std::string path;
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::vector<std::string> environment;
    std::vector<char*> envp;
    std::vector<gid_t> groups;
    int descriptorLimit = 1024;
};

bool PrepareUser(const ProcessLaunchOptions& options, LaunchPlan& plan)
{
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? size_t(bufferSize) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(options.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    {
        // A user without an entry still runs, with just its primary group.
        plan.groups.assign(1, options.gid);
    }
    else
    {
        int count = 64;
        plan.groups.resize(size_t(count));
        if (getgrouplist(found->pw_name, options.gid, plan.groups.data(), &count) < 0)
        {
            plan.groups.resize(size_t(count));
            if (getgrouplist(found->pw_name, options.gid, plan.groups.data(), &count) < 0)
                count = 0;
        }
        plan.groups.resize(size_t(count));
        if (plan.groups.empty())
            plan.groups.assign(1, options.gid);
    }
    if (!options.userEnvironment)
        return true;
    // The caller's environment, with the user's own identity variables.
    for (char** variable = environ; variable && *variable; ++variable)
    {
        const std::string_view text(*variable);
        if (text.starts_with("HOME=") || text.starts_with("USER=") || text.starts_with("LOGNAME="))
            continue;
        plan.environment.emplace_back(text);
    }
    if (found)
    {
        plan.environment.push_back(std::string("HOME=") + found->pw_dir);
        plan.environment.push_back(std::string("USER=") + found->pw_name);
        plan.environment.push_back(std::string("LOGNAME=") + found->pw_name);
    }
    for (std::string& variable : plan.environment)
        plan.envp.push_back(variable.data());
    plan.envp.push_back(nullptr);
    return true;
}

// In the grandchild: marks every descriptor above standard error
// close-on-exec, so that the exec drops them but the report pipe still works
// until then.
void MarkDescriptorsCloseOnExec(int limit)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0)
        return;
#endif
    for (int fd = 3; fd < limit; ++fd)
    {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void WriteAllToPipe(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size)
    {
        const ssize_t written = write(fd, p, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        p += written;
        size -= size_t(written);
    }
}

// In the grandchild: reports errno of the failed step through the pipe and
// ends without running the program.
[[noreturn]] void ReportErrorAndExit(int report)
{
    const int error = errno;
    WriteAllToPipe(report, &error, sizeof error);
    _exit(127);
}

// In the grandchild: takes the user's groups, group and user (real,
// effective and saved) and checks that every id was taken.  A partial switch
// (one that a caller without the right to switch users may get from some
// systems) fails with EPERM, so a program never runs with a mixed identity.
bool SwitchUser(const LaunchPlan& plan, uid_t uid, gid_t gid)
{
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        return false;
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || getresgid(&rg, &eg, &sg) != 0 ||
        rg != gid || eg != gid || sg != gid)
    {
        errno = EPERM;
        return false;
    }
    return true;
}

// Reads up to size bytes, going on after signals and short reads; the number
// of bytes read (fewer only at the end of the pipe or on an error).
size_t ReadFromPipe(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size)
    {
        const ssize_t got = read(fd, p + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += size_t(got);
    }
    return done;
}

// The outcome of a launch, sent by the intermediate child as one record:
// the program's id once it was executed, or -1 with the errno of the step
// that failed.
struct LaunchReport
{
    int32_t id = -1;
    int32_t error = ECHILD;
};

// In the intermediate child: starts the grandchild and waits until it has
// either executed the program (its close-on-exec pipe reaches its end with
// nothing written) or sent the errno of its failed step.  A grandchild that
// failed is reaped here, so it is never left behind.
LaunchReport StartGrandchild(const LaunchPlan& plan, const ProcessLaunchOptions& options, char* const* envp,
                             int report)
{
    LaunchReport result;
    int exec[2];
    if (pipe2(exec, O_CLOEXEC) != 0)
    {
        result.error = errno;
        return result;
    }
    const pid_t grandchild = fork();
    if (grandchild == 0)
    {
        close(exec[0]);
        close(report);
        if (options.closeHandles)
            MarkDescriptorsCloseOnExec(plan.descriptorLimit);
        if (options.switchUser && !SwitchUser(plan, options.uid, options.gid))
            ReportErrorAndExit(exec[1]);
        execve(plan.path.c_str(), plan.argv.data(), envp);
        ReportErrorAndExit(exec[1]);
    }
    const int forkError = errno;
    close(exec[1]);
    if (grandchild < 0)
    {
        close(exec[0]);
        result.error = forkError;
        return result;
    }
    int error = 0;
    const size_t got = ReadFromPipe(exec[0], &error, sizeof error);
    close(exec[0]);
    if (got == 0)
    {
        result.id = grandchild;
        result.error = 0;
        return result;
    }
    // A cut record (the grandchild died while writing it) still means the
    // program did not run.
    result.error = got == sizeof error && error != 0 ? error : ECHILD;
    while (waitpid(grandchild, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    return result;
}
} // namespace

std::string ProcessFindProgram(const char* name)
{
    if (!name || !*name)
        return std::string();
    if (std::strchr(name, '/'))
        return name;
    const char* path = std::getenv("PATH");
    std::string_view folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    while (true)
    {
        const size_t colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        if (folder.empty())
            folder = ".";
        const std::string candidate = folder + "/" + name;
        struct stat info
        {
        };
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            break;
        folders.remove_prefix(colon + 1);
    }
    return std::string();
}

pid_t ProcessLaunch(const char* path, const std::vector<std::string>& arguments,
                    const ProcessLaunchOptions& options)
{
    if (!path || !*path)
    {
        errno = EINVAL;
        return -1;
    }
    LaunchPlan plan;
    try
    {
        plan.path = options.searchPath ? ProcessFindProgram(path) : std::string(path);
        if (plan.path.empty())
        {
            errno = ENOENT;
            return -1;
        }
        plan.words.reserve(arguments.size() + 1);
        plan.words.emplace_back(path);
        plan.words.insert(plan.words.end(), arguments.begin(), arguments.end());
        for (std::string& word : plan.words)
            plan.argv.push_back(word.data());
        plan.argv.push_back(nullptr);
        if (options.switchUser && !PrepareUser(options, plan))
            return -1;
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            plan.descriptorLimit = int(std::min<rlim_t>(limit.rlim_cur, 65536));
        else
            plan.descriptorLimit = 65536;
    }
    catch (...)
    {
        errno = ENOMEM;
        return -1;
    }
    char* const* envp = options.switchUser && options.userEnvironment ? plan.envp.data() : environ;

    // The intermediate child is the only one that writes to this pipe: one
    // record with the program's id or the errno of the failed start.  The
    // record is read exactly, so neither the order of other writers nor the
    // copies of the write end that the children of other threads' launches
    // hold for a moment can change what is reported.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child < 0)
    {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        errno = error;
        return -1;
    }
    if (child == 0)
    {
        close(report[0]);
        const LaunchReport result = StartGrandchild(plan, options, envp, report[1]);
        WriteAllToPipe(report[1], &result, sizeof result);
        _exit(0);
    }
    close(report[1]);
    LaunchReport result;
    const bool reported = ReadFromPipe(report[0], &result, sizeof result) == sizeof result;
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!reported || result.error != 0 || result.id <= 0)
    {
        errno = reported && result.error != 0 ? result.error : ECHILD;
        return -1;
    }
    return pid_t(result.id);
}

pid_t ProcessStartAsUser(uid_t uid, gid_t gid, const char* path, const std::vector<std::string>& arguments)
{
    ProcessLaunchOptions options;
    options.closeHandles = true;
    // Switching is needed (and allowed) only when the user differs from the
    // caller's; starting as oneself needs no rights.
    options.switchUser = uid != geteuid() || gid != getegid();
    options.uid = uid;
    options.gid = gid;
    return ProcessLaunch(path, arguments, options);
}

bool ProcessIsRunning(pid_t pid)
{
    if (pid <= 0)
        return false;
    const std::string file = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[512];
    ssize_t got;
    do
        got = read(fd, buffer, sizeof buffer - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    buffer[got] = 0;
    // "<pid> (<name>) <state> ...": the name may hold ")" itself.
    const char* close = std::strrchr(buffer, ')');
    if (!close || close[1] != ' ')
        return false;
    const char state = close[2];
    return state != 'Z' && state != 'X' && state != 'x' && state != 0;
}

// ---- Open with the shell ----------------------------------------------------------

std::string ProcessEscapeRecordField(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (const char c : field)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

namespace
{
bool AppendRecord(const char* file, const std::string& line)
{
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const char* p = line.data();
    size_t left = line.size();
    bool ok = true;
    while (left)
    {
        const ssize_t written = write(fd, p, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            ok = false;
            break;
        }
        p += written;
        left -= size_t(written);
    }
    close(fd);
    return ok;
}
} // namespace

pid_t ProcessShellExecute(const char* verb, const char* target, const std::vector<std::string>& parameters,
                          bool show)
{
    if (!verb || !target || !*target)
        return -1;
    try
    {
        const char* record = std::getenv(PROCESS_SHELL_RECORD_VARIABLE);
        if (record && *record)
        {
            std::string joined;
            for (const std::string& word : parameters)
                joined += (joined.empty() ? "" : " ") + word;
            const std::string line = ProcessEscapeRecordField(verb) + "\t" +
                                     ProcessEscapeRecordField(target) + "\t" +
                                     ProcessEscapeRecordField(joined) + "\t" + (show ? "1" : "0") + "\n";
            return AppendRecord(record, line) ? 0 : -1;
        }
        ProcessLaunchOptions options;
        if (std::strcmp(verb, "runas") == 0)
        {
            if (geteuid() == 0)
                return ProcessLaunch(target, parameters, options);
            const std::string pkexec = ProcessFindProgram("pkexec");
            if (pkexec.empty())
                return -1;
            std::vector<std::string> words{target};
            words.insert(words.end(), parameters.begin(), parameters.end());
            return ProcessLaunch(pkexec.c_str(), words, options);
        }
        if (std::strcmp(verb, "open") != 0)
            return -1;
        const std::string opener = ProcessFindProgram("xdg-open");
        if (opener.empty())
            return -1;
        return ProcessLaunch(opener.c_str(), {target}, options);
    }
    catch (...)
    {
        return -1;
    }
}

std::vector<std::string> ProcessSplitCommandLine(const char* commandLine)
{
    std::vector<std::string> words;
    if (!commandLine)
        return words;
    std::string word;
    bool inWord = false, quoted = false;
    for (const char* p = commandLine; *p; ++p)
    {
        if (*p == '"')
        {
            quoted = !quoted;
            inWord = true;
        }
        else if ((*p == ' ' || *p == '\t') && !quoted)
        {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        }
        else
        {
            word += *p;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}
