// The PKCS#12 import of the client asks for the file's password through the
// prompt the dialogs install: on the headless backend a cancelled prompt
// gives 1 and imports nothing, a typed password imports the file into a
// soft token of the built module.  OpenSSL makes the file.
#include "client/CWrapperPkcs11.h"
#include "client/CardWrites.h"
#include "der/asn1/DerTestSupport.h"
#include "dialogs/CDlgEnterPin.h"
#include "dialogs/support/DialogModule.h"
#include "platform/UiDialogScript.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

// The certificate objects of the soft token.
size_t CertificateCount()
{
    // Counts over a session of its own, read-only and without a login here. A session or search
    // that fails also gives 0, and no more than 16 objects are counted.
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    if (p11.C_OpenSession(dialogtest::kFirstSoftSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return 0;
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &certificate, sizeof certificate}};
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    if (p11.C_FindObjectsInit(session, match, 1) == CKR_OK)
    {
        p11.C_FindObjects(session, found, 16, &count);
        p11.C_FindObjectsFinal(session);
    }
    p11.C_CloseSession(session);
    return count;
}

} // namespace

// Makes a CA, a holder certificate signed by it and a PKCS#12 file in the module's folder before
// each test. The file holds the holder's key and certificate but not the CA's, which is why one
// import adds exactly one certificate.
class PasswordPromptImport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        m_module.SoftTokens({"import.tkn"});
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(m_module.Start());
        const std::string folder = m_module.Path("");
        dertest::MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + folder +
                         "ca.key' -subj '/CN=Prompt CA' "
                         "-days 30 -out '" +
                         folder + "ca.pem'");
        dertest::MustRun("openssl req -newkey rsa:2048 -nodes -keyout '" + folder +
                         "ee.key' -subj '/CN=Prompt Holder' -out '" + folder + "ee.csr'");
        // The temporary stream closes at the end of this statement, so the extension file is
        // complete before openssl reads it.
        std::ofstream(folder + "ee.ext") << "basicConstraints=CA:FALSE\n";
        dertest::MustRun("openssl x509 -req -in '" + folder + "ee.csr' -CA '" + folder + "ca.pem' -CAkey '" +
                         folder + "ca.key' -extfile '" + folder + "ee.ext' -days 30 -outform DER -out '" +
                         folder + "ee.der'");
        // The export below reads PEM, while the DER form is kept for comparing with what the
        // import returns.
        dertest::MustRun("openssl x509 -inform DER -in '" + folder + "ee.der' -out '" + folder + "ee.pem'");
        // The password set here is the one the test types into the prompt later.
        dertest::MustRun("openssl pkcs12 -export -legacy -inkey '" + folder + "ee.key' -in '" + folder +
                         "ee.pem' -passout pass:prompted -out '" + folder + "file.p12'");
        m_pfx = dertest::ReadFile(folder + "file.p12");
        m_certificate = dertest::ReadFile(folder + "ee.der");
    }
    void TearDown() override
    {
        m_module.Stop();
        const std::vector<std::string> errors = UiScriptErrors();
        EXPECT_TRUE(errors.empty()) << errors.front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }

    dialogtest::DialogModule m_module;
    dertest::Bytes m_pfx;
    dertest::Bytes m_certificate;
};

TEST_F(PasswordPromptImport, ACancelledPromptImportsNothingAndATypedPasswordImports)
{
    // Text is typed before the cancel to show that a cancelled prompt discards it.
    UiScriptType(kDlgEnterPasswordTemplate, kDlgPinField, "typed");
    UiScriptPress(kDlgEnterPasswordTemplate, IDCANCEL);
    // The import works in place: it takes the file from this buffer and writes the certificate
    // back into it, with length as size in and size out. Hence a copy, made afresh for the second
    // call.
    dertest::Bytes data = m_pfx;
    uint64_t length = data.size();
    EXPECT_EQ(HelperPkcs11ImportPkcs12(0, dialogtest::kSoftTokenPin, dialogtest::kFirstSoftSlot, data.data(),
                                       &length, nullptr, nullptr, false),
              CKR_CANCEL);
    ASSERT_EQ(UiScriptShownDialogs().size(), 1u);
    EXPECT_EQ(UiScriptShownDialogs()[0].templateId, kDlgEnterPasswordTemplate);
    EXPECT_EQ(CertificateCount(), 0u);

    // Clears the first prompt's script and record before the second run.
    UiScriptReset();
    UiScriptType(kDlgEnterPasswordTemplate, kDlgPinField, "prompted");
    UiScriptPress(kDlgEnterPasswordTemplate, IDOK);
    data = m_pfx;
    length = data.size();
    ASSERT_EQ(HelperPkcs11ImportPkcs12(0, dialogtest::kSoftTokenPin, dialogtest::kFirstSoftSlot, data.data(),
                                       &length, nullptr, nullptr, false),
              CKR_OK);
    ASSERT_EQ(length, m_certificate.size());
    // Only the first length bytes are the result; the buffer keeps the size of the larger file.
    EXPECT_EQ(dertest::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length)),
              m_certificate);
    EXPECT_EQ(CertificateCount(), 1u);
}
