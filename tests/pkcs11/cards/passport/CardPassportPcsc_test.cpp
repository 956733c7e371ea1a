// The passport driver against a passport emulation nobody here wrote:
// vsmartcard's vicc (-t ePass) behind vpcd and the private pcscd, the driver
// on the module's own PC/SC reader.  vicc's card generator asks for the MRZ
// and a picture on standard input: the test gives it the TD3 MRZ of the
// specimen holder of the BAC worked example and a small JPEG made with PIL
// (which the generator needs).  The driver runs BAC with the MRZ
// information and reads EF.COM and DG1 under secure messaging; DG1 must hold
// the MRZ given.  What vicc answered is printed.  Debian 12's vicc 0.8
// cannot make its ePassport under Python 3 (its generator calls raw_input,
// then mixes bytes and text in TLVutils.pack): the test then skips with
// vicc's last line.
#include "pkcs11/cards/passport/CCardPassport.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include "cardsim/Tool.h"
#include "cardsim/support/PcscClientGroup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace cardsim::test
{
namespace
{

const std::string kMrz = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"
                         "L898902C<3UTO6908061F9406236ZE184226B<<<<<14";
const std::string kMrzInformation = "L898902C<369080619406236";

class CardPassportVicc : public PcscClientGroup
{
};

std::string ReadWhole(CCardPassport& driver, uint16_t fid, std::string* bytes)
{
    CardPath path;
    const uint8_t id[] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    path.SetPath(id, sizeof id);
    std::string out(4096, '\0');
    CardSpan span{out.size(), reinterpret_cast<uint8_t*>(out.data())};
    PinRecord pin;
    pin.pinType = CARD_PIN_SO;
    const CK_RV rv = driver.ReadFile(&path, &span, &pin, 0);
    out.resize(span.length);
    *bytes = out;
    char text[96];
    std::snprintf(text, sizeof text, "%04X: result 0x%lX, %u bytes, last word %04X", fid,
                  static_cast<unsigned long>(rv), static_cast<unsigned>(span.length), driver.lastStatusWord);
    return text;
}

TEST_F(CardPassportVicc, BacAndSecureReadsAgainstViccsEPassport)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    if (!ToolInstalled("vicc"))
        GTEST_SKIP() << "vsmartcard-vpicc (vicc) is not installed";
    std::string pythonPath = ViccPythonPath();
    if (pythonPath.empty())
        GTEST_SKIP() << "python3-virtualsmartcard is not installed";
    const std::string folder = s_pcscd->Folder();
    // The generator of Debian 12's vicc still calls Python 2's raw_input.
    {
        const std::string shim = folder + "/python-input";
        RunTool("mkdir", {"-p", shim});
        std::ofstream(shim + "/sitecustomize.py") << "import builtins\nbuiltins.raw_input = input\n";
        pythonPath += ":" + shim;
    }
    const std::string picture = folder + "/face.jpg";
    if (RunTool("/usr/bin/python3",
                {"-c",
                 "from PIL import Image; Image.new('RGB', (24, 32), (120, 90, 60)).save('" + picture + "')"})
            .first != 0)
        GTEST_SKIP() << "python3-pil is not installed (vicc's ePassport generator needs it)";
    const std::string answers = folder + "/vicc-input.txt";
    std::ofstream(answers) << kMrz << "\n" << picture << "\n";
    Tool vicc("sh",
              {"-c", "exec vicc -t ePass -P " + std::to_string(s_pcscd->Port(0)) + " < '" + answers + "'"},
              folder + "/vicc-epass.txt", {{"PYTHONPATH", pythonPath}});
    ASSERT_TRUE(vicc.Started());
    const bool present = WaitFor([&] { return CardPresent(s_pcscd->ReaderName(0)) || !vicc.Running(); },
                                 std::chrono::seconds(20)) &&
                         CardPresent(s_pcscd->ReaderName(0));
    if (!present && vicc.Output().find("Traceback") != std::string::npos)
    {
        // Debian 12's vicc (0.8) fails in its own generator before any
        // card exists (bytes and text mixed in TLVutils.pack under Python
        // 3): there is no emulation to read; the worked example stays the
        // oracle.
        const std::string output = vicc.Output();
        const size_t last = output.find_last_of('\n', output.size() - 2);
        GTEST_SKIP() << "vicc -t ePass cannot make its card: "
                     << output.substr(last == std::string::npos ? 0 : last + 1);
    }
    ASSERT_TRUE(present) << vicc.Output();
    std::string record;
    {
        CReaderPCSC reader(s_pcscd->ReaderName(0).c_str());
        ASSERT_TRUE(reader.Initialize());
        ASSERT_TRUE(WaitFor([&] { return reader.IsCardPresent(); })) << s_pcscd->Log();
        ASSERT_TRUE(reader.BeginSession());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
        CCardPassport driver(&reader);
        PinRecord wrong;
        wrong.pinType = CARD_PIN_SO;
        wrong.SetValue(reinterpret_cast<const uint8_t*>("L898902C<369080619406230"), kMrzInformation.size());
        const CK_RV refused = driver.VerifyPin(&wrong);
        char text[64];
        std::snprintf(text, sizeof text, "wrong MRZ: result 0x%lX, word %04X\n",
                      static_cast<unsigned long>(refused), driver.lastStatusWord);
        record += text;
        EXPECT_NE(refused, CKR_OK);
        PinRecord pin;
        pin.pinType = CARD_PIN_SO;
        pin.SetValue(reinterpret_cast<const uint8_t*>(kMrzInformation.data()), kMrzInformation.size());
        const CK_RV bac = driver.VerifyPin(&pin);
        ASSERT_EQ(bac, CKR_OK) << record << vicc.Output();
        std::string com, dg1;
        record += ReadWhole(driver, 0x011E, &com) + "\n";
        record += ReadWhole(driver, 0x0101, &dg1) + "\n";
        EXPECT_EQ(com.substr(0, 1), "\x60") << record;
        EXPECT_NE(dg1.find(kMrz), std::string::npos) << record << vicc.Output();
        EXPECT_EQ(dg1.substr(0, 3), "\x61\x5B\x5F") << record;
        reader.EndSession();
    }
    std::printf("vicc -t ePass:\n%s", record.c_str());
    vicc.Stop();
    EXPECT_TRUE(WaitFor([&] { return !CardPresent(s_pcscd->ReaderName(0)); }));
}

} // namespace
} // namespace cardsim::test
