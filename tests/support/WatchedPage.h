// A page of memory that tells whether anything read it: the page is kept
// inaccessible, and the first access faults into a handler that records the
// access, opens the page and lets the access go on.  Tests hand its bytes to
// code that must not look at them and check Touched() afterwards.  One page
// is watched at a time; any other fault gets the default action.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

class WatchedPage
{
public:
    WatchedPage()
    {
        m_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* page = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_page = page == MAP_FAILED ? nullptr : static_cast<uint8_t*>(page);
        struct sigaction action
        {
        };
        action.sa_sigaction = &WatchedPage::OnFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &m_oldSegv);
        sigaction(SIGBUS, &action, &m_oldBus);
        Current() = this;
    }
    ~WatchedPage()
    {
        Current() = nullptr;
        sigaction(SIGSEGV, &m_oldSegv, nullptr);
        sigaction(SIGBUS, &m_oldBus, nullptr);
        if (m_page)
            munmap(m_page, m_size);
    }
    WatchedPage(const WatchedPage&) = delete;
    WatchedPage& operator=(const WatchedPage&) = delete;

    bool IsReady() const { return m_page != nullptr; }
    uint8_t* Data() { return m_page; }
    size_t Size() const { return m_size; }

    // Fills the page and starts watching it.
    void Watch(uint8_t fill)
    {
        mprotect(m_page, m_size, PROT_READ | PROT_WRITE);
        std::memset(m_page, fill, m_size);
        m_touched = 0;
        mprotect(m_page, m_size, PROT_NONE);
    }
    // True when the page was read or written since Watch.
    bool Touched() const { return m_touched != 0; }

private:
    static WatchedPage*& Current()
    {
        static WatchedPage* current = nullptr;
        return current;
    }

    static void OnFault(int signal, siginfo_t* info, void*)
    {
        WatchedPage* page = Current();
        const auto* address = static_cast<const uint8_t*>(info->si_addr);
        if (page && page->m_page && address >= page->m_page && address < page->m_page + page->m_size)
        {
            page->m_touched = 1;
            mprotect(page->m_page, page->m_size, PROT_READ | PROT_WRITE);
            return;
        }
        // Not ours: fault again with the default action.
        std::signal(signal, SIG_DFL);
    }

    uint8_t* m_page = nullptr;
    size_t m_size = 0;
    volatile sig_atomic_t m_touched = 0;
    struct sigaction m_oldSegv
    {
    };
    struct sigaction m_oldBus
    {
    };
};
