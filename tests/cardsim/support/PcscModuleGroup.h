// A PcscGroup whose tests run peer tools against the built module over one
// simulated card in the first vpcd reader: a private configuration whose
// global file lets the module wait for the private pcscd, the card inserted
// before a test and its removal awaited after it, and pkcs11-tool started
// with the sanitizer runtime of an instrumented tree.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/Tool.h"
#include "cardsim/VpcdBridge.h"
#include "cardsim/support/PcscGroup.h"
#include "cardsim/support/SanitizerPreload.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/readers/CReaderPCSC.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cardsim::test
{

// The reader settings with which the module waits for the private pcscd.
inline const char* kPcscReaders = "[SmartCardReader]\nDetect=60\nPoll=100\n";

class PcscModuleGroup : public PcscGroup
{
protected:
    // PcscGroup's checks, pkcs11-tool's presence, then the private
    // configuration with the reader settings and globalText in its global
    // file.  The caller goes on unless the test was skipped or failed.
    void StartModuleTest(const std::string& globalText = "")
    {
        PcscGroup::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!ToolInstalled("pkcs11-tool"))
            GTEST_SKIP() << "pkcs11-tool missing";
        m_config = std::make_unique<PrivateConfiguration>();
        std::ofstream(m_config->Path("global.cfg"), std::ios::binary | std::ios::trunc)
            << kPcscReaders << globalText;
    }
    // Powers the card off, puts it into the first reader and waits until the
    // module's PC/SC reader sees it (a fatal failure when it does not).
    void InsertCard(Card& card)
    {
        card.PowerOff();
        m_bridge = std::make_unique<VpcdBridge>(card, s_pcscd->Port(0));
        ASSERT_TRUE(m_bridge->Insert());
        ASSERT_TRUE(WaitFor(
            []
            {
                CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                return probe.Initialize() && probe.IsCardPresent();
            }));
    }
    void TearDown() override
    {
        m_bridge.reset();
        m_config.reset();
        if (s_pcscd)
            WaitFor(
                []
                {
                    CReaderPCSC probe(s_pcscd->ReaderName(0).c_str());
                    return !(probe.Initialize() && probe.IsCardPresent());
                });
    }
    // Runs a peer program (its output in the configuration's folder) for 60 s
    // at the most; pkcs11-tool gets the sanitizer environment too.
    std::pair<int, std::string> Peer(const std::string& program, const std::vector<std::string>& arguments,
                                     std::vector<std::pair<std::string, std::string>> environment = {})
    {
        if (program == "pkcs11-tool")
            for (const auto& entry : SanitizerEnvironment())
                environment.push_back(entry);
        cardsim::Tool tool(program, arguments, m_config->Path(program + ".out"), environment);
        const int code = tool.Wait(60000);
        return {code, tool.Output()};
    }

    // pkcs11-tool with the built module.
    std::pair<int, std::string> OurTool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", ModulePath()});
        return Peer("pkcs11-tool", arguments);
    }
    // A file of the private configuration's folder.
    std::string File(const std::string& name) const { return m_config->Path(name); }

    std::unique_ptr<PrivateConfiguration> m_config;
    std::unique_ptr<VpcdBridge> m_bridge;
};

} // namespace cardsim::test
