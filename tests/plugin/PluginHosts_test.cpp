// The stdio host driven over pipes as another program drives it (frames of
// a 4-byte little-endian length and the text), and the script host with a
// script file and an output file.  OpenSSL's Base64 is the oracle of the
// encoded replies.
#include "foundation/language/Language.h"
#include "plugin/PluginHosts.h"
#include "plugin/support/PlgFixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::string HostBase64(const std::string& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string HostHex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes)
    {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

std::string LengthPrefix(uint32_t length)
{
    return {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
            static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
}

std::string Frame(const std::string& text)
{
    return LengthPrefix(static_cast<uint32_t>(text.size())) + text;
}

std::string HostLanguageText(uintptr_t id)
{
    char buffer[256] = {};
    LanguageGetString(id, buffer, sizeof buffer);
    return buffer;
}

// What one run of the host gave back.
struct HostRun
{
    std::vector<std::string> replies;
    // Bytes after the last whole frame.
    std::string rest;
    // What PluginProcessFile returned.
    int result = -1;
};

// The reply part of a read as a request answers it.
std::string ReadReply(const std::string& name, const std::string& text)
{
    return text.empty() ? "" : "getproperty " + name + " " + HostBase64(text) + ";";
}

} // namespace

class StdioHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings);
        HostTrace::Start();
    }
    void TearDown() override { HostTrace::Stop(); }

    // Runs the host over two pipes: the input is written (and, unless
    // keepOpen, the pipe closed), the output read until the host closes it.
    static HostRun Run(const std::string& input, bool keepOpen = false)
    {
        int toHost[2];
        int fromHost[2];
        EXPECT_EQ(pipe(toHost), 0);
        EXPECT_EQ(pipe(fromHost), 0);
        int result = -1;
        std::thread host(
            [&]
            {
                FILE* in = fdopen(toHost[0], "rb");
                FILE* out = fdopen(fromHost[1], "wb");
                result = PluginProcessFile(in, out);
                std::fclose(in);
                std::fclose(out);
            });
        std::thread writer(
            [&]
            {
                for (size_t done = 0; done < input.size();)
                {
                    const ssize_t n = write(toHost[1], input.data() + done, input.size() - done);
                    if (n <= 0)
                        break;
                    done += static_cast<size_t>(n);
                }
                if (!keepOpen)
                    close(toHost[1]);
            });
        writer.join();
        HostRun run;
        std::string output;
        char buffer[4096];
        for (;;)
        {
            // A host that waits for more input while it should have ended
            // fails the run instead of hanging it.
            pollfd ready{fromHost[0], POLLIN, 0};
            if (poll(&ready, 1, 20000) != 1)
            {
                ADD_FAILURE() << "the host did not end";
                break;
            }
            const ssize_t n = read(fromHost[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            output.append(buffer, static_cast<size_t>(n));
        }
        if (keepOpen)
            close(toHost[1]);
        host.join();
        close(fromHost[0]);
        run.result = result;
        size_t at = 0;
        while (output.size() - at >= 4)
        {
            const auto byte = [&](size_t i)
            { return static_cast<uint32_t>(static_cast<unsigned char>(output[at + i])); };
            const uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
            if (output.size() - at - 4 < length)
                break;
            run.replies.push_back(output.substr(at + 4, length));
            at += 4 + length;
        }
        run.rest = output.substr(at);
        return run;
    }

    GlobalSettings m_settings;
};

TEST_F(StdioHost, AnswersEachFrameInOrder)
{
    // What this engine answers now, asked through a handle of our own.
    void* handle = nullptr;
    ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle), 1);
    const std::string version = PlgGetProperty(handle, "Version");
    std::string slots = "enumproperty Slot";
    for (int i = 0;; ++i)
    {
        const std::string item = PlgEnumProperty(handle, "Slot", std::to_string(i).c_str());
        if (item.empty())
            break;
        slots += " " + HostBase64(item);
    }
    slots += ";";
    PlgFinalize(handle);

    const std::string product = UVN_VERSION_PRODUCT;
    const std::string expanded = "getproperty ExpandText|{product-name} " + HostBase64(product) + ";";
    struct Case
    {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"getproperty Version", ReadReply("Version", version)},
        // "%20" is a blank for the engine and stays in the echo.
        {"getproperty String%201301", ReadReply("String%201301", HostLanguageText(1301))},
        {"GETPROPERTY ExpandText|{product-name}", expanded},
        {"B64:" + HostBase64("getproperty ExpandText|{product-name};invoke Reset"),
         "B64:" + HostBase64(expanded + "invoke Reset 0;")},
        {"{\"text\":\"invoke Reset\"}", "\"invoke Reset 0;\""},
        {"\"HEX-0x" + HostHex("invoke NoSuchMethod") + "\"",
         "\"HEX-" + HostHex("invoke NoSuchMethod 1;") + "\""},
        {"setproperty Data", "setproperty Data 0;"},
        // A value that is no Base64 adds nothing; a read of nothing neither.
        {"setproperty TraceInfo " + HostBase64("host trace mark") +
             ";setproperty Data !!!;getproperty NoSuchName",
         "setproperty TraceInfo 0;"},
        {"enumproperty Slot", slots},
        // Other verbs are echoed; a command without a blank is skipped.
        {"frobnicate A b c;noblank;invoke Reset;", "frobnicate A b c;invoke Reset 0;"},
        {"noblank", ""},
    };
    std::string input;
    for (const Case& c : cases)
        input += Frame(c.request);
    const HostRun run = Run(input);
    ASSERT_EQ(run.replies.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(run.replies[i], cases[i].reply) << cases[i].request;
    EXPECT_EQ(run.rest, "");
    EXPECT_EQ(run.result, 0) << "the input ended between frames";
    EXPECT_TRUE(HostTrace::Has("host trace mark"));
    EXPECT_TRUE(HostTrace::Has("Plg - SetProperty 'Data'=''"));
    EXPECT_TRUE(HostTrace::Has("Plugin - Process read file done (end-of-file)"));
    EXPECT_EQ(HostTrace::Count("Plugin - Deleted"), 2u);
    EXPECT_TRUE(HostTrace::Has("Plugin - Process file finished"));
}

// Frames the host does not answer end it: nothing more is read or written,
// and the host's result tells its peer it failed.
TEST_F(StdioHost, UnansweredFramesEndTheHost)
{
    const std::string answered = Frame("invoke Reset");
    struct Case
    {
        const char* what;
        std::string stop;
        const char* trace;
    };
    const Case cases[] = {
        {"an empty frame", Frame(""), "Plugin - Process file request of 0 bytes refused"},
        {"a reply that would hold a NUL byte", Frame(std::string("frob A\0B", 8)),
         "Plugin - Process file request"},
        {"a short length prefix", std::string("\x05\x00", 2),
         "Plugin - Process read file done (end-of-file)"},
        {"a frame that ends early", LengthPrefix(100) + "invoke",
         "Plugin - Process read file done (end-of-file)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        HostTrace::Clear();
        const HostRun run = Run(answered + c.stop + answered);
        ASSERT_EQ(run.replies.size(), 1u);
        EXPECT_EQ(run.replies[0], "invoke Reset 0;");
        EXPECT_EQ(run.rest, "");
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(HostTrace::Has(c.trace));
        EXPECT_TRUE(HostTrace::Has("Plugin - Process file finished"));
    }
}

// The length prefix is judged before anything is read or allocated: a
// frame above 16 MiB and 1 KiB ends the host at once, while its sender still
// holds the input open; a frame of that size is served.
TEST_F(StdioHost, FramesAboveTheLimitEndTheHostAtTheirPrefix)
{
    constexpr uint32_t kLimit = 16 * 1024 * 1024 + 1024;
    for (const uint32_t announced : {kLimit + 1, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(announced);
        HostTrace::Clear();
        const HostRun run = Run(LengthPrefix(announced), true);
        EXPECT_TRUE(run.replies.empty());
        EXPECT_EQ(run.rest, "");
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(HostTrace::Has("Plugin - Process file request of " + std::to_string(announced) +
                                   " bytes refused (more than " + std::to_string(kLimit) + ")"));
        EXPECT_TRUE(HostTrace::Has("Plugin - Process file finished"));
    }
    // The largest frame: a value of Base64 letters, the rest filled with
    // empty commands.
    std::string request = "setproperty Data ";
    request += std::string((kLimit - request.size() - 8) / 4 * 4, 'A');
    request.resize(kLimit, ';');
    HostTrace::Clear();
    const HostRun run = Run(Frame(request));
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0], "setproperty Data 0;");
    EXPECT_TRUE(HostTrace::Has("Plugin - Process file request " + std::to_string(kLimit) + " bytes"));
}

// ---- The script host ------------------------------------------------------------------

class ScriptHost : public StdioHost
{
protected:
    void SetUp() override
    {
        StdioHost::SetUp();
        m_folder = std::filesystem::temp_directory_path() / ("uvn-script-" + std::to_string(getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(m_folder);
        StdioHost::TearDown();
    }
    std::string PathOf(const char* name) const { return (m_folder / name).string(); }
    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream stream(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }

    std::filesystem::path m_folder;
};

TEST_F(ScriptHost, RunsTheFileAndAppendsEachResult)
{
    const std::string script = PathOf("s.txt");
    const std::string output = PathOf("o.txt");
    Write(script, "invoke Reset\r\n"
                  "invoke NoSuchMethod\n"
                  "getproperty ExpandText|{product-name}\n"
                  "setproperty TraceInfo   script mark\n"
                  "enumproperty Slot\n"
                  "enumproperty Slot 0\n"
                  "frobnicate x\n"
                  "setpropety Password 482913\n"
                  "noblank\n"
                  "\n");
    Write(output, "earlier\n");
    PluginRunScript(("-file " + script + " -output " + output).c_str());
    EXPECT_EQ(Read(output), "earlier\n0\n1\n" UVN_VERSION_PRODUCT "\n0\n0\n\n0\n0\n");
    EXPECT_TRUE(HostTrace::Has("script mark"));
    EXPECT_TRUE(HostTrace::Has("Plg - Unknown: 'frobnicate x'"));
    // A mistyped verb shows its name, never the value behind it.
    EXPECT_TRUE(HostTrace::Has("Plg - Unknown: 'setpropety Password'"));
    EXPECT_FALSE(HostTrace::Has("482913"));
    EXPECT_TRUE(HostTrace::Has("Plg - Executed 8 lines"));
    EXPECT_TRUE(HostTrace::Has("Plugin - Deleted"));
}

TEST_F(ScriptHost, WithoutAFileTheArgumentsAreTheScript)
{
    PluginRunScript("invoke Reset");
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'Reset' ... 0"));
    EXPECT_TRUE(HostTrace::Has("Plg - Executed 1 lines"));
    EXPECT_TRUE(HostTrace::Has("Plugin - Deleted"));
}

// A run that cannot start makes no engine and leaves no output file.
TEST_F(ScriptHost, RunsThatCannotStartLeaveNothing)
{
    const std::string output = PathOf("o.txt");
    const std::string empty = PathOf("empty.txt");
    Write(empty, "");
    for (const std::string& arguments :
         {"-file " + PathOf("missing.txt") + " -output " + output, "-file " + empty + " -output " + output,
          "-output " + std::string(260, 'x') + " invoke Reset"})
    {
        SCOPED_TRACE(arguments);
        HostTrace::Clear();
        PluginRunScript(arguments.c_str());
        EXPECT_FALSE(HostTrace::Has("Plugin - Created"));
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}
