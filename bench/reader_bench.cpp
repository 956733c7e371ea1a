// PC/SC calls of idle readers: 32 readers with a card that stays in place,
// over the fake PC/SC library of the reader tests, asked for card presence
// as the Supervisor's polling asks (every 333 ms), for some seconds.
// Without [SmartCardReader PCSC] StateTimeout every presence query is one
// status wait (at most 333 ms); with it one status thread per reader blocks
// in the service and the queries cost no PC/SC call.  Prints the PC/SC calls
// per second of both, and the longest presence query.
//
//   reader_bench [seconds per variant, default 3]
#include "foundation/config/CConfig.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kReaders = 32;
constexpr int kPollMs = 333;
const char* const kEntries[] = {
    "SCardEstablishContext", "SCardReleaseContext", "SCardListReaders", "SCardGetStatusChange",
    "SCardConnect",          "SCardReconnect",      "SCardDisconnect",  "SCardBeginTransaction",
    "SCardEndTransaction",   "SCardStatus",         "SCardTransmit",    "SCardGetAttrib",
    "SCardControl",          "SCardCancel"};

unsigned AllCalls(const FakePcscLibrary& fake)
{
    unsigned calls = 0;
    for (const char* entry : kEntries)
        calls += fake.calls(entry);
    return calls;
}

struct Result
{
    double callsPerSecond;
    double longestQueryMs;
    int present;
};

bool Run(FakePcscLibrary& fake, bool statusThreads, double seconds, Result* result)
{
    using Clock = std::chrono::steady_clock;
    PcscResetForTests();
    ReaderResetSettings();
    fake.reset();
    const uint8_t atr[] = {0x3B, 0x02, 0x14, 0x50};
    std::vector<std::string> names;
    for (int i = 0; i < kReaders; ++i)
    {
        names.push_back("Bench Reader " + std::to_string(i));
        fake.addReader(names.back().c_str());
        fake.insertCard(names.back().c_str(), atr, sizeof atr);
    }
    std::string text = std::string("[SmartCardReader PCSC]\r\nLibrary=") + fake.Path() + "\r\n";
    if (statusThreads)
        text += "StateTimeout=1\r\nNotification=0\r\n";
    CConfig config;
    if (config.OpenMemory(text.data(), text.size()) != CKR_OK)
        return false;
    PcscLoadConfiguration(&config);
    std::vector<std::unique_ptr<CReaderPCSC>> readers;
    for (const std::string& name : names)
    {
        readers.push_back(std::make_unique<CReaderPCSC>(name.c_str()));
        if (!readers.back()->Initialize())
            return false;
    }
    // Settled: every status thread has seen its card and blocks again.
    if (statusThreads)
    {
        const auto until = Clock::now() + std::chrono::seconds(10);
        for (;;)
        {
            int present = 0;
            for (auto& reader : readers)
                present += reader->IsCardPresent() ? 1 : 0;
            if ((present == kReaders && fake.waiters() == kReaders) || Clock::now() > until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Past the pause after the first report.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }

    const unsigned before = AllCalls(fake);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    double longest = 0;
    int present = 0;
    for (auto round = start; round < end; round += std::chrono::milliseconds(kPollMs))
    {
        std::this_thread::sleep_until(round);
        present = 0;
        for (auto& reader : readers)
        {
            const auto asked = Clock::now();
            present += reader->IsCardPresent() ? 1 : 0;
            longest =
                std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
    }
    std::this_thread::sleep_until(end);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    result->callsPerSecond = (AllCalls(fake) - before) / elapsed;
    result->longestQueryMs = longest;
    result->present = present;
    readers.clear();
    PcscResetForTests();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    FakePcscLibrary fake;
    if (!fake.Loaded())
    {
        std::fprintf(stderr, "reader_bench: cannot load %s\n", fake.Path().c_str());
        return 1;
    }
    std::printf("%d idle readers, presence asked every %d ms, %.1f s per variant\n", kReaders, kPollMs,
                seconds);
    for (bool statusThreads : {false, true})
    {
        Result result{};
        if (!Run(fake, statusThreads, seconds, &result))
        {
            std::fprintf(stderr, "reader_bench: the readers could not be opened\n");
            return 1;
        }
        std::printf("%-22s %8.1f PC/SC calls/s   longest presence query %7.3f ms   cards seen %d/%d\n",
                    statusThreads ? "StateTimeout=1:" : "without StateTimeout:", result.callsPerSecond,
                    result.longestQueryMs, result.present, kReaders);
    }
    return 0;
}
