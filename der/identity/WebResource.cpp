/*
 * Builds a set of shortened SHA-1 checksums for the files of a folder tree and checks a tree
 * against a stored set. CollectFiles supplies the sorted paths and ChecksumFile the text for each.
 * HelperCreateCheckFile writes the set to check.cfg inside the folder, while
 * HelperValidateResources reads it from the global configuration. The set must therefore be
 * present there, under the same folder name, before a check can use it.
 */
#include "der/identity/WebResource.h"

#include "der/crypto/Sha1.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/AdminDispatch.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// 8 of the 20 digest bytes, giving 16 hex digits. Stored sets hold texts of this length, so
// another value would make them all mismatch.
constexpr size_t kChecksumBytes = 8;

// Turns "a//b///c" into "a/b/c"; a single slash at the end is kept.
std::string CollapseSeparators(const std::string& path)
{
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
char Fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A null list accepts every file. Otherwise the folded extension is searched as a substring, so a
// list holding ".html" also accepts ".htm"; a path without a dot is refused.
bool ExtensionListed(const std::string& path, const char* extensions)
{
    if (!extensions)
        return true;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = path.substr(dot);
    std::string list = extensions;
    std::transform(extension.begin(), extension.end(), extension.begin(), Fold);
    std::transform(list.begin(), list.end(), list.begin(), Fold);
    return list.find(extension) != std::string::npos;
}

// Walks the folder; false when it cannot be read.
bool CollectFiles(const std::string& folder, const char* extensions, std::vector<std::string>& files)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    // The names are gathered and the directory closed before any descent, so nested folders do not
    // keep a descriptor open per level.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    // readdir promises no order; sorting makes the lists the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        const std::string path = CollapseSeparators(folder + "/" + name);
        struct stat info;
        // lstat does not follow links, so a link to a directory is not entered and cannot lead the
        // walk in circles.
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            CollectFiles(path, extensions, files);
        else if (ExtensionListed(path, extensions))
            files.push_back(path);
    }
    return true;
}

// The checksum text of one file; false when it cannot be read.
bool ChecksumFile(const std::string& path, std::string& checksum)
{
    char* data = nullptr;
    const size_t length = HelperReadFile(&data, path.c_str());
    if (!data)
        return false;
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, data, length);
    free(data);
    uint8_t digest[20];
    Sha1Final(context, digest);
    // Room for 16 digits and the terminator; the assignment below copies the digits only.
    char text[2 * kChecksumBytes + 1];
    HexEncode(digest, kChecksumBytes, text, sizeof text);
    checksum.assign(text, 2 * kChecksumBytes);
    return true;
}

// Takes a length because stored data need not end in a terminator. The loop runs up to and
// including length to deliver a last item without ";", testing at == length first so that
// text[length] is not read. "a;;b" gives two items.
std::vector<std::string> SplitList(const char* text, size_t length)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t at = 0; at <= length; ++at)
    {
        if (at == length || text[at] == ';')
        {
            if (at > start)
                items.emplace_back(text + start, at - start);
            start = at + 1;
        }
    }
    return items;
}

// The memory comes from strdup, so whoever receives the text releases it with free.
char* NewText(const std::string& text)
{
    return strdup(text.c_str());
}

// The folder's last path component, which names its entry.
std::string EntryName(const char* folder)
{
    std::string path = folder;
    // "web/html//" is trimmed to "web/html" and yields "html". A lone "/" is kept by the size test
    // and yields an empty name, which both callers check for.
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

} // namespace

char* HelperListFiles(const char* folder, const char* extensions)
{
    std::vector<std::string> files;
    if (!folder || !*folder || !CollectFiles(folder, extensions, files))
        return nullptr;
    std::string list;
    // Each path is followed by ";", the last one too. A readable folder without matching files
    // gives an empty text, not null.
    for (const std::string& file : files)
        list += file + ";";
    return NewText(list);
}

char* HelperChecksumFiles(const char* files)
{
    if (!files)
        return nullptr;
    std::string list;
    for (const std::string& file : SplitList(files, std::strlen(files)))
    {
        std::string checksum;
        // Unreadable files are left out, so the result can have fewer items than the input and
        // positions need not correspond.
        if (ChecksumFile(file, checksum))
            list += checksum + ";";
    }
    return NewText(list);
}

// Works in two modes. With at least one output pointer the lists are handed to the caller, who
// frees them, and no check file is written; with none, the checksums go to check.cfg.
bool HelperCreateCheckFile(const char* folder, char** files, char** checksums)
{
    if (files)
        *files = nullptr;
    if (checksums)
        *checksums = nullptr;
    if (!folder || !*folder)
        return false;
    const std::string name = EntryName(folder);
    char* fileList = HelperListFiles(folder, WEB_RESOURCE_EXTENSIONS);
    char* checksumList = fileList ? HelperChecksumFiles(fileList) : nullptr;
    if (!checksumList || name.empty())
    {
        free(fileList);
        free(checksumList);
        return false;
    }
    if (files || checksums)
    {
        if (files)
            *files = fileList;
        else
            free(fileList);
        if (checksums)
            *checksums = checksumList;
        else
            free(checksumList);
        return true;
    }
    free(fileList);
    CConfig config;
    const std::string path = CollapseSeparators(std::string(folder) + "/check.cfg");
    bool ok = config.Open(1, path.c_str()) == CKR_OK &&
              config.SetData(name.c_str(), checksumList, std::strlen(checksumList)) == CKR_OK;
    // Close stands first so that it runs even after an earlier step failed; with ok in front, the
    // && would skip it.
    ok = config.Close(true) == CKR_OK && ok;
    free(checksumList);
    return ok;
}

bool HelperValidateResources(const char* folder)
{
    if (!folder || !*folder)
        return false;
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    const std::string name = EntryName(folder);
    uint8_t* stored = nullptr;
    size_t count = 0;
    // A folder without a stored entry has nothing to be compared with and passes, whereas a global
    // configuration that cannot be opened fails.
    if (name.empty() || config.GetData(name.c_str(), &stored, &count) != CKR_OK || !stored)
        return true;
    const std::vector<std::string> known = SplitList(reinterpret_cast<const char*>(stored), count);
    free(stored);

    TraceWrite("Helper - Validate '%s' ...", folder);
    // The files are checksummed from the walk itself, not from a ";"-list,
    // so that a ";" in a file name cannot keep a file out of the check.
    std::vector<std::string> files;
    bool valid = CollectFiles(folder, WEB_RESOURCE_EXTENSIONS, files);
    for (const std::string& file : files)
    {
        std::string checksum;
        if (!ChecksumFile(file, checksum))
            continue;
        // The search is exact, letter case included, and ignores position, so the stored order of
        // the checksums does not matter.
        if (std::find(known.begin(), known.end(), checksum) == known.end())
        {
            TraceWrite("Helper - Bad file '%s'", file.c_str());
            valid = false;
        }
    }
    TraceWrite("Helper - Validate '%s' ... %s", folder, valid ? "OK" : "FAILED");
    return valid;
}

namespace
{

int ValidateCreateCommand(const char* folder, AdminSource)
{
    HelperCreateCheckFile(folder, nullptr, nullptr);
    return 0;
}

int ValidateCheckCommand(const char* folder, AdminSource)
{
    HelperValidateResources(folder);
    return 0;
}

} // namespace

void WebResourceRegisterCommands()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       // The trailing blank belongs to the option text, so the handlers can use
                       // what follows directly as the folder. Both return 0 whatever the outcome.
                       AdminRegisterOption("-validate create ", ValidateCreateCommand);
                       AdminRegisterOption("-validate check ", ValidateCheckCommand);
                   });
}
