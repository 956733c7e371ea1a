// The certificate writes over the built module: the card slot rules on the
// simulated CardOS card behind the group's private pcscd (its EC key 46
// under the Signature PIN, so on the card's second slot), and on a soft
// token the renewal of a certificate, Base64 input, the key-pair import and
// the PKCS#12 import.  OpenSSL makes the keys, certificates and PKCS#12
// file and is the oracle of what lands on the token.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscGroup.h"
#include "client/CWrapperPkcs11.h"
#include "client/CardWrites.h"
#include "client/CertificateLookup.h"
#include "client/ShowDialogParams.h"
#include "client/SlotHelpers.h"
#include "der/asn1/DerTestSupport.h"
#include "dialogs/support/DialogModule.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using dertest::MustRun;

// The PIN logon of the tests: logs the record's slot in with its PIN (the
// card's user PIN on the first slot, the Signature PIN on the second, the
// soft token's PIN else) and notes the slot.
std::mutex g_askedLock;
// Filled by CardPinLogon and emptied by AskedSlots, both under g_askedLock.
std::vector<CK_SLOT_ID> g_askedSlots;

// Stands in for the PIN dialog: returns 1 when the slot is logged in and 2 for each failure. In
// PKCS #11 the login belongs to all sessions of the application on a token, so it outlives the
// session closed here as long as another one is open.
int CardPinLogon(UiWindow, ShowDialogParams* params)
{
    {
        std::lock_guard<std::mutex> hold(g_askedLock);
        // Noted before the login is tried, so a logon that fails is listed as well.
        g_askedSlots.push_back(params->slotId);
    }
    const char* pin = params->slotId == 1   ? "123456"
                      : params->slotId == 2 ? "654321"
                                            : dialogtest::kSoftTokenPin;
    CK_SESSION_HANDLE session = 0;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_OpenSession(params->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return 2;
    const CK_RV rv = p11.C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                 std::strlen(pin));
    p11.C_CloseSession(session);
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? 1 : 2;
}

std::vector<CK_SLOT_ID> AskedSlots()
{
    // Takes the list and clears it in one step, so each call reports the slots asked for since the
    // call before. Callers that drop the result only want the reset.
    std::lock_guard<std::mutex> hold(g_askedLock);
    std::vector<CK_SLOT_ID> asked = g_askedSlots;
    g_askedSlots.clear();
    return asked;
}

// The token objects of a class on a slot and their values.
std::vector<Bytes> TokenValues(CK_SLOT_ID slot, CK_OBJECT_CLASS objectClass,
                               CK_ATTRIBUTE_TYPE type = CKA_VALUE)
{
    // Gives one entry for each object found, and an empty list when no session can be opened. It
    // does not log in itself, so private objects show up only while the process is already logged
    // in on that slot.
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    std::vector<Bytes> values;
    if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return values;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    // At most 32 objects are fetched, which bounds what the tests can count on one slot.
    CK_OBJECT_HANDLE found[32];
    CK_ULONG count = 0;
    if (p11.C_FindObjectsInit(session, match, 1) == CKR_OK)
    {
        p11.C_FindObjects(session, found, 32, &count);
        p11.C_FindObjectsFinal(session);
    }
    for (CK_ULONG i = 0; i < count; ++i)
    {
        // The first query has no buffer and only asks for the length; the second one fills a
        // buffer of that size.
        CK_ATTRIBUTE attribute = {type, nullptr, 0};
        Bytes value;
        if (p11.C_GetAttributeValue(session, found[i], &attribute, 1) == CKR_OK)
        {
            value.resize(attribute.ulValueLen);
            attribute.pValue = value.data();
            p11.C_GetAttributeValue(session, found[i], &attribute, 1);
        }
        // An attribute that can't be read still adds an empty entry. Tests rely on this when they
        // count private keys by size() with the default CKA_VALUE, which an RSA private key
        // doesn't have.
        values.push_back(value);
    }
    p11.C_CloseSession(session);
    return values;
}

Bytes HexDigits(const std::string& text)
{
    // Drops the line end of the openssl output before decoding. Hex letters inside words would be
    // kept, such as the "d" of "Modulus=", so callers have to cut such a prefix off first.
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    return dertest::Hex(digits);
}

} // namespace

// Puts the simulated card with its two slots behind pcscd and starts the module on it, so the
// tests can address slot 1 and slot 2 by number.
class CardWritesCard : public cardsim::test::PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be
        // checked here before the card and module are built.
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(
            m_card, cardsim::TestDataPath("cardos-pkcs15/image-room-key-slots.txt"), &error))
            << error;
        m_card.PowerOff();
        m_module = std::make_unique<dialogtest::DialogModule>("[SmartCardReader]\nDetect=60\nPoll=100\n");
        m_bridge = std::make_unique<cardsim::VpcdBridge>(m_card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        ASSERT_TRUE(m_module->Start());
        // The module finds the reader on its own time. Going on before both slots are known would
        // make the slot rules work on a half-detected card.
        ASSERT_TRUE(WaitFor([] { return HelperPkcs11IsSlotKnown(1) && HelperPkcs11IsSlotKnown(2); }))
            << s_pcscd->Log();
        HelperSetPinLogon(&CardPinLogon);
        // Throws away slots noted by an earlier test, as the list is global.
        AskedSlots();
        // A certificate of the card's EC key (id 46), made by OpenSSL.
        const std::string key = cardsim::TestDataPath("cardos-pkcs15/ec-key.pem");
        // Self-signed with the file copy of the card's key, so the public key in the certificate
        // matches the key on the second slot. That match lets a write find the key's slot.
        MustRun("openssl req -x509 -key '" + key + "' -subj '/CN=Slot Rule Holder/O=Card Writes' -days 30 " +
                "-set_serial 0x1001 -outform DER -out '" + m_module->Path("ee46.der") + "'");
        m_certificate = dertest::ReadFile(m_module->Path("ee46.der"));
    }
    void TearDown() override
    {
        HelperSetPinLogon(nullptr);
        // Null when SetUp ended early, since TearDown runs even then. The module is stopped before
        // the bridge goes, so it doesn't see the card vanish while running.
        if (m_module)
            m_module->Stop();
        m_bridge.reset();
    }

    // Declared before the bridge that is built on it, so it is destroyed after it.
    cardsim::Card m_card{cardsim::CardOsCard(5)};
    std::unique_ptr<dialogtest::DialogModule> m_module;
    std::unique_ptr<cardsim::VpcdBridge> m_bridge;
    Bytes m_certificate;
};

// Each row writes the certificate, looks at the slots asked for and the trace, finds the object by
// its content and deletes it again, so all rows start from the same card. Two smaller checks on
// creating objects and on mapping to the first slot follow.
TEST_F(CardWritesCard, SlotRulesChooseTheSlotOfEachWriteDeleteAndCreate)
{
    struct Case
    {
        const char* name;
        // Null sends the write through CardPinLogon; with a PIN given, no logon may be asked for.
        const char* pin;
        // 0 leaves the choice to the module: in the first row it starts from the key's slot 2 and
        // then moves to 1.
        CK_SLOT_ID requested;
        // A list separated by semicolons. "PKCS #" matches this card and keeps the write on the
        // key's slot, while "CardOS" does not match it.
        const char* noWriteMapping;
        // The slots the PIN logon was asked for, the card's first slot first.
        std::vector<CK_SLOT_ID> asked;
        // Null means that no line about a changed slot may appear at all, as in the last row,
        // where the requested slot already is the key's slot.
        const char* trace;
    } cases[] = {
        {"no PIN, no mapping setting: the card's first slot",
         nullptr,
         0,
         "",
         {1},
         "HelperPkcs11 - Will use first slot for write certificate (changed from 2 to 1)"},
        {"no PIN, the family listed: the key's slot",
         nullptr,
         1,
         "Other;PKCS #",
         {1, 2},
         "HelperPkcs11 - Will use key slot for write certificate (changed from 1 to 2)"},
        {"no PIN, other families listed: the card's first slot",
         nullptr,
         2,
         "Other;CardOS",
         {1},
         "HelperPkcs11 - Will use first slot for write certificate (changed from 2 to 1)"},
        {"a PIN keeps the requested slot",
         "123456",
         1,
         "",
         {},
         "HelperPkcs11 - Will not write certificate to key slot (changed from 2 to 1)"},
        {"a PIN on the key's slot", "654321", 2, "PKCS", {}, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Rewrites the settings for this row, before the write that has to follow them.
        m_module->Global("[SmartCardReader]\nDetect=60\nPoll=100\n",
                         std::string("[SmartCard]\nNoWriteMapping=") + c.noWriteMapping + "\n");
        // Each row starts with both slots logged out.
        for (CK_SLOT_ID slot : {1, 2})
        {
            CK_SESSION_HANDLE session = 0;
            ASSERT_EQ(WrapperPkcs11().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                      CKR_OK);
            // A login left over from the row before could spare a prompt and change the list of
            // asked slots. The result is ignored because the slot may not be logged in, and a
            // read-only session is enough, as a logout counts for the whole token.
            WrapperPkcs11().C_Logout(session);
            WrapperPkcs11().C_CloseSession(session);
        }
        TraceCapture trace;
        // A fresh copy for each row, because the helpers take a pointer to writable data.
        Bytes der = m_certificate;
        ASSERT_EQ(HelperPkcs11WriteCertificate(0, c.pin, c.requested, der.data(), der.size(), nullptr),
                  CKR_OK)
            << trace.All();
        EXPECT_EQ(AskedSlots(), c.asked);
        if (c.trace)
        {
            EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
        }
        // Checks both directions: a row with an expected trace must have such a line, a row
        // without one must not.
        EXPECT_EQ(trace.Contains("HelperPkcs11 - Will"), c.trace != nullptr) << trace.All();
        // Written next to the key: CKA_ID 46, the key's.
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE object = 0;
        // Looks on any slot because the slot written to differs between rows. The session it hands
        // back is open and is closed by the test below.
        ASSERT_TRUE(HelperPkcs11FindCertificateAnySlot(der.data(), der.size(), &slot, &session, &object));
        uint8_t id[8];
        // The length goes in as the room in the buffer, 8, and comes back as the real length of
        // the id, here 1.
        CK_ATTRIBUTE read = {CKA_ID, id, sizeof id};
        EXPECT_EQ(WrapperPkcs11().C_GetAttributeValue(session, object, &read, 1), CKR_OK);
        EXPECT_EQ(Bytes(id, id + read.ulValueLen), Bytes{0x46});
        WrapperPkcs11().C_CloseSession(session);

        // Deleted again under the same rules.
        ASSERT_EQ(HelperPkcs11DeleteCertificate(0, c.pin, c.requested, der.data(), der.size()), CKR_OK)
            << trace.All();
        // The delete may ask for a logon too; those slots must not count for the next row.
        AskedSlots();
        // The certificate has to be gone, or the next row could find this copy instead of its own.
        EXPECT_FALSE(HelperPkcs11FindCertificate(0, der.data(), der.size()));
    }

    // The second slot may create objects unless the family is not listed.
    const struct
    {
        // Again a list separated by semicolons, where an empty one allows the second slot. With
        // "Other;CardOS" the answer is no and the slot stays 1.
        const char* setting;
        CK_SLOT_ID from;
        bool may;
        CK_SLOT_ID after;
    } creates[] = {
        {"", 1, true, 2},      {"", 2, true, 2}, {"Other;PKCS", 1, true, 2}, {"Other;CardOS", 1, false, 1},
        {"", 100, false, 100},
    };
    for (const auto& c : creates)
    {
        SCOPED_TRACE(std::string(c.setting) + " from " + std::to_string(c.from));
        m_module->Global("[SmartCardReader]\nDetect=60\nPoll=100\n",
                         std::string("[SmartCard]\nMayCreateWithSecondaryPIN=") + c.setting + "\n");
        // Goes in as the starting slot and is changed by the call: from 1 it becomes 2 when
        // creating is allowed, and it keeps its value otherwise, as with slot 100.
        CK_SLOT_ID slot = c.from;
        EXPECT_EQ(HelperPkcs11MayCreateWithSecondaryPin(&slot), c.may);
        EXPECT_EQ(slot, c.after);
    }
    // The card's first slot is never mapped; a slot without token neither.
    EXPECT_FALSE(HelperPkcs11MapWriteToFirstSlot(1));
    // The settings written last have no NoWriteMapping line, so slot 2 maps to the first slot as
    // in the first row above.
    EXPECT_TRUE(HelperPkcs11MapWriteToFirstSlot(2));
    EXPECT_FALSE(HelperPkcs11MapWriteToFirstSlot(3));
}

// Works on a soft token without any reader. Each test gets its own RSA key, and OpenSSL makes the
// certificates for it.
class CardWritesSoft : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (dertest::RunCommand("command -v openssl").status != 0)
            GTEST_SKIP() << "openssl missing";
        // Token file and settings have to be in place before Start.
        m_module.SoftTokens({"writes.tkn"});
        m_module.Global(dialogtest::kNoReaders, "[CSP]\nReplaceCertificate=1\n");
        ASSERT_TRUE(m_module.Start());
        HelperSetPinLogon(&CardPinLogon);
        // No prompt by default; a test that needs one installs its own, and TearDown removes it
        // again.
        HelperSetPasswordPrompt(nullptr);
        MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + File("key.pem") +
                "'");
        // The key import takes the key as unencrypted PKCS#8 in DER, while the PEM file stays for
        // the openssl commands.
        MustRun("openssl pkcs8 -topk8 -nocrypt -in '" + File("key.pem") + "' -outform DER -out '" +
                File("key.der") + "'");
    }
    void TearDown() override
    {
        HelperSetPinLogon(nullptr);
        HelperSetPasswordPrompt(nullptr);
        m_module.Stop();
    }
    std::string File(const std::string& name) { return m_module.Path(name); }
    // An end-entity certificate of the key issued by the test's CA, with
    // the serial number given.
    Bytes Certificate(const std::string& name, const std::string& serial)
    {
        // The CA is made on the first call and then reused, so the certificates of one test share
        // issuer, subject and key and differ in their serial number. That makes one of them a
        // renewal of another.
        if (!std::filesystem::exists(File("ca.pem")))
        {
            MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + File("ca.key") +
                    "' -subj '/CN=Writes CA' -days 30 -out '" + File("ca.pem") + "'");
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before openssl reads it.
            std::ofstream(File("ee.ext")) << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
        }
        MustRun("openssl req -new -key '" + File("key.pem") + "' -subj '/CN=Renewed Holder/O=Writes' -out '" +
                File(name + ".csr") + "'");
        MustRun("openssl x509 -req -in '" + File(name + ".csr") + "' -CA '" + File("ca.pem") + "' -CAkey '" +
                File("ca.key") + "' -extfile '" + File("ee.ext") + "' -days 30 -set_serial " + serial +
                " -out '" + File(name + ".pem") + "'");
        // The PEM file is kept next to the DER one, because the Base64 and PKCS#12 steps start
        // from it.
        MustRun("openssl x509 -in '" + File(name + ".pem") + "' -outform DER -out '" + File(name + ".der") +
                "'");
        return dertest::ReadFile(File(name + ".der"));
    }

    static constexpr CK_SLOT_ID kSlot = dialogtest::kFirstSoftSlot;
    dialogtest::DialogModule m_module;
    // Lives as long as the test, so a search finds lines of any earlier step as well, not just of
    // the last call.
    TraceCapture m_trace;
};

TEST_F(CardWritesSoft, ARenewalReplacesTheOldCertificateOnlyWithASerialOfTheSameLength)
{
    Bytes key = dertest::ReadFile(File("key.der"));
    // The key pair comes first, because the certificates written later take their id from it.
    ASSERT_EQ(HelperPkcs11ImportKeyPair(0, dialogtest::kSoftTokenPin, kSlot, true, key.data(), key.size(),
                                        "renewed"),
              CKR_OK);
    // The key pair: the whole modulus and the SHA-1 of it as id on both.
    const Bytes modulus =
        HexDigits(MustRun("openssl rsa -in '" + File("key.pem") + "' -noout -modulus | cut -d= -f2"));
    // 20 bytes, hashed over the modulus without a leading zero byte, as openssl prints it.
    Bytes id(SHA_DIGEST_LENGTH);
    SHA1(modulus.data(), modulus.size(), id.data());
    // Comparing with a list of one also proves that the slot holds no second public key.
    EXPECT_EQ(TokenValues(kSlot, CKO_PUBLIC_KEY, CKA_MODULUS), std::vector<Bytes>{modulus});
    EXPECT_EQ(TokenValues(kSlot, CKO_PUBLIC_KEY, CKA_ID), std::vector<Bytes>{id});
    EXPECT_EQ(TokenValues(kSlot, CKO_PRIVATE_KEY, CKA_ID), std::vector<Bytes>{id});

    // The serials 0x1001 and 0x1002 take two bytes each, 0x100203 takes three. The first two
    // therefore count as old and new, and the third does not.
    const Bytes first = Certificate("first", "0x1001");
    const Bytes renewed = Certificate("renewed", "0x1002");
    const Bytes longer = Certificate("longer", "0x100203");
    // The first one as Base64 text (its PEM lines without the armour): it is
    // stored as DER.
    std::string base64 = MustRun("grep -v -- ----- '" + File("first.pem") + "' | tr -d '\\n'");
    // A certificate in DER starts with the byte 0x30, whose upper six bits are 12, the letter M in
    // Base64. Another letter would mean that some armour was left in the text.
    ASSERT_EQ(base64[0], 'M');
    Bytes text(base64.begin(), base64.end());
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, nullptr, kSlot, text.data(), text.size(), nullptr), CKR_OK);
    EXPECT_EQ(TokenValues(kSlot, CKO_CERTIFICATE), std::vector<Bytes>{first});
    // The id of the key pair, so certificate and private key can be found together.
    EXPECT_EQ(TokenValues(kSlot, CKO_CERTIFICATE, CKA_ID), std::vector<Bytes>{id});

    Bytes der = renewed;
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, nullptr, kSlot, der.data(), der.size(), nullptr), CKR_OK);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Found duplicate, will try to remove"));
    // The list holds the new certificate alone, so the old one was removed and not just joined by
    // a second.
    EXPECT_EQ(TokenValues(kSlot, CKO_CERTIFICATE), std::vector<Bytes>{renewed});

    der = longer;
    ASSERT_EQ(HelperPkcs11WriteCertificate(0, nullptr, kSlot, der.data(), der.size(), nullptr), CKR_OK);
    std::vector<Bytes> both = TokenValues(kSlot, CKO_CERTIFICATE);
    // A token may return its objects in any order, so both lists are sorted before they are
    // compared.
    std::sort(both.begin(), both.end());
    std::vector<Bytes> expected = {renewed, longer};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(both, expected);
}

// Tries a wrong password, a cancelled prompt and a typed password in turn. The first two have to
// leave the number of objects unchanged, each with its own error.
TEST_F(CardWritesSoft, APkcs12FileImportsWithItsPasswordOnly)
{
    const Bytes certificate = Certificate("p12", "0x3001");
    // The option -legacy makes openssl encrypt the file with the older PKCS#12 algorithms instead
    // of its present defaults.
    MustRun("openssl pkcs12 -export -legacy -inkey '" + File("key.pem") + "' -in '" + File("p12.pem") +
            "' -passout pass:file-secret -out '" + File("file.p12") + "'");
    const Bytes pfx = dertest::ReadFile(File("file.p12"));
    const size_t objects =
        TokenValues(kSlot, CKO_CERTIFICATE).size() + TokenValues(kSlot, CKO_PRIVATE_KEY).size();

    // The import changes both buffer and length, so each attempt starts from a new copy of the
    // file.
    Bytes data = pfx;
    uint64_t length = data.size();
    const CK_RV wrong = HelperPkcs11ImportPkcs12(0, dialogtest::kSoftTokenPin, kSlot, data.data(), &length,
                                                 "p12", "wrong", false);
    EXPECT_NE(wrong, CKR_OK);
    // A wrong password must not look like a prompt that the user cancelled.
    EXPECT_NE(wrong, CKR_CANCEL);
    EXPECT_TRUE(m_trace.Contains("HelperPkcs11 - Failed to create pkcs12 object"));
    EXPECT_EQ(TokenValues(kSlot, CKO_CERTIFICATE).size() + TokenValues(kSlot, CKO_PRIVATE_KEY).size(),
              objects);

    // A prompt that is cancelled (and one that is missing) gives 1.
    static int prompts = 0;
    // A plain function pointer is expected, so the lambda can't capture anything; the counter is
    // static for that reason.
    HelperSetPasswordPrompt(
        [](UiWindow, char*)
        {
            ++prompts;
            // Any password counts as refused with 2; the later prompt returns 1 to confirm.
            return 2;
        });
    data = pfx;
    length = data.size();
    // The null password is what makes the helper ask, and one cancel must end it without a second
    // prompt.
    EXPECT_EQ(HelperPkcs11ImportPkcs12(0, dialogtest::kSoftTokenPin, kSlot, data.data(), &length, "p12",
                                       nullptr, false),
              CKR_CANCEL);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(TokenValues(kSlot, CKO_CERTIFICATE).size() + TokenValues(kSlot, CKO_PRIVATE_KEY).size(),
              objects);

    // The typed password: the buffer then holds the certificate made.
    HelperSetPasswordPrompt(
        [](UiWindow, char* output)
        {
            std::strcpy(output, "file-secret");
            return 1;
        });
    data = pfx;
    length = data.size();
    ASSERT_EQ(HelperPkcs11ImportPkcs12(0, dialogtest::kSoftTokenPin, kSlot, data.data(), &length, "p12",
                                       nullptr, false),
              CKR_OK);
    // The length now is that of the certificate. It is asserted because the next line reads that
    // many bytes from the buffer and would run past its end if the length were too large.
    ASSERT_EQ(length, certificate.size()) << m_trace.All();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length)), certificate);
    const std::vector<Bytes> certificates = TokenValues(kSlot, CKO_CERTIFICATE);
    EXPECT_NE(std::find(certificates.begin(), certificates.end(), certificate), certificates.end());
    // Three imports were tried and one private key is there, so the failed ones stored none.
    EXPECT_EQ(TokenValues(kSlot, CKO_PRIVATE_KEY).size(), 1u);
}
