// Cards served by external card libraries, in process: the factory hands
// the simulated ISO card to the test library of [SmartCard Libraries], whose
// driver forwards the card operations to it and whose transmit callback
// takes the card's reader lock.  OpenSSL checks the signatures and
// cryptograms; the library's own log shows the calls it saw.  The edge
// cases: a missing file, a failing ATR list, a library without Sign, the
// defaults of the optional entries, the later library winning, a failing
// Initialize, lengths beyond the buffers, and the one file a configured name
// resolves to.
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/library/CCardLibrary.h"
#include "pkcs11/cards/library/LibraryCard.h"

#include "cardsim/SimReader.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Folders.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace cardsim::test
{
namespace
{

namespace fs = std::filesystem;

// True while the process holds the library (it was loaded and not unloaded).
bool Loaded(const std::string& path)
{
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr)
        dlclose(module);
    return module != nullptr;
}

// The DigestInfo of SHA-256 over the text, as a PKCS #1 v1.5 signature signs it.
Bytes DigestInfo(const std::string& text, Bytes* hash)
{
    Bytes info = FromHex("3031300D060960864801650304020105000420");
    hash->assign(SHA256_DIGEST_LENGTH, 0);
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), hash->data());
    info.insert(info.end(), hash->begin(), hash->end());
    return info;
}

PinRecord Pin(const char* digits, uint8_t reference = kLibraryCardPin)
{
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = reference;
    pin.length = std::strlen(digits);
    std::memcpy(pin.value, digits, pin.length);
    return pin;
}

CardPath KeyPath()
{
    CardPath key;
    key.reference = kLibraryCardKey;
    return key;
}

class CardLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_config.Environment().Set("UVNCARDLIB_LOG", m_config.Path("calls.txt"));
        m_config.Environment().Unset("UVNCARDLIB_FAIL");
        m_config.Environment().Unset("UVNCARDLIB_ATRS");
    }
    void TearDown() override
    {
        CardLoadConfiguration(nullptr);
        HelperResetFolderCaches();
    }

    // [SmartCard Libraries] of the lines, loaded as at start.
    void Configure(const std::vector<std::string>& libraries, const std::string& global = "")
    {
        std::string text = "[SmartCard Libraries]\n";
        for (size_t i = 0; i < libraries.size(); ++i)
            text += std::to_string(i + 1) + "=" + libraries[i] + "\n";
        m_config.Local(text);
        m_config.Global(global);
        HelperResetFolderCaches();
        CConfig config;
        config.OpenDefault();
        CardLoadConfiguration(&config);
    }
    // The driver the factory builds for the card in a reader of its own.
    std::unique_ptr<CCard> Create(Card& card)
    {
        m_readers.push_back(std::make_unique<SimReader>(&card));
        EXPECT_TRUE(m_readers.back()->Initialize());
        return CreateCard(m_readers.back().get());
    }
    // The calls the libraries logged, one a line.
    std::string Calls() const
    {
        std::ifstream file(m_config.Path("calls.txt"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string LocalValue(const char* section, const char* key) const
    {
        CConfig config;
        char value[600] = "";
        if (config.Open(0, m_config.Path("local.cfg").c_str()) != CKR_OK ||
            config.GetValueFrom(true, section, key, value, sizeof value, false) != CKR_OK)
            return "<missing>";
        return value;
    }

    PrivateConfiguration m_config;
    std::vector<std::unique_ptr<SimReader>> m_readers;
    const std::string m_library = TestLibrary("uvncardlib.so");
};

TEST_F(CardLibraryTest, TheLibraryServesTheCardUntilItIsReleased)
{
    ASSERT_TRUE(fs::exists(m_library)) << m_library;
    Configure({m_library});
    ASSERT_EQ(CardLibraryCount(), 1u);
    EXPECT_EQ(Calls(), "ISO test card GetFunctions\nISO test card GetAtrList\n");
    EXPECT_FALSE(Loaded(m_library)) << "unloaded after the start";

    auto sim = LibraryCard();
    std::unique_ptr<CCard> card = Create(*sim);
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(card->typeCode, CARD_TYPE_LIBRARY);
    EXPECT_STREQ(card->manufacturer, "UVN Card Library");
    EXPECT_STREQ(card->model, "ISO test card");
    EXPECT_EQ(card->versionMajor, 1);
    EXPECT_EQ(card->versionMinor, 0);
    EXPECT_EQ(Bytes(card->atr.data, card->atr.data + card->atr.length), sim->Atr());
    EXPECT_TRUE(Loaded(m_library));
    // The factory records the card with the library's path.
    EXPECT_EQ(LocalValue("ATR", "LastAtr"), ToHex(sim->Atr()) + ":" + m_library);

    // The base's serial number, read through the library's ReadFile.
    char serial[16] = {};
    uint64_t serialLength = sizeof serial;
    ASSERT_EQ(card->GetSerialNumber(serial, &serialLength), CKR_OK);
    EXPECT_STREQ(serial, "123450001234567");

    PinRecord wrong = Pin("9999");
    EXPECT_EQ(card->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(sim->PinState(kLibraryCardPin).tries, 2);
    PinRecord right = Pin("1234");
    EXPECT_EQ(card->VerifyPin(&right), CKR_OK);

    // PKCS #1 v1.5 and raw signatures, checked by OpenSSL.
    EVP_PKEY* pair = LibraryCardKeyPair();
    ASSERT_NE(pair, nullptr);
    Bytes hash;
    const Bytes info = DigestInfo("signed by the card library", &hash);
    CardPath key = KeyPath();
    uint8_t signature[512];
    CardSpan in{info.size(), const_cast<uint8_t*>(info.data())};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(card->Sign(CKM_RSA_PKCS, &key, &right, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, 256u);
    EXPECT_TRUE(oracle::RsaSha256Verifies(pair, signature, out.length, hash));

    Bytes block(256, 0x5A);
    block[0] = 0x00;
    in = {block.size(), block.data()};
    out = {sizeof signature, signature};
    ASSERT_EQ(card->Sign(CKM_RSA_X_509, &key, &right, &in, &out), CKR_OK);
    {
        oracle::CtxPtr ctx(EVP_PKEY_CTX_new(pair, nullptr), &EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
        Bytes recovered(256);
        size_t recoveredLength = recovered.size();
        ASSERT_EQ(
            EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &recoveredLength, signature, out.length), 1);
        EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + recoveredLength), block);
    }

    // A cryptogram of OpenSSL's opened on the card (the word argument is
    // not the library's).
    const std::string secret = "a secret for the library";
    Bytes cryptogram(256);
    {
        oracle::CtxPtr ctx(EVP_PKEY_CTX_new(pair, nullptr), &EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        size_t length = cryptogram.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cryptogram.data(), &length,
                                   reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
                  1);
    }
    EVP_PKEY_free(pair);
    uint8_t plain[256];
    in = {cryptogram.size(), cryptogram.data()};
    out = {sizeof plain, plain};
    ASSERT_EQ(card->Decrypt(CKM_RSA_PKCS, 77, &key, &right, &in, &out), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), out.length), secret);

    // Random data of GET CHALLENGE, each exchange through the reader lock.
    const int sessions = m_readers.back()->sessionsBegun;
    sim->ClearLog();
    uint8_t random[20] = {};
    CardSpan randomSpan{sizeof random, random};
    ASSERT_EQ(card->GenerateRandom(0, &randomSpan), CKR_OK);
    EXPECT_EQ(randomSpan.length, sizeof random);
    ASSERT_EQ(sim->Log().size(), 3u);
    EXPECT_EQ(ToHex(sim->Log()[0].command), "0084000008");
    EXPECT_EQ(ToHex(sim->Log()[2].command), "0084000004");
    EXPECT_EQ(m_readers.back()->sessionsBegun, sessions + 3);
    // No SeedRandom in the library's table.
    const uint8_t seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(card->SeedRandom(0, seed, sizeof seed), CKR_GENERAL_ERROR);

    CK_ULONG count = 0;
    ASSERT_EQ(card->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    CK_MECHANISM_INFO mechanism{};
    ASSERT_EQ(card->GetMechanismInfo(CKM_RSA_X_509, &mechanism), CKR_OK);
    EXPECT_EQ(mechanism.ulMaxKeySize, 4096u);

    // Released: terminated, then unloaded.
    card.reset();
    EXPECT_FALSE(Loaded(m_library));
    const std::string calls = Calls();
    EXPECT_NE(calls.find("ISO test card GetAtrList\nISO test card GetFunctions\nISO test card Initialize\n"),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.substr(calls.size() - std::strlen("ISO test card Terminate\n")),
              "ISO test card Terminate\n")
        << calls;
}

TEST_F(CardLibraryTest, LibrariesThatCannotServeTheCardLeaveItToTheFamilies)
{
    auto sim = LibraryCard();
    const ScopedTempFolder folder;
    const std::string copy = folder / "uvncardlib_copy.so";

    // A path that does not exist is never loaded; a library whose file went
    // away after the start is missing for the card.
    fs::copy_file(m_library, copy);
    TraceCapture trace;
    Configure({"/nonexistent/uvncardlib.so", copy});
    ASSERT_EQ(CardLibraryCount(), 1u);
    EXPECT_TRUE(trace.Contains("CardLibrary - Failed to load '/nonexistent/uvncardlib.so'"));
    fs::remove(copy);
    std::unique_ptr<CCard> card = Create(*sim);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->typeCode, CARD_TYPE_PLAIN);
    EXPECT_TRUE(trace.Contains("CardLibrary - Library missing (" + copy + ")"));

    // A library whose ATR list failed at start is never offered the card.
    m_config.Environment().Set("UVNCARDLIB_FAIL", "list");
    Configure({m_library});
    EXPECT_EQ(CardLibraryCount(), 0u);
    m_config.Environment().Unset("UVNCARDLIB_FAIL");
    EXPECT_EQ(Create(*sim)->typeCode, CARD_TYPE_PLAIN);
    EXPECT_EQ(Calls().find("Initialize"), std::string::npos) << Calls();

    // Without Sign: accepted at start, refused for every card, unloaded.
    m_config.Environment().Set("UVNCARDLIB_FAIL", "sign");
    Configure({m_library});
    EXPECT_EQ(CardLibraryCount(), 1u);
    auto other = LibraryCard(0);
    for (Card* each : {sim.get(), other.get()})
    {
        TraceCapture refused;
        EXPECT_EQ(Create(*each)->typeCode, CARD_TYPE_PLAIN);
        EXPECT_TRUE(refused.Contains("CardLibrary - Failed to get mandatory function entries from '" +
                                     m_library + "'"));
        EXPECT_TRUE(refused.Contains("CardLibrary - Failed to initialize card object"));
        EXPECT_FALSE(Loaded(m_library));
    }
    EXPECT_EQ(Calls().find("Initialize"), std::string::npos) << Calls();

    // A failing Initialize leaves no driver, the library terminated and
    // unloaded.
    m_config.Environment().Set("UVNCARDLIB_FAIL", "init");
    Configure({m_library});
    TraceCapture failed;
    EXPECT_EQ(Create(*sim)->typeCode, CARD_TYPE_PLAIN);
    EXPECT_TRUE(failed.Contains("CardLibrary - Failed to initialize library '" + m_library + "'"));
    EXPECT_FALSE(Loaded(m_library));
    const std::string calls = Calls();
    EXPECT_NE(calls.find("ISO test card Initialize\nISO test card Terminate\n"), std::string::npos) << calls;
}

TEST_F(CardLibraryTest, TheLibraryListedLaterGetsTheCard)
{
    const std::string second = TestLibrary("uvncardlib2.so");
    struct Order
    {
        std::vector<std::string> libraries;
        const char* model;
    };
    const Order orders[] = {{{m_library, second}, "Second library"}, {{second, m_library}, "ISO test card"}};
    for (const Order& order : orders)
    {
        Configure(order.libraries);
        ASSERT_EQ(CardLibraryCount(), 2u);
        auto sim = LibraryCard();
        std::unique_ptr<CCard> card = Create(*sim);
        ASSERT_EQ(card->typeCode, CARD_TYPE_LIBRARY);
        EXPECT_STREQ(card->model, order.model);
        EXPECT_EQ(LocalValue("ATR", "LastAtr"), ToHex(sim->Atr()) + ":" + order.libraries.back());
    }
}

TEST_F(CardLibraryTest, AbsentOptionalEntriesAnswerTheirDefaults)
{
    m_config.Environment().Set("UVNCARDLIB_FAIL", "optional");
    Configure({m_library});
    auto sim = LibraryCard();
    std::unique_ptr<CCard> card = Create(*sim);
    ASSERT_EQ(card->typeCode, CARD_TYPE_LIBRARY);

    CK_ULONG count = 7;
    EXPECT_EQ(card->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_MECHANISM_TYPE list[4] = {};
    count = 0;
    EXPECT_EQ(card->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 4;
    EXPECT_EQ(card->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], CKM_RSA_PKCS);
    // The base's mechanism information.
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(card->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 1024u);

    CardPath file;
    file.SetPath(FromHex("3F000002").data(), 4);
    uint8_t bytes[8];
    CardSpan span{sizeof bytes, bytes};
    EXPECT_EQ(card->SelectFile(&file, nullptr, &span), CKR_GENERAL_ERROR);
    EXPECT_EQ(card->GenerateRandom(0, &span), CKR_GENERAL_ERROR);
    EXPECT_EQ(card->SeedRandom(0, bytes, sizeof bytes), CKR_GENERAL_ERROR);
    EXPECT_TRUE(sim->Log().empty() || ToHex(sim->Log().back().command).rfind("0084", 0) != 0)
        << "no GET CHALLENGE of the base";
}

TEST_F(CardLibraryTest, LengthsBeyondTheBuffersGivenAreRefused)
{
    // An ATR list that claims the whole room leaves no room for its end.
    m_config.Environment().Set("UVNCARDLIB_FAIL", "length");
    {
        TraceCapture trace;
        Configure({m_library});
        EXPECT_EQ(CardLibraryCount(), 0u);
        EXPECT_TRUE(trace.Contains("CardLibrary - Atr list of 2048 bytes from '" + m_library + "'"));
    }

    m_config.Environment().Set("UVNCARDLIB_FAIL", "overlong");
    Configure({m_library});
    auto sim = LibraryCard();
    std::unique_ptr<CCard> card = Create(*sim);
    ASSERT_EQ(card->typeCode, CARD_TYPE_LIBRARY);
    PinRecord pin = Pin("1234");
    Bytes hash;
    const Bytes info = DigestInfo("too long", &hash);
    const CardSpan input{info.size(), const_cast<uint8_t*>(info.data())};
    struct Case
    {
        const char* what;
        uint64_t room;
        std::function<CK_RV(CardSpan*)> call;
    };
    const Case cases[] = {
        {"Signature", 256,
         [&](CardSpan* out)
         {
             CardPath key = KeyPath();
             return card->Sign(CKM_RSA_PKCS, &key, &pin, &input, out);
         }},
        {"File content", 8,
         [&](CardSpan* out)
         {
             CardPath file;
             file.SetPath(FromHex("3F000002").data(), 4);
             return card->ReadFile(&file, out, nullptr, 0);
         }},
        {"Random data", 16, [&](CardSpan* out) { return card->GenerateRandom(0, out); }},
        {"SELECT answer", 64, [&](CardSpan* out) { return card->SelectAID(nullptr, 0, out); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes buffer(c.room, 0xEE);
        CardSpan out{buffer.size(), buffer.data()};
        TraceCapture trace;
        EXPECT_EQ(c.call(&out), CKR_DEVICE_ERROR);
        EXPECT_EQ(out.length, 0u);
        EXPECT_EQ(buffer, Bytes(c.room, 0x00)) << "wiped";
        EXPECT_TRUE(trace.Contains(std::string("CardLibrary - ") + c.what + " of " +
                                   std::to_string(c.room + 1) + " bytes"));
    }
    CK_MECHANISM_TYPE list[3] = {};
    CK_ULONG count = 3;
    EXPECT_EQ(card->GetMechanismList(list, &count), CKR_DEVICE_ERROR);
    EXPECT_EQ(count, 0u);
}

TEST_F(CardLibraryTest, ANameResolvesToOneFileNeverOneOfTheCurrentFolder)
{
    // The current folder holds a library of the bare name (another build,
    // under another mark), and one that is nowhere else.
    const ScopedTempFolder current;
    const std::string cwd = current.Path();
    fs::copy_file(TestLibrary("cwd/uvncardlib_bare.so"), current / "uvncardlib_bare.so");
    fs::copy_file(m_library, current / "uvncardlib_here.so");
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    const ScopedTempFolder install;
    fs::copy_file(m_library, install / "uvncardlib_install.so");

    TraceCapture trace;
    Configure({"uvncardlib_bare.so", "uvncardlib_here.so", "uvncardlib_install.so"},
              "[Install]\nDirectory=" + install.Path() + "\n");
    fs::current_path(before);
    ASSERT_EQ(CardLibraryCount(), 2u);
    EXPECT_EQ(std::string(CardLibrary(0)->path), TestProgramFolder() + "/uvncardlib_bare.so");
    EXPECT_EQ(std::string(CardLibrary(1)->path), install.Path() + "/uvncardlib_install.so");
    EXPECT_TRUE(trace.Contains("CardLibrary - Failed to load 'uvncardlib_here.so'"));

    // The card goes to the module folder's file, loaded by that path, even
    // from the folder of the other one.
    Configure({"uvncardlib_bare.so"});
    fs::current_path(cwd);
    auto sim = LibraryCard();
    std::unique_ptr<CCard> card = Create(*sim);
    fs::current_path(before);
    ASSERT_EQ(card->typeCode, CARD_TYPE_LIBRARY);
    EXPECT_STREQ(card->model, "Module folder");
    EXPECT_STREQ(static_cast<CCardLibrary*>(card.get())->LibraryPath(),
                 (TestProgramFolder() + "/uvncardlib_bare.so").c_str());
    EXPECT_FALSE(Loaded(cwd + "/uvncardlib_bare.so"));
}

// A reader whose lock another party may hold: BeginSession waits for it up
// to a patience and fails after.
class LockingReader : public SimReader
{
public:
    using SimReader::SimReader;
    bool BeginSession() override
    {
        std::unique_lock<std::mutex> hold(m_lock);
        ++m_waiting;
        m_changed.notify_all();
        const bool free = m_changed.wait_for(hold, patience, [&] { return !m_held; });
        --m_waiting;
        if (!free)
            return false;
        m_held = true;
        return SimReader::BeginSession();
    }
    bool EndSession() override
    {
        SimReader::EndSession();
        Release();
        return true;
    }
    // The other party takes the lock, or gives it back.
    void Hold()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return !m_held; });
        m_held = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    // Waits until a transmit waits for the lock.
    bool WaitForWaiter()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_waiting > 0; });
    }

    std::chrono::milliseconds patience{std::chrono::seconds(10)};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_waiting = 0;
};

TEST_F(CardLibraryTest, TheTransmitCallbackWaitsForTheReaderLock)
{
    Configure({m_library});
    auto sim = LibraryCard();
    LockingReader reader(sim.get());
    ASSERT_TRUE(reader.Initialize());
    std::unique_ptr<CCard> card = CreateCard(&reader);
    ASSERT_EQ(card->typeCode, CARD_TYPE_LIBRARY);

    // Another party holds the reader: the library's GET CHALLENGE waits and
    // goes once the reader is free.
    sim->ClearLog();
    reader.Hold();
    uint8_t random[8];
    CardSpan span{sizeof random, random};
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread waiting([&] { rv = card->GenerateRandom(0, &span); });
    ASSERT_TRUE(reader.WaitForWaiter());
    EXPECT_TRUE(sim->Log().empty()) << "nothing sent while the reader is held";
    reader.Release();
    waiting.join();
    EXPECT_EQ(rv, CKR_OK);
    ASSERT_EQ(sim->Log().size(), 1u);
    EXPECT_EQ(ToHex(sim->Log()[0].command), "0084000008");

    // A reader that cannot be locked: 224 through the library, unchanged.
    reader.patience = std::chrono::milliseconds(20);
    reader.Hold();
    TraceCapture trace;
    std::thread refused([&] { rv = card->GenerateRandom(0, &span); });
    refused.join();
    reader.Release();
    EXPECT_EQ(rv, CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(trace.Contains("Reader - Failed to lock"));
    EXPECT_EQ(sim->Log().size(), 1u);
}

} // namespace
} // namespace cardsim::test
