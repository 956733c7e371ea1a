// Card signatures from many threads through the module's C_* functions:
// two simulated CardOS cards behind application readers (C_AddExternalSlot
// kind 2), the Supervisor polling them meanwhile, eight threads signing on
// both.  The card profile is the scripted one (it lists each card's key);
// the signature itself is the card driver's MSE and PSO on the simulated
// card, checked with OpenSSL.  Nothing may fail and nothing may hang; the
// ThreadSanitizer tree runs this test too.
#include "cardsim/Card.h"
#include "cardsim/Key.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/tokens/AppReaderTable.h"
#include "pkcs11/tokens/HandlerSCFixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace handler_test;

constexpr uint8_t kCardPin = 0x81; // local PIN 1 of the card
constexpr const char* kPin = "123456";
constexpr int kThreads = 8;
constexpr int kSignaturesPerThread = 10;

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The scripted profile whose key operation is the card's own: the card
// driver signs with the key the object's path names, after verifying the
// card's PIN 1 with the PIN the handler hands down.
class CardKeyProfile : public ScriptedProfile
{
public:
    using ScriptedProfile::ScriptedProfile;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override
    {
        PinRecord cardPin = *pin;
        cardPin.reference = kCardPin & 0x7F;
        cardPin.local = 1;
        return card->Sign(mechanism, key, &cardPin, input, output);
    }
};

// One card of the test: the simulated CardOS card with an RSA key in its
// application DF, the application's reader serving it and the script of
// its profile.
struct TestCard
{
    explicit TestCard(const std::string& readerName, const std::string& cacheId)
        : card(cardsim::CardOsCard(5)), key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}))
    {
        reader.name = readerName;
        reader.card = &card;
        card.Files().Mf().AddDf(0x5015, {0xA0, 0x00, 0x00, 0x00, 0x63});
        card.AddPin(kCardPin, kPin);
        EVP_PKEY_up_ref(key.get());
        card.AddKey(std::make_unique<cardsim::Key>(0x01, key.get(), cardsim::kUsageSign, kCardPin));
        script.cacheId = cacheId;
        script.pin = kPin;
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key.get(), &der);
        ScriptedObject publicKey;
        publicKey.kind = 2;
        publicKey.typeCode = CKK_RSA;
        publicKey.path = {0x3F, 0x00, 0x50, 0x15, 0x22, 0x01};
        publicKey.id = "K1";
        publicKey.label = "card key";
        publicKey.flags = 0x01;
        publicKey.value.assign(der, der + (length > 0 ? length : 0));
        OPENSSL_free(der);
        ScriptedObject privateKey = publicKey;
        privateKey.kind = 3;
        privateKey.path = {0x3F, 0x00, 0x50, 0x15};
        privateKey.reference = 0x01;
        privateKey.flags = 0x01 | HANDLER_FLAG_PRIVATE;
        privateKey.value.clear();
        script.objects = {publicKey, privateKey};
    }

    cardsim::Card card;
    Pkey key;
    app_reader::AppReader reader;
    ProfileScript script;
};

// The cards of the running test, found by their reader's name.
std::vector<TestCard*>& Cards()
{
    static std::vector<TestCard*> cards;
    return cards;
}

// The profile maker of the handlers: a Profile over the script of the
// test card in the card's reader.
template <class Profile>
CProfile* TestCardProfiles(CCard* card, CCache* cache, uint64_t index, ProfileDetection&)
{
    if (index != 0)
        return nullptr;
    char name[65] = {};
    card->reader->GetName(name, sizeof name, false);
    for (TestCard* c : Cards())
        if (c->reader.name == name)
            return new Profile(card, cache, &c->script);
    return nullptr;
}

bool Verifies(EVP_PKEY* key, const std::string& data, const std::vector<uint8_t>& signature)
{
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(verify, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(verify);
    return ok;
}

// The one private key of the session's token.
CK_RV FindKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key)
{
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_ULONG count = 0;
    CK_RV rv = C_FindObjectsInit(session, pattern, 1);
    if (rv == CKR_OK)
        rv = C_FindObjects(session, key, 1, &count);
    const CK_RV final = C_FindObjectsFinal(session);
    if (rv == CKR_OK && count != 1)
        rv = CKR_OBJECT_HANDLE_INVALID;
    return rv != CKR_OK ? rv : final;
}

class SupervisorThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_fake.Loaded());
        HandlerResetSettings();
        // Reader detection and polling every 100 ms over a PC/SC service
        // without readers: the polling thread asks the application readers
        // for their cards while the threads sign.
        m_config.Global("[SmartCardReader]\nDetect=60\nPoll=100\n[SmartCardReader PCSC]\nLibrary=" +
                        m_fake.Path() + "\n");
        Cards() = {&m_first, &m_second};
        HandlerSetProfileMaker(&TestCardProfiles<CardKeyProfile>);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
        HandlerSetProfileMaker(nullptr);
        Cards().clear();
        HandlerResetSettings();
    }
    CK_SLOT_ID Add(TestCard& card)
    {
        ExternalSlotDescriptor descriptor = app_reader::Descriptor(card.reader);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 0;
        EXPECT_EQ(C_AddExternalSlot(&descriptor, &slot, &count), CKR_OK);
        return slot;
    }

    PrivateConfiguration m_config;
    FakePcscLibrary m_fake;
    TestCard m_first{"App Card Reader A", "CARD-A"};
    TestCard m_second{"App Card Reader B", "CARD-B"};
};

// What one signing thread did.
struct SignerRun
{
    CK_SLOT_ID slot = 0;
    std::vector<CK_RV> failures;
    std::vector<std::string> documents;
    std::vector<std::vector<uint8_t>> signatures;
};

// Signs count documents in a session of its own, asking for the token
// information before each; with stopAtFailure the thread ends at its first
// failure.  signedCount counts the signatures of all threads; afterSigning,
// when given, runs after each signature of the thread with its count.
void SignInThread(SignerRun& run, int thread, int count, bool stopAtFailure, std::atomic<int>& signedCount,
                  const std::function<void(size_t)>& afterSigning = {})
{
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = C_OpenSession(run.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    CK_OBJECT_HANDLE key = 0;
    if (rv == CKR_OK)
        rv = FindKey(session, &key);
    if (rv != CKR_OK)
    {
        run.failures.push_back(rv);
        return;
    }
    for (int i = 0; i < count; ++i)
    {
        // The token information asks the card's handler too.
        CK_TOKEN_INFO info{};
        rv = C_GetTokenInfo(run.slot, &info);
        if (rv == CKR_OK)
        {
            const std::string document =
                "thread " + std::to_string(thread) + " document " + std::to_string(i);
            CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            std::vector<uint8_t> signature(256);
            CK_ULONG length = signature.size();
            rv = C_SignInit(session, &mechanism, key);
            if (rv == CKR_OK)
                rv = C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(document.data())),
                            document.size(), signature.data(), &length);
            if (rv == CKR_OK)
            {
                signature.resize(length);
                run.documents.push_back(document);
                run.signatures.push_back(signature);
                ++signedCount;
                if (afterSigning)
                    afterSigning(run.signatures.size());
                continue;
            }
        }
        run.failures.push_back(rv);
        if (stopAtFailure)
            return;
    }
    if ((rv = C_CloseSession(session)) != CKR_OK)
        run.failures.push_back(rv);
}

// Runs body(t) on kThreads threads; while they run, meanwhile() on this one.
// Threads that hang past two minutes cannot be joined: the program ends.
void RunThreads(const std::function<void(int)>& body, const std::function<void()>& meanwhile = {})
{
    std::mutex lock;
    std::condition_variable ended;
    int finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                body(t);
                std::lock_guard<std::mutex> guard(lock);
                ++finished;
                ended.notify_all();
            });
    if (meanwhile)
        meanwhile();
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!ended.wait_for(hold, std::chrono::seconds(120), [&] { return finished == kThreads; }))
        {
            std::fprintf(stderr, "Deadlock: %d of %d signing threads ended\n", finished, kThreads);
            std::abort();
        }
    }
    for (std::thread& thread : threads)
        thread.join();
}

// The signatures of the runs that verify with their card's key.
int VerifiedSignatures(const std::vector<SignerRun>& runs, const std::function<EVP_PKEY*(CK_SLOT_ID)>& keyOf)
{
    int verified = 0;
    for (size_t t = 0; t < runs.size(); ++t)
        for (size_t i = 0; i < runs[t].signatures.size(); ++i)
        {
            const bool ok = Verifies(keyOf(runs[t].slot), runs[t].documents[i], runs[t].signatures[i]);
            EXPECT_TRUE(ok) << "thread " << t << " #" << i;
            verified += ok ? 1 : 0;
        }
    return verified;
}

class SupervisorSigners : public SupervisorThreads
{
protected:
    void SetUp() override
    {
        SupervisorThreads::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Add(m_first), 1u);
        ASSERT_EQ(Add(m_second), 4u);
        // One login per token serves all its sessions.
        for (CK_SLOT_ID slot : {CK_SLOT_ID{1}, CK_SLOT_ID{4}})
        {
            CK_SESSION_HANDLE session = 0;
            ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
            std::string pin = kPin;
            ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
                      CKR_OK);
        }
        for (int t = 0; t < kThreads; ++t)
            m_runs[t].slot = t % 2 == 0 ? 1 : 4;
    }
    EVP_PKEY* KeyOf(CK_SLOT_ID slot) { return (slot == 1 ? m_first : m_second).key.get(); }

    std::vector<SignerRun> m_runs = std::vector<SignerRun>(kThreads);
    std::atomic<int> m_signed{0};
};

TEST_F(SupervisorSigners, EightThreadsSignOnTwoCardsWithoutFailureOrDeadlock)
{
    const int sendsBefore = m_first.reader.sends + m_second.reader.sends;
    RunThreads([&](int t) { SignInThread(m_runs[t], t, kSignaturesPerThread, false, m_signed); });
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(m_runs[t].failures.empty())
            << "thread " << t << ": first failure 0x" << std::hex
            << (m_runs[t].failures.empty() ? 0 : m_runs[t].failures.front());
    const int signatures = VerifiedSignatures(m_runs, [&](CK_SLOT_ID slot) { return KeyOf(slot); });
    EXPECT_EQ(signatures, kThreads * kSignaturesPerThread);
    // Every signature went to its card: at least the PSO of each.
    EXPECT_GE(m_first.reader.sends + m_second.reader.sends - sendsBefore, signatures);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m_first.reader.removes.load(), 1);
    EXPECT_EQ(m_second.reader.removes.load(), 1);
}

// The first card is pulled while all threads sign: the polling thread
// reports it gone, its sessions end (the threads on it stop at their first
// failure), and the threads on the other card finish every signature.  Which
// failure a thread on the pulled card meets depends on where it was: the
// application's CKR_DEVICE_REMOVED passed up from its Send, the token
// information's CKR_TOKEN_NOT_PRESENT, a session already closed, or a key
// object already gone.
TEST_F(SupervisorSigners, ACardPulledWhileThreadsSignEndsOnlyItsOwnSessions)
{
    constexpr int kLong = 3 * kSignaturesPerThread;
    // The threads on the first card wait after their second signature until
    // the card is gone, so that none of them finishes before (a loaded
    // machine may keep the puller from running for long).
    std::atomic<bool> pulled{false};
    const auto holdForThePull = [&](size_t signatures)
    {
        for (int wait = 0; signatures == 2 && !pulled && wait < 10000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    RunThreads(
        [&](int t)
        {
            const bool first = m_runs[t].slot == 1;
            SignInThread(m_runs[t], t, kLong, first, m_signed,
                         first ? std::function<void(size_t)>(holdForThePull) : nullptr);
        },
        [&]
        {
            for (int wait = 0; m_signed < kThreads && wait < 10000; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_first.reader.card = nullptr;
            pulled = true;
        });
    for (int t = 0; t < kThreads; ++t)
    {
        const SignerRun& run = m_runs[t];
        if (run.slot == 4)
        {
            EXPECT_TRUE(run.failures.empty()) << "thread " << t << ": first failure 0x" << std::hex
                                              << (run.failures.empty() ? 0 : run.failures.front());
            EXPECT_EQ(run.signatures.size(), size_t{kLong}) << "thread " << t;
        }
        else
            EXPECT_EQ(run.failures.size(), 1u) << "thread " << t << " ends at the pulled card";
    }
    VerifiedSignatures(m_runs, [&](CK_SLOT_ID slot) { return KeyOf(slot); });
    // The polling thread took the card away: the slot shows no token, and
    // no session opens on it.
    CK_SLOT_INFO info{};
    for (int wait = 0; wait < 5000; ++wait)
    {
        ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
        if (!(info.flags & CKF_TOKEN_PRESENT))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(info.flags & CKF_TOKEN_PRESENT);
    CK_SESSION_HANDLE session = 0;
    EXPECT_NE(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(C_OpenSession(4, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_SESSION_INFO state{};
    ASSERT_EQ(C_GetSessionInfo(session, &state), CKR_OK);
    EXPECT_EQ(state.state, CKS_RO_USER_FUNCTIONS) << "the other card stays logged in";
}

// ---- One token behind two readers ----------------------------------------------------

constexpr uint8_t kCardSoPin = 0x82; // local PIN 2 of the card
constexpr const char* kSoPin = "87654321";

// The card itself verifies the PINs: the user's with its PIN 1, the SO's
// with its PIN 2, at a login and before each signature.
class PinOnCardProfile : public CardKeyProfile
{
public:
    using CardKeyProfile::CardKeyProfile;
    CK_RV VerifyPin(PinRecord* pin, bool) override
    {
        PinRecord cardPin = OnCard(*pin);
        return card->VerifyPin(&cardPin);
    }
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override
    {
        PinRecord cardPin = OnCard(*pin);
        return card->Sign(mechanism, key, &cardPin, input, output);
    }

private:
    static PinRecord OnCard(const PinRecord& pin)
    {
        PinRecord cardPin = pin;
        cardPin.reference = (pin.pinType == CARD_PIN_SO ? kCardSoPin : kCardPin) & 0x7F;
        cardPin.local = 1;
        return cardPin;
    }
};

// Both application readers show the same token (one cache id), so a login
// on slot 1 is carried over to slot 4.
class SupervisorSameToken : public SupervisorThreads
{
protected:
    void SetUp() override
    {
        SupervisorThreads::SetUp();
        if (HasFatalFailure())
            return;
        HandlerSetProfileMaker(&TestCardProfiles<PinOnCardProfile>);
        m_second.script.cacheId = m_first.script.cacheId;
        for (TestCard* card : {&m_first, &m_second})
            card->card.AddPin(kCardSoPin, kSoPin);
        ASSERT_EQ(Add(m_first), 1u);
        ASSERT_EQ(Add(m_second), 4u);
    }
    CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string pin)
    {
        return C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
};

// The SO's login reaches slot 4 as the SO's: slot 4 never hands the SO PIN
// to the card as its user PIN, whatever it signs, and the user PIN keeps
// all its tries.
TEST_F(SupervisorSameToken, AnSoLoginReachesTheOtherSlotAsAnSoLogin)
{
    CK_SESSION_HANDLE so = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so), CKR_OK);
    ASSERT_EQ(Login(so, CKU_SO, kSoPin), CKR_OK);
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(C_OpenSession(4, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other), CKR_OK);
    CK_SESSION_INFO state{};
    ASSERT_EQ(C_GetSessionInfo(other, &state), CKR_OK);
    EXPECT_EQ(state.state, CKS_RW_SO_FUNCTIONS);
    CK_OBJECT_HANDLE key = 0;
    if (FindKey(other, &key) == CKR_OK)
    {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::string document = "signed on slot 4";
        std::vector<uint8_t> signature(256);
        CK_ULONG length = signature.size();
        if (C_SignInit(other, &mechanism, key) == CKR_OK)
            C_Sign(other, reinterpret_cast<CK_BYTE_PTR>(document.data()), document.size(), signature.data(),
                   &length);
    }
    EXPECT_EQ(m_second.card.PinState(kCardPin).tries, 3);
    EXPECT_EQ(m_first.card.PinState(kCardPin).tries, 3);
    // The SO's logout ends the login on slot 4 too.
    ASSERT_EQ(C_Logout(so), CKR_OK);
    ASSERT_EQ(C_GetSessionInfo(other, &state), CKR_OK);
    EXPECT_EQ(state.state, CKS_RW_PUBLIC_SESSION);
}

// ---- A PC/SC card pulled during a signature -------------------------------------------

constexpr const char* kFakeReader = "Fake Reader 0";

// SCardTransmit of the fake PC/SC library carried out by the simulated card.
LONG CardBehindFake(void* user, const char*, const uint8_t* command, size_t length, uint8_t* response,
                    size_t* responseLength)
{
    const cardsim::Bytes answer =
        static_cast<cardsim::Card*>(user)->Transmit(cardsim::Bytes(command, command + length));
    if (answer.empty())
        return static_cast<LONG>(SCARD_E_NOT_TRANSACTED);
    if (*responseLength < answer.size())
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return SCARD_S_SUCCESS;
}

// The CardOS card of TestCard in a PC/SC reader of the fake library; the
// Supervisor polls the cards once a second.
class SupervisorPcscRemoval : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_fake.Loaded());
        HandlerResetSettings();
        m_fake.addReader(kFakeReader);
        Insert();
        m_fake.setTransmit(&CardBehindFake, &m_card.card);
        m_config.Global("[SmartCardReader]\nDetect=60\nPoll=1000\n[SmartCardReader PCSC]\nLibrary=" +
                        m_fake.Path() + "\n");
        Cards() = {&m_card};
        HandlerSetProfileMaker(&TestCardProfiles<CardKeyProfile>);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
        HandlerSetProfileMaker(nullptr);
        Cards().clear();
        m_fake.setTransmit(nullptr, nullptr);
        HandlerResetSettings();
    }
    void Insert()
    {
        m_card.card.PowerOn();
        const cardsim::Bytes atr = m_card.card.Atr();
        m_fake.insertCard(kFakeReader, atr.data(), atr.size());
    }
    CK_RV Login(CK_SESSION_HANDLE session)
    {
        std::string pin = kPin;
        return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }

    PrivateConfiguration m_config;
    FakePcscLibrary m_fake;
    TestCard m_card{kFakeReader, "CARD-P"};
};

// The card goes between C_SignInit and C_Sign: the signature answers
// CKR_DEVICE_REMOVED, the slot counts as empty at once (no session opens,
// no login is taken), the slot's sessions end soon after, and the card put
// back is served again.
TEST_F(SupervisorPcscRemoval, ACardPulledBeforeTheSignatureIsGoneAtOnce)
{
    CK_SESSION_HANDLE session = 0;
    CK_SESSION_HANDLE second = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
    ASSERT_EQ(Login(session), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(FindKey(session, &key), CKR_OK);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
    m_fake.removeCard(kFakeReader);
    std::string document = "never signed";
    std::vector<uint8_t> signature(256);
    CK_ULONG length = signature.size();
    EXPECT_EQ(C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(document.data()), document.size(),
                     signature.data(), &length),
              CKR_DEVICE_REMOVED);

    CK_SESSION_HANDLE late = 0;
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &late), CKR_TOKEN_NOT_PRESENT);
    const CK_RV login = Login(second);
    EXPECT_TRUE(login == CKR_SESSION_CLOSED || login == CKR_SESSION_HANDLE_INVALID) << std::hex << login;
    CK_SLOT_INFO info{};
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_FALSE(info.flags & CKF_TOKEN_PRESENT);

    // The Supervisor reports the removal soon: the slot's sessions end.
    CK_SESSION_INFO state{};
    CK_RV rv = CKR_OK;
    for (int wait = 0; wait < 500 && (rv = C_GetSessionInfo(second, &state)) != CKR_SESSION_HANDLE_INVALID;
         ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(session, &state), CKR_SESSION_HANDLE_INVALID);

    Insert();
    for (int wait = 0;
         wait < 500 && (rv = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &late)) != CKR_OK; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(Login(late), CKR_OK);
    ASSERT_EQ(FindKey(late, &key), CKR_OK);
    ASSERT_EQ(C_SignInit(late, &mechanism, key), CKR_OK);
    length = signature.size();
    ASSERT_EQ(C_Sign(late, reinterpret_cast<CK_BYTE_PTR>(document.data()), document.size(), signature.data(),
                     &length),
              CKR_OK);
    signature.resize(length);
    EXPECT_TRUE(Verifies(m_card.key.get(), document, signature));
}

// ---- Profile features while the card is detected again ------------------------------

class FeatureProfile : public ScriptedProfile
{
public:
    FeatureProfile(CCard* card, CCache* cache, ProfileScript* script) : ScriptedProfile(card, cache, script)
    {
        featureByte = 0x04;
    }
};

CProfile* FeatureProfiles(CCard* card, CCache* cache, uint64_t index, ProfileDetection&)
{
    return index == 0 && !Plan().empty() ? new FeatureProfile(card, cache, Plan()[0]) : nullptr;
}

using HandlerThreads = HandlerFixture;

// The token asks the profile for its features without the position lock;
// the handler's own lock keeps the profiles from being replaced meanwhile
// (the ThreadSanitizer tree sees any access outside it).
TEST_F(HandlerThreads, ProfileFeaturesAreAskedWhileTheCardComesAndGoes)
{
    ProfileScript script;
    Plan() = {&script};
    m_handler->SetProfileMaker(&FeatureProfiles);
    ASSERT_TRUE(m_handler->OnCardEvent(1, true));
    ASSERT_TRUE(m_handler->TestFeature(1, 0x04));
    EXPECT_FALSE(m_handler->TestFeature(1, 0x01));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread asker(
        [&]
        {
            while (!stop)
                if (m_handler->TestFeature(1, 0x04))
                    ++answered;
        });
    // The asker runs before the card starts coming and going.
    for (int wait = 0; answered == 0 && wait < 5000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int round = 0; round < 100; ++round)
    {
        m_reader->Remove();
        EXPECT_FALSE(m_handler->OnCardEvent(1, true));
        m_reader->Insert(m_card.get());
        EXPECT_TRUE(m_handler->OnCardEvent(1, true));
    }
    stop = true;
    asker.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(m_handler->TestFeature(1, 0x04));
    m_reader->Remove();
    EXPECT_FALSE(m_handler->OnCardEvent(1, true));
    EXPECT_FALSE(m_handler->TestFeature(1, 0x04)) << "no profile without a card";
}

} // namespace
