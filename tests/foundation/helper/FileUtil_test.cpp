/*
 * Checks the file helpers against the real file system: whole-file read and write, queries,
 * pattern search, folder trees, line ends and path expansion. Tests work in a temp folder of their
 * own and compare results with what the standard library or direct system calls see there, so a
 * helper is not judged by its own counterpart. Two replacement write functions, installed through
 * HelperSetFileWriteFunction, make HelperWriteFile meet a full disk or short writes. That setting
 * and the failing function's counters are process-wide, so the counters are set before a write and
 * the fixture removes the function after the test.
 */
#include "foundation/helper/FileUtil.h"

#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/TextList.h"
#include "platform/support/TestEnvironment.h"
#include "platform/support/VersionFiles.h"
#include "support/GlobalSettings.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// The seed makes the bytes the same in every run, so a failure can be repeated. The cast keeps the
// low 8 bits of a number, so zero bytes can occur and a helper that took the data for a C string
// would cut it short.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Lists the names directly in the folder, without "." and "..", which directory_iterator skips.
// Comparing the whole set also shows temporary files that a write left behind.
std::set<std::string> Entries(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Follows links, as stat does. The mask keeps the permission bits with set-user-id, set-group-id
// and sticky, and drops the file type. A failed stat is reported but does not end the test,
// because ASSERT macros need a void function; the result is then 0 from the zeroed struct.
mode_t Mode(const std::string& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class FileUtilTest : public testing::Test
{
protected:
    // Runs after a failed ASSERT too, so a replaced write function cannot reach the tests that
    // follow.
    void TearDown() override { HelperSetFileWriteFunction(nullptr); }

    ScopedTempFolder m_folder;
};

TEST_F(FileUtilTest, WholeFileRoundTripsAtStepBoundaries)
{
    // The sizes lie on and beside 65536, with two larger ones that end in a partial step: 196613
    // is three steps and 5 bytes, 1048579 is sixteen steps and 3 bytes. Zero covers the empty
    // file.
    const size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 5, (1u << 20) + 3};
    for (size_t size : sizes)
    {
        SCOPED_TRACE(size);
        const std::string data = RandomBytes(size, static_cast<unsigned>(size));
        const std::string path = m_folder / "round.bin";
        // The same path is used again, so from the second size on this also replaces an existing
        // file.
        ASSERT_EQ(HelperWriteFile(data.data(), data.size(), path.c_str()), 1);
        EXPECT_EQ(ReadBytes(path), data); // read back by the standard library

        ASSERT_TRUE(WriteBytes(path, data)); // written by the standard library
        char* block = nullptr;
        ASSERT_EQ(HelperReadFile(&block, path.c_str()), size);
        // This holds for size 0 as well: an empty file gives a block with just the zero byte,
        // while a missing file gives null. The return value alone, 0 in both cases, cannot tell
        // them apart.
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(block, size), data);
        EXPECT_EQ(block[size], 0) << "the block ends in a zero byte";
        // The caller owns the block and releases it with free, so the helper has to allocate it
        // with malloc or its relatives.
        free(block);
    }
    EXPECT_EQ(Entries(m_folder.Path()), std::set<std::string>{"round.bin"});
}

TEST_F(FileUtilTest, ReadOfMissingFileOrFolderGivesNothing)
{
    for (const std::string& path : {m_folder / "missing", m_folder.Path(), std::string()})
    {
        SCOPED_TRACE(path);
        // A non-null marker that is never dereferenced. It shows that the helper itself sets the
        // pointer to null on failure, so a caller may free it without looking at the result.
        char* block = reinterpret_cast<char*>(1);
        EXPECT_EQ(HelperReadFile(&block, path.c_str()), 0u);
        EXPECT_EQ(block, nullptr);
    }
}

// Fails a write after a given number of bytes have gone to the file.
size_t g_failAfter = 0;
// Counts over several calls, so the limit applies to the whole file and not to one write. It must
// go back to 0 before the next HelperWriteFile.
size_t g_written = 0;
// Lets bytes through up to the limit, then fails like a full disk. With a limit of 1 the first
// call writes 1 byte and reports a short write, and the next call returns -1 with ENOSPC. With a
// limit of 0 the first call already fails.
ssize_t FailingWrite(int fd, const void* data, size_t size)
{
    if (g_written >= g_failAfter)
    {
        errno = ENOSPC;
        return -1;
    }
    // Not below 1 for a non-empty request, because the check above returned when the limit was
    // reached; the subtraction cannot wrap either.
    const size_t now = std::min(size, g_failAfter - g_written);
    const ssize_t done = write(fd, data, now);
    if (done > 0)
        g_written += static_cast<size_t>(done);
    return done;
}

TEST_F(FileUtilTest, FailedWriteLeavesTheOldFileIntact)
{
    const std::string path = m_folder / "config.cfg";
    const std::string old = "old content that must survive\n";
    ASSERT_TRUE(WriteBytes(path, old));
    const std::string data = RandomBytes(200000, 7);
    HelperSetFileWriteFunction(FailingWrite);
    // The limits fail the write before the first byte, after one byte, after 65536 bytes and with
    // a single byte missing: 199999 of 200000. In the last case nearly everything is written, and
    // the old file must still be the one found under the name.
    for (size_t failAfter : {size_t{0}, size_t{1}, size_t{65536}, data.size() - 1})
    {
        SCOPED_TRACE(failAfter);
        g_failAfter = failAfter;
        g_written = 0;
        EXPECT_EQ(HelperWriteFile(data.data(), data.size(), path.c_str()), 0);
        EXPECT_EQ(ReadBytes(path), old);
        EXPECT_EQ(Entries(m_folder.Path()), std::set<std::string>{"config.cfg"})
            << "no temporary file is left";
    }
    // A failing write to a new file leaves no file at all.
    g_failAfter = 10;
    g_written = 0;
    EXPECT_EQ(HelperWriteFile(data.data(), data.size(), (m_folder / "new.cfg").c_str()), 0);
    EXPECT_FALSE(fs::exists(m_folder / "new.cfg"));
}

// Accepts at most 1000 bytes a call, which is allowed for write and is no error. The 12345 bytes
// below therefore take at least 13 calls, each starting where the one before stopped.
ssize_t ShortWrite(int fd, const void* data, size_t size)
{
    return write(fd, data, std::min<size_t>(size, 1000));
}

TEST_F(FileUtilTest, ShortWritesAreContinued)
{
    const std::string path = m_folder / "short.bin";
    const std::string data = RandomBytes(12345, 3);
    HelperSetFileWriteFunction(ShortWrite);
    ASSERT_EQ(HelperWriteFile(data.data(), data.size(), path.c_str()), 1);
    EXPECT_EQ(ReadBytes(path), data);
}

TEST_F(FileUtilTest, ReplacementKeepsPermissionsAndLinks)
{
    const std::string path = m_folder / "token.tkn";
    ASSERT_TRUE(WriteBytes(path, "old"));
    // With the common umask 022 a new file would get 0644, so 0640 shows that the mode was carried
    // over from the old file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(HelperWriteFile("new", 3, path.c_str()), 1);
    EXPECT_EQ(Mode(path), 0640u);

    // A new file gets the mode the process gives any new file.
    const std::string reference = m_folder / "reference";
    // Asking for 0666 leaves the result to the umask, and O_EXCL makes sure the file is really
    // created here. The test thus needs no knowledge of the umask it runs under.
    const int fd = open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(HelperWriteFile("x", 1, (m_folder / "fresh").c_str()), 1);
    EXPECT_EQ(Mode(m_folder / "fresh"), Mode(reference));

    // The process's own link is written through: it stays a link.
    const std::string link = m_folder / "link.tkn";
    fs::create_symlink(path, link);
    ASSERT_EQ(HelperWriteFile("through", 7, link.c_str()), 1);
    EXPECT_TRUE(fs::is_symlink(link));
    // The new content must be in the target. Replacing the link itself by a file would leave "new"
    // here.
    EXPECT_EQ(ReadBytes(path), "through");
}

TEST_F(FileUtilTest, WriteRefusesFoldersMissingFoldersAndUnwritableFiles)
{
    EXPECT_EQ(HelperWriteFile("x", 1, m_folder.Path().c_str()), 0);
    EXPECT_EQ(HelperWriteFile("x", 1, (m_folder / "no/such/file").c_str()), 0);
    EXPECT_FALSE(fs::exists(m_folder / "no"));
    // A null pointer with a non-zero size is refused by the result and not by a crash.
    EXPECT_EQ(HelperWriteFile(nullptr, 1, (m_folder / "null").c_str()), 0);

    // A file this process may not write is not replaced (the oracle is
    // whether the system lets the process open it for writing; the
    // superuser may).
    const std::string path = m_folder / "readonly.cfg";
    ASSERT_TRUE(WriteBytes(path, "keep"));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    const bool writable = fd >= 0;
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(HelperWriteFile("new", 3, path.c_str()), writable ? 1 : 0);
    EXPECT_EQ(ReadBytes(path), writable ? "new" : "keep");
}

TEST_F(FileUtilTest, ExistsSizeTimeAndRemove)
{
    const std::string path = m_folder / "file.txt";
    ASSERT_TRUE(WriteBytes(path, std::string(1234, 'a')));
    // The first entry is the access time, the second the modification time. They differ so that
    // returning the wrong one is noticed.
    const timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(HelperFileExists(path.c_str()));
    EXPECT_TRUE(HelperFileExists(m_folder.Path().c_str()));
    EXPECT_EQ(HelperGetFileSize(path.c_str()), 1234u);
    EXPECT_EQ(HelperGetFileModifiedTime(path.c_str()), 1234567890u);
    EXPECT_TRUE(HelperRemoveFile(path.c_str()));
    // A path just removed, an empty path and a null pointer get the same answers: false or 0. The
    // second removal of the same file therefore reports failure.
    for (const char* gone : {path.c_str(), "", static_cast<const char*>(nullptr)})
    {
        EXPECT_FALSE(HelperFileExists(gone));
        EXPECT_EQ(HelperGetFileSize(gone), 0u);
        EXPECT_EQ(HelperGetFileModifiedTime(gone), 0u);
        EXPECT_FALSE(HelperRemoveFile(gone));
    }
}

TEST_F(FileUtilTest, FindFilesMatchesWindowsStylePatterns)
{
    for (const char* name : {"a1.txt", "a22.txt", "b.tkn", "c.tkn.bak", "noext", ".hidden"})
        ASSERT_TRUE(WriteBytes(m_folder / name, ""));
    fs::create_directory(m_folder / "sub");
    ASSERT_TRUE(WriteBytes(m_folder / "sub/d.txt", ""));
    const std::string base = m_folder.Path();
    // "?" stands for one character, so "a?.txt" finds a1.txt but not a22.txt. "*.*" means the same
    // as "*": it finds names without a dot, hidden names, folders and the entries "." and "..". A
    // pattern may carry a folder part, and "*.tkn" has to match to the end of the name, which
    // leaves out c.tkn.bak.
    const struct
    {
        std::string folder;
        const char* pattern;
        std::set<std::string> expected; // names below base
    } cases[] = {
        {base, "*.tkn", {"b.tkn"}},
        {base + "/", "a?.txt", {"a1.txt"}},
        {base, "a*.txt", {"a1.txt", "a22.txt"}},
        {base, "*.*", {".", "..", "a1.txt", "a22.txt", "b.tkn", "c.tkn.bak", "noext", ".hidden", "sub"}},
        {base, "*", {".", "..", "a1.txt", "a22.txt", "b.tkn", "c.tkn.bak", "noext", ".hidden", "sub"}},
        {base, "sub/*.txt", {"sub/d.txt"}},
        {base, "*.none", {}},
        {base + "/missing", "*", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.pattern) + " in " + c.folder);
        char** list = nullptr;
        ASSERT_TRUE(StrListAdd(&list, "kept")); // paths are appended
        const size_t count = HelperFindFiles(c.folder.c_str(), c.pattern, &list);
        std::set<std::string> found;
        ASSERT_STREQ(list[0], "kept");
        // The list ends with a null pointer; the walk starts behind the entry that was there
        // before the search.
        for (char** entry = list + 1; *entry; ++entry)
        {
            const std::string path = *entry;
            // Found paths have one "/" after the folder, also in the case where the folder was
            // given with a trailing "/".
            ASSERT_EQ(path.compare(0, base.size() + 1, base + "/"), 0) << path;
            found.insert(path.substr(base.size() + 1));
        }
        // The set drops duplicates, so a path listed twice would make the count larger than the
        // set. The count covers the added paths, not the "kept" entry.
        EXPECT_EQ(count, found.size());
        EXPECT_EQ(found, c.expected);
        StrListFree(&list);
    }
}

TEST_F(FileUtilTest, CreatePathTreatsTheLastPartAsFileName)
{
    const std::string base = m_folder.Path();
    // The trailing "/" makes "b" a folder to create. Without it, as in "/c/d" below, the last part
    // is taken as a file name and only "c" is created.
    EXPECT_EQ(HelperCreatePath((base + "/a/b/").c_str()), 1);
    EXPECT_TRUE(fs::is_directory(base + "/a/b"));
    EXPECT_EQ(HelperCreatePath((base + "/c/d").c_str()), 1);
    EXPECT_TRUE(fs::is_directory(base + "/c"));
    EXPECT_FALSE(fs::exists(base + "/c/d"));
    EXPECT_EQ(HelperCreatePath((base + "//e//f/").c_str()), 1);
    EXPECT_TRUE(fs::is_directory(base + "/e/f"));
    // A file in the way cannot become a folder.
    ASSERT_TRUE(WriteBytes(base + "/file", ""));
    EXPECT_EQ(HelperCreatePath((base + "/file/g/").c_str()), 0);

    EXPECT_EQ(HelperCreatePrivatePath((base + "/private/inner/").c_str()), 1);
    // Neither group nor others may have any permission, on the outer folder as well as on the
    // inner one.
    EXPECT_EQ(Mode(base + "/private") & 077, 0u);
    EXPECT_EQ(Mode(base + "/private/inner") & 077, 0u);
}

TEST_F(FileUtilTest, DeletePathRemovesTreeButNotWhatLinksPointTo)
{
    ScopedTempFolder outside;
    ASSERT_TRUE(WriteBytes(outside / "precious", "data"));
    const std::string tree = m_folder / "tree";
    fs::create_directories(tree + "/x/y");
    ASSERT_TRUE(WriteBytes(tree + "/x/y/file", "1"));
    ASSERT_TRUE(WriteBytes(tree + "/top", "2"));
    // One link to a folder and one to a file: the deletion has to remove the links themselves and
    // must not descend into or empty what they name.
    fs::create_directory_symlink(outside.Path(), tree + "/x/outside");
    fs::create_symlink(outside / "precious", tree + "/link");
    fs::create_directories(tree + "/locked/inner");
    ASSERT_TRUE(WriteBytes(tree + "/locked/inner/f", "3"));
    // Without write permission on "locked" an ordinary user cannot remove "inner" from it, so
    // deleting the tree has to get past this mode.
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0500), 0);

    EXPECT_EQ(HelperDeletePath((tree + "/").c_str()), 1);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(ReadBytes(outside / "precious"), "data");
    // A path that does not exist counts as deleted.
    EXPECT_EQ(HelperDeletePath((m_folder / "missing").c_str()), 1);
}

TEST_F(FileUtilTest, ConvertLineEnds)
{
    const struct
    {
        std::string input;
        std::string crlf;
        std::string lf;
    } cases[] = {
        {"a\nb\r\nc\r", "a\r\nb\r\nc", "a\nb\nc"},
        {"\r\n\r\n", "\r\n\r\n", "\n\n"},
        {"no line end", "no line end", "no line end"},
        {"", "", ""},
    };
    fs::create_directories(m_folder / "deep/er");
    for (const auto& c : cases)
    {
        for (bool lineFeedOnly : {false, true})
        {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input) << " lf=" << lineFeedOnly);
            const std::string& expected = lineFeedOnly ? c.lf : c.crlf;
            const std::string file = m_folder / "one.txt";
            // Written anew for each direction, since the conversion changes the file in place.
            ASSERT_TRUE(WriteBytes(file, c.input));
            HelperConvertLineEnds(file.c_str(), lineFeedOnly);
            EXPECT_EQ(ReadBytes(file), expected);

            ASSERT_TRUE(WriteBytes(m_folder / "deep/er/two.txt", c.input));
            // Given a folder, the helper goes down through its subfolders: the file lies one level
            // below "deep".
            HelperConvertLineEnds((m_folder / "deep").c_str(), lineFeedOnly);
            EXPECT_EQ(ReadBytes(m_folder / "deep/er/two.txt"), expected);
        }
    }
    // Links are not followed out of the folder.
    ScopedTempFolder outside;
    ASSERT_TRUE(WriteBytes(outside / "other.txt", "x\ny"));
    fs::create_symlink(outside / "other.txt", m_folder / "deep/link.txt");
    HelperConvertLineEnds((m_folder / "deep").c_str(), false);
    EXPECT_EQ(ReadBytes(outside / "other.txt"), "x\ny");
}

TEST_F(FileUtilTest, ExpandPath)
{
    ScopedEnvironment environment;
    environment.Set("UVN_H8_VALUE", "/from/env");
    GlobalSettings config;
    config.Install();
    config["Install/Directory"] = "/opt/uvn-test";
    // The install directory is kept for the process once it has been looked up, so an earlier
    // answer would hide the one configured above.
    HelperResetFolderCaches();
    const std::string program = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    const struct
    {
        std::string text;
        bool addFolder;
        std::string expected;
    } cases[] = {
        {"%Current%uvn.cfg", false, program + "uvn.cfg"},
        {"%CURRENT%x/%Current%y", false, program + "x" + program + "y"},
        {"%current%z", false, "%current%z"},
        {"%InstallLocation%uvn.so", false, "/opt/uvn-test/uvn.so"},
        {"%INSTALLLOCATION%", false, "/opt/uvn-test/"},
        {"uvn.cfg", true, "/opt/uvn-test/uvn.cfg"},
        {"uvn.cfg", false, "uvn.cfg"},
        {"sub/uvn.cfg", true, "sub/uvn.cfg"},
        {"C:\\\\dir\\file", true, "C:/dir/file"},
        {"\\\\server\\share", false, "/server/share"},
        {"a////b//c", false, "a/b/c"},
        {"%UVN_H8_VALUE%\\x", false, "/from/env/x"},
        {"%UVN_H8_UNSET%/x", false, "%UVN_H8_UNSET%/x"},
        {"http://host//%Current%", true, "http://host//%Current%"},
        {"", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        char text[260];
        std::snprintf(text, sizeof text, "%s", c.text.c_str());
        // The expansion works in place in the buffer, and the result is false just for the empty
        // text; a text that needed no change still gives true.
        EXPECT_EQ(HelperExpandPath(text, sizeof text, c.addFolder), !c.expected.empty());
        EXPECT_EQ(std::string(text), c.expected);
    }
    // A step whose result does not fit is not taken.
    char small[12] = "%Current%a";
    HelperExpandPath(small, sizeof small, false);
    EXPECT_STREQ(small, "%Current%a");
    config.Remove();
    // The folders looked up under this configuration must not be seen by later tests.
    HelperResetFolderCaches();
}
} // namespace
