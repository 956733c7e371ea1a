#include "platform/LogicalDrives.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace
{

// A, B and C.
constexpr uint32_t kAlwaysPresent = 0x7;
// The letters A to Z.
constexpr uint32_t kLetters = (1u << 26) - 1;

struct Sources
{
    // Held while the sources are asked, so that a removed source is never
    // running once its removal returned.
    std::mutex lock;
    std::vector<std::pair<LogicalDriveSource, void*>> list;
};

Sources& TheSources()
{
    static Sources sources;
    return sources;
}

} // namespace

uint32_t GetLogicalDrives()
{
    Sources& sources = TheSources();
    std::lock_guard<std::mutex> hold(sources.lock);
    uint32_t drives = kAlwaysPresent;
    for (const auto& [source, context] : sources.list)
        drives |= source(context);
    return drives & kLetters;
}

void LogicalDrivesAddSource(LogicalDriveSource source, void* context)
{
    if (!source)
        return;
    Sources& sources = TheSources();
    std::lock_guard<std::mutex> hold(sources.lock);
    sources.list.emplace_back(source, context);
}

void LogicalDrivesRemoveSource(LogicalDriveSource source, void* context)
{
    Sources& sources = TheSources();
    std::lock_guard<std::mutex> hold(sources.lock);
    auto& list = sources.list;
    list.erase(std::remove(list.begin(), list.end(), std::make_pair(source, context)), list.end());
}
