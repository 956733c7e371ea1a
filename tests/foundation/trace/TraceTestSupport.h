// Fixed clock, configuration files and file helpers for the trace tests.  The
// trace state is process-wide, so each test installs these and closes
// tracing again when it ends.
#pragma once

#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceHooks.h"
#include "support/GlobalSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace tracetest
{

// The trace settings of the test, in the local and global configuration.
inline GlobalSettings& Settings()
{
    static GlobalSettings settings;
    return settings;
}

// 2024-03-05 13:45:07.123 local time; UTC one hour earlier.
inline TraceTime BaseTime()
{
    TraceTime t{};
    t.epochSeconds = 1709642707;
    t.utcMsOfDay = ((12 * 3600 + 45 * 60 + 7) * 1000) + 123;
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 13;
    t.minute = 45;
    t.second = 7;
    t.millisecond = 123;
    return t;
}

inline TraceTime& Now()
{
    static TraceTime now = BaseTime();
    return now;
}

inline void FixedClock(TraceTime* now)
{
    *now = Now();
}

// The line header of this process and thread with a given time field.
inline std::string Header(const char* time = "13.45.07.123")
{
    char header[64];
    std::snprintf(header, sizeof(header), "[%.4u:%.4u] %s ", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(gettid()), time);
    return header;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::string MakeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tracetest.XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

// Installs the fixed clock and configuration, with local time on so that
// every line shows the fixed time of day.
inline void InstallHooks()
{
    Now() = BaseTime();
    TraceHooksSetClock(FixedClock);
    Settings().Install(true);
    Settings()[{"Trace", "UseLocalTime"}] = "1";
    char target[260];
    TraceReadSettings(nullptr, target, sizeof(target), nullptr);
    Settings().clear();
}

inline void ResetAll()
{
    TraceOpen(nullptr);
    TraceSetCallback(nullptr);
    TraceHooksSetClock(nullptr);
    Settings().Remove();
    TraceHooksSetServerSend(nullptr);
    TraceHooksSetProductPrefix(nullptr);
    TraceHooksSetDataFolder(nullptr);
}

} // namespace tracetest
