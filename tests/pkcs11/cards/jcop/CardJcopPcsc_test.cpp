// The JCOP driver's ISO 7816-4 commands against an ISO card nobody here
// wrote: vsmartcard's vicc (-t iso7816) behind vpcd and the private pcscd,
// the driver built on the module's own PC/SC reader.  VERIFY, CHANGE
// REFERENCE DATA, RESET RETRY COUNTER and SELECT by path go to vicc as the
// driver encodes them, each to a fresh vicc; what vicc answers is checked
// where it agrees with ISO and recorded where it does not (the test prints
// every answer).  With vicc of Debian 12:
//   - VERIFY: 6300 for a wrong PIN (CKR_PIN_INCORRECT), 9000 for vicc's
//     PIN 1234, as ISO has them.
//   - CHANGE REFERENCE DATA (old and new PIN): no answer, vicc ends (its
//     handler treats the data as text).
//   - RESET RETRY COUNTER: 6D00, vicc's card has no such command.
//   - SELECT 00 A4 08 00 of a path (the driver always asks for the FCI,
//     P2 00): no answer, vicc ends (it fails to pack its FCI); so READ
//     BINARY, which the driver sends after its SELECT, never meets vicc.
//     Should a later vicc answer, the read follows and is printed.
#include "pkcs11/cards/jcop/CCardJcop.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Tool.h"
#include "cardsim/support/PcscClientGroup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace cardsim::test
{
namespace
{

PinRecord Pin(const std::string& value)
{
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x00;
    pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return pin;
}

class CardJcopVicc : public PcscClientGroup
{
protected:
    // A fresh vicc card in the first reader and the driver on the module's
    // PC/SC reader; step runs with it.  The line recorded tells whether
    // vicc went on after the step.
    void Session(const std::string& name, const std::function<std::string(CCardJcop&)>& step)
    {
        Tool vicc("vicc", {"-t", "iso7816", "-P", std::to_string(s_pcscd->Port(0))},
                  s_pcscd->Folder() + "/vicc.txt", {{"PYTHONPATH", m_pythonPath}});
        ASSERT_TRUE(vicc.Started());
        ASSERT_TRUE(WaitFor([&] { return CardPresent(s_pcscd->ReaderName(0)); })) << vicc.Output();
        {
            CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
            ASSERT_TRUE(reader.Initialize());
            ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
            ASSERT_TRUE(reader.BeginSession());
            uint8_t atr[40];
            uint64_t atrLength = sizeof atr;
            ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
            CCardJcop driver(&reader, atr, atrLength);
            const std::string result = step(driver);
            const bool ended = vicc.Output().find("Traceback") != std::string::npos;
            m_answers += name + ": " + result + (ended ? ", then vicc ended" : "") + "\n";
            reader.EndSession();
        }
        vicc.Stop();
        EXPECT_TRUE(WaitFor([&] { return !CardPresent(s_pcscd->ReaderName(0)); }));
    }
    static std::string Word(const CCardJcop& driver, CK_RV rv)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%04X (result 0x%lX)", driver.lastStatusWord,
                      static_cast<unsigned long>(rv));
        return text;
    }

    std::string m_pythonPath;
    std::string m_answers;
};

TEST_F(CardJcopVicc, IsoCommandsOfTheDriverMeetAnIsoCard)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    if (!ToolInstalled("vicc"))
        GTEST_SKIP() << "vsmartcard-vpicc (vicc) is not installed";
    m_pythonPath = ViccPythonPath();
    if (m_pythonPath.empty())
        GTEST_SKIP() << "python3-virtualsmartcard is not installed";

    Session("VERIFY",
            [](CCardJcop& driver)
            {
                EXPECT_EQ(driver.versionMinor, 31) << "vicc's ATR has no JCOP text";
                PinRecord wrong = Pin("9999");
                const CK_RV refused = driver.VerifyPin(&wrong);
                EXPECT_EQ(refused, CKR_PIN_INCORRECT);
                EXPECT_EQ(driver.lastStatusWord, 0x6300);
                const std::string first = Word(driver, refused);
                PinRecord right = Pin("1234");
                const CK_RV verified = driver.VerifyPin(&right);
                EXPECT_EQ(verified, CKR_OK);
                return first + " for a wrong PIN, " + Word(driver, verified) + " for 1234";
            });
    Session("CHANGE REFERENCE DATA",
            [](CCardJcop& driver)
            {
                PinRecord old = Pin("1234");
                PinRecord fresh = Pin("5678");
                return Word(driver, driver.ChangePin(&old, &fresh));
            });
    Session("RESET RETRY COUNTER",
            [](CCardJcop& driver)
            {
                PinRecord puk = Pin("1234");
                PinRecord fresh = Pin("1234");
                return Word(driver, driver.UnlockPin(&puk, &fresh));
            });
    Session("SELECT 00 A4 08 00 of 3F00 1234",
            [](CCardJcop& driver)
            {
                // A file of vicc's (ISO 7816-9 CREATE FILE, 16 bytes).
                uint16_t sw = 0;
                const uint8_t fcp[] = {0x62, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02,
                                       0x12, 0x34, 0x80, 0x02, 0x00, 0x10};
                EXPECT_EQ(
                    driver.SendCommand(0x00, 0xE0, 0x00, 0x00, fcp, sizeof fcp, nullptr, nullptr, &sw, 500),
                    CKR_OK);
                EXPECT_EQ(sw, 0x9000);
                CardPath path;
                const uint8_t bytes[] = {0x3F, 0x00, 0x12, 0x34};
                path.SetPath(bytes, sizeof bytes);
                const CK_RV rv = driver.SelectFile(&path, nullptr, nullptr);
                std::string text = Word(driver, rv);
                if (rv == CKR_OK)
                {
                    uint8_t out[32];
                    CardSpan read{sizeof out, out};
                    const CK_RV readRv = driver.ReadFile(&path, &read, nullptr, 0);
                    text += ", READ BINARY " + Word(driver, readRv) + " of " + std::to_string(read.length) +
                            " bytes (file size taken: " + std::to_string(driver.fileSize) + ")";
                }
                return text;
            });
    std::printf("vicc answered the JCOP driver:\n%s", m_answers.c_str());
}

} // namespace
} // namespace cardsim::test
