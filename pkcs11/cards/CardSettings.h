// The card-layer settings that every command reads: read once at start
// from their [SmartCard] rows and kept here for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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
    // KeySizeRSA, KeySizeECC: minimum in bits 0-15, maximum in bits 16-31.
    std::atomic<uint32_t> keySizeRsa{0};
    std::atomic<uint32_t> keySizeEcc{0};
    // SimulateUnsupported, BlockRawAlgorithm, UseInternalUpdate.
    std::atomic<bool> simulateUnsupported{false};
    std::atomic<bool> blockRawAlgorithm{true};
    std::atomic<bool> useInternalUpdate{true};
    // [MiniDriver] MinKeySize and MaxKeySize (0: not set).
    std::atomic<uint32_t> miniDriverMinKeySize{0};
    std::atomic<uint32_t> miniDriverMaxKeySize{0};
    // The single-sign-on PIN cache is in use: [SingleSignOn] UseCache on
    // and the program not listed in [SingleSignOn] Disable.
    std::atomic<bool> singleSignOnPinCache{false};
};

// The call-trace file of the card exchanges ([SmartCard] CallTrace on:
// [Trace Call] Pkcs11, else MiniDriver, else "card.txt"); empty when off.
std::string CardCallTraceFile();
void CardSetCallTraceFile(const std::string& file);
// True while a call-trace file is set (read on every command, no lock).
bool CardCallTraceOn();

// [SmartCard] ActivIdInitialPin and ActivIdFactorySoKey (see
// SmartCardSettingRows.h) as read at start; never traced.
std::string CardActivIdInitialPin();
std::string CardActivIdFactorySoKey();
void CardSetActivIdSecrets(const std::string& initialPin, const std::string& factorySoKey);

// The one instance of the process.
CardSettings& CardGlobalSettings();
// Takes the values of the rows (the defaults when the reader has no view).
void CardReadSettings(const CSettingsReader& settings);
