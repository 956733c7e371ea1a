// The card-layer settings that every command reads: read once at start
// from their [SmartCard] rows and kept here for the whole process.
#pragma once

#include <atomic>
#include <cstdint>

class CSettingsReader;

struct CardSettings
{
    // CommandChaining: the chaining threshold in bytes; 0 chains nothing.
    std::atomic<uint32_t> commandChaining{255};
    // CalculateUsedTime: card commands are timed.
    std::atomic<bool> calculateUsedTime{true};
    // TraceApduData: the detailed APDU trace (off unless switched on).
    std::atomic<bool> traceApduData{false};
    // [SmartCard Compress] UncompressOnly.
    std::atomic<bool> uncompressOnly{false};
};

// The one instance of the process.
CardSettings& CardGlobalSettings();
// Takes the values of the rows (the defaults when the reader has no view).
void CardReadSettings(const CSettingsReader& settings);
