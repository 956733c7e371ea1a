/*
 * Checks the functions that build one self-contained HTML page by putting stylesheets, scripts and
 * images into its text. They change the string in place, return the number of replacements and get
 * files through a callback, here a map that is filled anew for each test.
 */
#include "foundation/helper/HtmlInline.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{
// The files the documents refer to, by full path.
std::map<std::string, std::string> g_files;

// An empty file is found and gives true with empty content; false means there is no such file.
bool ReadFromMap(const std::string& path, std::string& content)
{
    auto found = g_files.find(path);
    if (found == g_files.end())
        return false;
    content = found->second;
    return true;
}

// Ends just before the path, so a test adds the path and the closing "\" />".
const std::string kLink = "<link rel=\"stylesheet\" media=\"all\" href=\"";
const std::string kScript = "<script type=\"text/javascript\" src=\"";

class HtmlInline : public testing::Test
{
protected:
    void SetUp() override
    {
        // The file self.css contains a link to itself, which could make a replacement loop
        // endless.
        g_files = {
            {"web/css/a.css", "body { color: red; }"},
            {"web/css/empty.css", ""},
            {"web/css/self.css", kLink + "css/self.css\" />"},
            {"web/js/b.js", "var b = 1;"},
            {"web/img/logo.png", "PNG"},
            {"web/img/big-icon.v2.gif", "ab"},
        };
    }
};

TEST_F(HtmlInline, FolderOfAPath)
{
    EXPECT_EQ(HtmlFolderOf("/a/b/page.html"), "/a/b/");
    EXPECT_EQ(HtmlFolderOf("page.html"), "");
}

TEST_F(HtmlInline, StylesAndScriptsBecomeElements)
{
    std::string html = "<head>" + kLink + "css/a.css\" />" + kLink + "css/empty.css\" />" + kScript +
                       "js/b.js\"></script></head>";
    EXPECT_EQ(HtmlInlineStyles(html, "web/", ReadFromMap), 2);
    EXPECT_EQ(HtmlInlineScripts(html, "web/", ReadFromMap), 1);
    EXPECT_EQ(html, "<head><style type=\"text/css\">body { color: red; }</style>"
                    "<style type=\"text/css\"></style>"
                    "<script type=\"text/javascript\">var b = 1;</script></head>");
}

TEST_F(HtmlInline, StopsAtAMissingFileAndLeavesTheRest)
{
    std::string rest = kLink + "css/missing.css\" />" + kLink + "css/a.css\" />";
    std::string html = kLink + "css/a.css\" />" + rest;
    EXPECT_EQ(HtmlInlineStyles(html, "web/", ReadFromMap), 1);
    EXPECT_EQ(html, "<style type=\"text/css\">body { color: red; }</style>" + rest);
    // A link without its end marker is left as it is.
    std::string open = kLink + "css/a.css";
    EXPECT_EQ(HtmlInlineStyles(open, "web/", ReadFromMap), 0);
}

TEST_F(HtmlInline, AStylesheetThatLinksItselfIsInlinedOnce)
{
    std::string html = kLink + "css/self.css\" />";
    EXPECT_EQ(HtmlInlineStyles(html, "web/", ReadFromMap), 1);
    // The link inside the inserted text stays, so the search goes on behind what was inserted.
    EXPECT_EQ(html, "<style type=\"text/css\">" + kLink + "css/self.css\" /></style>");
}

// The variable name comes from the path: upper case, with "/" and "-" as "_", cut at the first
// dot, so "img/big-icon.v2.gif" gives IMAGE_IMG_BIG_ICON. The definitions are added at the end of
// the text in the order found. "PNG" has 3 bytes and needs no padding, "ab" has 2 and gets one
// "=".
TEST_F(HtmlInline, ImagesBecomeBase64Variables)
{
    std::string html = "IMAGE_LIST.push(new ImageInfo(\"logo\", \"img/logo.png\"));\n"
                       "IMAGE_LIST.push(new ImageInfo(\"icon\", \"img/big-icon.v2.gif\"));\n";
    EXPECT_EQ(HtmlInlineImages(html, "web/", ReadFromMap), 2);
    EXPECT_EQ(html, "IMAGE_LIST.push(new ImageInfo(\"logo\", IMAGE_IMG_LOGO));\n"
                    "IMAGE_LIST.push(new ImageInfo(\"icon\", IMAGE_IMG_BIG_ICON));\n"
                    "\r\nvar IMAGE_IMG_LOGO = \"UE5H\";\r\n"
                    "\r\nvar IMAGE_IMG_BIG_ICON = \"YWI=\";\r\n");
}

TEST_F(HtmlInline, ImagePathsMustQualify)
{
    // The first path has no folder, the second no extension and the third no file behind it. In
    // these cases the text stays unchanged and no variable is added.
    const char* paths[] = {"logo.png", "img/logo", "img/missing.png"};
    for (const char* path : paths)
    {
        std::string html = std::string("IMAGE_LIST.push(new ImageInfo(\"x\", \"") + path + "\"));";
        std::string before = html;
        EXPECT_EQ(HtmlInlineImages(html, "web/", ReadFromMap), 0) << path;
        EXPECT_EQ(html, before);
    }
}
} // namespace
