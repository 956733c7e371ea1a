// The card picture of an issuer: which [Dialog Image] entry a certificate
// made by OpenSSL selects (issuer CN, then serialNumber, then O, then
// Default), what a value says, the install directory for a bare file name,
// and the picture loaded with its text points.
#include "dialogs/DlgHelpers.h"
#include "foundation/helper/Folders.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace
{

// Self-signed certificates, so that the issuer is the subject given.
const std::map<std::string, std::string> kIssuers = {
    {"cn", "/CN=Card CA/serialNumber=4711/O=Vexlo"},
    {"serial", "/CN=Other CA/serialNumber=4711/O=Vexlo"},
    {"org", "/CN=Other CA/serialNumber=999/O=Vexlo"},
    {"none", "/CN=Other CA/O=Elsewhere"},
};

// The certificates are made once for the suite, since each costs a run of openssl, and the tests
// only read them. Settings and install folder are new for every test.
class DlgDialogImage : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = new ScopedTempFolder;
        s_certificates = new std::map<std::string, std::vector<uint8_t>>;
        for (const auto& [name, issuer] : kIssuers)
        {
            const std::string out = *s_folder / (name + ".der");
            // The quotes keep an issuer with spaces in one argument. The private key is thrown
            // away because only the issuer of the certificate matters. If the command fails, the
            // assertion leaves the loop and the certificates after it are absent from the map.
            const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                        "-nodes -keyout /dev/null -days 2 -outform DER -subj '" +
                                        issuer + "' -out " + out + " 2>/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            std::ifstream file(out, std::ios::binary);
            (*s_certificates)[name] = {std::istreambuf_iterator<char>(file),
                                       std::istreambuf_iterator<char>()};
        }
    }
    static void TearDownTestSuite()
    {
        delete s_certificates;
        delete s_folder;
    }
    // Every test has its own install folder, so a folder remembered from the test before would
    // give wrong paths. The caches are therefore dropped here, after the setting is in place, and
    // again at the end.
    void SetUp() override
    {
        m_settings.Install();
        m_settings["Install/Directory"] = m_install.Path();
        HelperResetFolderCaches();
    }
    void TearDown() override { HelperResetFolderCaches(); }

    struct Image
    {
        bool found = false;
        std::string path;
        uint32_t position1 = 0, position2 = 0, colour1 = 0, colour2 = 0;
    };
    // The buffer is filled with 'x' and has no terminator, so the path is only readable if
    // DlgGetDialogImage ends it itself. It must do so on failure too, which the tests expecting an
    // empty path rely on.
    static Image Get(const std::vector<uint8_t>& certificate)
    {
        Image image;
        char path[kDlgImagePathSize];
        std::fill(std::begin(path), std::end(path), 'x');
        image.found = DlgGetDialogImage(certificate.data(), certificate.size(), path, &image.position1,
                                        &image.position2, &image.colour1, &image.colour2);
        image.path = path;
        return image;
    }
    static const std::vector<uint8_t>& Certificate(const std::string& name)
    {
        // Throws for a name that is not in the map, so a certificate that was not made stops the
        // test at once.
        return s_certificates->at(name);
    }
    std::string Installed(const std::string& file) const { return m_install / file; }

    static ScopedTempFolder* s_folder;
    static std::map<std::string, std::vector<uint8_t>>* s_certificates;
    GlobalSettings m_settings;
    ScopedTempFolder m_install;
};

ScopedTempFolder* DlgDialogImage::s_folder = nullptr;
std::map<std::string, std::vector<uint8_t>>* DlgDialogImage::s_certificates = nullptr;

} // namespace

TEST_F(DlgDialogImage, IssuerCnThenSerialNumberThenOrganisationThenDefault)
{
    // The assignment replaces all settings, which is why the install directory is given again. The
    // later assignment uses this to get rid of Default.
    m_settings = {{{"Install", "Directory"}, m_install.Path()},
                  {{"Dialog Image", "Card CA"}, "cn.bmp"},
                  {{"Dialog Image", "4711"}, "serial.bmp"},
                  {{"Dialog Image", "Vexlo"}, "org.bmp"},
                  {{"Dialog Image", "Default"}, "default.bmp"}};
    // The "cn" certificate also carries 4711 and Vexlo, so its result shows that the CN goes
    // first. "serial" has an unknown CN and falls to 4711, "org" has an unknown CN and number and
    // falls to Vexlo, and "none" matches nothing and ends at Default.
    for (const auto& [name, file] : std::map<std::string, std::string>{
             {"cn", "cn.bmp"}, {"serial", "serial.bmp"}, {"org", "org.bmp"}, {"none", "default.bmp"}})
    {
        SCOPED_TRACE(name);
        const Image image = Get(Certificate(name));
        EXPECT_TRUE(image.found);
        EXPECT_EQ(image.path, Installed(file));
    }
    // An empty entry counts as none.
    m_settings["Dialog Image/Card CA"] = "";
    // With the CN entry empty the search goes on to the serial number 4711 of the same
    // certificate.
    EXPECT_EQ(Get(Certificate("cn")).path, Installed("serial.bmp"));

    // Nothing configured for an issuer, and no Default.
    m_settings = {{{"Install", "Directory"}, m_install.Path()}, {{"Dialog Image", "Vexlo"}, "org.bmp"}};
    // The Vexlo entry is still there but does not match O=Elsewhere, so the path comes back empty.
    const Image none = Get(Certificate("none"));
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.path, "");
}

TEST_F(DlgDialogImage, ValueGivesFilePositionsAndColours)
{
    struct Case
    {
        const char* value;
        std::string path; // "" when not found
        uint32_t position1, position2, colour1, colour2;
    };
    // A value is a file name, then ',' and the first position with '#' and its colour, then ':'
    // and the second pair. A position holds x in its high 16 bits and y in the low ones: 1048608
    // is 0x100020, so x 16 and y 32. A colour is written red first and returned with red in the
    // lowest byte, so 0x123456 becomes 0x563412. A colour given only after the ':' leaves the
    // first one black, while a second pair without a colour takes over the first.
    const Case cases[] = {
        // x 16, y 32 and 0xFF0000 (red): both colours red as a Windows value.
        {"card.bmp,1048608#16711680", Installed("card.bmp"), 0x100020, 0x100030, 0x0000FF, 0x0000FF},
        {"card.bmp,0x100020#0xFF0000", Installed("card.bmp"), 0x100020, 0x100030, 0x0000FF, 0x0000FF},
        // A file name alone: the default positions, black.
        {"card.bmp", Installed("card.bmp"), 0x1D0035, 0x1D0045, 0, 0},
        // Both positions and both colours.
        {"card.bmp,0x1D0035#0x00FF00:0x200040#0x0000FF", Installed("card.bmp"), 0x1D0035, 0x200040, 0x00FF00,
         0xFF0000},
        // No ':': the second colour is the first, the second position 16 lower.
        {"card.bmp,0x50006#0x123456", Installed("card.bmp"), 0x50006, 0x50016, 0x563412, 0x563412},
        {"card.bmp,5:7", Installed("card.bmp"), 5, 7, 0, 0},
        {"card.bmp,5:7#0xFF", Installed("card.bmp"), 5, 7, 0, 0xFF0000},
        {"card.bmp,5#0xFF:7", Installed("card.bmp"), 5, 7, 0xFF0000, 0xFF0000},
        // Numbers end at the first character that is not theirs.
        {"card.bmp,12px#0x10zz", Installed("card.bmp"), 12, 28, 0x100000, 0x100000},
        // A folder keeps the file where it is; '\' is a separator too.
        {"/opt/pictures/card.bmp,1", "/opt/pictures/card.bmp", 1, 17, 0, 0},
        {"pictures\\card.bmp", "pictures/card.bmp", 0x1D0035, 0x1D0045, 0, 0},
        // No file.
        {",5", "", 5, 21, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The "none" certificate matches no other entry, so the value under test is always reached
        // through Default.
        m_settings["Dialog Image/Default"] = c.value;
        TraceCapture trace;
        const Image image = Get(Certificate("none"));
        EXPECT_EQ(image.found, !c.path.empty());
        EXPECT_EQ(image.path, c.path);
        // Positions and colours are filled in even when no file is found: ",5" still gives 5 and 5
        // + 16 = 21.
        EXPECT_EQ(image.position1, c.position1);
        EXPECT_EQ(image.position2, c.position2);
        EXPECT_EQ(image.colour1, c.colour1);
        EXPECT_EQ(image.colour2, c.colour2);
        char line[400];
        // Four digits are the least, not the most: 5 is printed as 0x0005, but 0x100020 keeps its
        // six. The line is traced for a value without a file as well, with an empty name.
        std::snprintf(line, sizeof line, "Dlg - Bitmap '%s' (0x%.4X 0x%.4X)", c.path.c_str(), c.position1,
                      c.position2);
        EXPECT_TRUE(trace.Contains(line)) << trace.All();
    }
}

TEST_F(DlgDialogImage, UnreadableCertificateOrTooLongPathGivesNothing)
{
    m_settings["Dialog Image/Default"] = "card.bmp";
    // Default is configured, yet a certificate that cannot be read must not fall back to it. Half
    // a certificate and a few bytes that are none at all both have to fail.
    std::vector<uint8_t> damaged = Certificate("none");
    damaged.resize(damaged.size() / 2);
    for (const std::vector<uint8_t>& bytes : {damaged, std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00}})
    {
        const Image image = Get(bytes);
        EXPECT_FALSE(image.found);
        EXPECT_EQ(image.path, "");
    }
    // Without a certificate the call returns before it writes, so null outputs are allowed here.
    EXPECT_FALSE(DlgGetDialogImage(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));

    // The install directory and the name do not fit in 260 characters.
    m_settings["Dialog Image/Default"] = std::string(250, 'n') + ".bmp";
    // The name alone has 254 characters and would fit; the directory in front of it takes the path
    // over the limit.
    const Image image = Get(Certificate("none"));
    EXPECT_FALSE(image.found);
    EXPECT_EQ(image.path, "");
}

TEST_F(DlgDialogImage, CardBitmapIsLoadedWithItsTextPoints)
{
    const std::string picture = Installed("card.bmp");
    // ImageMagick makes a picture with known size and colour. The test fails, and is not skipped,
    // if the tool is absent.
    ASSERT_EQ(std::system(("convert -size 9x4 xc:'#FF00FF' -type truecolor BMP3:" + picture).c_str()), 0);
    m_settings["Dialog Image/Vexlo"] = "card.bmp,0x100020#0xFF0000:0x300008";
    DlgPoint point1{}, point2{};
    // Start values that differ from the expected ones, so a colour that was not written would
    // show.
    uint32_t colour1 = 1, colour2 = 1;
    DlgBitmap bitmap;
    DlgPalette palette;
    UiRect rect{};
    {
        // This scope ends the first capture before the failing load starts its own, so OK and
        // FAILED are looked for in separate traces.
        TraceCapture trace;
        const std::vector<uint8_t>& certificate = Certificate("org");
        ASSERT_TRUE(DlgLoadCardBitmap(certificate.data(), certificate.size(), &point1, &point2, &colour1,
                                      &colour2, bitmap, palette, rect));
        EXPECT_TRUE(trace.Contains("Dlg - Load card bitmap ..."));
        EXPECT_TRUE(trace.Contains("Dlg - Load card bitmap ... OK"));
    }
    EXPECT_EQ(point1.x, 16);
    EXPECT_EQ(point1.y, 32);
    // The second position 0x300008 splits into x 0x30 = 48 and y 8. It has no colour of its own
    // and takes the red of the first.
    EXPECT_EQ(point2.x, 48);
    EXPECT_EQ(point2.y, 8);
    EXPECT_EQ(colour1, 0x0000FFu);
    EXPECT_EQ(colour2, 0x0000FFu);
    EXPECT_EQ(bitmap.width, 9);
    EXPECT_EQ(bitmap.height, 4);
    // Column 8 and row 3 are the last pixel of the 9 by 4 picture, as both count from 0. The top
    // byte is an opaque alpha.
    EXPECT_EQ(bitmap.At(8, 3), 0xFFFF00FFu);
    EXPECT_EQ(rect.right, 9);

    // The configured picture is not there.
    m_settings["Dialog Image/Vexlo"] = "absent.bmp";
    TraceCapture trace;
    const std::vector<uint8_t>& certificate = Certificate("org");
    EXPECT_FALSE(DlgLoadCardBitmap(certificate.data(), certificate.size(), &point1, &point2, &colour1,
                                   &colour2, bitmap, palette, rect));
    EXPECT_TRUE(trace.Contains("Dlg - Load card bitmap ... FAILED"));
    // The points are set although the load fails. The value names no position, so the default
    // 0x1D0035 replaces the earlier 16 and 32 with 29 and 53.
    EXPECT_EQ(point1.x, 29);
    EXPECT_EQ(point1.y, 53);
}

TEST(DlgText, PercentEscapesAreDecodedInPlace)
{
    // A '%' without two hex digits behind it stays as it is, and the scan goes on with the next
    // character: in "%%41" the first '%' is kept and "%41" becomes "A". Digits count in either
    // case, and a character of several UTF-8 bytes is put together byte by byte.
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"}, {"%41%4a%4A", "AJJ"}, {"100%", "100%"}, {"%4", "%4"},           {"%zz%2", "%zz%2"},
        {"%%41", "%A"},   {"x%2Fy%3d", "x/y="}, {"", ""},         {"%E2%82%AC", "\u20AC"}};
    for (const auto& [text, expected] : cases)
    {
        // The decoder writes into its argument, so each case needs a copy. The text can only get
        // shorter while the string keeps its old size, so the comparison goes up to the new
        // terminator.
        std::string buffer = text;
        DlgUnescapePercent(buffer.data());
        EXPECT_STREQ(buffer.c_str(), expected) << text;
    }
    // A null text is accepted and does nothing.
    DlgUnescapePercent(nullptr);
}
