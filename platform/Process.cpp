#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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

bool ProcessStartDetached(const char* path, const std::vector<std::string>& arguments)
{
    if (!path || !*path)
    {
        errno = EINVAL;
        return false;
    }
    std::vector<std::string> words;
    std::vector<char*> argv;
    try
    {
        words.reserve(arguments.size() + 1);
        words.emplace_back(path);
        words.insert(words.end(), arguments.begin(), arguments.end());
        argv.reserve(words.size() + 1);
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }
    catch (...)
    {
        errno = ENOMEM;
        return false;
    }
    // The grandchild writes its exec error into the pipe; a successful exec
    // closes it (close-on-exec) with nothing written.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    // Between fork and exec only async-signal-safe calls: the caller may
    // have other threads.
    const pid_t child = fork();
    if (child < 0)
    {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        errno = error;
        return false;
    }
    if (child == 0)
    {
        const pid_t grandchild = fork();
        if (grandchild == 0)
        {
            execve(path, argv.data(), environ);
            const int error = errno;
            ssize_t written = write(report[1], &error, sizeof error);
            (void)written;
            _exit(127);
        }
        if (grandchild < 0)
        {
            const int error = errno;
            ssize_t written = write(report[1], &error, sizeof error);
            (void)written;
        }
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    int error = 0;
    ssize_t got;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error))
    {
        errno = error;
        return false;
    }
    return true;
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
