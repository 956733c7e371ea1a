/*
 * Exercises the file service helpers against a private folder tree: deferred renames and
 * deletions, numbered names, temp clean-up, mail hand-over, choosers, path mapping and version
 * checks. The fixture points environment variables at that tree and empties the helper caches, so
 * a test sees only the files and settings it made itself. A deferred test calls a helper, reads
 * the queue through Pending(), then plays the restart with FileApplyPendingOperations(). System
 * answers such as a failing removal, the calling program or the Windows version are replaced
 * through process-wide hooks, which TearDown takes out again.
 */
#include "foundation/helper/FileServices.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/HelperTestFolder.h"
#include "foundation/helper/OsVersion.h"
#include "platform/FileOperations.h"
#include "platform/Mail.h"
#include "platform/Ui.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// A literal with its embedded NULs (without the terminator).
template <size_t N> std::string Bytes(const char (&text)[N])
{
    // The explicit length matters: built from the pointer alone, the string would end at the first
    // NUL. For "a\0\0" N is 4, so three characters are kept.
    return std::string(text, N - 1);
}

using Operations = std::vector<std::pair<std::string, std::string>>;

// Returns the queue in order, one pair per operation: the path, then its destination, which is
// empty for a deletion. A failed read is reported as a test failure but does not stop the calling
// test.
Operations Pending()
{
    Operations operations;
    EXPECT_TRUE(FileReadPendingOperations(operations));
    return operations;
}

// Stands in for the removal call and reports the file as busy, which drives HelperDeleteFile into
// its rename-and-schedule path without a file that is really in use.
int FailRemove(const char*)
{
    errno = EBUSY;
    return -1;
}

// The path FakeProgram answers with. A test can change it between calls without installing the
// function again.
std::string g_program;
bool FakeProgram(char* buffer, size_t size)
{
    return CopyAnswer(g_program, buffer, size);
}

// Private configuration, temp, Windows folder, pending operations and outbox.
class FileServicesTest : public HelperFolderTest
{
protected:
    // The base set-up has to come first, because the paths here are built on m_dir. m_temp ends in
    // a slash, so tests append file names to it directly. The caches are emptied after the
    // variables are set, so values remembered from an earlier test cannot hide the new folders.
    void SetUp() override
    {
        HelperFolderTest::SetUp();
        m_temp = m_dir + "/temp/";
        fs::create_directories(m_temp);
        fs::create_directories(m_dir + "/windows");
        SetVariable("TEMP", m_temp);
        SetVariable("UVN_FOLDER_WINDOWS", m_dir + "/windows");
        SetVariable(FILE_PENDING_VARIABLE, m_dir + "/pending.txt");
        HelperResetFileServiceCaches();
        UiResetScript();
    }
    // The hooks, mail answer and chooser script outlive the fixture object, so they are put back
    // here even when a test stopped early at a failed ASSERT. Otherwise the next test would
    // inherit, say, a removal that fails.
    void TearDown() override
    {
        HelperSetFileRemoveFunction(nullptr);
        HelperSetCallingProgramFunction(nullptr);
        HelperSetOsVersion(nullptr);
        HelperResetFileServiceCaches();
        MailSetAnswer(kMailSuccess);
        UiResetScript();
        HelperFolderTest::TearDown();
    }
    // Creates missing parent folders, so a name may hold a path such as "temp/x". The stream is a
    // temporary and closes at the end of its statement, so the content is on disk before the path
    // is returned.
    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string m_temp;
};

// ---- Deferred replacement and deletion -------------------------------------------

TEST_F(FileServicesTest, DeferredDeleteIsRecordedThenApplied)
{
    const std::string busy = File("busy.so", "old");
    // A null target asks for deletion instead of a rename.
    ASSERT_TRUE(HelperRenameFile(busy.c_str(), nullptr, kRenameAtRestart));
    // Moved aside at once, deleted at the restart.
    EXPECT_FALSE(fs::exists(busy));
    ASSERT_TRUE(fs::exists(busy + ".0"));
    EXPECT_EQ(Pending(), (Operations{{busy + ".0", ""}}));
    // The return value counts the operations carried out, here the single queued deletion.
    EXPECT_EQ(FileApplyPendingOperations(), 1u);
    EXPECT_FALSE(fs::exists(busy + ".0"));
    EXPECT_TRUE(Pending().empty());
}

TEST_F(FileServicesTest, DeferredReplaceKeepsTheNewContent)
{
    const std::string target = File("lib/module.so", "old");
    // Occupies the first suffix, so the old module has to go to ".1" and this file must survive
    // untouched.
    File("lib/module.so.0", "older leftover");
    const std::string source = File("update/module.so", "new");
    ASSERT_TRUE(HelperRenameFile(source.c_str(), target.c_str(), kRenameAtRestart | kRenameReplaceExisting));
    EXPECT_EQ(ReadWholeFile(target), "new");
    EXPECT_EQ(ReadWholeFile(target + ".1"), "old"); // the first free suffix
    EXPECT_EQ(ReadWholeFile(target + ".0"), "older leftover");
    EXPECT_EQ(ReadWholeFile(m_temp + "module1.so"), "new"); // the numbered temp copy
    // The new content is already in place, so only the removal of the old file is left for the
    // restart.
    EXPECT_EQ(Pending(), (Operations{{target + ".1", ""}}));
    FileApplyPendingOperations();
    EXPECT_FALSE(fs::exists(target + ".1"));
    EXPECT_EQ(ReadWholeFile(target), "new");
}

TEST_F(FileServicesTest, DeferredMoveWhenTheTargetCannotBeMovedAside)
{
    // The parent folder does not exist, so nothing can be put at the target now. The whole move is
    // queued instead, from the numbered temp copy to the target.
    const std::string target = m_dir + "/missing/module.so";
    const std::string source = File("update/module.so", "new");
    ASSERT_TRUE(HelperRenameFile(source.c_str(), target.c_str(), kRenameAtRestart));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(Pending(), (Operations{{m_temp + "module1.so", target}}));
    // The queued move needs its destination folder by the time it is applied.
    fs::create_directories(m_dir + "/missing");
    EXPECT_EQ(FileApplyPendingOperations(), 1u);
    EXPECT_EQ(ReadWholeFile(target), "new");
}

TEST_F(FileServicesTest, ImmediateRenameAndOldPlatformEntries)
{
    const std::string source = File("a.txt", "a");
    const std::string target = File("b.txt", "b");
    // b.txt already exists and is replaced although no flag is given. With the older platform set
    // below, the same situation is refused.
    ASSERT_TRUE(HelperRenameFile(source.c_str(), target.c_str(), 0));
    EXPECT_EQ(ReadWholeFile(target), "a");
    EXPECT_FALSE(fs::exists(source));
    // Deleting through a null target is accepted only together with the restart flag.
    EXPECT_FALSE(HelperRenameFile(target.c_str(), nullptr, 0));

    // Without a known version: copies now, Wininit.ini [rename] entries for later.
    OsVersionInfo old;
    old.platformId = kOsPlatformWindows;
    old.major = 4;
    HelperSetOsVersion(&old);
    // The version is cached, so the replacement set above takes effect only after this reset.
    HelperResetFileServiceCaches();
    // Even the lowest possible version is not reached, which is what sends the following calls
    // down the older path.
    EXPECT_FALSE(IsWindowsVersionAtLeast(0, 0));
    const std::string copy = m_dir + "/c.txt";
    ASSERT_TRUE(HelperRenameFile(target.c_str(), copy.c_str(), 0));
    EXPECT_EQ(ReadWholeFile(copy), "a");
    EXPECT_TRUE(fs::exists(target));
    File("d.txt", "d");
    EXPECT_FALSE(HelperRenameFile(target.c_str(), (m_dir + "/d.txt").c_str(), 0)); // no replace flag
    // The deletion becomes a "NUL=path" line in the ini file, while the pending list used by the
    // other tests stays empty.
    ASSERT_TRUE(HelperRenameFile(copy.c_str(), nullptr, kRenameAtRestart));
    const std::string ini = ReadWholeFile(m_dir + "/windows/Wininit.ini");
    EXPECT_NE(ini.find("[rename]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("NUL=" + copy), std::string::npos) << ini;
    EXPECT_TRUE(Pending().empty());
}

TEST_F(FileServicesTest, DeleteFileInUseIsScheduled)
{
    // A file that is already gone counts as deleted. The in-use result is optional, so null is
    // accepted.
    EXPECT_TRUE(HelperDeleteFile((m_dir + "/never.txt").c_str(), nullptr));
    const std::string plain = File("plain.txt", "x");
    chmod(plain.c_str(), 0444);
    // Starts as true so that the check below proves the helper clears it, even for a read-only
    // file.
    bool inUse = true;
    EXPECT_TRUE(HelperDeleteFile(plain.c_str(), &inUse));
    EXPECT_FALSE(inUse);
    EXPECT_FALSE(fs::exists(plain));

    HelperSetFileRemoveFunction(FailRemove);
    const std::string busy = File("busy.txt", "x");
    File("busy.txt.0", "taken");
    TraceCapture trace;
    // Scheduling counts as success: the result is true, and only inUse tells the caller that the
    // file was moved aside. As ".0" is taken, it waits under ".1".
    EXPECT_TRUE(HelperDeleteFile(busy.c_str(), &inUse));
    EXPECT_TRUE(inUse);
    EXPECT_FALSE(fs::exists(busy));
    EXPECT_TRUE(fs::exists(busy + ".1"));
    EXPECT_EQ(Pending(), (Operations{{busy + ".1", ""}}));
    EXPECT_TRUE(trace.Contains("Helper - Delete file OK"));
}

TEST_F(FileServicesTest, NumberedNamesAndPrefixes)
{
    char path[260];
    std::snprintf(path, sizeof path, "%s", File("noext", "x").c_str());
    // A name without an extension is refused. With one, the number goes before the dot and the
    // buffer is rewritten with the temp path, so cert.der becomes cert1.der.
    EXPECT_FALSE(HelperCopyToTempNumbered(path, sizeof path));
    std::snprintf(path, sizeof path, "%s", File("cert.der", "x").c_str());
    ASSERT_TRUE(HelperCopyToTempNumbered(path, sizeof path));
    EXPECT_EQ(std::string(path), m_temp + "cert1.der");

    std::snprintf(path, sizeof path, "%s/f", m_dir.c_str());
    File("f.0", "");
    File("f.1", "");
    ASSERT_TRUE(HelperAppendFreeSuffix(path, sizeof path));
    EXPECT_EQ(std::string(path), m_dir + "/f.2");

    char nt[] = "\\??\\/opt/x";
    StrStripNtPrefix(nt);
    EXPECT_STREQ(nt, "/opt/x");
    // The prefix is removed only at the very start; the same characters further in belong to the
    // path.
    char plain[] = "/opt/\\??\\x";
    StrStripNtPrefix(plain);
    EXPECT_STREQ(plain, "/opt/\\??\\x");
}

// ---- Versions and temp files ------------------------------------------------------------

TEST_F(FileServicesTest, CompareFileVersions)
{
    // Our programs carry the product's version record.
    const std::string a = m_dir + "/a.bin";
    const std::string b = m_dir + "/b.bin";
    // The running test program serves as a file with a version record. Two identical copies
    // compare as 0.
    fs::copy_file("/proc/self/exe", a);
    fs::copy_file("/proc/self/exe", b);
    EXPECT_EQ(HelperCompareFileVersions(a.c_str(), b.c_str()), 0);
    // One byte at the end leaves the version record as it was, yet the result turns from 0 to -1,
    // so equal versions alone do not make two files equal.
    std::ofstream(b, std::ios::app) << "x";
    EXPECT_EQ(HelperCompareFileVersions(a.c_str(), b.c_str()), -1);
    const std::string text = File("plain.txt", "no version");
    EXPECT_EQ(HelperCompareFileVersions(a.c_str(), text.c_str()), -1);
    EXPECT_EQ(HelperCompareFileVersions(a.c_str(), ""), -1);
}

TEST_F(FileServicesTest, TempCleanUpRemovesOnlyOwnLeftovers)
{
    const std::string outside = File("outside.txt", "keep");
    for (const char* name : {"~uvn0001.txt", "~uvnxtrace.bin", "~uvn"})
        File(std::string("temp/") + name, "x");
    // Near misses that must stay: another prefix, no tilde, upper case, and the prefix not at the
    // start.
    for (const char* name : {"~other.txt", "uvn.txt", "~UVN1.txt", "x~uvn.txt"})
        File(std::string("temp/") + name, "x");
    // A folder with a matching name is kept along with its content; the clean-up takes files and
    // links.
    fs::create_directories(m_temp + "~uvnfolder");
    File("temp/~uvnfolder/inner.txt", "x");
    fs::create_symlink(outside, m_temp + "~uvnlink");
    File("windows/Temp/~uvnw.txt", "x");
    File("windows/Temp/keep.txt", "x");

    TraceCapture trace;
    HelperCleanTemp();
    // symlink_status looks at the link itself. A plain exists() would follow it and also report
    // false for a link left behind with its target deleted.
    for (const char* name : {"~uvn0001.txt", "~uvnxtrace.bin", "~uvn", "~uvnlink"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_temp + name))) << name;
    for (const char* name : {"~other.txt", "uvn.txt", "~UVN1.txt", "x~uvn.txt", "~uvnfolder/inner.txt"})
        EXPECT_TRUE(fs::exists(m_temp + name)) << name;
    EXPECT_EQ(ReadWholeFile(outside), "keep"); // a link goes, never what it points to
    EXPECT_FALSE(fs::exists(m_dir + "/windows/Temp/~uvnw.txt"));
    EXPECT_TRUE(fs::exists(m_dir + "/windows/Temp/keep.txt"));
    EXPECT_TRUE(trace.Contains("Helper - Delete temp files: '" + m_temp + "~uvn*'"));
    EXPECT_TRUE(trace.Contains("Helper - Delete temp file: '" + m_temp + "~uvn0001.txt'"));
}

// ---- Mail ---------------------------------------------------------------------------------------

TEST_F(FileServicesTest, MailIsHandedOver)
{
    {
        TraceCapture trace;
        // No outbox variable is set yet, so there is nothing to hand the mail to and the call
        // fails.
        EXPECT_FALSE(HelperSendMail("a@example.org", "s", "b", "/tmp/x"));
        EXPECT_TRUE(trace.Contains("Helper - Failed to load MAPI"));
    }
    const std::string outbox = m_dir + "/outbox.txt";
    SetVariable(MAIL_OUTBOX_VARIABLE, outbox);
    EXPECT_TRUE(HelperSendMail("a@example.org", "Trace", "line1\nline2", "/tmp/trace.txt"));
    EXPECT_TRUE(HelperSendMail("", "No recipient", "", "/tmp/t2.txt"));
    MailSetAnswer(kMailUserAbort);
    // Cancelling by the user is not an error: the call returns true but adds nothing to the
    // outbox.
    EXPECT_TRUE(HelperSendMail("a@example.org", "Cancelled", "", "/tmp/t3.txt"));
    MailSetAnswer(kMailFailure);
    {
        TraceCapture trace;
        EXPECT_FALSE(HelperSendMail("a@example.org", "Failed", "", "/tmp/t4.txt"));
        EXPECT_TRUE(trace.Contains("Helper - Failed to send mail (2)"));
    }
    // Only two of the four mails sent since the outbox was set appear. Fields are separated by
    // tabs and the line break in the body is written as a backslash and n, so each mail stays on
    // one line. Without a recipient the first two fields are both empty.
    EXPECT_EQ(ReadWholeFile(outbox), "a@example.org\tVexlo\tTrace\t/tmp/trace.txt\tline1\\nline2\n"
                                     "\t\tNo recipient\t/tmp/t2.txt\t\n");
}

// ---- Choosers ------------------------------------------------------------------------------

TEST_F(FileServicesTest, FileFilters)
{
    // Commas separate the entries, and the pattern comes from the last parentheses: "Keys (a)
    // (*.key)" yields "*.key". An entry without a pattern gets "*.*". Each text and pattern ends
    // in a NUL, and one more NUL closes the list.
    const struct
    {
        const char* list;
        std::string filter;
    } cases[] = {
        {"Certificate (*.cer;*.crt;*.p7s;*.p12;*.pfx)",
         Bytes("Certificate (*.cer;*.crt;*.p7s;*.p12;*.pfx)\0*.cer;*.crt;*.p7s;*.p12;*.pfx\0\0")},
        {"All files,Keys (a) (*.key)", Bytes("All files\0*.*\0Keys (a) (*.key)\0*.key\0\0")},
        {"", std::string("\0", 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperBuildFileFilter(c.list), c.filter) << c.list;
}

TEST_F(FileServicesTest, FileDialogRemembersTheFolder)
{
    // The buffer is input as well as output: the dialog is offered only the name "mycert", and the
    // chosen path then overwrites the buffer.
    char file[260] = "/somewhere/else/mycert";
    UiScriptChooserAnswer(true, m_dir + "/certs/mycert");
    ASSERT_TRUE(HelperFileDialog(nullptr, "Export", false, "Certificate (*.cer;*.crt)", "cer", file));
    EXPECT_EQ(std::string(file), m_dir + "/certs/mycert.cer");
    UiFileChooserRequest request;
    ASSERT_TRUE(UiLastFileChooserRequest(request));
    EXPECT_FALSE(request.open);
    EXPECT_EQ(request.fileName, "mycert");
    EXPECT_EQ(request.flags, 0x200806u);
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].second, "*.cer;*.crt");
    {
        CConfig local;
        char value[260] = "";
        ASSERT_EQ(local.Open(0, m_local.c_str()), 0u);
        // The dialog title is the key under LastPath, so each title remembers its own folder.
        // GetString returns 0 when the value is found.
        ASSERT_EQ(local.GetString("LastPath", "Export", value, sizeof value, false), 0u);
        EXPECT_EQ(std::string(value), m_dir + "/certs");
    }
    // The next dialog of that name starts there; a name with a dot keeps it,
    // a dot in a folder name does not count.
    const struct
    {
        std::string chosen, result;
    } cases[] = {
        {m_dir + "/certs/my.cert", m_dir + "/certs/my.cert"},
        {m_dir + "/a.b/mycert", m_dir + "/a.b/mycert.cer"},
    };
    for (const auto& c : cases)
    {
        UiScriptChooserAnswer(true, c.chosen);
        ASSERT_TRUE(HelperFileDialog(nullptr, "Export", true, "", "cer", file));
        EXPECT_EQ(std::string(file), c.result);
    }
    ASSERT_TRUE(UiLastFileChooserRequest(request));
    // The last request is from the second case. It starts in the folder chosen in the first one,
    // certs, not in a.b, which was picked only afterwards.
    EXPECT_EQ(request.folder, m_dir + "/certs/");
    EXPECT_EQ(request.flags, 0x221004u);

    // Cancelled: false, nothing remembered.
    std::snprintf(file, sizeof file, "kept");
    // The scripted answers are used up, so this dialog behaves as if cancelled.
    EXPECT_FALSE(HelperFileDialog(nullptr, "Other", true, "", nullptr, file));
    EXPECT_STREQ(file, "kept");
    CConfig local;
    char value[260] = "";
    ASSERT_EQ(local.Open(0, m_local.c_str()), 0u);
    EXPECT_NE(local.GetString("LastPath", "Other", value, sizeof value, false), 0u);
}

TEST_F(FileServicesTest, FolderChooser)
{
    char path[260] = "";
    EXPECT_FALSE(HelperBrowseForFolder(nullptr, "Pick", path));
    UiScriptChooserAnswer(true, "/srv/data");
    ASSERT_TRUE(HelperBrowseForFolder(nullptr, "Pick a folder", path));
    EXPECT_STREQ(path, "/srv/data");
    std::string title;
    uint32_t flags = 0;
    ASSERT_TRUE(UiLastFolderChooser(title, flags));
    EXPECT_EQ(title, "Pick a folder");
    EXPECT_EQ(flags, 0x50u);
}

// ---- Program paths and versions ---------------------------------------------------------

TEST_F(FileServicesTest, BinaryTypes)
{
    EXPECT_TRUE(HelperGetBinaryType("/proc/self/exe"));
    EXPECT_FALSE(HelperGetBinaryType(File("script.sh", "#!/bin/sh\n").c_str()));
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. The file holds three bytes, one short of the four-byte ELF signature.
    EXPECT_FALSE(HelperGetBinaryType(File("short", "\x7f"
                                                   "EL")
                                         .c_str()));
    EXPECT_FALSE(HelperGetBinaryType((m_dir + "/missing").c_str()));
}

TEST_F(FileServicesTest, ProgramPathMapping)
{
    File("Program Files/Tool/tool", "64");
    File("Program Files (x86)/Tool/tool", "32");
    // The result tells whether the mapped file exists, not whether a mapping was found: the
    // System32 rows return false but still fill the target. The source need not exist, as the
    // lower-case row shows.
    const struct
    {
        std::string source, mapped;
        bool result;
    } cases[] = {
        {m_dir + "/Program Files (x86)/Tool/tool", m_dir + "/Program Files/Tool/tool", true},
        {m_dir + "/program files/Tool/tool", m_dir + "/Program Files (x86)/Tool/tool", true}, // A-Z folded
        {m_dir + "/Program Files/Tool/tool", m_dir + "/Program Files (x86)/Tool/tool", true},
        {"/w/System32/x.so", "/w/SysWOW64/x.so", false},
        {"/w/syswow64/x.so", "/w/System32/x.so", false},
    };
    for (const auto& c : cases)
    {
        char target[260] = "";
        EXPECT_EQ(HelperMapProgramPath(c.source.c_str(), target, sizeof target), c.result) << c.source;
        EXPECT_EQ(std::string(target), c.mapped) << c.source;
        // In place, into the source buffer.
        char inPlace[260];
        std::snprintf(inPlace, sizeof inPlace, "%s", c.source.c_str());
        // Source and target may be the same buffer, even when the mapped path is longer than the
        // source.
        EXPECT_EQ(HelperMapProgramPath(inPlace, inPlace, sizeof inPlace), c.result);
        EXPECT_EQ(std::string(inPlace), c.mapped);
    }
    char target[260] = "";
    EXPECT_FALSE(HelperMapProgramPath("/usr/bin/tool", target, sizeof target));
    const std::string source = "/Program Files/x"; // 16 characters + 6 do not fit 22 bytes
    // The mapped path has 22 characters and needs a 23rd byte for the terminator, so 22 is refused
    // and 23 is just enough.
    EXPECT_FALSE(HelperMapProgramPath(source.c_str(), target, 22));
    EXPECT_FALSE(HelperMapProgramPath(source.c_str(), target, 23)); // fits, but missing
    EXPECT_EQ(std::string(target), "/Program Files (x86)/x");

    g_program = m_dir + "/Program Files (x86)/Tool/tool";
    HelperSetCallingProgramFunction(FakeProgram);
    char mapped[260] = "";
    ASSERT_TRUE(HelperMapX86Path(mapped, sizeof mapped));
    EXPECT_EQ(std::string(mapped), m_dir + "/Program Files/Tool/tool");
    g_program = m_dir + "/Program Files/Tool/tool";
    // A program outside the x86 folder gives false although its x86 counterpart exists, so this
    // mapping goes one way only. The buffer may be null here.
    EXPECT_FALSE(HelperMapX86Path(nullptr, 0));
}

TEST_F(FileServicesTest, WindowsVersionCache)
{
    OsVersionInfo version;
    version.major = 6;
    version.minor = 1;
    version.productType = 3;
    HelperSetOsVersion(&version);
    HelperResetFileServiceCaches();
    uint32_t value = 0;
    ASSERT_TRUE(HelperGetWindowsVersion(&value));
    // The major version sits in the upper 16 bits and the minor in the lower: 6.1 becomes 0x0006
    // followed by 0x0001.
    EXPECT_EQ(value, 0x00060001u);
    EXPECT_TRUE(HelperIsServerSystem());
    // The major version decides first, and the minor counts only when the majors are equal: 6.2
    // fails against 6.1, while 5.1 passes.
    const struct
    {
        uint32_t major, minor;
        bool atLeast;
    } cases[] = {{0, 0, true}, {5, 1, true}, {6, 0, true}, {6, 1, true}, {6, 2, false}, {10, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsWindowsVersionAtLeast(c.major, c.minor), c.atLeast) << c.major << "." << c.minor;
    // Read once: a later change is not seen until the cache is reset.
    version.major = 10;
    HelperSetOsVersion(&version);
    EXPECT_FALSE(IsWindowsVersionAtLeast(10, 0));
    HelperResetFileServiceCaches();
    EXPECT_TRUE(IsWindowsVersionAtLeast(10, 0));
}
} // namespace
