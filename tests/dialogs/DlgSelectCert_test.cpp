// Certificate selection over soft tokens of the built module: which
// certificates the filter offers (certificates made by libcrypto with the
// fields each case needs), the filter as the helper process gets it, the
// "-selectcert" output read back by openssl, and the dialog's refresh when
// a token goes away.
#include "dialogs/DlgSelectCert.h"

#include "client/CertificateLists.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateMaker.h"
#include "dialogs/CDlg.h"
#include "dialogs/CDlgSelectCert.h"
#include "dialogs/CDlgSelectCertEx.h"
#include "dialogs/support/DialogModule.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "platform/UiDialogScript.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using certtest::CertificateMaker;
using certtest::CertSpec;
using dialogtest::Bytes;
using dialogtest::DialogModule;
using dialogtest::kFirstSoftSlot;

// Seconds, so a multiple of it can be added straight to a time_t; the specs count their validity
// from m_now with it.
constexpr time_t kDay = 86400;
// Twenty bytes as 40 hex digits. This one contains letters, so lower-casing it really changes the
// text and can test the comparison of key ids.
const char kIdA[] = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
const char kIdB[] = "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B";

// An authorityKeyIdentifier of a 20-byte key identifier (hex).
std::pair<std::string, std::string> Aki(const std::string& hex)
{
    // A SEQUENCE of 0x16 = 22 bytes holding context tag 0 with 0x14 = 20 bytes: two header bytes
    // plus the identifier. Both lengths are fixed, so the hex text must have exactly 40 digits.
    std::string der = "DER:30:16:80:14";
    // Two hex digits become one colon-separated byte: "A1A2..." is appended as ":A1:A2...".
    for (size_t i = 0; i < hex.size(); i += 2)
        der += ":" + hex.substr(i, 2);
    return {"authorityKeyIdentifier", der};
}

// Copies the encoding out of the record, so the result stays valid after CertificateFree. A null
// record or a failed GetEncoding gives empty bytes, which lets a comparison fail in the test
// instead of crashing it.
Bytes DerOf(CCertificate* record)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    return record && record->GetEncoding(&der, &length) ? Bytes(der, der + length) : Bytes();
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison. Binary mode keeps DER bytes unchanged.
std::string ReadSelectFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// The list dialog, with what its list showed after each refresh.
class WatchedSelectCert : public CDlgSelectCert
{
public:
    // The state of the list after one refresh: the texts from top to bottom, and the text of the
    // current row, which stays empty when no row is selected.
    struct Seen
    {
        std::vector<std::string> items;
        std::string selected;
    };
    WatchedSelectCert() : CDlgSelectCert(0, 0) {}

    // Runs on the thread that is in DoModal, while the test waits on another one. The base class
    // refreshes first, so the texts read afterwards are the new ones.
    size_t Refresh(bool recheck) override
    {
        const size_t count = CDlgSelectCert::Refresh(recheck);
        Seen now;
        char text[256];
        // The list is read row by row until the call returns a negative value for an index past
        // the end.
        for (int i = 0; UiGetListItemText(m_window, DLG_SELECT_CERT_LIST, i, text, sizeof text) >= 0; ++i)
            now.items.push_back(text);
        const int current = GetCurSel();
        if (current >= 0 &&
            UiGetListItemText(m_window, DLG_SELECT_CERT_LIST, current, text, sizeof text) >= 0)
            now.selected = text;
        // Taken only for the hand-over; the reading of the dialog above happens without the lock.
        std::lock_guard<std::mutex> hold(m_lock);
        m_seen.push_back(now);
        return count;
    }
    // Polls at most 500 times with 20 ms between, about ten seconds, and returns as soon as at
    // least the wanted number of refreshes has been recorded. The count runs from the dialog's
    // creation, so a second refresh is awaited with 2, not 1.
    bool WaitForRefreshes(size_t count)
    {
        for (int i = 0; i < 500; ++i)
        {
            {
                // The inner block releases the lock before the sleep; held across it, it would
                // keep Refresh from recording anything.
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_seen.size() >= count)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Returns a copy made under the lock, so the caller can go through it without holding
    // anything.
    std::vector<Seen> Snapshots()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

// The drop-down dialog, with the holder name of its card picture after each
// update.
class WatchedSelectCertEx : public CDlgSelectCertEx
{
public:
    WatchedSelectCertEx() : CDlgSelectCertEx(0, 0) {}
    // The name is taken after the base class has updated the picture; an update without a picture
    // records an empty name. There is no lock here, since the test reads m_names only after
    // DoModal has returned on its own thread.
    void UpdatePicture() override
    {
        CDlgSelectCertEx::UpdatePicture();
        m_names.push_back(Picture().HasPicture() ? Picture().Name() : "");
    }
    std::vector<std::string> m_names;
};

// Gives each test a headless UI, a test CA, a module and a trace. A test names its soft tokens
// first, then starts the module, and then puts certificates on the tokens; the dialog answers are
// scripted before the call that opens the dialog.
class SelectCertificate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(3000);
        CDlg::SetModuleTemplates(nullptr);
        // Tests that need a hidden desktop replace this answer themselves; with it, the result
        // does not depend on the machine having a display.
        HelperSetDesktopVisibleFunction([] { return true; });
    }
    void TearDown() override
    {
        HelperSetDesktopVisibleFunction(nullptr);
        m_module.Stop();
        // Checked before the reset below. The streamed front() is evaluated only when the
        // expectation fails, so it is not called on an empty list.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }

    // A certificate issued by the test CA; keyUsage digitalSignature unless
    // the extensions say otherwise.
    CertSpec Spec(const std::string& name, time_t notBefore = -30 * kDay, time_t notAfter = 300 * kDay)
    {
        CertSpec spec;
        spec.subject = "/CN=" + name + "/O=Selection Test";
        // Both offsets count from the same m_now, so the ages of two certificates differ by
        // exactly the days written in the test. A negative offset lies in the past; the defaults
        // give a certificate that is valid now.
        spec.notBefore = m_now + notBefore;
        spec.notAfter = m_now + notAfter;
        // Tests that push_back an extension keep this usage; tests that assign or clear the list
        // lose it and must name the usage again if they want it.
        spec.extensions = {{"keyUsage", "critical,digitalSignature"}};
        return spec;
    }
    // Puts the certificates on the first soft token, in this order.
    void OnToken(const std::vector<Bytes>& certificates)
    {
        // Ids count from 1 on the token, so the certificates of one call do not share an id. A
        // failing ASSERT here leaves this helper only, and the calling test goes on.
        uint8_t id = 1;
        for (const Bytes& der : certificates)
            ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot, der, id++));
    }
    // Runs the filter without issuer or subject text and returns the DER of what is left, in list
    // order.
    std::vector<Bytes> Survivors(uint8_t usage, const char* authorityKeyId)
    {
        std::vector<CCertificate*> list(64, nullptr);
        // The returned count must equal the number of filled slots. Null slots are skipped
        // wherever they stand, so the check does not rely on the survivors being packed at the
        // front.
        const size_t count =
            DlgSelectCertFilter(list.data(), list.size(), usage, nullptr, authorityKeyId, nullptr, false);
        std::vector<Bytes> survivors;
        for (CCertificate* record : list)
        {
            if (record)
                survivors.push_back(DerOf(record));
            // Each record is released here, after its bytes have been copied; the null slots go
            // through the same call.
            CertificateFree(record);
        }
        EXPECT_EQ(count, survivors.size());
        return survivors;
    }

    // One clock reading for the whole test, so specs made at different moments still compare
    // exactly.
    const time_t m_now = std::time(nullptr);
    // The self-issued case repeats this subject letter for letter, which makes its subject equal
    // to its issuer.
    CertificateMaker m_maker{"/CN=Selection Test CA/O=Selection Test", std::time(nullptr)};
    DialogModule m_module;
    TraceCapture m_trace;
};

// Eleven certificates go on one token, most of them differing from a valid one in a single
// respect, so a wrong result points to one rule. Each row then gives a usage and key ids with the
// set that must remain.
TEST_F(SelectCertificate, TheFilterOffersValidEndEntitiesOfTheUsageAndKeyIdsInTheTokensOrder)
{
    m_module.SoftTokens({"filter.tkn"});
    ASSERT_TRUE(m_module.Start());

    CertSpec spec = Spec("Valid A");
    spec.extensions.push_back(Aki(kIdA));
    const Bytes validA = m_maker.Make(spec);
    // Valid from 400 days ago until yesterday, while the next one starts two days from now; the
    // margins of a day or more keep the time the test takes from mattering.
    const Bytes expired = m_maker.Make(Spec("Expired", -400 * kDay, -1 * kDay));
    const Bytes notYet = m_maker.Make(Spec("Not Yet Valid", 2 * kDay, 300 * kDay));
    spec = Spec("Intermediate");
    // Replaces the default list but repeats digitalSignature, so that being a CA is the only
    // reason for the filter to leave it out.
    spec.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,digitalSignature"}};
    const Bytes ca = m_maker.Make(spec);
    spec = Spec("");
    spec.subject = "/CN=Selection Test CA/O=Selection Test";
    const Bytes selfIssued = m_maker.Make(spec);
    spec = Spec("No Usage");
    // Without a keyUsage extension a certificate counts as usable for everything: it is expected
    // in each row that gives no key id, for 0x80 as well as for 0x20.
    spec.extensions.clear();
    const Bytes noUsage = m_maker.Make(spec);
    spec = Spec("Encipherment");
    // In the first byte of keyUsage digitalSignature is 0x80 and keyEncipherment 0x20, so this one
    // is missing for 0x80 and present for 0x20.
    spec.extensions = {{"keyUsage", "critical,keyEncipherment"}};
    const Bytes otherUsage = m_maker.Make(spec);
    spec = Spec("Valid B");
    spec.extensions.push_back(Aki(kIdB));
    const Bytes validB = m_maker.Make(spec);
    const Bytes noAki = m_maker.Make(Spec("No Key Id"));
    // The pair has the same subject and the same end date and differs in its start, 60 against 5
    // days ago; only the later one is expected in the rows below.
    const Bytes older = m_maker.Make(Spec("Renewed", -60 * kDay));
    const Bytes newer = m_maker.Make(Spec("Renewed", -5 * kDay));
    OnToken({validA, expired, notYet, ca, selfIssued, noUsage, otherUsage, validB, noAki, older, newer});

    std::string lowerA(kIdA), mixed;
    for (char& c : lowerA)
        c = char(std::tolower(c));
    // Two ids in one text, parted by a semicolon, each with the "aki-" prefix, the first in lower
    // case and the second in upper case. Both must match; a later row gives an id without the
    // prefix.
    mixed = "aki-" + lowerA + ";aki-" + std::string(kIdB);
    struct Row
    {
        uint8_t usage;
        std::string authorityKeyId;
        std::vector<Bytes> offered;
    };
    // Usage 0 and 0xFF both mean no limit, so the encipherment certificate joins the others there.
    // With key ids given, a certificate without a key identifier drops out, and an id that matches
    // none leaves an empty result.
    const Row rows[] = {
        {0x80, "", {validA, noUsage, validB, noAki, newer}},
        {0, "", {validA, noUsage, otherUsage, validB, noAki, newer}},
        {0xFF, "", {validA, noUsage, otherUsage, validB, noAki, newer}},
        {0x20, "", {noUsage, otherUsage}},
        {0x80, mixed, {validA, validB}},
        {0x80, kIdB, {validB}},
        {0x80, "0C0C", {}},
    };
    // Turns DER into words, so a failing comparison prints names and not bytes. Two identical
    // certificates would share one entry.
    const std::map<Bytes, std::string> names = {{validA, "valid A"},          {expired, "expired"},
                                                {notYet, "not yet valid"},    {ca, "CA"},
                                                {selfIssued, "self-issued"},  {noUsage, "no usage"},
                                                {otherUsage, "encipherment"}, {validB, "valid B"},
                                                {noAki, "no key id"},         {older, "older renewed"},
                                                {newer, "newer renewed"}};
    const auto named = [&](const std::vector<Bytes>& list)
    {
        std::vector<std::string> out;
        for (const Bytes& der : list)
            out.push_back(names.count(der) ? names.at(der) : "?");
        return out;
    };
    // The survivors keep the order in which the tokens list them.
    std::vector<Bytes> tokenOrder;
    {
        std::vector<CCertificate*> list(64, nullptr);
        // Collected without the filter, so expired and CA certificates are in the list too; it
        // serves as the reference order for the expected sets.
        ASSERT_TRUE(
            CertificateListCollect(list.data(), list.size(), 0xFF, nullptr, nullptr, false, false, false));
        for (CCertificate* record : list)
        {
            if (record)
                tokenOrder.push_back(DerOf(record));
            CertificateFree(record);
        }
    }
    // All eleven must have been collected; otherwise a certificate missing from the reference
    // order would silently vanish from the expected sets as well.
    ASSERT_EQ(tokenOrder.size(), names.size());
    // Walks the token's order and not the given set, so the order in which a row writes its
    // certificates has no influence.
    const auto inTokenOrder = [&](const std::vector<Bytes>& set)
    {
        std::vector<Bytes> ordered;
        for (const Bytes& der : tokenOrder)
            if (std::find(set.begin(), set.end(), der) != set.end())
                ordered.push_back(der);
        return ordered;
    };
    for (const Row& row : rows)
        EXPECT_EQ(named(Survivors(row.usage, row.authorityKeyId.c_str())), named(inTokenOrder(row.offered)))
            << "usage " << int(row.usage) << ", key ids '" << row.authorityKeyId << "'";
}

// The second certificate ended two days ago, so the filter leaves one candidate and there is
// nothing to ask, whether or not the desktop is visible.
TEST_F(SelectCertificate, OneCandidateIsTakenWithoutAWindowEvenWhereNoneMayShow)
{
    m_module.SoftTokens({"one.tkn"});
    ASSERT_TRUE(m_module.Start());
    const Bytes only = m_maker.Make(Spec("Only One"));
    OnToken({only, m_maker.Make(Spec("Gone", -400 * kDay, -2 * kDay))});
    for (bool desktop : {true, false})
    {
        // The unary plus turns each lambda into a plain function pointer, which gives both arms of
        // the conditional one type.
        HelperSetDesktopVisibleFunction(desktop ? +[] { return true; } : +[] { return false; });
        CCertificate* chosen = DlgSelectCertificate(0, nullptr, nullptr, nullptr, 0x80, false, 0);
        EXPECT_EQ(DerOf(chosen), only);
        EXPECT_EQ(chosen ? chosen->slotId : 0, kFirstSoftSlot);
        // The caller owns the returned record and frees it in each round.
        CertificateFree(chosen);
    }
    EXPECT_TRUE(UiScriptShownDialogs().empty());
}

TEST_F(SelectCertificate, FilterTextsSurviveTheExchangeWithTheHelperProcess)
{
    struct Row
    {
        uint8_t usage;
        bool stores;
        std::string issuer, subject, authorityKeyId;
    };
    // The texts hold the characters the encoding itself uses, semicolon and percent, besides UTF-8
    // and others. "%41" must come back as these three characters and not as "A", which works
    // because its percent sign travels as "%25".
    const Row rows[] = {
        {0x80, false, "issuer|CN=Test CA;O=A%B", "subject|CN=Anna_Berg|x", "A1B2;c3d4"},
        {0xFF, true, "O=Åström & Söner;CN=Ünïcödé 中文", "100% sure_", ""},
        {0x00, false, "", "", ""},
        {0x40, true, ";;%%||__", "+ plus = equals", "%41"},
    };
    for (const Row& row : rows)
    {
        const std::string base64 = DlgSelectCertEncodeParameters(
            row.usage, row.stores, row.issuer.c_str(), row.subject.c_str(), row.authorityKeyId.c_str());
        // Nothing outside the base64 alphabet, so no blank, quote or line break: the text can
        // stand as one unquoted word on the helper's command line.
        EXPECT_EQ(
            base64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
        DlgSelectCertParameters back;
        ASSERT_TRUE(DlgSelectCertDecodeParameters(base64.c_str(), back)) << row.issuer;
        EXPECT_EQ(back.usage, row.usage);
        EXPECT_EQ(back.stores, row.stores);
        EXPECT_EQ(back.issuer, row.issuer);
        EXPECT_EQ(back.subject, row.subject);
        EXPECT_EQ(back.authorityKeyId, row.authorityKeyId);
    }
    // The text itself: numbers, then the percent-encoded texts.
    const std::string base64 = DlgSelectCertEncodeParameters(0x80, true, "a;b", "ä", "_1%");
    char decoded[64] = {};
    // openssl decodes it, so the check does not lean on the module's own decoder. printf adds no
    // newline, and -A makes openssl read the base64 as one line.
    FILE* pipe = popen(("printf %s '" + base64 + "' | openssl base64 -d -A").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const size_t read = fread(decoded, 1, sizeof decoded - 1, pipe);
    pclose(pipe);
    // 0x80 is written as decimal 128 and true as 1. The semicolon inside the text becomes %3B, so
    // it cannot be taken for a separator; the umlaut becomes its two UTF-8 bytes, and the
    // underscore stays as it is.
    EXPECT_EQ(std::string(decoded, read), "128;1;a%3Bb;%C3%A4;_1%25");
    // What does not decode to five fields is refused.
    DlgSelectCertParameters back;
    for (const char* bad : {"", "MTI4OzE=", "!!!"})
        EXPECT_FALSE(DlgSelectCertDecodeParameters(bad, back)) << bad;
}

TEST_F(SelectCertificate, SelectCertCommandWritesOneBase64LineOfTheDer)
{
    m_module.SoftTokens({"command.tkn"});
    ASSERT_TRUE(m_module.Start());
    const Bytes only = m_maker.Make(Spec("Command Line"));
    OnToken({only});
    const std::string path = m_module.Path("chosen.b64");
    // With a single candidate no dialog is needed, so the command runs unattended. The quoted path
    // is accepted here and an unquoted one below; 128 is digitalSignature.
    EXPECT_EQ(DlgSelectCertCommand(0, ("-selectcert -path \"" + path + "\" -usage 128 -base64").c_str()), 0);
    const std::string text = ReadSelectFile(path);
    // Not even a newline at the end is allowed.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    ASSERT_EQ(std::system(("openssl base64 -d -A -in '" + path + "' -out '" + path + ".der'").c_str()), 0);
    const std::string der = ReadSelectFile(path + ".der");
    EXPECT_EQ(Bytes(der.begin(), der.end()), only);

    // Without -base64 the DER bytes themselves; nothing chosen deletes the
    // old file.
    EXPECT_EQ(DlgSelectCertCommand(0, ("-selectcert -path " + path).c_str()), 0);
    const std::string raw = ReadSelectFile(path);
    EXPECT_EQ(Bytes(raw.begin(), raw.end()), only);
    // 32 asks for keyEncipherment, which this certificate does not have, so nothing is chosen and
    // the command returns -1.
    EXPECT_EQ(DlgSelectCertCommand(0, ("-selectcert -path " + path + " -usage 32").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(DlgSelectCertCommand(0, "-selectcert -usage 128"), -1) << "chosen, but no file to write";
}

// The dialog runs on a second thread while the test takes a token away, and the recorded refreshes
// before and after are compared.
TEST_F(SelectCertificate, RefreshDropsTheCertificatesOfAGoneTokenAndSelectsTheNewestLeft)
{
    m_module.SoftTokens({"stays.tkn", "goes.tkn"});
    ASSERT_TRUE(m_module.Start());
    ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot, m_maker.Make(Spec("Oldest", -90 * kDay)), 1));
    ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot, m_maker.Make(Spec("Middle", -40 * kDay)), 2));
    ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot + 1, m_maker.Make(Spec("Newest", -3 * kDay)), 1));

    // The dialog opens with all three and the newest selected.  Then the
    // second token leaves the configuration; one tick later its
    // certificate has left the list and the newest of the others is
    // selected.
    UiScriptSetStallTime(10000);
    WatchedSelectCert dialog;
    dialog.SetFilter(0x80, nullptr, nullptr, nullptr, false);
    intptr_t result = 0;
    // DoModal blocks until the dialog closes, so it needs its own thread; result may be read only
    // after the join.
    std::thread modal([&] { result = dialog.DoModal(); });
    ASSERT_TRUE(dialog.WaitForRefreshes(1));
    m_module.SoftTokens({"stays.tkn"});
    // The changed configuration takes effect with this call, so it has to come after the file is
    // rewritten and before the timer tick.
    EXPECT_EQ(WrapperPkcs11().C_Reinitialize(0), CKR_OK);
    UiScriptAdvance(DLG_SELECT_CERT_TEMPLATE, DLG_SELECT_CERT_REFRESH);
    // Kept in a variable and asserted only after the join: an ASSERT returns from the test at
    // once, and destroying a thread that is still joinable ends the whole process.
    const bool ticked = dialog.WaitForRefreshes(2);
    UiScriptPress(DLG_SELECT_CERT_TEMPLATE, IDCANCEL);
    modal.join();
    ASSERT_TRUE(ticked);
    EXPECT_EQ(result, IDCANCEL);
    const std::vector<WatchedSelectCert::Seen> seen = dialog.Snapshots();
    // The rows are sorted by text, the selection goes by the start date: "Newest" began 3 days ago
    // and is selected although it stands in the middle.
    EXPECT_EQ(seen[0].items, (std::vector<std::string>{"Middle, Selection Test", "Newest, Selection Test",
                                                       "Oldest, Selection Test"}));
    EXPECT_EQ(seen[0].selected, "Newest, Selection Test");
    EXPECT_EQ(seen[1].items, (std::vector<std::string>{"Middle, Selection Test", "Oldest, Selection Test"}));
    // Of the two left, 40 days old beats 90 days old.
    EXPECT_EQ(seen[1].selected, "Middle, Selection Test");
    EXPECT_EQ(dialog.CandidateCount(), 2u);
}

TEST_F(SelectCertificate, TheHelperCommandWritesTheChosenCertificateOwnerOnly)
{
    m_module.SoftTokens({"helper.tkn"});
    ASSERT_TRUE(m_module.Start());
    // Two candidates, so that the dialog really opens and a choice has to be made.
    const Bytes first = m_maker.Make(Spec("First Helper"));
    const Bytes second = m_maker.Make(Spec("Second Helper"));
    OnToken({first, second});
    const std::string store = m_module.Path("store.cer");
    const std::string command = "-getcert -store \"" + store + "\" -param " +
                                DlgSelectCertEncodeParameters(0x80, false, "", "", "") +
                                " -timeout 5 -config \"" + m_module.Path("local.cfg") + "\"";
    // The person picks the second of the sorted list.
    UiScriptSelect(DLG_SELECT_CERT_TEMPLATE, DLG_SELECT_CERT_LIST, 1);
    // Scripted before the command, because DlgGetCert does not return until its dialog is closed.
    UiScriptPress(DLG_SELECT_CERT_TEMPLATE, IDOK);
    EXPECT_EQ(DlgGetCert(0, command.c_str()), 0);
    const std::string written = ReadSelectFile(store);
    EXPECT_EQ(Bytes(written.begin(), written.end()), second);
    // An exact comparison: any right for the group or for others would fail it.
    EXPECT_EQ(std::filesystem::status(store).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(m_trace.Contains("DlgGetCert - Selected 'Second Helper, Selection Test'"));
    EXPECT_TRUE(m_trace.Contains("DlgGetCert - Written " + std::to_string(second.size()) + " bytes"));
    // The decoded -param: usage 0x80 as 128, stores off as 0, then three empty texts.
    EXPECT_TRUE(m_trace.Contains("DlgSelectCert - Parameters: 128;0;;;"));

    // Left alone, the dialog cancels itself after the time-out; nothing is
    // written.
    std::filesystem::remove(store);
    // Advances the dialog's time by 1000 ms, which matches the time-out of 1 second given below.
    UiScriptAdvance(DLG_SELECT_CERT_TEMPLATE, 1000);
    // The return value is 0 here as after a successful choice; that nothing was chosen shows in
    // the missing file and in the trace.
    EXPECT_EQ(DlgGetCert(0, ("-getcert -store " + store + " -timeout 1 -param " +
                             DlgSelectCertEncodeParameters(0x80, false, "", "", ""))
                                .c_str()),
              0);
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_TRUE(m_trace.Contains("DlgSelectCert - Automatic cancel"));
    EXPECT_TRUE(m_trace.Contains("DlgGetCert ... FAILED"));
    // A -param that does not decode ends the command at once.
    EXPECT_EQ(DlgGetCert(0, "-getcert -param !!!"), 0);
    // One dialog for the choice and one for the time-out; the undecodable -param opened none.
    EXPECT_EQ(UiScriptShownDialogs().size(), 2u);
}

TEST_F(SelectCertificate, WithoutADesktopTheHelperProcessChoosesAndTheExchangeFileGoes)
{
    m_module.SoftTokens({"remote.tkn"});
    const std::string install = m_module.Path("install");
    std::filesystem::create_directory(install);
    m_module.Global(dialogtest::kNoReaders, "[Install]\nDirectory=" + install + "/\n");
    HelperResetFolderCaches();
    ASSERT_TRUE(m_module.Start());
    const Bytes first = m_maker.Make(Spec("First Remote"));
    const Bytes second = m_maker.Make(Spec("Second Remote"));
    OnToken({first, second});
    // The launcher stand-in records its arguments and answers with the
    // file it was given, when there is one.
    const std::string launcher = install + "/" + ProductIdentityPrefix();
    // The script writes one argument per line, takes the word after -store as the target and
    // copies answer.der there if it exists. It exits with 0 either way, so the caller has to go by
    // the file and not by the exit code.
    std::ofstream(launcher)
        << "#!/bin/sh\n"
           "here=$(dirname \"$0\")\n"
           "printf '%s\\n' \"$@\" > \"$here/arguments.txt\"\n"
           "store=''; previous=''\n"
           "for word in \"$@\"; do [ \"$previous\" = -store ] && store=$word; previous=$word; done\n"
           "[ -f \"$here/answer.der\" ] && cp \"$here/answer.der\" \"$store\"\n"
           "exit 0\n";
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    // The temporary stream closes at the end of the statement, so the answer is complete on disk
    // before the launcher runs.
    std::ofstream(install + "/answer.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(second.data()), std::streamsize(second.size()));

    // With two candidates and no visible desktop the choice cannot be made in this process, which
    // is what sends it to the launcher.
    HelperSetDesktopVisibleFunction([] { return false; });
    CCertificate* chosen = DlgSelectCertificate(0, "issuer|CN=Selection Test CA", "", "", 0x80, false, 0);
    EXPECT_EQ(DerOf(chosen), second);
    CertificateFree(chosen);
    std::vector<std::string> arguments;
    {
        std::ifstream in(install + "/arguments.txt");
        for (std::string line; std::getline(in, line);)
            arguments.push_back(line);
    }
    // Three options with their values, -getcert with its file option, nine words in all; on a
    // mismatch the whole trace is printed.
    ASSERT_EQ(arguments.size(), 9u) << m_trace.All();
    EXPECT_EQ(arguments[0], "-getcert");
    EXPECT_EQ(arguments[1], "-store");
    const std::filesystem::path store(arguments[2]);
    EXPECT_EQ(store.parent_path(),
              std::filesystem::path(m_module.Path("low/" + std::string(ProductIdentityPrefix()))));
    const std::string name = store.filename().string();
    // One leading character, the prefix, eight hex digits and a four-character extension.
    EXPECT_EQ(name.size(), 1 + std::strlen(ProductIdentityPrefix()) + 8 + 4) << name;
    // The search starts behind the prefix, and the first character that is not an upper-case hex
    // digit must be the one that begins the extension; so the eight before it are all hex digits.
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 1 + std::strlen(ProductIdentityPrefix())),
              name.size() - 4)
        << name;
    EXPECT_FALSE(std::filesystem::exists(store)) << "the exchange file is deleted after reading";
    EXPECT_EQ(arguments[3], "-param");
    DlgSelectCertParameters filter;
    ASSERT_TRUE(DlgSelectCertDecodeParameters(arguments[4].c_str(), filter));
    EXPECT_EQ(filter.issuer, "issuer|CN=Selection Test CA");
    EXPECT_EQ(filter.usage, 0x80);
    EXPECT_EQ((std::vector<std::string>(arguments.begin() + 5, arguments.end())),
              (std::vector<std::string>{"-timeout", "60", "-config", m_module.Path("local.cfg")}));

    // The helper chose nothing: nothing comes back.
    std::filesystem::remove(install + "/answer.der");
    // The launcher still runs and exits with 0 but writes no file, and the caller gets null and
    // not a leftover of the first choice.
    EXPECT_EQ(DlgSelectCertificate(0, nullptr, nullptr, nullptr, 0x80, false, 0), nullptr);
    EXPECT_TRUE(m_trace.Contains("DlgSelectCert - Get from new process ... FAILED"));
    EXPECT_TRUE(UiScriptShownDialogs().empty());
    // The folders are cached for the process, so the test folder would otherwise stay in use for
    // later tests.
    HelperResetFolderCaches();
}

// The dialog opens on the newest certificate, Beta, and the script then moves to Alpha; the
// recorded names show that the picture followed.
TEST_F(SelectCertificate, TheDropDownDialogShowsTheCardOfEachSelectedCertificate)
{
    m_module.SoftTokens({"drop.tkn"});
    ASSERT_TRUE(m_module.Start());
    const Bytes alpha = m_maker.Make(Spec("Alpha", -60 * kDay));
    OnToken({alpha, m_maker.Make(Spec("Beta", -2 * kDay))});
    const std::string install = m_module.Path("install");
    std::filesystem::create_directories(install);
    // ImageMagick draws a bitmap of 120 x 70 pixels; its height is checked again at the end.
    ASSERT_EQ(std::system(("convert -size 120x70 xc:'#FF00FF' -fill '#2040A0' -draw 'rectangle 5,5 114,64' "
                           "-type truecolor BMP3:'" +
                           install + "/card.bmp'")
                              .c_str()),
              0);
    m_module.Global(dialogtest::kNoReaders, "[Install]\nDirectory=" + install +
                                                "/\n[Dialog Image]\nDefault=card.bmp,0x100020#0xFF0000\n");
    HelperResetFolderCaches();
    // The newest is current at first; the person takes the other one.
    UiScriptSelect(DLG_SELECT_CERT_EX_TEMPLATE, DLG_SELECT_CERT_LIST, 0);
    // Row 0 of the sorted list is "Alpha". The choice is scripted in advance, so DoModal can run
    // on the test's own thread.
    UiScriptPress(DLG_SELECT_CERT_EX_TEMPLATE, IDOK);
    WatchedSelectCertEx dialog;
    dialog.SetFilter(0x80, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    HelperResetFolderCaches();

    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, DLG_SELECT_CERT_EX_TEMPLATE);
    ASSERT_FALSE(dialog.m_names.empty());
    // The last update belongs to the row that was accepted; Beta needs only to occur somewhere in
    // the list, since the number of updates is left open.
    EXPECT_EQ(dialog.m_names.back(), "Alpha");
    EXPECT_NE(std::find(dialog.m_names.begin(), dialog.m_names.end(), "Beta"), dialog.m_names.end());
    EXPECT_EQ(DerOf(dialog.Chosen()), alpha);
    // The picture sits centred 100 pixels down, and the repaint covers it.
    const UiRect& picture = dialog.Picture().Rect();
    EXPECT_EQ(picture.top, DLG_SELECT_CERT_PICTURE_TOP);
    // The height of the bitmap itself, so the picture is shown unscaled in this direction.
    EXPECT_EQ(picture.bottom - picture.top, 70);
    const UiRect& invalid = dialog.InvalidRect();
    EXPECT_LE(invalid.left, picture.left);
    EXPECT_GE(invalid.right, picture.right);
}
