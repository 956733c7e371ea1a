// The expansion of files and buffers against the tools that make and read
// the same formats: gcab and make-cabinet.py write cabinets and cabextract
// reads them, gzip and Python's zlib write and read gzip and zlib streams.
#include "foundation/helper/Expand.h"

#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/Folders.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as empty text, so comparing contents does not prove that a
// file exists; the tests use ModifiedTime for that.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The command stands in single quotes and so must not contain one itself; quoting inside it has to
// use double quotes. The two variables are removed so that the tools run without libraries or
// settings meant for the test program. True means exit status 0, and the output is thrown away.
bool Sh(const std::string& command)
{
    return std::system(
               ("env -u LD_PRELOAD -u ASAN_OPTIONS sh -c '" + command + "' >/dev/null 2>&1").c_str()) == 0;
}

bool HaveTools()
{
    return Sh("command -v gcab && command -v cabextract && command -v gzip && command -v python3");
}

// The seed makes the bytes the same in each run. They hardly compress, which the tests use for
// output that grows or does not shrink.
std::string RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// The modification time, 0 when there is no such file.
time_t ModifiedTime(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 ? status.st_mtime : 0;
}

class ExpandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, so the tests below can count on the
        // tools.
        if (!HaveTools())
            GTEST_SKIP() << "gcab, cabextract, gzip or python3 missing";
        m_env.Set(CONFIG_GLOBAL_VARIABLE, m_dir / "global.cfg");
        m_env.Set("uvnconfiglocal", m_dir / "local.cfg");
        m_env.Set("TEMP", m_dir.Path());
        WriteText(m_dir / "global.cfg", "[General]\nUnrelated=1\n");
        // The variables have to be set first: what was cached before came from another
        // configuration.
        HelperResetFolderCaches();
    }
    void TearDown() override { HelperResetFolderCaches(); }
    std::string Path(const std::string& name) const { return m_dir / name; }
    // A cabinet by the script of this folder: (stored name, content,
    // attributes) each.
    std::string MakeCabinet(const std::string& cabinet,
                            const std::vector<std::tuple<std::string, std::string, int>>& files)
    {
        // The names end up in double quotes in the shell, where a doubled backslash becomes one
        // and a single one before a letter stays. The C++ literal "\\\\evil4" therefore reaches
        // the script as \evil4, and "..\\evil1" as ..\evil1.
        std::string command = "python3 " HELPER_TEST_DIR "/make-cabinet.py " + cabinet;
        int index = 0;
        for (const auto& [name, content, attributes] : files)
        {
            // The content travels in a numbered file, so it needs no quoting and can be of any
            // length.
            const std::string source = Path("source" + std::to_string(index++));
            WriteText(source, content);
            command += " --file \"" + name + "\" " + source + " " + std::to_string(attributes);
        }
        EXPECT_TRUE(Sh(command)) << command;
        return cabinet;
    }

    ScopedTempFolder m_dir;
    // Declared after m_dir and so destroyed before it, while the paths its variables hold still
    // exist.
    ScopedEnvironment m_env;
};

// ---- Cabinets ------------------------------------------------------------------------------

TEST_F(ExpandTest, CabinetsGiveTheFilesBytesAndTimesCabextractGives)
{
    struct Row
    {
        const char* name;
        const char* options;
        std::vector<std::string> files; // as stored
    };
    const Row rows[] = {
        {"stored, with a sub-folder", "", {"readme.txt", "sub/data.bin", "sub/deeper/empty.txt"}},
        {"MSZIP, with a sub-folder", "-z", {"readme.txt", "sub/data.bin", "sub/deeper/empty.txt"}},
        {"without paths (-n)", "-n", {"readme.txt", "data.bin"}},
    };
    int round = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Separate folders for each round, so a file left by an earlier row cannot pass for a
        // result of this one.
        const std::string tree = Path("tree" + std::to_string(round));
        const std::string into = Path("x" + std::to_string(round));
        const std::string oracle = Path("oracle" + std::to_string(round));
        ++round;
        ASSERT_TRUE(Sh("mkdir -p " + tree + "/sub/deeper " + into + " " + oracle));
        WriteText(tree + "/readme.txt", "read me\r\n");
        // 170000 bytes, which is more than the 32 KB a cabinet puts into one data block, with a
        // part that hardly compresses and a part that compresses well.
        WriteText(tree + "/sub/data.bin", RandomBytes(100000, round) + std::string(70000, 'a'));
        WriteText(tree + "/sub/deeper/empty.txt", "");
        std::string sources;
        // The -n row leaves out the empty file, in step with the names it lists as stored.
        for (const char* name : {"readme.txt", "sub/data.bin", "sub/deeper/empty.txt"})
            if (std::string(row.options) != "-n" || std::string(name) != "sub/deeper/empty.txt")
                sources += std::string(" ") + name;
        // The seconds are even because a cabinet stores times in steps of two seconds. The cabinet
        // is written into the folder where it will be expanded.
        ASSERT_TRUE(Sh("cd " + tree + " && touch -d \"2019-02-03 04:05:06\" readme.txt && touch -d " +
                       "\"2021-11-12 13:14:16\" sub/data.bin && gcab -c " + row.options + " " + into +
                       "/update.cab" + sources));
        ASSERT_TRUE(Sh("cabextract -q -d " + oracle + " " + into + "/update.cab"));
        TraceCapture trace;
        uint64_t size = 0;
        // The files go into the folder of the cabinet itself, while cabextract unpacked the same
        // cabinet elsewhere for comparison.
        ASSERT_TRUE(ExpandFile((into + "/update.cab").c_str(), &size)) << trace.All();
        uint64_t total = 0;
        for (const std::string& name : row.files)
        {
            SCOPED_TRACE(name);
            const std::string ours = ReadText(into + "/" + name), theirs = ReadText(oracle + "/" + name);
            // Without this a file missing on both sides would compare as two empty texts and two
            // times of 0.
            ASSERT_NE(ModifiedTime(oracle + "/" + name), 0) << "cabextract wrote no " << name;
            EXPECT_EQ(ours, theirs);
            EXPECT_EQ(ModifiedTime(into + "/" + name), ModifiedTime(oracle + "/" + name));
            total += theirs.size();
        }
        // The size is the sum of the expanded files: 9 + 170000 + 0 = 170009 bytes. Adding 512
        // before the division rounds to the nearest KB, here 166.
        EXPECT_EQ(size, total);
        EXPECT_TRUE(
            trace.Contains("Expand -    Number of files in cabinet   : " + std::to_string(row.files.size())));
        EXPECT_TRUE(
            trace.Contains("Expand - Expanded size: " + std::to_string((total + 512) / 1024) + " KB"));
    }
}

TEST_F(ExpandTest, CabinetNamesStayBelowTheCabinetsFolder)
{
    const std::string into = Path("x");
    const std::string outside = Path("outside");
    ASSERT_TRUE(Sh("mkdir -p " + into + " " + outside));
    // Links planted where the cabinet writes: the file behind them must
    // stay as it is.
    WriteText(outside + "/target", "kept");
    ASSERT_EQ(symlink((outside + "/target").c_str(), (into + "/link.txt").c_str()), 0);
    // A link to a folder, so that a name below it would land in "outside" although the name itself
    // has no "..".
    ASSERT_EQ(symlink(outside.c_str(), (into + "/linkdir").c_str()), 0);
    // Apart from the names that leave the folder, the cabinet has entries that have to be written:
    // one in a sub-folder, one in place of a link and one with the read-only attribute.
    const std::string cabinet = MakeCabinet(into + "/update.cab", {{"good\\one.txt", "good", 0x20},
                                                                   {"..\\evil1", "evil", 0},
                                                                   {"sub/../../evil2", "evil", 0},
                                                                   {outside + "/evil3", "evil", 0},
                                                                   {"\\\\evil4", "evil", 0},
                                                                   {"C:\\evil5", "evil", 0},
                                                                   {"linkdir\\evil6", "evil", 0},
                                                                   {"link.txt", "replaced", 0},
                                                                   {"readonly.txt", "read only", 0x21}});
    TraceCapture trace;
    // One refused name makes the whole call fail, yet the entries with acceptable names are still
    // expanded, as the checks below show.
    EXPECT_FALSE(ExpandCabinet(cabinet.c_str(), nullptr));
    // The backslash in the stored name separates folders, and the missing folder "good" is
    // created.
    EXPECT_EQ(ReadText(into + "/good/one.txt"), "good");
    // The places where the refused names would have ended up if they had been followed from the
    // cabinet's folder.
    for (const std::string& evil : {Path("evil1"), Path("evil2"), outside + "/evil3", outside + "/evil6"})
        EXPECT_EQ(ModifiedTime(evil), 0) << evil;
    EXPECT_EQ(ReadText(outside + "/target"), "kept");
    struct stat status
    {
    };
    // lstat looks at the entry itself where stat would follow a link. The link has to be replaced
    // by a regular file, as writing through it would have changed the target checked above.
    ASSERT_EQ(lstat((into + "/link.txt").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(ReadText(into + "/link.txt"), "replaced");
    ASSERT_EQ(stat((into + "/readonly.txt").c_str(), &status), 0);
    // Attribute 0x21 includes the read-only bit 0x01, which becomes a file without write
    // permission for anyone. The content has to be complete nevertheless.
    EXPECT_EQ(status.st_mode & 0222, 0u);
    EXPECT_EQ(ReadText(into + "/readonly.txt"), "read only");
    for (const char* name : {"..\\evil1", "sub/../../evil2", "C:\\evil5", "linkdir\\evil6"})
        EXPECT_TRUE(trace.Contains(std::string("Expand - File name refused")) &&
                    trace.Contains(std::string("'") + name + "'"))
            << name << "\n"
            << trace.All();
}

TEST_F(ExpandTest, BrokenCabinetsFail)
{
    const std::string whole = MakeCabinet(Path("whole.cab"), {{"a.txt", std::string(40000, 'x'), 0}});
    const std::string data = ReadText(whole);
    // Loses its last 100 bytes, so the headers are whole and the failure comes while the data is
    // being read.
    WriteText(Path("cut.cab"), data.substr(0, data.size() - 100));
    WriteText(Path("nothing.cab"), "MSCX not a cabinet at all, just text");
    for (const char* name : {"cut.cab", "nothing.cab", "missing.cab"})
    {
        SCOPED_TRACE(name);
        // Starts at 7 so that the 0 afterwards shows that a failed call sets the size too.
        uint64_t size = 7;
        EXPECT_FALSE(ExpandFile(Path(name).c_str(), &size));
        EXPECT_EQ(size, 0u);
    }
    // The cut file was not left behind half-written.
    EXPECT_EQ(ModifiedTime(Path("a.txt")), 0);
}

// ---- Gzip and zlib files -----------------------------------------------------------------

TEST_F(ExpandTest, GzipZlibAndMarkerFilesExpandBesideThemselves)
{
    const std::string grows = std::string(10000, 'z') + "end"; // a stream 100 times smaller
    ExpandCodec codec;
    ASSERT_TRUE(ExpandCodecInit(&codec));
    std::string marker = std::string(2000, 'm');
    // Compression works in place, so the buffer has to be enlarged to the bound beforehand. The
    // length goes in as the 2000 bytes of input and comes out as the compressed length, to which
    // the buffer is then cut.
    marker.resize(ExpandCompressBound(2000));
    uint64_t markerLength = 2000;
    ASSERT_TRUE(ExpandCompressBuffer(&codec, reinterpret_cast<uint8_t*>(marker.data()), &markerLength,
                                     marker.size(), kExpandTypeMarker));
    marker.resize(markerLength);
    struct Row
    {
        const char* file;
        std::string content;
        std::string make; // the shell command making the file from "plain"
        const char* kb;
    };
    // 1535 and 1536 bytes lie on both sides of the rounding: 1535 + 512 is just below 2048 and
    // gives 1 KB, 1536 + 512 reaches it and gives 2 KB. The capital ending .GZ has to be
    // recognised as well.
    const Row rows[] = {
        {"data.GZ", RandomBytes(1535, 1), "gzip -c plain > data.GZ", "1 KB"},
        {"more.gz", RandomBytes(1536, 2), "gzip -c plain > more.gz", "2 KB"},
        {"grows.z", grows,
         "python3 -c \"import zlib,sys; "
         "sys.stdout.buffer.write(zlib.compress(open(\\\"plain\\\",\\\"rb\\\").read()))\" "
         "> grows.z",
         "10 KB"},
        {"marker.z", std::string(2000, 'm'), "", "2 KB"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.file);
        WriteText(Path("plain"), row.content);
        // The row without a command uses the stream compressed above.
        if (row.make.empty())
            WriteText(Path(row.file), marker);
        else
            ASSERT_TRUE(Sh("cd " + m_dir.Path() + " && " + row.make));
        // The result lies beside the source under its name without the last ending, so data.GZ
        // gives data.
        const std::string target = Path(std::string(row.file).substr(0, std::string(row.file).rfind('.')));
        // An older file is in the way and has to be replaced completely; leftover bytes would show
        // in the comparison.
        WriteText(target, "old content");
        TraceCapture trace;
        uint64_t size = 0;
        ASSERT_TRUE(ExpandFile(Path(row.file).c_str(), &size)) << trace.All();
        EXPECT_EQ(ReadText(target), row.content);
        EXPECT_EQ(size, row.content.size());
        EXPECT_TRUE(trace.Contains(std::string("Expand - Expanded size: ") + row.kb)) << trace.All();
    }
    const std::string grown = ReadText(Path("grows.z"));
    // The compressed file takes at most 100 bytes for 10003 bytes of content, so a fixed small
    // multiple of the input size would not hold the output.
    EXPECT_LT(grown.size() * 100, grows.size());
}

TEST_F(ExpandTest, TheConfiguredUtilityDecides)
{
    // The utility writes ANSWER at the start of its result file (its last
    // argument).
    const std::string script = Path("expand.sh");
    // The empty loop runs through the arguments and leaves the last one in the variable, which
    // works for any number of them.
    WriteText(script, "#!/bin/sh\nfor last; do :; done\nprintf '%s' \"$ANSWER\" > \"$last\"\n");
    chmod(script.c_str(), 0755);
    WriteText(Path("global.cfg"), "[Utility]\nExpand=" + script + "\n");
    // Since the content is not gzip, a success can come from nothing but the utility's answer.
    WriteText(Path("data.gz"), "not gzip: the utility's answer counts");
    struct Row
    {
        const char* answer;
        bool ok;
        uint64_t size;
    };
    // The number at the start of the answer is taken as the expanded size, and 0 means failure.
    // The 99 set below has to be overwritten in both cases.
    for (const Row& row : {Row{"0 nothing", false, 0}, Row{"2048 bytes", true, 2048}})
    {
        SCOPED_TRACE(row.answer);
        m_env.Set("ANSWER", row.answer);
        TraceCapture trace;
        uint64_t size = 99;
        EXPECT_EQ(ExpandFile(Path("data.gz").c_str(), &size), row.ok);
        EXPECT_EQ(size, row.size);
        EXPECT_EQ(trace.Contains("Expand - Expanded size: 2 KB"), row.ok);
    }
    // No file "data" appears, as the script writes nothing but its answer: the configured utility
    // is used instead of the built-in expansion, not in addition to it.
    EXPECT_EQ(ModifiedTime(Path("data")), 0);
}

TEST_F(ExpandTest, GzipCompressFileWritesOnlyWhatIsSmaller)
{
    WriteText(Path("text.txt"), std::string(50000, 't') + "tail");
    uint64_t size = 0;
    ASSERT_TRUE(GzipCompressFile(Path("text.txt").c_str(), &size));
    // The size reported is that of the compressed file.
    EXPECT_EQ(size, ReadText(Path("text.txt.gz")).size());
    ASSERT_TRUE(Sh("gzip -dc " + Path("text.txt.gz") + " > " + Path("text.out")));
    EXPECT_EQ(ReadText(Path("text.out")), ReadText(Path("text.txt")));
    WriteText(Path("random.bin"), RandomBytes(5000, 3));
    // Random bytes do not get smaller, so the call fails, and the check below makes sure that no
    // .gz file is left behind.
    EXPECT_FALSE(GzipCompressFile(Path("random.bin").c_str(), &size));
    EXPECT_EQ(ModifiedTime(Path("random.bin.gz")), 0);
}

// ---- Buffers -------------------------------------------------------------------------------

TEST_F(ExpandTest, CompressedBuffersOfAnyInputFitTheBound)
{
    ExpandCodec codec;
    ASSERT_TRUE(ExpandCodecInit(&codec));
    const std::string input = RandomBytes(100000, 4); // does not shrink
    for (int type : {kExpandTypeMarker, kExpandTypeGzip})
    {
        SCOPED_TRACE(type);
        Bytes buffer(input.begin(), input.end());
        // The same buffer serves as input and output, so it needs the bound's size even though the
        // input is shorter.
        buffer.resize(ExpandCompressBound(input.size()));
        uint64_t length = input.size();
        ASSERT_TRUE(ExpandCompressBuffer(&codec, buffer.data(), &length, buffer.size(), type));
        // What follows the compressed data is filled with 0xFF, so no remains of the input stay in
        // the buffer.
        for (size_t i = length; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xFF) << i;
        buffer.resize(length);
        // Expansion tells the forms apart by their first bytes: 0x01 is the marker, and 0x1F
        // begins a gzip header.
        EXPECT_EQ(buffer[0], type == kExpandTypeMarker ? 0x01 : 0x1F);
        if (type == kExpandTypeGzip)
        {
            WriteText(Path("buffer.gz"), std::string(buffer.begin(), buffer.end()));
            ASSERT_TRUE(Sh("gzip -dc " + Path("buffer.gz") + " > " + Path("buffer.out")));
            EXPECT_EQ(ReadText(Path("buffer.out")), input);
        }
        // The vector is replaced by the expanded bytes and takes their length.
        ASSERT_TRUE(ExpandUncompressBuffer(&codec, buffer));
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), input);
        // Too little room: the input stays.
        Bytes small(input.begin(), input.begin() + 1000);
        length = small.size();
        // 1000 random bytes do not fit into 1000 once compressed. The input and the length have to
        // be unchanged afterwards, so that the caller can go on with the uncompressed data.
        EXPECT_FALSE(ExpandCompressBuffer(&codec, small.data(), &length, small.size(), type));
        EXPECT_EQ(std::string(small.begin(), small.end()), input.substr(0, 1000));
        EXPECT_EQ(length, 1000u);
    }
    uint64_t length = 10;
    Bytes buffer(20, 'a');
    // There is ample content to shrink, but 3 is not accepted as a type.
    EXPECT_FALSE(ExpandCompressBuffer(&codec, buffer.data(), &length, buffer.size(), 3));
}

// A zlib stream of count zero bytes, or gzip members of it repeated.
Bytes Deflated(size_t count, bool gzip, int members = 1)
{
    z_stream stream{};
    // For zlib 15 is the largest window, and adding 16 asks for a gzip wrapper in place of the
    // zlib one.
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    const Bytes zeros(count, 0);
    Bytes out(deflateBound(&stream, count));
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // A single call is enough because the output was sized by deflateBound for the whole input.
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    Bytes all;
    // Gzip members may follow one another in one stream and expand to their contents in sequence,
    // which gives large output without holding the whole input in memory.
    for (int i = 0; i < members; ++i)
        all.insert(all.end(), out.begin(), out.end());
    return all;
}

TEST_F(ExpandTest, BuffersStopAtTheLimitAndRefuseCutStreams)
{
    ExpandCodec codec;
    ASSERT_TRUE(ExpandCodecInit(&codec));
    struct Row
    {
        const char* name;
        Bytes input;
        bool ok;
        // Text the trace has to contain; null where the row does not check it.
        const char* trace;
    };
    Bytes marker = Deflated(5000, false);
    // The marker form is a zlib stream with the byte 0x01 in front.
    marker.insert(marker.begin(), 0x01);
    Bytes cutGzip = Deflated(100000, true);
    cutGzip.resize(cutGzip.size() / 2);
    Bytes cutZlib = Deflated(100000, false);
    // Five bytes take away the four of the checksum and the last one of the compressed data.
    cutZlib.resize(cutZlib.size() - 5);
    Bytes cutMarker = marker;
    // Cuts just into the checksum: the data before it is complete, but the stream has to be
    // refused all the same.
    cutMarker.resize(cutMarker.size() - 3);
    const Row rows[] = {
        {"exactly the limit", Deflated(kExpandBufferLimit, false), true, nullptr},
        {"one byte past the limit", Deflated(kExpandBufferLimit + 1, false), false,
         "larger than 16777216 bytes"},
        // 16 members of 64 MiB: a gigabyte, refused once 16 MiB came out.
        {"a gigabyte in gzip members", Deflated(64u << 20, true, 16), false, "larger than 16777216 bytes"},
        {"the marker form", marker, true, nullptr},
        {"gzip cut in half", cutGzip, false, "corrupt or incomplete"},
        {"zlib without its end", cutZlib, false, "corrupt or incomplete"},
        {"the marker form cut", cutMarker, false, "corrupt or incomplete"},
        {"four bytes", Bytes{0x1F, 0x8B, 0x08, 0x00}, false, nullptr},
        {"no known form", Bytes{0x78, 0x01, 0x01, 0x00, 0x00}, false, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Works on a copy, so that after a refusal the buffer can be compared with the input it
        // must still hold.
        Bytes buffer = row.input;
        TraceCapture trace;
        EXPECT_EQ(ExpandUncompressBuffer(&codec, buffer), row.ok);
        if (!row.ok)
        {
            EXPECT_EQ(buffer, row.input);
        }
        else
        {
            // The marker row holds 5000 bytes; the other row that succeeds expands to exactly the
            // limit.
            EXPECT_EQ(buffer.size(), row.input == marker ? 5000u : kExpandBufferLimit);
            EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0),
                      static_cast<std::ptrdiff_t>(buffer.size()));
        }
        if (row.trace)
        {
            EXPECT_TRUE(trace.Contains(row.trace)) << trace.All();
        }
    }
}

} // namespace
