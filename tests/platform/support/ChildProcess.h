// Helpers for tests that need a second process: a forked child running a
// body, and a pipe that carries one-byte signals between the two.
#pragma once

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

class SignalPipe
{
public:
    SignalPipe()
    {
        if (pipe(m_fd) != 0)
            m_fd[0] = m_fd[1] = -1;
    }
    ~SignalPipe()
    {
        close(m_fd[0]);
        close(m_fd[1]);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    bool Send(char c) { return write(m_fd[1], &c, 1) == 1; }
    // The next byte, or -1 when none arrives within the time.
    int Receive(int timeoutMs = 10000)
    {
        pollfd p{m_fd[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        char c;
        return read(m_fd[0], &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
    }

private:
    int m_fd[2];
};

// Forks at once; the child runs body and leaves with its result as exit code
// (never returning into the test framework).
class ChildProcess
{
public:
    template <typename Body> explicit ChildProcess(Body body)
    {
        m_pid = fork();
        if (m_pid == 0)
            _exit(body());
    }
    ~ChildProcess()
    {
        if (m_pid > 0)
            Wait(0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }

    // The child's exit code; -1 when it did not end in time (it is then
    // killed) or was killed by a signal.
    int Wait(int timeoutMs = 10000)
    {
        if (m_pid <= 0)
            return m_status;
        int status = 0;
        for (int waited = 0;; waited += 5)
        {
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid)
                break;
            if (done < 0 || waited >= timeoutMs)
            {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                return m_status = -1;
            }
            timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        m_pid = -1;
        return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// Runs body in a child process and waits for it: the child's exit code, -1
// when it did not end within the time (it is then killed).
template <typename Body> int RunInChild(Body body, int timeoutMs = 60000)
{
    ChildProcess child(body);
    return child.Wait(timeoutMs);
}

// Forks count children that are released together to run body, and waits
// for each: their exit codes, 2 for a child that was never released.
template <typename Body> std::vector<int> RunTogether(int count, Body body, int timeoutMs = 10000)
{
    SignalPipe go;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < count; ++i)
        children.push_back(std::make_unique<ChildProcess>([&] { return go.Receive() == 'g' ? body() : 2; }));
    for (int i = 0; i < count; ++i)
        go.Send('g');
    std::vector<int> codes;
    for (auto& child : children)
        codes.push_back(child->Wait(timeoutMs));
    return codes;
}

// A counter in memory that forked children share with the test.
// AddOneSlowly reads it, pauses and writes it back, so that processes lose
// updates unless something excludes them from each other.
class SharedCounter
{
public:
    SharedCounter()
        : m_value(static_cast<volatile int*>(
              mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
    {
        if (Mapped())
            *m_value = 0;
    }
    ~SharedCounter()
    {
        if (Mapped())
            munmap(const_cast<int*>(m_value), sizeof(int));
    }
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;

    bool Mapped() const { return m_value != MAP_FAILED; }
    int Value() const { return *m_value; }
    void AddOneSlowly()
    {
        const int seen = *m_value;
        const timespec pause{0, 20 * 1000}; // widens the window a lost update needs
        nanosleep(&pause, nullptr);
        *m_value = seen + 1;
    }

private:
    volatile int* m_value;
};
