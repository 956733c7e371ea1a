// The insert-card prompt through the built module over the real PC/SC
// stack: a private pcscd with one vpcd reader (two PC/SC readers) and the
// simulated CardOS card put into it while the prompt waits.  The prompt
// runs on the headless backend, whose virtual clock decides when its polls
// come; the card and the soft tokens change between the clock's steps.
#include "dialogs/DlgInsertCard.h"

#include "cardsim/Card.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/PcscGroup.h"
#include "client/CWrapperPkcs11.h"
#include "client/CardCacheFiles.h"
#include "client/CertificateIds.h"
#include "client/SlotHelpers.h"
#include "der/x509/CertificateMaker.h"
#include "dialogs/CDlg.h"
#include "dialogs/CDlgInsertCard.h"
#include "dialogs/ShowDialog.h"
#include "dialogs/support/DialogModule.h"
#include "foundation/helper/ProductIdentity.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "platform/UiDialogScript.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace
{

using dialogtest::DialogModule;
using dialogtest::kFirstSoftSlot;

// Readers detected, polled every 100 ms.
const char kReaders[] = "[SmartCardReader]\nDetect=60\nPoll=100\n";

// The prompt on a thread of its own.
class Prompt
{
public:
    // The bytes behind der are not copied here, so the caller's buffer has to stay alive until the
    // thread has been joined.
    Prompt(const uint8_t* der, size_t length)
        : m_thread(
              [this, der, length]
              {
                  m_result = DlgInsertCard(0, der, length, &m_slot);
                  // Set after m_result and m_slot are written, so a true Done() means the dialog
                  // call has returned.
                  m_done = true;
              })
    {
    }
    // Destroying a std::thread that is still joinable ends the program. A test that leaves early
    // through a failed ASSERT therefore waits here until the dialog returns.
    ~Prompt()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Waits for the dialog to end. It can be called once per prompt, because joining a second time
    // throws.
    int Result()
    {
        m_thread.join();
        return m_result;
    }
    bool Done() const { return m_done; }
    // m_slot is a plain variable that the dialog thread writes, so read it only after Result() has
    // joined that thread.
    CK_SLOT_ID Slot() const { return m_slot; }

private:
    int m_result = 0;
    // Differs from the reader slot 1 the tests expect, so a prompt that never stores a slot fails
    // the comparison.
    CK_SLOT_ID m_slot = 77;
    std::atomic<bool> m_done{false};
    // Declared last on purpose: members are initialised in declaration order, and the thread
    // writes m_result, m_slot and m_done as soon as it starts.
    std::thread m_thread;
};

std::string Trimmed(const CK_SLOT_INFO& info)
{
    // The field has a fixed size and is padded with blanks instead of ending in a null, so its
    // length is given explicitly. For "AB" and blanks the last non-blank is at index 1 and two
    // characters remain; for blanks alone npos + 1 wraps to 0 and the result is empty.
    std::string text(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

} // namespace

// Each test first sets up its tokens or readers on m_module, then starts the client, and only then
// opens a prompt. SetUp leaves the module unstarted so that this order is possible.
class InsertCardPcsc : public cardsim::test::PcscGroup
{
protected:
    void SetUp() override
    {
        PcscGroup::SetUp();
        // The base class may have skipped or failed the test. TearDown runs even then, so it has
        // to cope with m_module and m_bridge still being null.
        if (IsSkipped() || HasFatalFailure())
            return;
        UiScriptUseHeadless(true);
        UiScriptReset();
        UiScriptSetStallTime(20000);
        CDlg::SetModuleTemplates(nullptr);
        m_module = std::make_unique<DialogModule>(kReaders);
        const time_t now = std::time(nullptr);
        certtest::CertSpec spec;
        spec.subject = "/CN=Wanted Holder/O=Insert Test";
        // Valid from one day ago until 300 days ahead, so the certificate is current whenever the
        // test runs.
        spec.notBefore = now - 86400;
        spec.notAfter = now + 300 * 86400;
        m_wanted = m_maker.Make(spec);
    }
    void TearDown() override
    {
        m_bridge.reset();
        m_module.reset();
        // The pcscd is reached through a static member and can outlive this test, so wait until
        // its first reader reports no card before the next test begins. A probe that cannot
        // initialise also counts as empty, and a wait that runs out does not fail the test.
        if (s_pcscd)
            WaitFor(
                []
                {
                    CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                    return !(probe.Initialize() && probe.IsCardPresent());
                });
        // The message after << is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(UiScriptErrors().empty()) << UiScriptErrors().front();
        UiScriptReset();
        UiScriptUseHeadless(false);
    }

    // Starts the client and waits until the module lists the reader slots.
    void StartWithReaders()
    {
        ASSERT_TRUE(m_module->Start());
        // Looks for a reader slot without asking for a card in it; InsertCard repeats the search
        // with the first flag true, once a card is needed.
        ASSERT_TRUE(WaitFor([&] { return HelperPkcs11FindSlotByFlags(false, true, &m_readerSlot); }))
            << s_pcscd->Log();
    }
    void InsertCard()
    {
        m_bridge = std::make_unique<cardsim::VpcdBridge>(m_card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        CK_SLOT_ID found = 0;
        // The module learns of the card only through its own reader detection, so a successful
        // Insert() does not yet mean that the slot shows a token.
        ASSERT_TRUE(WaitFor([&] { return HelperPkcs11FindSlotByFlags(true, true, &found); }))
            << s_pcscd->Log();
        EXPECT_EQ(found, m_readerSlot);
    }
    // Lets the virtual clock run; returns once the dialog thread took the
    // step and had time for what it started.
    static void Advance(uint32_t templateId, uint32_t milliseconds)
    {
        // Needs a prompt already running on another thread, since otherwise nothing takes the step
        // and the wait fails. Steps meant for a prompt that opens later are queued with
        // UiScriptAdvance directly.
        UiScriptAdvance(templateId, milliseconds);
        ASSERT_TRUE(WaitFor([] { return UiScriptPendingSteps() == 0; }));
        // An empty queue only shows that the step was taken. The real-time pause lets a poll it
        // set off finish, so that a following check of Done() means something.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    cardsim::Card m_card{cardsim::CardOsCard(5)};
    std::unique_ptr<cardsim::VpcdBridge> m_bridge;
    std::unique_ptr<DialogModule> m_module;
    certtest::CertificateMaker m_maker{"/CN=Insert Test CA", std::time(nullptr)};
    dialogtest::Bytes m_wanted;
    CK_SLOT_ID m_readerSlot = 0;
    TraceCapture m_trace;
};

TEST_F(InsertCardPcsc, WithoutAKnownReaderItAnswersTwoWithoutADialog)
{
    m_module->Global(dialogtest::kNoReaders);
    ASSERT_TRUE(m_module->Start());
    CK_SLOT_ID slot = 5;
    EXPECT_EQ(DlgInsertCard(0, nullptr, 0, &slot), IDCANCEL);
    EXPECT_EQ(slot, kDlgAnySlot);
    // The slot pointer may be null, and naming a certificate does not change the answer.
    EXPECT_EQ(DlgInsertCard(0, m_wanted.data(), m_wanted.size(), nullptr), IDCANCEL);
    EXPECT_TRUE(UiScriptShownDialogs().empty());
    EXPECT_TRUE(m_trace.Contains("DlgInsertCard ... CANCEL"));
}

TEST_F(InsertCardPcsc, ACardInsertedAfterOnePointTwoSecondsEndsItAtTheNextPoll)
{
    StartWithReaders();
    EXPECT_EQ(m_readerSlot, 1u) << "the first reader's first slot";
    // Polls at 50, 550 and 1050 ms find no card; the card goes in at 1.2 s.
    UiScriptAdvance(DLG_INSERT_CARD_ANY_TEMPLATE, 1050);
    // No certificate is given, so any card will do. The 1050 ms queued above are waiting when the
    // dialog opens.
    Prompt prompt(nullptr, 0);
    Advance(DLG_INSERT_CARD_ANY_TEMPLATE, 150);
    EXPECT_EQ(UiScriptClock(), 1200u);
    EXPECT_FALSE(prompt.Done());
    // This waits in real time while the virtual clock stands at 1200, so the prompt cannot poll
    // before the card is in place.
    InsertCard();
    // Up to 1549 ms no poll comes; the one at 1550 finds the card.
    Advance(DLG_INSERT_CARD_ANY_TEMPLATE, 349);
    EXPECT_FALSE(prompt.Done());
    // Advance is not needed for the last step, because Result() waits for the thread itself.
    UiScriptAdvance(DLG_INSERT_CARD_ANY_TEMPLATE, 1);
    EXPECT_EQ(prompt.Result(), IDOK);
    EXPECT_EQ(prompt.Slot(), m_readerSlot);
    EXPECT_EQ(UiScriptClock(), 1550u);
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, DLG_INSERT_CARD_ANY_TEMPLATE);
    EXPECT_TRUE(m_trace.Contains("DlgInsertCard ... OK"));
}

TEST_F(InsertCardPcsc, WithACertificateOnlyATokenWithItAndItsPublicKeyEndsIt)
{
    // A soft token with the certificate alone is there from the start; the
    // one with its public key too is made now and registered only later.
    m_module->SoftTokens({"certificate-only.tkn", "key-pair.tkn"});
    StartWithReaders();
    ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot, m_wanted, 1));
    // Both files must be registered while they are filled. Passing the leaf key adds the public
    // key that the first token lacks.
    ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot + 1, m_wanted, 1, m_maker.LeafKey()));
    m_module->SoftTokens({"certificate-only.tkn"});
    // Makes the client read the shortened token list, which drops the second slot while its file
    // keeps its contents.
    ASSERT_EQ(WrapperPkcs11().C_Reinitialize(0), CKR_OK);
    ASSERT_FALSE(HelperPkcs11IsSlotKnown(kFirstSoftSlot + 1));

    // Covers the polls at 50 and 550 ms, both of which see the certificate without its public key.
    UiScriptAdvance(DLG_INSERT_CARD_TEMPLATE, 550);
    Prompt prompt(m_wanted.data(), m_wanted.size());
    ASSERT_TRUE(WaitFor([] { return UiScriptPendingSteps() == 0; }));
    // Another card in the reader does not end it either.
    InsertCard();
    Advance(DLG_INSERT_CARD_TEMPLATE, 500);
    EXPECT_FALSE(prompt.Done());
    m_module->SoftTokens({"certificate-only.tkn", "key-pair.tkn"});
    ASSERT_EQ(WrapperPkcs11().C_Reinitialize(0), CKR_OK);
    // The registered file gets a new soft-token slot.
    CK_SLOT_ID keySlot = 0;
    {
        CK_SLOT_ID* slots = nullptr;
        const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
        // kFirstSoftSlot belongs to the certificate-only token, so only a higher slot can be the
        // new one.
        for (CK_ULONG i = 0; i < count; ++i)
            if (slots[i] > kFirstSoftSlot)
                keySlot = slots[i];
        delete[] slots;
    }
    ASSERT_NE(keySlot, 0u);
    // 550 + 500 + 500 gives 1550 ms, the next poll and the first to see the key pair.
    UiScriptAdvance(DLG_INSERT_CARD_TEMPLATE, 500);
    EXPECT_EQ(prompt.Result(), IDOK);
    EXPECT_EQ(prompt.Slot(), keySlot);
}

TEST_F(InsertCardPcsc, ParseSlotReadsReaderContainerNamesAndShortNumbers)
{
    StartWithReaders();
    CK_SLOT_INFO info{};
    ASSERT_EQ(WrapperPkcs11().C_GetSlotInfo(m_readerSlot, &info), CKR_OK);
    const std::string reader = Trimmed(info);
    ASSERT_EQ(reader, s_pcscd->ReaderName(0)) << "the slot description is the reader's name";
    // A name shorter than the field also shows that it was not cut off.
    ASSERT_LT(reader.size(), sizeof info.slotDescription) << "blank-padded";
    std::string upper = reader, lower = reader;
    // The parameter is unsigned char because std::toupper is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::string second = s_pcscd->ReaderName(0, 1);
    // Reader names match in any letter case but only as a whole, so an added X fails. Numbers
    // count up to three digits: 999 is read, while 1234 and 0 are refused.
    const struct
    {
        std::string text;
        bool found;
        CK_SLOT_ID slot;
    } rows[] = {
        {"\\\\.\\" + upper + "\\", true, m_readerSlot},
        {"\\\\.\\" + lower + "\\", true, m_readerSlot},
        {"\\\\.\\" + reader + "\\", true, m_readerSlot},
        {"\\\\.\\" + reader + "X\\", false, 0},
        {"\\\\.\\" + std::string(65, 'r') + "\\", false, 0},
        {"\\\\.\\No Such Reader\\", false, 0},
        {"12", true, 12},
        {"7", true, 7},
        {"999", true, 999},
        {"1234", false, 0},
        {"0", false, 0},
        {"abc", false, 0},
        {"", false, 0},
    };
    for (const auto& row : rows)
    {
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(DlgInsertCardParseSlot(row.text.c_str(), &slot), row.found) << row.text;
        if (row.found)
        {
            EXPECT_EQ(slot, row.slot) << row.text;
        }
    }
    // The second reader's name finds its own slot.
    CK_SLOT_ID slot = 0;
    // Goes from name to slot and back to the name, so the expected slot number need not be known.
    ASSERT_TRUE(DlgInsertCardParseSlot(("\\\\.\\" + second + "\\").c_str(), &slot));
    ASSERT_EQ(WrapperPkcs11().C_GetSlotInfo(slot, &info), CKR_OK);
    EXPECT_EQ(Trimmed(info), second);
    EXPECT_NE(slot, m_readerSlot);
}

TEST_F(InsertCardPcsc, TheCommandWaitsForTheCertificateItNamesAndIgnoresUnknownTexts)
{
    m_module->SoftTokens({"named.tkn"});
    StartWithReaders();
    // Stored without its public key, so the token does not end the prompt and the queued press
    // decides.
    ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot, m_wanted, 1));
    EXPECT_EQ(DlgInsertCardCommand("no such certificate"), IDCANCEL);
    EXPECT_TRUE(UiScriptShownDialogs().empty());

    char id[kCertificateKeyIdTextSize];
    ASSERT_TRUE(CertificateGetKeyIdText(m_wanted.data(), m_wanted.size(), id));
    // Queued beforehand because the command blocks this thread until its dialog closes.
    UiScriptPress(DLG_INSERT_CARD_TEMPLATE, IDCANCEL);
    EXPECT_EQ(DlgInsertCardCommand(id), IDCANCEL);
    const std::vector<UiShownDialog> shown = UiScriptShownDialogs();
    // An unknown text also returns IDCANCEL, so only the list of shown dialogs proves that the
    // prompt opened.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, DLG_INSERT_CARD_TEMPLATE) << "the certificate's prompt";
}

TEST_F(InsertCardPcsc, TheCommandTakesTheCertificateACardCacheFileKeeps)
{
    StartWithReaders();
    const std::string reader = s_pcscd->ReaderName(0);
    const std::string container = "\\\\.\\" + reader + "\\box";
    // Without a cache file the container names nothing the command knows.
    EXPECT_EQ(DlgInsertCardCommand(container.c_str()), IDCANCEL);
    EXPECT_TRUE(UiScriptShownDialogs().empty());
    // The providers write their files with this name.
    char product[65] = {};
    const std::string provider = std::string(GetProductName(product, sizeof product)) + " - CSP";
    // The file records both the container and a reader name, and the loop below looks the
    // certificate up by each.
    ASSERT_TRUE(HelperWriteCacheFile(provider.c_str(), container.c_str(), "Remembered Reader", 2, nullptr,
                                     nullptr, CACHE_FILE_NO_FLAGS, m_wanted.data(), m_wanted.size()));
    for (const std::string& text : {container, std::string("Remembered Reader")})
    {
        UiScriptPress(DLG_INSERT_CARD_TEMPLATE, IDCANCEL);
        EXPECT_EQ(DlgInsertCardCommand(text.c_str()), IDCANCEL) << text;
    }
    std::vector<uint32_t> shown;
    for (const UiShownDialog& dialog : UiScriptShownDialogs())
        shown.push_back(dialog.templateId);
    // Both times the prompt for the certificate.
    EXPECT_EQ(shown, (std::vector<uint32_t>{DLG_INSERT_CARD_TEMPLATE, DLG_INSERT_CARD_TEMPLATE}));
}

TEST_F(InsertCardPcsc, ShowDialogExWithACertificateOnAPresentTokenEndsAtTheFirstCheck)
{
    m_module->SoftTokens({"present.tkn"});
    StartWithReaders();
    ASSERT_TRUE(DialogModule::AddCertificate(kFirstSoftSlot, m_wanted, 1, m_maker.LeafKey()));
    ShowDialogParams params{};
    // Differs from the token's slot, so the check below shows that the call replaced it.
    params.slotId = 3;
    params.certificate = m_wanted.data();
    params.certificateLength = m_wanted.size();
    // Just enough time for the first poll at 50 ms; the clock check below confirms that no later
    // one was needed.
    UiScriptAdvance(DLG_INSERT_CARD_TEMPLATE, 50);
    EXPECT_EQ(ShowDialogEx(0, SHOW_DIALOG_INSERT_CARD, &params), 1);
    EXPECT_EQ(params.slotId, kFirstSoftSlot);
    EXPECT_EQ(UiScriptClock(), 50u);
    EXPECT_TRUE(m_trace.Contains("ShowDialog ... OK"));
}
