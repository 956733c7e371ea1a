// The Supervisor's share of C_Initialize and of an idle process, through the
// built module over the fake PC/SC library of the reader tests with 32
// readers:
//   - C_Initialize with 32 empty readers (goal under 5 ms), the median and
//     the longest of the repeated runs, and the first run of the process;
//   - C_Initialize with a simulated CardOS card in every reader (the fake
//     library hands each reader's APDUs to its card), with 8 readers and
//     with 32: the times (goal: linear in the cards, 4 times the cards at
//     most 4.4 times the time, and under 2 ms with 32 cards), and the APDUs
//     each card received, counted in the simulator's log (goal: only the
//     detection of card and profile, no object is read);
//   - the idle polling of the 32 readers (the Supervisor's default poll of
//     333 ms), empty and with cards: the process's CPU time by getrusage
//     over some seconds (goal under 1 % of one core), and the APDUs sent
//     meanwhile.
// Each run starts the module anew (C_Initialize ... C_Finalize) with a
// private configuration in a temp folder.
//
//   supervisor_bench [idle seconds, default 3] [--module uvnp11.so] [--empty (the empty readers only)]

#include "cardsim/Card.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/types/Pkcs11.h"

#include "bench/PrivateModule.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 32;
constexpr int kRuns = 20;
constexpr int kFewReaders = 8;
constexpr double kInitGoalMs = 5.0;
constexpr double kCardsGoalMs = 2.0;
// 4 times the cards may cost at most this many times the time.
constexpr double kLinearGoal = 4.4;
constexpr double kIdleGoalPercent = 1.0;

int g_failures = 0;

// The cards behind the fake library's readers, by reader name.
std::map<std::string, cardsim::Card*> g_cards;

LONG TransmitToCard(void*, const char* reader, const uint8_t* command, size_t length, uint8_t* response,
                    size_t* responseLength)
{
    const auto found = g_cards.find(reader);
    if (found == g_cards.end())
        return SCARD_E_NO_SMARTCARD;
    const cardsim::Bytes answer = found->second->Transmit(cardsim::Bytes(command, command + length));
    if (answer.size() > *responseLength)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return SCARD_S_SUCCESS;
}

class Module
{
public:
    explicit Module(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        auto get =
            m_handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList")) : nullptr;
        if (get)
            get(&f);
    }
    ~Module()
    {
        if (m_handle)
            dlclose(m_handle);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    CK_FUNCTION_LIST* f = nullptr;

private:
    void* m_handle;
};

// The reader settings are the defaults (detection on, a poll every 333 ms)
// over the fake library.
void Configure(const fs::path& folder, const std::string& fakePath)
{
    UsePrivateConfiguration(folder, "[SmartCardReader PCSC]\nLibrary=" + fakePath + "\n");
}

double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The reader slots of the slot list (ids 1 to 96).
size_t ReaderSlots(CK_FUNCTION_LIST* f, CK_BBOOL tokenPresent)
{
    CK_ULONG count = 0;
    if (f->C_GetSlotList(tokenPresent, nullptr, &count) != CKR_OK)
        return 0;
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(tokenPresent, slots.data(), &count) != CKR_OK)
        return 0;
    slots.resize(count);
    return static_cast<size_t>(
        std::count_if(slots.begin(), slots.end(), [](CK_SLOT_ID id) { return id <= 96; }));
}

size_t LoggedApdus(const std::vector<std::unique_ptr<cardsim::Card>>& cards)
{
    size_t n = 0;
    for (const auto& card : cards)
        n += card->Log().size();
    return n;
}

struct InitTimes
{
    double first = 0;
    double median = 0;
    double longest = 0;
};

// kRuns times C_Initialize (timed) and C_Finalize; expect: reader slots
// after the first.
InitTimes TimeInitialize(CK_FUNCTION_LIST* f, size_t expect, const char* what,
                         const std::vector<std::unique_ptr<cardsim::Card>>* cards = nullptr,
                         std::vector<size_t>* apdus = nullptr)
{
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run)
    {
        if (cards)
            for (const auto& card : *cards)
                card->ClearLog();
        const auto start = Clock::now();
        const CK_RV rv = f->C_Initialize(nullptr);
        times.push_back(Milliseconds(Clock::now() - start));
        if (rv != CKR_OK)
        {
            std::printf("%s: C_Initialize failed: 0x%lX\n", what, static_cast<unsigned long>(rv));
            ++g_failures;
            return {};
        }
        if (apdus && cards)
            apdus->push_back(LoggedApdus(*cards));
        if (run == 0)
        {
            const size_t slots = ReaderSlots(f, CK_FALSE);
            if (slots != expect)
            {
                std::printf("%s: %zu reader slots, expected %zu\n", what, slots, expect);
                ++g_failures;
            }
        }
        f->C_Finalize(nullptr);
    }
    InitTimes result;
    result.first = times.front();
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    result.median = rest[rest.size() / 2];
    result.longest = rest.back();
    return result;
}

// The CPU share of the process over seconds of an idle, initialised module;
// the APDUs sent meanwhile go to *apdus.
double IdleCpuPercent(CK_FUNCTION_LIST* f, double seconds,
                      const std::vector<std::unique_ptr<cardsim::Card>>& cards, size_t* apdus)
{
    if (f->C_Initialize(nullptr) != CKR_OK)
    {
        ++g_failures;
        return 0;
    }
    // Past the first polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (const auto& card : cards)
        card->ClearLog();
    const double cpuBefore = CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    *apdus = LoggedApdus(cards);
    f->C_Finalize(nullptr);
    return 100.0 * cpu / wall;
}

const char* Verdict(bool ok)
{
    if (!ok)
        ++g_failures;
    return ok ? "OK" : "MISSED";
}

// The fake library's readers 0 to count - 1, each with a CardOS card that
// gets its APDUs.
void InsertCards(FakePcscLibrary& fake, const std::vector<std::string>& names, int count,
                 std::vector<std::unique_ptr<cardsim::Card>>& cards)
{
    fake.reset();
    cards.clear();
    g_cards.clear();
    for (int i = 0; i < count; ++i)
    {
        const std::string& name = names[i];
        fake.addReader(name.c_str());
        cards.push_back(std::make_unique<cardsim::Card>(cardsim::CardOsCard(5)));
        cards.back()->PowerOn();
        g_cards[name] = cards.back().get();
        const cardsim::Bytes atr = cards.back()->Atr();
        fake.insertCard(name.c_str(), atr.data(), atr.size());
    }
    fake.setTransmit(&TransmitToCard, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 3.0;
    std::string modulePath = BuiltModulePath();
    bool emptyOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc)
            modulePath = argv[++i];
        else if (std::strcmp(argv[i], "--empty") == 0)
            emptyOnly = true;
        else
            seconds = std::atof(argv[i]);
    }
    FakePcscLibrary fake;
    if (!fake.Loaded())
    {
        std::fprintf(stderr, "supervisor_bench: cannot load %s\n", fake.Path().c_str());
        return 1;
    }
    char pattern[] = "/tmp/supervisor_bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path folder = pattern;
    Configure(folder, fake.Path());
    std::vector<std::string> names;
    for (int i = 0; i < kReaders; ++i)
    {
        names.push_back("Bench Reader " + std::to_string(i));
        fake.addReader(names.back().c_str());
    }
    int status = 0;
    {
        Module module(modulePath);
        if (!module.f)
        {
            std::fprintf(stderr, "supervisor_bench: cannot load %s: %s\n", modulePath.c_str(), dlerror());
            fs::remove_all(folder);
            return 1;
        }
        CK_FUNCTION_LIST* f = module.f;
        std::printf("%d readers of the fake PC/SC library, %d runs of C_Initialize each, idle %.1f s\n",
                    kReaders, kRuns, seconds);

        // ---- Empty readers ----
        const InitTimes empty = TimeInitialize(f, 3 * kReaders, "empty readers");
        std::printf("C_Initialize, %d empty readers: median %.2f ms, longest %.2f ms, first of the process "
                    "%.2f ms (goal < %.0f ms): %s\n",
                    kReaders, empty.median, empty.longest, empty.first, kInitGoalMs,
                    Verdict(empty.median < kInitGoalMs));
        size_t idleApdus = 0;
        const std::vector<std::unique_ptr<cardsim::Card>> none;
        const double emptyIdle = IdleCpuPercent(f, seconds, none, &idleApdus);
        std::printf("Idle polling, %d empty readers: %.2f %% of one core (goal < %.0f %%): %s\n", kReaders,
                    emptyIdle, kIdleGoalPercent, Verdict(emptyIdle < kIdleGoalPercent));

        if (emptyOnly)
        {
            fs::remove_all(folder);
            return g_failures ? 1 : 0;
        }

        // ---- A card in every reader, 8 readers and then 32 ----
        std::vector<std::unique_ptr<cardsim::Card>> cards;
        std::vector<size_t> apdus;
        InsertCards(fake, names, kFewReaders, cards);
        const InitTimes fewCards = TimeInitialize(f, 3 * kFewReaders, "8 cards", &cards, &apdus);
        std::printf("C_Initialize, %d readers with a card: median %.2f ms, longest %.2f ms, first %.2f ms\n",
                    kFewReaders, fewCards.median, fewCards.longest, fewCards.first);
        InsertCards(fake, names, kReaders, cards);
        apdus.clear();
        const InitTimes withCards = TimeInitialize(f, 3 * kReaders, "cards", &cards, &apdus);
        std::printf("C_Initialize, %d readers with a card: median %.2f ms, longest %.2f ms, first %.2f ms "
                    "(goal < %.0f ms): %s\n",
                    kReaders, withCards.median, withCards.longest, withCards.first, kCardsGoalMs,
                    Verdict(withCards.median < kCardsGoalMs));
        const double growth = fewCards.median > 0 ? withCards.median / fewCards.median : 0;
        std::printf("C_Initialize, %d against %d cards: %.2f times the time (goal linear, <= %.1f): %s\n",
                    kReaders, kFewReaders, growth, kLinearGoal, Verdict(growth > 0 && growth <= kLinearGoal));
        // What one card received at the last start.
        std::string sequence;
        for (const cardsim::Exchange& e : cards.front()->Log())
        {
            char header[16];
            std::snprintf(header, sizeof header, "%02X%02X%02X%02X", e.command[0], e.command[1], e.command[2],
                          e.command[3]);
            sequence += sequence.empty() ? header : std::string(" ") + header;
        }
        const size_t firstRun = apdus.empty() ? 0 : apdus.front() / kReaders;
        const size_t lastRun = apdus.empty() ? 0 : apdus.back() / kReaders;
        size_t reads = 0;
        for (const cardsim::Exchange& e : cards.front()->Log())
            reads += e.command[1] == 0xB0 || e.command[1] == 0xB2 ? 1 : 0;
        std::printf(
            "APDUs per card during C_Initialize: %zu at the first start, %zu at the last; one card: %s "
            "(READ BINARY/RECORD: %zu)\n",
            firstRun, lastRun, sequence.c_str(), reads);
        const double cardIdle = IdleCpuPercent(f, seconds, cards, &idleApdus);
        std::printf("Idle polling, %d readers with a card: %.2f %% of one core (goal < %.0f %%): %s; APDUs "
                    "meanwhile: %zu\n",
                    kReaders, cardIdle, kIdleGoalPercent, Verdict(cardIdle < kIdleGoalPercent), idleApdus);
        fake.setTransmit(nullptr, nullptr);
        status = g_failures ? 1 : 0;
    }
    g_cards.clear();
    fs::remove_all(folder);
    return status;
}
