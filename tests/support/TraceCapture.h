// Collects the trace lines written while it lives, through the trace
// library's callback target; shared by the test folders.
#pragma once

#include "foundation/trace/Trace.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Collects the trace lines written while it lives.
class TraceCapture
{
public:
    TraceCapture()
    {
        Lines().clear();
        TraceSetCallback(&TraceCapture::Record);
    }
    ~TraceCapture() { TraceSetCallback(nullptr); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    bool Contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(Lock());
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Forgets the lines so far.
    void Clear()
    {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().clear();
    }
    std::string All() const
    {
        std::lock_guard<std::mutex> hold(Lock());
        std::string all;
        for (const std::string& line : Lines())
            all += line;
        return all;
    }

private:
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static void Record(const char* line, int32_t length)
    {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().emplace_back(line, static_cast<size_t>(length));
    }
};
