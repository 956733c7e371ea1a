// A card remembered while it is absent: the simulated CardOS card behind the
// group's private pcscd gives its RSA certificate to the card cache file
// written from its slot; once the card is pulled, the launcher's stdio host
// (build/bin/uvn -plugin stdio) finds the certificate by its thumbprint.
// OpenSSL is the oracle of the thumbprint and of the subject.
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscGroup.h"
#include "client/CWrapperPkcs11.h"
#include "client/CardCacheFiles.h"
#include "client/SlotHelpers.h"
#include "der/asn1/DerTestSupport.h"
#include "dialogs/support/DialogModule.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <string>

namespace
{

using Bytes = std::vector<uint8_t>;
using dertest::MustRun;

constexpr CK_SLOT_ID kCardSlot = 1;

// The RSA certificate among the token's certificates.
Bytes RsaCertificate(CK_SLOT_ID slot)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    Bytes found;
    if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return found;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
    CK_OBJECT_HANDLE objects[16];
    CK_ULONG count = 0;
    // If the search cannot start, the count stays 0 and the loop below is skipped, so the result
    // is empty as for a session that does not open.
    if (p11.C_FindObjectsInit(session, match, 1) == CKR_OK)
    {
        p11.C_FindObjects(session, objects, 16, &count);
        // A session allows one search at a time, so it is ended as soon as the handles are copied.
        p11.C_FindObjectsFinal(session);
    }
    for (CK_ULONG i = 0; i < count && found.empty(); ++i)
    {
        // With a null pointer the first call reports only the length; the second one fetches the
        // value into a buffer of that size.
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        if (p11.C_GetAttributeValue(session, objects[i], &value, 1) != CKR_OK)
            continue;
        Bytes der(value.ulValueLen);
        value.pValue = der.data();
        p11.C_GetAttributeValue(session, objects[i], &value, 1);
        // d2i_X509 moves the pointer it is given, so it gets a copy and the vector's start is not
        // lost.
        const unsigned char* at = der.data();
        X509* x509 = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
        // The first RSA certificate ends the loop through its condition. The key is only lent by
        // the certificate and is not freed on its own.
        if (x509 && EVP_PKEY_get_base_id(X509_get0_pubkey(x509)) == EVP_PKEY_RSA)
            found = der;
        // Also reached when the parsing failed, as X509_free accepts null.
        X509_free(x509);
    }
    p11.C_CloseSession(session);
    return found;
}

// A call that fails counts as no token, so a wait for the card to go also ends when the slot can
// no longer be queried.
bool TokenPresent(CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    return WrapperPkcs11().C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
}

} // namespace

// Puts the card into the virtual reader and starts a module that sees it. The order is card image,
// settings, insertion, module start, and then a wait for the token; the tear-down stops the module
// before the reader's bridge goes.
class CardCacheCard : public cardsim::test::PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        // The base class may have skipped or failed the test, and a return from its set-up does
        // not end this one.
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string error;
        ASSERT_TRUE(cardsim::LoadCardImage(m_card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
            << error;
        m_card.PowerOff();
        m_module = std::make_unique<dialogtest::DialogModule>("[SmartCardReader]\nDetect=60\nPoll=100\n");
        // The launcher is a program of the installation: its stdio host may
        // read everything.
        m_module->Global(
            "[SmartCardReader]\nDetect=60\nPoll=100\n",
            "[Install]\nDirectory=" UVN_BIN_DIR "\n[Trace]\nFile=" + m_module->Path("trace.txt") + "\n");
        m_bridge = std::make_unique<cardsim::VpcdBridge>(m_card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        ASSERT_TRUE(m_module->Start());
        // The module finds the card by its own detection, some time after the start, so a test may
        // only begin once the slot is known and reports its token.
        ASSERT_TRUE(WaitFor([] { return HelperPkcs11IsSlotKnown(kCardSlot) && TokenPresent(kCardSlot); }))
            << s_pcscd->Log();
    }
    void TearDown() override
    {
        // There is no module when the set-up ended early.
        if (m_module)
            m_module->Stop();
        m_bridge.reset();
    }

    cardsim::Card m_card{cardsim::CardOsCard(5)};
    std::unique_ptr<dialogtest::DialogModule> m_module;
    std::unique_ptr<cardsim::VpcdBridge> m_bridge;
};

TEST_F(CardCacheCard, APulledCardsCertificateIsFoundByItsThumbprint)
{
    // Has to be read while the card is in the reader. These bytes are written to the cache file
    // and later compared with what the host returns.
    const Bytes der = RsaCertificate(kCardSlot);
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(HelperWriteCacheFileFromSlot("uvn - CSP", "\\\\.\\Virtual PCD 00 00\\card key", 1, kCardSlot,
                                             0, der.data(), der.size()));
    char path[300];
    ASSERT_TRUE(HelperGetCacheFilePath(false, "\\\\.\\Virtual PCD 00 00\\card key", path, sizeof path));
    std::ifstream in(path);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(file.find("Reader="), std::string::npos) << file;
    EXPECT_NE(file.find("Number="), std::string::npos) << file;
    EXPECT_NE(file.find("KeyExchange"), std::string::npos) << file;

    m_bridge->Remove();
    // The removal is noticed with a delay; without the wait the token could still be reported as
    // present during the lookup.
    ASSERT_TRUE(WaitFor([] { return !TokenPresent(kCardSlot); }));

    const std::string pem = m_module->Path("card.pem");
    dertest::WriteFile(m_module->Path("card.der"), der);
    MustRun("openssl x509 -inform DER -in '" + m_module->Path("card.der") + "' -out '" + pem + "'");
    std::string print = MustRun("openssl x509 -in '" + pem + "' -noout -fingerprint -sha1");
    std::string thumbprint;
    // The text after the equals sign is pairs of hex digits set apart by colons. Keeping only the
    // digits turns the 20 bytes of SHA-1 into the 40 characters checked below.
    for (char c : print.substr(print.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            thumbprint += c;
    ASSERT_EQ(thumbprint.size(), 40u);
    std::string subject =
        MustRun("openssl x509 -in '" + pem + "' -noout -subject -nameopt oid,sep_comma_plus_space,utf8");
    // Drops the label up to the first equals sign; the later ones belong to the names inside the
    // subject.
    subject = subject.substr(subject.find('=') + 1);
    subject.erase(subject.find_last_not_of("\r\n") + 1);

    // The stdio host binds the module of its own, which sees no card; its
    // values travel in Base64.
    std::string value = MustRun("printf '%s' " + thumbprint + " | base64 -w0");
    const std::string reply =
        MustRun("python3 '" CLIENT_SOURCE_DIR "/../plugin/stdio-driver.py' 'setproperty Certificate " +
                value + ";getproperty CertificateInfo' -- '" UVN_BIN_DIR "/uvn' -plugin stdio </dev/null");
    // The 0 is the expected result of the set, so a reply that begins in any other way fails here
    // and prints the end of the trace.
    const std::string head = "setproperty Certificate 0;getproperty CertificateInfo ";
    ASSERT_EQ(reply.compare(0, head.size(), head), 0)
        << reply
        << MustRun("grep -E 'Plg|Get cache|Thumbprint|Cache' '" + m_module->Path("trace.txt") +
                   "' | tail -40");
    std::string encoded = reply.substr(head.size());
    // The value ends at the first semicolon or line end; the rest of the output is not part of it.
    encoded.erase(encoded.find_first_of(";\r\n"));
    // The coding is undone from the outside in: first Base64, then the percent escapes.
    const std::string info = MustRun("printf '%s' '" + encoded +
                                     "' | base64 -d | python3 -c 'import sys, urllib.parse; "
                                     "sys.stdout.write(urllib.parse.unquote(sys.stdin.read()))'");
    // The semicolons on both sides make the subject match as a whole field and not as a part of a
    // longer one.
    EXPECT_NE(info.find(";" + subject + ";"), std::string::npos) << info << "\n" << subject;
    // The -A option writes the Base64 in one line, without the breaks that would keep it from
    // being found.
    EXPECT_NE(info.find(MustRun("openssl base64 -A -in '" + m_module->Path("card.der") + "'")),
              std::string::npos)
        << info;
}
