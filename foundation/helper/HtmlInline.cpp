/*
 * Rewrites an HTML string in place so that it carries its stylesheets, scripts and images itself.
 * Styles and scripts share one search-and-replace loop that differs only in its markers, while
 * images have their own loop, which leaves an identifier at the call and puts the data at the end.
 * Both loops resume behind what they inserted, and both keep the replacements made before a stop.
 */
#include "foundation/helper/HtmlInline.h"

#include "foundation/helper/Encoding.h"

#include <cstdlib>
#include <string_view>

namespace
{
struct Markers
{
    std::string_view start; // reference opening, up to the file name
    std::string_view end;   // reference closing, after the file name
    std::string_view open;  // element that replaces it, before the content
    std::string_view close; // and after it
};

constexpr Markers kStyles = {"<link rel=\"stylesheet\" media=\"all\" href=\"", "\" />",
                             "<style type=\"text/css\">", "</style>"};
constexpr Markers kScripts = {"<script type=\"text/javascript\" src=\"", "\"></script>",
                              "<script type=\"text/javascript\">", "</script>"};

constexpr std::string_view kImageStart = "IMAGE_LIST.push(new ImageInfo(\"";
constexpr std::string_view kImageSeparator = "\", \"";
constexpr std::string_view kImageEnd = "\"));";

int InlineReferences(std::string& html, const std::string& folder, HtmlFileReader read,
                     const Markers& markers)
{
    int replaced = 0;
    size_t from = 0;
    for (;;)
    {
        size_t start = html.find(markers.start, from);
        if (start == std::string::npos)
            break;
        size_t nameAt = start + markers.start.size();
        size_t end = html.find(markers.end, nameAt);
        if (end == std::string::npos)
            break;
        std::string content;
        // The file is read before the document is touched, so a failed read leaves this reference
        // and the ones after it as they were.
        if (!read(folder + html.substr(nameAt, end - nameAt), content))
            break;
        std::string element;
        element.reserve(markers.open.size() + content.size() + markers.close.size());
        element.append(markers.open).append(content).append(markers.close);
        html.replace(start, end + markers.end.size() - start, element);
        // Resuming behind the new element keeps markers inside the inserted content from being
        // taken for references.
        from = start + element.size();
        ++replaced;
    }
    return replaced;
}

// IMAGE_ name of an image path, from the part before the first '.' after
// the last '/'; empty when the path does not qualify.
std::string ImageName(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // The search starts at the slash, so a dot in a folder name does not count. For
    // "img/ok.v2.png" the slash is at 3 and the dot at 6, which leaves "img/ok" and in the end
    // "IMG_OK".
    size_t dot = path.find('.', slash);
    if (dot == std::string::npos)
        return std::string();
    std::string name = path.substr(0, dot);
    for (char& c : name)
    {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    }
    return name;
}
} // namespace

std::string HtmlFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int HtmlInlineStyles(std::string& html, const std::string& folder, HtmlFileReader read)
{
    return InlineReferences(html, folder, read, kStyles);
}

int HtmlInlineScripts(std::string& html, const std::string& folder, HtmlFileReader read)
{
    return InlineReferences(html, folder, read, kScripts);
}

int HtmlInlineImages(std::string& html, const std::string& folder, HtmlFileReader read)
{
    int inlined = 0;
    size_t from = 0;
    for (;;)
    {
        size_t call = html.find(kImageStart, from);
        if (call == std::string::npos)
            break;
        size_t separator = html.find(kImageSeparator, call + kImageStart.size());
        if (separator == std::string::npos)
            break;
        size_t pathAt = separator + kImageSeparator.size();
        size_t end = html.find(kImageEnd, pathAt);
        if (end == std::string::npos)
            break;
        std::string path = html.substr(pathAt, end - pathAt);
        std::string name = ImageName(path);
        std::string image;
        if (name.empty() || !read(folder + path, image))
            break;
        char* base64;
        if (Base64EncodeAlloc(&base64, image.data(), image.size()) < 0)
            break;
        // With the path "img/ok.png" the argument "img/ok.png" becomes IMAGE_IMG_OK, without
        // quotes, so the script reads a variable instead of a string.
        std::string identifier = "IMAGE_" + name;
        // The path with its quotes gives way to the bare identifier.
        size_t quoteAt = pathAt - 1;
        // The opening quote is the last character of the separator and the closing one the first
        // of kImageEnd; end + 1 takes in that closing quote and leaves the rest of the call
        // standing.
        html.replace(quoteAt, end + 1 - quoteAt, identifier);
        // Appending at the end does not move the text in front, so the positions for the next
        // search stay valid.
        html.append("\r\nvar IMAGE_").append(name).append(" = \"").append(base64).append("\";\r\n");
        free(base64);
        from = quoteAt + identifier.size();
        ++inlined;
    }
    return inlined;
}
