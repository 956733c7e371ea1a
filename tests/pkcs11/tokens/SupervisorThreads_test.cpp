// Card signatures from many threads through the module's C_* functions:
// two simulated CardOS cards behind application readers (C_AddExternalSlot
// kind 2), the Supervisor polling them meanwhile, eight threads signing on
// both.  The card profile is the scripted one (it lists each card's key);
// the signature itself is the card driver's MSE and PSO on the simulated
// card, checked with OpenSSL.  Nothing may fail and nothing may hang; the
// ThreadSanitizer tree runs this test too.
#include "cardsim/Card.h"
#include "cardsim/CardOsCard.h"
#include "cardsim/Key.h"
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

CProfile* CardKeyProfiles(CCard* card, CCache* cache, uint64_t index, ProfileDetection&)
{
    if (index != 0)
        return nullptr;
    char name[65] = {};
    card->reader->GetName(name, sizeof name, false);
    for (TestCard* c : Cards())
        if (c->reader.name == name)
            return new CardKeyProfile(card, cache, &c->script);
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
        HandlerSetProfileMaker(&CardKeyProfiles);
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

void SignInThread(SignerRun& run, int thread)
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
    for (int i = 0; i < kSignaturesPerThread; ++i)
    {
        // The token information asks the card's handler too.
        CK_TOKEN_INFO info{};
        if ((rv = C_GetTokenInfo(run.slot, &info)) != CKR_OK)
            run.failures.push_back(rv);
        const std::string document = "thread " + std::to_string(thread) + " document " + std::to_string(i);
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::vector<uint8_t> signature(256);
        CK_ULONG length = signature.size();
        rv = C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv = C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(document.data())),
                        document.size(), signature.data(), &length);
        if (rv != CKR_OK)
        {
            run.failures.push_back(rv);
            continue;
        }
        signature.resize(length);
        run.documents.push_back(document);
        run.signatures.push_back(signature);
    }
    if ((rv = C_CloseSession(session)) != CKR_OK)
        run.failures.push_back(rv);
}

TEST_F(SupervisorThreads, EightThreadsSignOnTwoCardsWithoutFailureOrDeadlock)
{
    const CK_SLOT_ID first = Add(m_first);
    const CK_SLOT_ID second = Add(m_second);
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 4u);
    // One login per token serves all its sessions.
    for (CK_SLOT_ID slot : {first, second})
    {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        std::string pin = kPin;
        ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
                  CKR_OK);
    }
    const int sendsBefore = m_first.reader.sends + m_second.reader.sends;

    std::vector<SignerRun> runs(kThreads);
    std::mutex lock;
    std::condition_variable ended;
    int finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        runs[t].slot = t % 2 == 0 ? first : second;
        threads.emplace_back(
            [&, t]
            {
                SignInThread(runs[t], t);
                std::lock_guard<std::mutex> guard(lock);
                ++finished;
                ended.notify_all();
            });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!ended.wait_for(hold, std::chrono::seconds(120), [&] { return finished == kThreads; }))
        {
            // Threads that hang cannot be joined: the program ends here.
            std::fprintf(stderr, "Deadlock: %d of %d signing threads ended\n", finished, kThreads);
            std::abort();
        }
    }
    for (std::thread& thread : threads)
        thread.join();

    int signatures = 0;
    for (int t = 0; t < kThreads; ++t)
    {
        const SignerRun& run = runs[t];
        EXPECT_TRUE(run.failures.empty()) << "thread " << t << ": first failure 0x" << std::hex
                                          << (run.failures.empty() ? 0 : run.failures.front());
        EVP_PKEY* key = (run.slot == first ? m_first : m_second).key.get();
        for (size_t i = 0; i < run.signatures.size(); ++i)
        {
            EXPECT_TRUE(Verifies(key, run.documents[i], run.signatures[i])) << "thread " << t << " #" << i;
            ++signatures;
        }
    }
    EXPECT_EQ(signatures, kThreads * kSignaturesPerThread);
    // Every signature went to its card: at least the PSO of each.
    EXPECT_GE(m_first.reader.sends + m_second.reader.sends - sendsBefore, signatures);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m_first.reader.removes.load(), 1);
    EXPECT_EQ(m_second.reader.removes.load(), 1);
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
