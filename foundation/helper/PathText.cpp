/*
 * Splits, joins and checks path text by its characters alone; no function here asks the file
 * system.
 */
#include "foundation/helper/PathText.h"

#include <cstring>

bool PathCopyIfFits(std::string_view text, char* buffer, size_t size)
{
    // The size counts the terminator as well: with size 4, "abc" fits and "abcd" is refused.
    if (!buffer || text.size() >= size)
        return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    return true;
}

bool PathEndsWithSeparator(std::string_view text)
{
    return !text.empty() && text.back() == '/';
}

void PathAddSeparator(std::string& text)
{
    if (!PathEndsWithSeparator(text))
        text += '/';
}

std::string PathFolderOf(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string_view PathFileNameOf(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void PathToNativeSeparators(std::string& path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
}

bool PathHasParentStep(std::string_view path)
{
    // Compares whole steps, so "a/../b" is found while "a/..b" is not. The "<=" lets an empty last
    // step through; start then becomes size + 1, which ends the loop.
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}
