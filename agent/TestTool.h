// The console test tool ("-testtool"): a menu (or "-test NAME|GROUP|0xHEX")
// selects PKCS#11 and CSP tests; the card's reader, its PINs and the test
// soft token "TestSofty" are prepared; a layout pass draws the result grid
// with '?' and the result pass overwrites it; the soft token, the dummy key
// and the temporary local configuration are removed again; the statistics
// close the run.
//
// Options: "-test" (a name with blanks in double quotes), "-slot" (slot
// description), "-pin1", "-pin2", "-csp" (provider), "-noprepare".
//
// The test soft token's PIN is [TestTool] SoftTokenPin when configured,
// else 16 random printable characters drawn for the run; it is never traced.
// On a console that is no terminal (a pipe, CI) the layout pass draws
// nothing and no cursor sequences are written.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The flags of the tests (test n has bit n).
inline constexpr uint64_t kTestToolAll = 0x3F7FFEu;
inline constexpr uint64_t kTestToolCardTests = 0x3E | 0xF800 | 0x10000 | 0x40000 | 0x100000;
inline constexpr uint64_t kTestToolSoftTests = 0x7C0 | 0x20000 | 0x80000 | 0x200000;
inline constexpr uint64_t kTestToolMinidriverTests = 0x7800;
inline constexpr const char* kTestToolSoftLabel = "TestSofty";

// The "-testtool" command: 0, or with "-test" 1 when a variant failed.
int TestToolMain(const char* commandLine);

// Adds the flags a name or group names ("0x..." replaces the set); true
// when the set is not empty.
bool TestToolParseSelection(const char* text, uint64_t* flags);
// The tests of "-test" (runOnce set), else of the menu; false to quit.
bool TestToolSelectTests(const char* commandLine, uint64_t* flags, bool* runOnce);
void TestToolRunTests(const char* commandLine, uint64_t flags);

// Reads an answer (masked: echoed as '*') of at most limit - 1 characters;
// false when cancelled (Ctrl-C, or the end of the input before any key).
bool TestToolReadLine(const char* prompt, bool masked, char* buffer, size_t limit);
// "Select:" until a number 0..max is given; false when cancelled.
bool TestToolReadNumber(unsigned max, unsigned* value);

// The "\n Time:" line's parts for an elapsed time in milliseconds.
std::string TestToolTimeText(uint32_t elapsed);

// The run's context.
struct TestToolContext
{
    char slot[101] = {};
    char pin1[101] = {};
    char pin2[101] = {};
    char testPin[33] = {};
    CK_SLOT_ID cardSlot = 0;
    CK_SLOT_ID softSlot = 0;
    uint64_t flags = 0;
};
TestToolContext& TestToolRunContext();

bool TestToolSelectSlot(const char* commandLine, char* description, size_t size);
bool TestToolGetPins(const char* commandLine, const char* description, char* pin1, char* pin2);
// The provider of a CSP family: the minidriver's for minidriver tests, else
// "-csp" or the configured own provider (none yet: empty, which makes the
// family report "-").
bool TestToolGetProvider(bool minidriver, const char* commandLine, char* name, size_t size);
// The test soft token gets an RSA-1024 and an RSA-2048 pair (sign, verify,
// encrypt, decrypt), so that its signing and encryption families have keys
// to test; the token lives only for the run.
bool TestToolSeedSoftToken(CK_SLOT_ID slot, const char* pin);
bool TestToolPrepare(const char* commandLine, uint64_t flags);
// Sets (environment and module) or removes the temporary local configuration.
bool TestToolSetTempConfig(bool set);
std::string TestToolTempConfigPath();
bool TestToolCreateDummyKey(const char* description, const char* pin);
void TestToolDeleteDummyKey(const char* description, const char* pin);
// Deletes the first soft token (slot 100 and up) labelled exactly "TestSofty".
void TestToolDeleteSoftToken();

// A CSP family runner (tests 1-15) installed by the CSP tests; without one
// the test reports one "-" row.
typedef void (*TestToolCspRunner)(uint64_t id, const char* provider, const char* reader, const char* pin);
void TestToolSetCspRunner(TestToolCspRunner runner);
