/*
 * Starts a child process with fork and execve, keeps its output in a file and collects its exit
 * status with waitpid. The constructor starts the child; Wait, Running and Stop all go through
 * Reap, which records the status and clears m_pid, so they can be repeated after the child has
 * ended. RunTool joins these steps for a program that runs to its end, with a temporary file for
 * the output.
 */
#include "cardsim/Tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace cardsim
{
namespace
{

std::string FindProgram(const std::string& program)
{
    // A name with a slash is a path and is not looked up on PATH.
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        const std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace

bool ToolInstalled(const std::string& program)
{
    return !FindProgram(program).empty();
}

Tool::Tool(const std::string& program, const std::vector<std::string>& arguments,
           const std::string& outputFile, const std::vector<std::pair<std::string, std::string>>& environment)
    : m_outputFile(outputFile)
{
    const std::string path = FindProgram(program);
    if (path.empty())
        return;
    // Everything the child needs is made before the fork.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), arguments.begin(), arguments.end());
    // The pointers lead into argStore, so they are taken once it has its final size; a later
    // insertion could move the strings.
    std::vector<char*> argv;
    for (std::string& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
    {
        bool replaced = false;
        // The equals sign is part of the comparison: setting PATH replaces PATH=... but leaves
        // PATHS=... alone.
        for (const auto& [name, value] : environment)
            replaced = replaced || std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0;
        if (!replaced)
            envStore.emplace_back(*e);
    }
    for (const auto& [name, value] : environment)
        envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return;
    m_pid = fork();
    if (m_pid == 0)
    {
        // The copies on 1 and 2 survive the exec, while the close-on-exec flag of out closes the
        // original there.
        dup2(out, 1);
        dup2(out, 2);
        const int nothing = open("/dev/null", O_RDONLY);
        if (nothing >= 0)
            dup2(nothing, 0);
        execve(path.c_str(), argv.data(), envp.data());
        // Reached when execve fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and Wait then gives 127.
        _exit(127);
    }
    close(out);
}

bool Tool::Reap(int options)
{
    if (m_pid <= 0)
        return true;
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, options);
    if (done == m_pid || done < 0)
    {
        // A failed waitpid also counts as the end, with status -1, so Wait cannot loop on a child
        // that is not there.
        m_status = done == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        m_ended = true;
        return true;
    }
    return false;
}

int Tool::Wait(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Reap(WNOHANG))
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // SIGKILL cannot be caught, so the blocking Reap that follows gets an end to collect
            // and leaves no zombie.
            kill(m_pid, SIGKILL);
            Reap(0);
            return m_status = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

bool Tool::Running()
{
    return !Reap(WNOHANG);
}

void Tool::Stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    Wait(1000);
}

std::string Tool::Output() const
{
    std::ifstream in(m_outputFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::pair<int, std::string> RunTool(const std::string& program, const std::vector<std::string>& arguments,
                                    int timeoutMs)
{
    char pattern[] = "/tmp/uvn-tool-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return {-1, {}};
    close(fd);
    Tool tool(program, arguments, pattern);
    const int code = tool.Started() ? tool.Wait(timeoutMs) : -1;
    // The output is read before the file is unlinked.
    std::string output = tool.Output();
    unlink(pattern);
    return {code, output};
}

} // namespace cardsim
