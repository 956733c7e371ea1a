// Outside programs of the card tests (pcscd, pcsc_scan, opensc-tool, vicc):
// started with fork and exec, their output kept in a file, stopped by their
// process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace cardsim
{

// True when the program is an executable file (a full path) or found on PATH.
bool ToolInstalled(const std::string& program);

class Tool
{
public:
    // Starts program (a path, or a name looked up on PATH) with the
    // arguments; environment gives variables set on top of this process's
    // own.  Standard output and error go to outputFile.
    Tool(const std::string& program, const std::vector<std::string>& arguments, const std::string& outputFile,
         const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~Tool() { Stop(); }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool Started() const { return m_pid > 0 || m_ended; }
    pid_t Pid() const { return m_pid; }
    // Waits for the end; the exit code, or -1 when it did not end within
    // timeoutMs (it is then killed) or ended by a signal.
    int Wait(int timeoutMs);
    // True while the program runs.
    bool Running();
    // SIGTERM, then SIGKILL when it does not end within a second.
    void Stop();
    std::string Output() const;

private:
    bool Reap(int options);

    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = -1;
    std::string m_outputFile;
};

// Runs a program to its end (at most timeoutMs) and gives its exit code and
// output.
std::pair<int, std::string> RunTool(const std::string& program, const std::vector<std::string>& arguments,
                                    int timeoutMs = 20000);

} // namespace cardsim
