/*
 * Checks the commands that convert a file in place between bytes and Base64 or hex, and those that
 * inline resources into an HTML page. The fixture gives each test a folder; Run appends a file's
 * path to a command and passes the whole line to EncodingCommand, whose return value is 0 on
 * success. Results are compared with what command line tools produce from the same bytes. Since a
 * command overwrites its file, the tests write the input first and read the same path back.
 */
#include "foundation/helper/EncodingCommands.h"

#include "foundation/helper/ShellOracle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
class EncodingCommands : public testing::Test
{
protected:
    // Joined without a separator, so this relies on the folder's path ending in one.
    std::string Path(const std::string& name) const { return folder_.Path() + name; }
    // The path follows the command directly, so the command text has to end in a blank.
    uint32_t Run(const std::string& command, const std::string& name) const
    {
        return EncodingCommand((command + Path(name)).c_str());
    }

    oracle::TempFolder folder_;
};

TEST_F(EncodingCommands, Base64AndHexFilesAgreeWithTheToolsAndComeBack)
{
    struct Case
    {
        const char* encode;
        const char* decode;
        // The tools have to write one line without a line end, because the files are compared byte
        // for byte.
        const char* tool;
    } cases[] = {
        {"-base64 encode ", "-base64 decode ", "base64 -w 0"},
        {"-hex encode ", "-hex decode ", "xxd -p -u -c 0 | tr -d '\\n'"},
    };
    // 5000 is 3 * 1666 + 2, so the Base64 form ends in one '=' and the padding is covered too.
    std::string bytes = oracle::Bytes(5000, 21);
    for (const Case& c : cases)
    {
        oracle::WriteFile(Path("data.bin"), bytes);
        EXPECT_EQ(Run(c.encode, "data.bin"), 0u);
        EXPECT_EQ(oracle::ReadFile(Path("data.bin")), oracle::Run(c.tool, bytes)) << c.encode;
        EXPECT_EQ(Run(c.decode, "data.bin"), 0u);
        EXPECT_EQ(oracle::ReadFile(Path("data.bin")), bytes) << c.decode;
    }
    // Text written by the tools in lines decodes too.
    oracle::WriteFile(Path("lines.txt"), oracle::Run("openssl base64", bytes));
    // openssl breaks its output into lines, so the decoder has to skip the line ends.
    EXPECT_EQ(Run("-base64 decode ", "lines.txt"), 0u);
    EXPECT_EQ(oracle::ReadFile(Path("lines.txt")), bytes);
}

TEST_F(EncodingCommands, FilesThatCannotBeConvertedAreLeftAsTheyAre)
{
    struct Case
    {
        const char* command;
        const char* content; // null: no file
        // 13 is expected when nothing in the content decodes, 2 when the file does not exist and
        // 87 when the command itself is wrong. The hex row's text has no character from 0-9 or
        // a-f, so a decoder that drops foreign characters is left with nothing.
        uint32_t result;
    } cases[] = {
        {"-base64 decode ", "!!! ***", 13}, {"-hex decode ", "ghost ruins, why?", 13},
        {"-base64 encode ", "", 0},         {"-hex encode ", nullptr, 2},
        {"-html compact ", nullptr, 2},     {"-base64 sideways ", "abc", 87},
    };
    for (const Case& c : cases)
    {
        // Clears the file of the row before, so that a row with null content really runs without
        // one.
        std::filesystem::remove(Path("f"));
        if (c.content)
            oracle::WriteFile(Path("f"), c.content);
        EXPECT_EQ(Run(c.command, "f"), c.result) << c.command;
        // A command that fails for lack of a file must not create one either.
        EXPECT_EQ(std::filesystem::exists(Path("f")), c.content != nullptr);
        if (c.content)
        {
            EXPECT_EQ(oracle::ReadFile(Path("f")), c.content) << c.command;
        }
    }
    EXPECT_EQ(EncodingCommand("-hex encode "), 87u);
    EXPECT_EQ(EncodingCommand(nullptr), 87u);
}

TEST_F(EncodingCommands, QuotedPathsWithBlanks)
{
    oracle::WriteFile(Path("my file"), "ABC");
    EXPECT_EQ(EncodingCommand(("-base64 encode \"" + Path("my file") + "\"").c_str()), 0u);
    EXPECT_EQ(oracle::ReadFile(Path("my file")), "QUJD");
    // Without quotes the blank is still part of the path: the rest of the line counts as one name.
    EXPECT_EQ(EncodingCommand(("-base64 decode " + Path("my file")).c_str()), 0u);
    EXPECT_EQ(oracle::ReadFile(Path("my file")), "ABC");
}

TEST_F(EncodingCommands, HtmlCommandsInlineFromTheFilesFolder)
{
    std::filesystem::create_directories(Path("css"));
    std::filesystem::create_directories(Path("img"));
    oracle::WriteFile(Path("css/a.css"), "p{}");
    std::string image = oracle::Bytes(300, 5);
    oracle::WriteFile(Path("img/logo.png"), image);
    oracle::WriteFile(Path("page.html"), "<link rel=\"stylesheet\" media=\"all\" href=\"css/a.css\" />\n"
                                         "IMAGE_LIST.push(new ImageInfo(\"logo\", \"img/logo.png\"));\n");
    // The links in the page are relative and are looked up from the page's folder, not from the
    // working directory of the test.
    EXPECT_EQ(Run("-html compact ", "page.html"), 0u);
    EXPECT_EQ(Run("-html images ", "page.html"), 0u);
    // The style sheet's text replaces its link. The image path becomes a variable name,
    // img/logo.png giving IMAGE_IMG_LOGO, and the variable with the image in Base64 is appended at
    // the end.
    EXPECT_EQ(oracle::ReadFile(Path("page.html")),
              "<style type=\"text/css\">p{}</style>\n"
              "IMAGE_LIST.push(new ImageInfo(\"logo\", IMAGE_IMG_LOGO));\n"
              "\r\nvar IMAGE_IMG_LOGO = \"" +
                  oracle::Run("base64 -w 0", image) + "\";\r\n");
}
} // namespace
