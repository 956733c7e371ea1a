// The templates of the PIN dialog's heading, second line and picture, over
// certificates that libcrypto makes; what libcrypto reads of a certificate
// is the oracle where a value comes from the certificate.
#include "dialogs/PinPresentation.h"

#include "der/x509/CCertificate.h"
#include "der/x509/CertificateMaker.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace
{

using certtest::Bytes;
using certtest::CertificateMaker;
using certtest::CertSpec;

// 100 days and 30 seconds: 99 days of kDlgSecondsPerExpiryDay.
constexpr time_t kLeft = 100 * 86400 + 30;

class PinPresentation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const time_t now = std::time(nullptr);
        CertSpec spec;
        spec.subject = "/CN=Jane Doe/O=Example Org/OU=Unit";
        spec.notBefore = now - 86400;
        spec.notAfter = now + kLeft;
        spec.extensions = {{"keyUsage", "critical,digitalSignature,nonRepudiation"},
                           {"subjectAltName", "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:jane.doe@example.org"}};
        m_der = m_maker.Make(spec);
        m_record = CertificateCreate(m_der.data(), m_der.size());
        ASSERT_NE(m_record, nullptr);
    }
    void TearDown() override { CertificateFree(m_record); }

    std::string Expand(const std::string& text, bool withCertificate = true, size_t size = 256)
    {
        std::string buffer = text;
        buffer.resize(std::max(size, text.size() + 1));
        m_expanded =
            DlgExpandCertificateText(withCertificate ? m_record : nullptr, "My Token", buffer.data(), size);
        return buffer.c_str();
    }

    // The notAfter date as libcrypto reads it, in the two forms a date text
    // can take (the locale's short date, or YYYY-MM-DD).
    std::pair<std::string, std::string> ExpiryForms() const
    {
        const unsigned char* p = m_der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(m_der.size()));
        std::tm when{};
        ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when);
        X509_free(cert);
        char local[64];
        char iso[64];
        std::strftime(local, sizeof local, "%x", &when);
        std::strftime(iso, sizeof iso, "%Y-%m-%d", &when);
        return {local, iso};
    }

    CertificateMaker m_maker{"/CN=Presentation CA/O=CA Org", std::time(nullptr)};
    Bytes m_der;
    CCertificate* m_record = nullptr;
    bool m_expanded = false;
    ScopedEnvironment m_environment;
};

TEST_F(PinPresentation, WordsExpandToTheCertificatesValues)
{
    m_environment.Set("PRESENTATION_WORD", "from the environment");
    // A variable whose value is its own word, and one whose value is a
    // template word: neither is read again.
    m_environment.Set("PRESENTATION_SELF", "%PRESENTATION_SELF%");
    m_environment.Set("PRESENTATION_INNER", "%cardlabel%");
    m_environment.Unset("PRESENTATION_UNSET");
    struct Row
    {
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"%subject.CN%", "Jane Doe"},
        {"%SUBJECT.o% / %Subject.2.5.4.11%", "Example Org / Unit"},
        {"%issuer.CN%, %issuer.O%", "Presentation CA, CA Org"},
        {"%keyusage%", "C0"},
        // 100 days and 30 seconds are 99 days of 86401 seconds.
        {"%expire.days% days left", "99 days left"},
        {"%upn% is %username% at %domain%", "jane.doe@example.org is jane.doe at example.org"},
        {"%cardlabel%%space%card", "My Token card"},
        {"%PRESENTATION_WORD%", "from the environment"},
        {"%PRESENTATION_UNSET% %cardlabel%", "%PRESENTATION_UNSET% My Token"},
        {"%PRESENTATION_SELF% stays", "%PRESENTATION_SELF% stays"},
        {"%PRESENTATION_INNER%", "%cardlabel%"},
        {"100%% %cardlabel%", "100%% My Token"},
        // A missing attribute leaves brackets and commas that are cleaned up.
        {"(%subject.L%) [%subject.ST%], %subject.CN%, , %subject.L%,", "Jane Doe"},
        {"%subject.CN% (%subject.L%)", "Jane Doe"},
        {"%subject.CN%,, %issuer.CN%", "Jane Doe, Presentation CA"},
        {"((%subject.L%))", ""},
        {"no words", "no words"},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(Expand(row.text), row.expected) << row.text;
        EXPECT_EQ(m_expanded, row.expected[0] != 0) << row.text;
    }
    const auto [local, iso] = ExpiryForms();
    const std::string date = Expand("%expire%");
    EXPECT_TRUE(date == local || date == iso) << date << " / " << local << " / " << iso;
}

TEST_F(PinPresentation, WithoutACertificateItsWordsAreEmpty)
{
    EXPECT_EQ(Expand("%subject.CN% on %cardlabel% (%keyusage%) %upn%%expire%", false), "on My Token");
    EXPECT_EQ(Expand("%subject.CN%%expire.days%", false), "");
    EXPECT_FALSE(m_expanded);
}

TEST_F(PinPresentation, AResultThatDoesNotFitEmptiesTheText)
{
    EXPECT_EQ(Expand("%upn%", true, 10), "");
    EXPECT_FALSE(m_expanded);
    EXPECT_EQ(Expand("%upn%", true, 21), "jane.doe@example.org");
    EXPECT_TRUE(m_expanded);
}

TEST_F(PinPresentation, TheSectionChoosesHeadingSecondLineAndPicture)
{
    GlobalSettings settings;
    settings.Install();
    ScopedTempFolder folder;
    std::ofstream(folder / "org.bmp") << "picture";
    m_environment.Set("PRESENTATION_PICTURES", folder.Path());
    struct Row
    {
        GlobalSettings::Values values;
        const char* title;
        const char* subtitle;
        std::string image;
    };
    const std::string picture = folder / "org.bmp";
    const GlobalSettings::Values all = {
        {{"Dialog Presentation", "Title"}, "%subject.L%;%subject.CN%"},
        {{"Dialog Presentation", "SubTitle"}, "Valid for %expire.days% days"},
        // The first key names no file; the second names one through a
        // "file:///" value with a variable in it.
        {{"Dialog Presentation", "Image"}, "%subject.L%;missing %cardlabel%;%subject.O%"},
        {{"Dialog Presentation", "missing My Token"}, folder / "none.bmp"},
        {{"Dialog Presentation", "Example Org"}, "file:///%PRESENTATION_PICTURES%/org.bmp"},
    };
    GlobalSettings::Values noImage = all;
    noImage.erase({"Dialog Presentation", "Image"});
    GlobalSettings::Values titleOnly = noImage;
    titleOnly.erase({"Dialog Presentation", "SubTitle"});
    GlobalSettings::Values sameTexts = all;
    sameTexts[{"Dialog Presentation", "SubTitle"}] = "%subject.CN%";
    const Row rows[] = {
        {all, "Jane Doe", "Valid for 99 days", picture},
        // Without all three, the texts are taken as written.
        {noImage, "%subject.L%;%subject.CN%", "Valid for %expire.days% days", ""},
        {titleOnly, "%subject.L%;%subject.CN%", "", ""},
        // Nothing configured: the label is the heading.
        {{}, "My Token", "", ""},
        // A second line equal to the heading is dropped.
        {sameTexts, "Jane Doe", "", picture},
    };
    for (const Row& row : rows)
    {
        settings = row.values;
        char title[kDlgPresentationTextSize];
        char subtitle[kDlgPresentationTextSize];
        char image[kDlgPresentationImageSize];
        DlgReadPresentation(m_record, "My Token", title, subtitle, image);
        EXPECT_STREQ(title, row.title) << row.title;
        EXPECT_STREQ(subtitle, row.subtitle) << row.title;
        EXPECT_EQ(image, row.image) << row.title;
    }
}

// A PIN asked for a page names the page on the second line and the
// certificate's holder in the heading, unless the presentation chose a
// heading of its own; without an origin nothing changes.
TEST_F(PinPresentation, APagesOriginTakesTheSecondLineAndTheHolderTheHeading)
{
    struct Row
    {
        const char* title; // as the presentation read it
        const char* subtitle;
        const char* origin;
        bool withCertificate;
        const char* shownTitle;
        const char* shownSubtitle;
    } rows[] = {
        {"My Token", "", "https://shop.example:8443", true, "Jane Doe", "https://shop.example:8443"},
        {"My Token", "Valid for 99 days", "https://shop.example", true, "Jane Doe", "https://shop.example"},
        {"Configured", "Valid for 99 days", "https://shop.example", true, "Configured",
         "https://shop.example"},
        {"My Token", "", "https://shop.example", false, "My Token", "https://shop.example"},
        {"My Token", "Valid for 99 days", "", true, "My Token", "Valid for 99 days"},
    };
    for (const Row& row : rows)
    {
        char title[kDlgPresentationTextSize];
        char subtitle[kDlgPresentationTextSize];
        std::strcpy(title, row.title);
        std::strcpy(subtitle, row.subtitle);
        DlgPresentPageOrigin(row.withCertificate ? m_record : nullptr, "My Token", row.origin, title,
                             subtitle);
        EXPECT_STREQ(title, row.shownTitle) << row.title << " " << row.origin;
        EXPECT_STREQ(subtitle, row.shownSubtitle) << row.title << " " << row.origin;
    }
    // An origin longer than the line is cut to it.
    char title[kDlgPresentationTextSize] = "My Token";
    char subtitle[kDlgPresentationTextSize] = "";
    const std::string longOrigin = "https://" + std::string(300, 'a');
    DlgPresentPageOrigin(m_record, "My Token", longOrigin.c_str(), title, subtitle);
    EXPECT_EQ(std::string(subtitle), longOrigin.substr(0, kDlgPresentationTextSize - 1));
}

} // namespace
