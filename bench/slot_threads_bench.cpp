// What card signatures on one slot cost the module's other callers, through
// the built module over the fake PC/SC library of the reader tests: two
// readers, each with a simulated CardOS card holding the PKCS#15 image of
// the card tests (the fake library hands each reader's commands to its
// card, which answers after a fixed time per command, 5 ms unless told: a
// real card is no faster), and a registered soft token (slot 100).  Eight
// threads sign on the first card (RSA-2048 PKCS#1, C_SignInit and C_Sign,
// each thread with its own session) while
//   - slot queries run on 1 and on 4 threads: C_GetSlotList for the count,
//     C_GetSlotList for the list, and C_GetSlotInfo of every listed slot but
//     the one signed on (goal: at least 10,000 queries per second while the
//     card signs, as the slots asked about have no card operation running);
//   - ECDSA P-256 signatures on the soft token run on 1 and on 4 threads
//     (C_SignInit and C_Sign over a SHA-256 value; goal: at least 0.9 of
//     the rate without the card signers);
//   - the same soft-token signatures while one more thread polls
//     C_GetSlotInfo of every slot, the card's included, all along (with and
//     without the card signers alike; same goal).
// Each figure is also measured without the card signers in the same run,
// in alternating slices: the median slice of each side, the slowest slice
// beside the signers and the median of the paired ratios are printed, with
// the card signatures made meanwhile.
//
//   slot_threads_bench [seconds per comparison, default 2] [--module uvnp11.so]
//                      [--card-ms milliseconds per card command, default 5]

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/types/Pkcs11.h"

#include "bench/PairedRate.h"
#include "bench/Pkcs11Library.h"
#include "bench/PrivateModule.h"
#include "bench/ThreadedRate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

constexpr int kCardSigners = 8;
constexpr int kThreads = 4;
constexpr CK_SLOT_ID kCardSlot = 1;
constexpr CK_SLOT_ID kSoftToken = 100;
constexpr double kQueryGoal = 10000;
constexpr double kSoftGoal = 0.9;
const char kCardPin[] = "123456";
const char kSoftPin[] = "1234";

int g_failures = 0;

void Fail(const char* what, CK_RV rv)
{
    printf("%s failed: 0x%lX\n", what, (unsigned long)rv);
    ++g_failures;
}

CK_UTF8CHAR_PTR Utf8(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// The card's time per command, in microseconds.
int g_cardDelay = 5000;

// The cards behind the fake library's readers, by reader name.
std::map<std::string, cardsim::Card*> g_cards;

LONG TransmitToCard(void*, const char* reader, const uint8_t* command, size_t length, uint8_t* response,
                    size_t* responseLength)
{
    const auto found = g_cards.find(reader);
    if (found == g_cards.end())
        return SCARD_E_NO_SMARTCARD;
    const cardsim::Bytes answer = found->second->Transmit(cardsim::Bytes(command, command + length));
    if (g_cardDelay > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(g_cardDelay));
    if (answer.size() > *responseLength)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return SCARD_S_SUCCESS;
}

const cardsim::Bytes& DigestInfo()
{
    static const cardsim::Bytes bytes =
        cardsim::Concat(cardsim::FromHex("3031300D060960864801650304020105000420"), cardsim::Bytes(32, 0x42));
    return bytes;
}

// Sessions on one slot, the first logged in, and a key found or made.
struct Signer
{
    CK_FUNCTION_LIST* f = nullptr;
    std::vector<CK_SESSION_HANDLE> sessions;
    CK_OBJECT_HANDLE key = 0;
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<CK_BYTE> input;

    bool Open(CK_SLOT_ID slot, int count, const char* pin)
    {
        for (int i = 0; i < count; ++i)
        {
            CK_SESSION_HANDLE session = 0;
            const CK_RV rv =
                f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
            if (rv != CKR_OK)
            {
                Fail("C_OpenSession", rv);
                return false;
            }
            sessions.push_back(session);
        }
        const CK_RV rv = f->C_Login(sessions[0], CKU_USER, Utf8(pin), strlen(pin));
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        {
            Fail("C_Login", rv);
            return false;
        }
        return true;
    }
    void Close()
    {
        for (CK_SESSION_HANDLE session : sessions)
            f->C_CloseSession(session);
        sessions.clear();
    }

    // One signature on the thread's session.
    CK_RV Sign(int t)
    {
        CK_MECHANISM how{mechanism, nullptr, 0};
        CK_RV rv = f->C_SignInit(sessions[t], &how, key);
        if (rv != CKR_OK)
            return rv;
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return f->C_Sign(sessions[t], input.data(), input.size(), signature, &length);
    }
};

bool FindCardKey(Signer& card)
{
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x45;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
    CK_ULONG found = 0;
    CK_RV rv = card.f->C_FindObjectsInit(card.sessions[0], pattern, 2);
    if (rv == CKR_OK)
        rv = card.f->C_FindObjects(card.sessions[0], &card.key, 1, &found);
    card.f->C_FindObjectsFinal(card.sessions[0]);
    if (rv != CKR_OK || found != 1)
    {
        Fail("the card's RSA key", rv == CKR_OK ? CKR_OBJECT_HANDLE_INVALID : rv);
        return false;
    }
    card.mechanism = CKM_RSA_PKCS;
    card.input = DigestInfo();
    return true;
}

bool MakeSoftKey(Signer& soft)
{
    // DER of the OID 1.2.840.10045.3.1.7 (P-256).
    CK_BYTE params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &no, sizeof no}, {CKA_VERIFY, &yes, sizeof yes}, {CKA_EC_PARAMS, params, sizeof params}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SENSITIVE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes}};
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    const CK_RV rv = soft.f->C_GenerateKeyPair(soft.sessions[0], &mechanism, pub, std::size(pub), priv,
                                               std::size(priv), &publicKey, &soft.key);
    if (rv != CKR_OK)
    {
        Fail("C_GenerateKeyPair EC P-256", rv);
        return false;
    }
    soft.mechanism = CKM_ECDSA;
    soft.input.assign(32, 0x5A);
    return true;
}

// One slot query: the count, the list, and the information of every listed
// slot but the one the card signers use.
CK_RV QuerySlots(CK_FUNCTION_LIST* f)
{
    CK_SLOT_ID slots[128];
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK)
        return rv;
    count = std::size(slots);
    rv = f->C_GetSlotList(CK_FALSE, slots, &count);
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
    {
        if (slots[i] == kCardSlot)
            continue;
        CK_SLOT_INFO info{};
        rv = f->C_GetSlotInfo(slots[i], &info);
    }
    return rv;
}

// While it lives (when on), one thread asks C_GetSlotInfo of every listed
// slot over and over.
class SlotPoller
{
public:
    SlotPoller(CK_FUNCTION_LIST* f, bool on)
    {
        if (on)
            m_thread = std::thread(
                [this, f]
                {
                    CK_SLOT_ID slots[128];
                    CK_ULONG count = std::size(slots);
                    if (f->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK)
                        return;
                    while (!m_stop.load())
                        for (CK_ULONG i = 0; i < count; ++i)
                        {
                            CK_SLOT_INFO info{};
                            f->C_GetSlotInfo(slots[i], &info);
                        }
                });
    }
    ~SlotPoller()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    SlotPoller(const SlotPoller&) = delete;
    SlotPoller& operator=(const SlotPoller&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The card signers, running while `on` is set; Set(false) returns once the
// signatures under way have ended.
class CardLoad
{
public:
    explicit CardLoad(Signer& card) : m_card(card)
    {
        for (int t = 0; t < kCardSigners; ++t)
            m_threads.emplace_back(
                [this, t]
                {
                    while (!m_stop.load())
                    {
                        ++m_busy;
                        if (!m_on.load())
                        {
                            --m_busy;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            continue;
                        }
                        if (m_card.Sign(t) == CKR_OK)
                            ++m_signatures;
                        else
                            ++m_errors;
                        --m_busy;
                    }
                });
    }
    ~CardLoad()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }
    CardLoad(const CardLoad&) = delete;
    CardLoad& operator=(const CardLoad&) = delete;

    void Set(bool on)
    {
        m_on = on;
        while (!on && m_busy.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t Signatures() const { return m_signatures.load(); }
    size_t Errors() const { return m_errors.load(); }

private:
    Signer& m_card;
    std::atomic<bool> m_on{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_busy{0};
    std::atomic<size_t> m_signatures{0};
    std::atomic<size_t> m_errors{0};
    std::vector<std::thread> m_threads;
};

// The rates of op on `threads` threads with the card signers and without
// them, in alternating slices: the median and the slowest slice of each
// side, and the median of the paired ratios.
struct Loaded
{
    double beside = 0;      // median slice beside the card signers
    double besideWorst = 0; // slowest slice beside them
    double alone = 0;       // median slice without them
    double ratio = 0;       // median of the paired ratios
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Loaded WithAndWithout(CardLoad& load, const std::function<void(int)>& op, int threads)
{
    constexpr int kSlices = 9;
    const double slice = g_seconds / (2 * kSlices);
    op(0);
    std::vector<double> beside, alone, ratios;
    for (int i = 0; i < kSlices; ++i)
    {
        load.Set(true);
        // The signers get going before the slice.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        beside.push_back(ThreadsRate(op, threads, slice));
        load.Set(false);
        alone.push_back(ThreadsRate(op, threads, slice));
        ratios.push_back(beside.back() / alone.back());
    }
    Loaded result;
    result.beside = Median(beside);
    result.besideWorst = *std::min_element(beside.begin(), beside.end());
    result.alone = Median(alone);
    result.ratio = Median(ratios);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    g_seconds = 2.0;
    std::string modulePath = BuiltModulePath();
    for (int i = 1; i < argc; ++i)
    {
        if (!strcmp(argv[i], "--module") && i + 1 < argc)
            modulePath = argv[++i];
        else if (!strcmp(argv[i], "--card-ms") && i + 1 < argc)
            g_cardDelay = static_cast<int>(atof(argv[++i]) * 1000);
        else if (atof(argv[i]) > 0)
            g_seconds = atof(argv[i]);
    }
    FakePcscLibrary fake;
    if (!fake.Loaded())
    {
        fprintf(stderr, "slot_threads_bench: cannot load %s\n", fake.Path().c_str());
        return 1;
    }
    char pattern[] = "/tmp/slot_threads_bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path folder = pattern;
    UsePrivateConfiguration(folder, "[SmartCardReader PCSC]\nLibrary=" + fake.Path() + "\n",
                            "[SoftToken]\n1=" + (folder / "bench.tkn").string() + "\n");
    std::vector<std::unique_ptr<cardsim::Card>> cards;
    for (int i = 0; i < 2; ++i)
    {
        const std::string name = "Bench Reader " + std::to_string(i);
        cards.push_back(std::make_unique<cardsim::Card>(cardsim::CardOsCard(5)));
        std::string error;
        if (!cardsim::LoadCardImage(*cards.back(), cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
        {
            fprintf(stderr, "card image: %s\n", error.c_str());
            return 1;
        }
        cards.back()->PowerOn();
        g_cards[name] = cards.back().get();
        fake.addReader(name.c_str());
        const cardsim::Bytes atr = cards.back()->Atr();
        fake.insertCard(name.c_str(), atr.data(), atr.size());
    }
    fake.setTransmit(&TransmitToCard, nullptr);

    void* handle = nullptr;
    CK_FUNCTION_LIST* f = LoadPkcs11Library(modulePath, &handle);
    if (!f)
        return 1;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = f->C_Initialize(&args);
    if (rv != CKR_OK)
    {
        Fail("C_Initialize", rv);
        return 1;
    }
    {
        Signer card, soft;
        card.f = soft.f = f;
        if (card.Open(kCardSlot, kCardSigners, kCardPin) && FindCardKey(card) && card.Sign(0) == CKR_OK &&
            soft.Open(kSoftToken, kThreads, kSoftPin) && MakeSoftKey(soft) && soft.Sign(0) == CKR_OK &&
            QuerySlots(f) == CKR_OK)
        {
            CK_ULONG slotCount = 0;
            f->C_GetSlotList(CK_FALSE, nullptr, &slotCount);
            printf("%s: %d card signers on slot %lu, %lu slots listed, %.1f ms per card command\n",
                   modulePath.c_str(), kCardSigners, (unsigned long)kCardSlot, (unsigned long)slotCount,
                   g_cardDelay / 1000.0);
            CardLoad load(card);
            for (int threads : {1, kThreads})
            {
                const size_t before = load.Signatures();
                const Loaded c = WithAndWithout(
                    load, [&](int) { QuerySlots(f); }, threads);
                printf("slot queries, %d thread%s  beside the card signers %9.1f/s (slowest slice %9.1f/s)  "
                       "alone "
                       "%9.1f/s  ratio %5.2f  (goal %.0f/s beside them: %s); card signatures meanwhile %zu\n",
                       threads, threads == 1 ? " " : "s", c.beside, c.besideWorst, c.alone, c.ratio,
                       kQueryGoal, c.beside >= kQueryGoal ? "met" : "NOT MET", load.Signatures() - before);
            }
            for (bool polled : {false, true})
            {
                SlotPoller poller(f, polled);
                for (int threads : {1, kThreads})
                {
                    const size_t before = load.Signatures();
                    const Loaded c = WithAndWithout(
                        load, [&](int t) { soft.Sign(t); }, threads);
                    printf("soft-token ECDSA P-256 signing%s, %d thread%s  beside the card signers %9.1f/s "
                           "(slowest "
                           "slice %9.1f/s)  alone %9.1f/s  ratio %5.2f  (goal %.2f: %s); card signatures "
                           "meanwhile "
                           "%zu\n",
                           polled ? " with a slot poller" : "", threads, threads == 1 ? " " : "s", c.beside,
                           c.besideWorst, c.alone, c.ratio, kSoftGoal,
                           c.ratio >= kSoftGoal ? "met" : "NOT MET", load.Signatures() - before);
                }
            }
            if (load.Errors())
            {
                printf("card signatures that failed: %zu\n", load.Errors());
                ++g_failures;
            }
        }
        else
            ++g_failures;
        card.Close();
        soft.Close();
    }
    f->C_Finalize(nullptr);
    dlclose(handle);
    fake.setTransmit(nullptr, nullptr);
    g_cards.clear();
    std::error_code error;
    fs::remove_all(folder, error);
    return g_failures ? 1 : 0;
}
