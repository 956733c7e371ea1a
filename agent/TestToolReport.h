// The result reporting of the console test tool ("-testtool"): one call per
// test variant draws the result grid on the console (one character per
// variant, grouped by the variant's first text), counts the result, moves
// the trace of the process (own and module's) to a file of the variant, and
// appends the result to the summary files.  A waiting upper-case Q or X
// cancels the run.
//
// The files live in the user's private test folder, $XDG_CACHE_HOME (else
// ~/.cache) + "/" + product prefix + "/test/", folders made owner-only and
// never reached through a link; the shared temporary folder is not used,
// since the traces hold APDUs and key handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The layout pass: test ids with this bit only draw the grid with '?'.
inline constexpr uint64_t kTestToolLayout = 0x80000000u;
// Texts of a variant are shorter than this.
inline constexpr size_t kTestToolTextMax = 64;

struct TestToolResult
{
    uint64_t id;
    std::string name, first, second;
    char result;
};

struct TestToolStateRecord
{
    uint64_t id = 0;
    char name[kTestToolTextMax] = {};
    char first[kTestToolTextMax] = {};
    char second[kTestToolTextMax] = {};
    unsigned column = 0;
    uint32_t start = 0;
    uint64_t success = 0, skipped = 0, unsupported = 0, failed = 0;
    bool cancel = false;
    // Every counted result of the run, for the JUnit summary.
    std::vector<TestToolResult> results;
};

// The one state of the process.
TestToolStateRecord& TestToolState();

// Reports one result character of a variant; true asks the caller to stop
// (cancelled, or a text of 64 characters or more refused).
bool TestToolReport(uint64_t id, const char* name, const char* first, const char* second, char result);

// "START", "INITIAL", "SUCCESS", "FAILED", "BAD CONFIG", "BAD ACCESS",
// "UNSUPPORTED", "SKIPPED", "CANCEL", else "UNKNOWN".
const char* TestToolResultName(char result);

// The test folder (id 0 and no texts), or a variant's folder: the id as
// eight hex digits, a blank and the name, then each text, each followed by
// "/" ('/' inside a text becomes '_').  False (path empty) when it does not
// fit in size or there is no private folder.
bool TestToolBuildPath(uint64_t id, const char* name, const char* first, const char* second, char* path,
                       size_t size);

// With all three texts: the trace (own and module's) goes to the variant's
// trace file, which also becomes [Trace] File of the local configuration;
// with none, tracing is switched off and [Trace] File deleted.
void TestToolSetTrace(uint64_t id, const char* name, const char* first, const char* second);

// Appends "NAME - %.4X 'name' 'first' 'second'" to "_summary.txt" of the
// test folder (not for '?' and '#').
void TestToolWriteSummary(uint64_t id, const char* name, const char* first, const char* second, char result);

// Writes "_summary.xml" (JUnit: a testsuite per test id, a testcase per
// variant) from the run's results; false when it cannot be written.
bool TestToolWriteJUnit();

// whole: the state zeroed and the start time taken; else only the current
// id, the column and the texts cleared.
void TestToolResetState(bool whole);

// True when the cancel flag is set, or a Q or X is waiting now (which sets it).
bool TestToolIsCancelled();

// Where the cancel keys come from: by default the console's input
// (ConsoleInput.h), polled without waiting.  The function answers 1 with a
// key, 0 when none waits, -1 at the end of the input.
typedef int (*TestToolKeyReader)(char* key);
void TestToolSetKeyReader(TestToolKeyReader reader);
