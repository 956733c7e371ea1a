// A test group that serves simulated cards through the real PC/SC stack: one
// private pcscd (PrivatePcscd.h) with vpcd readers for the whole group,
// started before its first test and stopped by pid after its last, and the
// helpers its tests share.
#pragma once

#include "cardsim/PrivatePcscd.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace cardsim::test
{

class PcscGroup : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // Skips the test when pcscd or the vpcd driver is missing, fails it when
    // the daemon did not start.
    void SetUp() override;

    // Waits until the condition holds (checked every 20 ms); false when the
    // time ran out.
    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds patience = std::chrono::seconds(10));
    // An OpenSC configuration of the test alone (OPENSC_CONF) in the daemon's
    // folder, so that no setting of the machine changes what opensc-tool does.
    static std::string OpenscConf();
    // Runs opensc-tool with the test configuration.
    static std::pair<int, std::string> Opensc(const std::vector<std::string>& arguments);

    // PYTHONPATH for vsmartcard's vicc: Debian's virtualsmartcard folder (from
    // dpkg -L python3-virtualsmartcard) and a folder with a "Crypto" package
    // that stands for "Cryptodome"; "" when the folder is not installed.
    static std::string ViccPythonPath();
    // vicc's card of the type (its ISO 7816 card unless told) started in the
    // first reader (its output in the
    // daemon's folder under the name); null, with what is missing in *why,
    // when vsmartcard-vpicc or python3-virtualsmartcard is not installed.
    static std::unique_ptr<Tool> StartVicc(const std::string& outputName, std::string* why,
                                           const std::string& type = "iso7816");

    static PrivatePcscd* s_pcscd;
};

} // namespace cardsim::test
