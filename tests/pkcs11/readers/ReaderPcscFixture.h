// The PC/SC reader over the fake PC/SC library: a reader "Fake Reader 0"
// with a card whose card echoes every command with 90 00, and recorders of
// the sleeps, reader checks and card resets that the reader asks for.
#pragma once

#include "foundation/config/CConfig.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/readers/ReaderHooks.h"
#include "pkcs11/readers/ReaderSettings.h"
#include "platform/NamedMutex.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace readertest
{

inline constexpr const char* kReader = "Fake Reader 0";
inline const uint8_t kAtr[] = {0x3B, 0x8A, 0x80, 0x01, 0x50, 0x43, 0x53,
                               0x43, 0x2D, 0x54, 0x45, 0x53, 0x54, 0x4E};

template <typename Condition> bool Eventually(Condition condition)
{
    for (int i = 0; i < 2500 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return condition();
}

inline std::vector<uint32_t> g_sleeps;
inline void RecordSleep(uint32_t milliseconds)
{
    g_sleeps.push_back(milliseconds);
}

inline int g_verifies = 0;
inline void RecordVerify()
{
    ++g_verifies;
}

inline std::vector<std::string> g_resets;
inline void RecordReset(const char* reader)
{
    g_resets.push_back(reader);
}

// The card answers 90 00 to everything and echoes the command before it.
inline LONG EchoCard(void*, const char*, const uint8_t* command, size_t length, uint8_t* response,
                     size_t* responseLength)
{
    if (*responseLength < length + 2)
        return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(response, command, length);
    response[length] = 0x90;
    response[length + 1] = 0x00;
    *responseLength = length + 2;
    return SCARD_S_SUCCESS;
}

// Whether another holder could take the named lock now.
inline bool LockFree(const std::string& name)
{
    NamedMutex* mutex = NamedMutexOpen(name.c_str());
    if (!mutex)
        return false;
    bool free = false;
    // From a thread of its own: the mutex is recursive, so the thread that
    // holds it would always get it.
    std::thread probe(
        [&]
        {
            pthread_mutex_t* native = NamedMutexNative(mutex);
            const int rc = pthread_mutex_trylock(native);
            if (rc == 0 || rc == EOWNERDEAD)
            {
                free = true;
                pthread_mutex_unlock(native);
            }
        });
    probe.join();
    NamedMutexClose(mutex);
    return free;
}

class ReaderPcscTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PcscResetForTests();
        ReaderResetSettings();
        ASSERT_TRUE(m_fake.Loaded()) << m_fake.Path();
        m_fake.addReader(kReader);
        m_fake.insertCard(kReader, kAtr, sizeof kAtr);
        m_fake.setTransmit(&EchoCard, nullptr);
        g_sleeps.clear();
        g_resets.clear();
        CReaderPCSC::SetSleepForTests(&RecordSleep);
        CReaderPCSC::SetRecoveryClockForTests(nullptr);
        ReaderSetResetFunction(&RecordReset);
        g_verifies = 0;
    }
    void TearDown() override
    {
        m_reader.reset();
        if (!m_lockName.empty())
            NamedMutexRemove(m_lockName.c_str());
        CReaderPCSC::SetSleepForTests(nullptr);
        CReaderPCSC::SetRecoveryClockForTests(nullptr);
        ReaderSetResetFunction(nullptr);
        ReaderSetVerifyFunction(nullptr);
        ReaderSetRestartFunction(nullptr);
        PcscResetForTests();
        ReaderResetSettings();
    }

    // Reads the PC/SC settings with the fake library and makes the reader;
    // atomic: with the per-reader lock under a prefix of this process.
    void Make(bool atomic = false, const char* name = kReader, const std::string& lines = "")
    {
        std::string text =
            std::string("[SmartCardReader PCSC]\r\nLibrary=") + FAKE_PCSC_DIR + "/fakepcsc.so\r\n" + lines;
        if (atomic)
        {
            // A prefix set before keeps a forked process on the same locks.
            if (m_prefix.empty())
                m_prefix = "uvntest-" + std::to_string(getpid()) + "-";
            text += "UseCritical=4\r\n[SingleSignOn]\r\nSharedPrefix=" + m_prefix + "\r\n";
        }
        CConfig config;
        ASSERT_EQ(config.OpenMemory(text.data(), text.size()), CKR_OK);
        PcscLoadConfiguration(&config);
        m_reader = std::make_unique<CReaderPCSC>(name);
        m_lockName = m_reader->AtomicLockName();
        ASSERT_TRUE(m_reader->Initialize());
    }

    unsigned Calls(const char* function) { return m_fake.calls(function); }

    FakePcscLibrary m_fake;
    std::unique_ptr<CReaderPCSC> m_reader;
    std::string m_prefix;
    std::string m_lockName;
};

} // namespace readertest
