/*
 * Runs the administration commands that change or read the resources of a module file. Each
 * command turns its option text into strings, ends early when a required one is empty, and then
 * either passes file bytes to the resource primitives or writes what these find to a file.
 * Branding is assembled in a work copy that takes the target's place at the end, while loading a
 * resource moves the target to a backup and updates a fresh copy. The commands share no state and
 * return nothing, so a caller cannot tell a finished run from one that stopped halfway.
 */
#include "foundation/helper/ResourceCommands.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/Resources.h"
#include "foundation/trace/Trace.h"
#include "platform/ResourceImages.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace
{

// Both sizes count the terminating NUL: a path has at most 259 characters, a text 255.
constexpr size_t kFileSize = 260;
constexpr size_t kTextSize = 256;

// An option's value (at most size - 1 characters), or the default when the
// option is absent or empty.
std::string Option(const char* options, const char* name, size_t size, const char* fallback = "")
{
    std::string buffer(size, '\0');
    if (!HelperGetOption(options, name, buffer.data(), size))
        return fallback;
    // The buffer starts as size NULs, so it is cut at the first one; otherwise the padding would
    // count as text and an absent option would not look empty.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer.empty() ? std::string(fallback) : buffer;
}

// Without "-file" the calling program is the target. The array starts zeroed, so the result is an
// empty path if no program path is written to it.
std::string TargetOption(const char* options)
{
    std::string file = Option(options, "-file", kFileSize);
    if (file.empty())
    {
        char program[kFileSize] = {};
        HelperGetApplicationPath(program, sizeof program);
        file = program;
    }
    return file;
}

// The bytes of a file; empty when it cannot be read.
std::string FileBytes(const std::string& path)
{
    // The buffer that HelperReadFile hands over is owned here and freed after the copy. An
    // unreadable file and an empty one look the same to the callers.
    char* data = nullptr;
    const size_t size = HelperReadFile(&data, path.c_str());
    std::string bytes = data ? std::string(data, size) : std::string();
    std::free(data);
    return bytes;
}

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    return HelperWriteFile(bytes.data(), bytes.size(), path.c_str()) != 0;
}

// Copies a file with its permissions; an existing target is not replaced.
bool CopyFile(const std::string& source, const std::string& target)
{
    // With the error_code form a failure comes back as false instead of an exception. An existing
    // target is such a failure, so callers remove it or move it away first.
    std::error_code error;
    return std::filesystem::copy_file(source, target, std::filesystem::copy_options::none, error) && !error;
}

// Unlike CopyFile, this replaces an existing target file.
bool RenameFile(const std::string& source, const std::string& target)
{
    std::error_code error;
    std::filesystem::rename(source, target, error);
    return !error;
}

bool ReplaceImage(const std::string& file, uint32_t group, uint32_t size, const std::string& imageFile)
{
    const std::string bytes = FileBytes(imageFile);
    return HelperReplaceIconImage(file.c_str(), group, size, bytes.data(), bytes.size());
}

// Writes one resource of the module to a file; false when it has none.
bool ExtractImage(const std::string& module, uint32_t type, uint32_t id, uint32_t size,
                  const std::string& target)
{
    // The target is written only after the resource is found, so a failed search leaves an
    // existing file there untouched.
    std::string data;
    return HelperFindResource(module.c_str(), type, ResourceName::Number(id), size, data,
                              RESOURCE_LANGUAGE_DEFAULT) &&
           WriteBytes(target, data);
}

} // namespace

// Every change goes into the work copy first; the target is not touched until the final rename, so
// a step that fails before it leaves the target as it was.
void HelperLoadBrandCommand(const char* options)
{
    const std::string target = TargetOption(options);
    const std::string name = Option(options, "-name", kTextSize);
    const std::string copyright = Option(options, "-copyright", kTextSize);
    const std::string bitmap = Option(options, "-bmp", kFileSize, "bmp.bin");
    const std::string icons[4] = {
        Option(options, "-ico16", kFileSize, "ico16.bin"), Option(options, "-ico32", kFileSize, "ico32.bin"),
        Option(options, "-ico48", kFileSize, "ico48.bin"), Option(options, "-ico64", kFileSize, "ico64.bin")};
    // There is no default name here, so the pause icon is changed only on request.
    const std::string pause = Option(options, "-icopause", kFileSize);

    const std::string folder = PathFolderOf(target);
    const std::string work = folder + BRAND_WORK_COPY;
    const std::string old = folder + BRAND_OLD_COPY;
    // Copies left by an earlier run have to go first: CopyFile does not replace a file, so a
    // leftover work copy would end the command.
    HelperRemoveFile(work.c_str());
    HelperRemoveFile(old.c_str());
    if (!CopyFile(target, work))
        return;
    static const uint32_t kSizes[4] = {16, 32, 48, 64};
    for (size_t i = 0; i < 3; ++i)
        if (!ReplaceImage(work, BRAND_ICON_MAIN, kSizes[i], icons[i]))
            return;
    // The result for 64 pixels is not checked; failing here does not end the command, as it does
    // for the three smaller sizes.
    ReplaceImage(work, BRAND_ICON_MAIN, kSizes[3], icons[3]);
    if (!pause.empty() && !ReplaceImage(work, BRAND_ICON_PAUSE, 16, pause))
        return;
    // The bytes are stored as they are, so the file must already be in the image resource form,
    // like one written by HelperExtractBrandCommand.
    const std::string bitmapBytes = FileBytes(bitmap);
    if (!HelperUpdateResource(work.c_str(), RESOURCE_TYPE_BITMAP, ResourceName::Number(BRAND_BITMAP),
                              bitmapBytes.data(), bitmapBytes.size(), RESOURCE_LANGUAGE_DEFAULT))
        return;
    // Strings 100 and 102 lie in the same block, (100 >> 4) + 1 = 7, in slots 4 and 6. The second
    // replacement must therefore build on the block written by the first, which it does by looking
    // the block up in the work copy again.
    if (!name.empty() && !HelperReplaceString(work.c_str(), BRAND_STRING_NAME, name.c_str()))
        return;
    if (!copyright.empty() && !HelperReplaceString(work.c_str(), BRAND_STRING_COPYRIGHT, copyright.c_str()))
        return;
    // The target must give up its name before the copy, as CopyFile would refuse it. Its former
    // content lives on as the old copy, and both extra files stay in the folder until the next run
    // removes them.
    if (!RenameFile(target, old))
        return;
    CopyFile(work, target);
}

void HelperExtractBrandCommand(const char* options)
{
    const std::string module = TargetOption(options);
    const std::string bitmap = Option(options, "-bmp", kFileSize, "bmp.bin");
    const std::string icons[4] = {
        Option(options, "-ico16", kFileSize, "ico16.bin"), Option(options, "-ico32", kFileSize, "ico32.bin"),
        Option(options, "-ico48", kFileSize, "ico48.bin"), Option(options, "-ico64", kFileSize, "ico64.bin")};
    const std::string pause = Option(options, "-icopause", kFileSize, "icopause.bin");
    static const uint32_t kSizes[3] = {16, 32, 48};
    // These sizes match images of the group exactly: group 110 at 32 pixels gives icon 11032. The
    // first one missing ends the command, with the files written so far left in place.
    for (size_t i = 0; i < 3; ++i)
        if (!ExtractImage(module, RESOURCE_TYPE_GROUP_ICON, BRAND_ICON_MAIN, kSizes[i], icons[i]))
            return;
    ExtractImage(module, RESOURCE_TYPE_GROUP_ICON, BRAND_ICON_MAIN, 64, icons[3]);
    // The bitmap comes last and is written only when the pause icon was extracted.
    if (ExtractImage(module, RESOURCE_TYPE_GROUP_ICON, BRAND_ICON_PAUSE, 16, pause))
        ExtractImage(module, RESOURCE_TYPE_BITMAP, BRAND_BITMAP, 0, bitmap);
}

void HelperLoadManifestCommand(const char* options)
{
    const std::string file = Option(options, "-file", kFileSize);
    const std::string manifest = Option(options, "-manifest", kFileSize);
    if (file.empty() || manifest.empty())
        return;
    const std::string bytes = FileBytes(manifest);
    // Empty data would remove the manifest resource, so an empty or unreadable file ends the
    // command here.
    if (bytes.empty())
        return;
    HelperUpdateResource(file.c_str(), RESOURCE_TYPE_MANIFEST, ResourceName::Number(1), bytes.data(),
                         bytes.size(), RESOURCE_LANGUAGE_DEFAULT);
}

void HelperExtractManifestCommand(const char* options)
{
    const std::string file = Option(options, "-file", kFileSize);
    const std::string manifest = Option(options, "-manifest", kFileSize);
    // Both paths are required; there is no fallback to the calling program as in TargetOption.
    if (file.empty() || manifest.empty())
        return;
    std::string data;
    if (HelperFindResource(file.c_str(), RESOURCE_TYPE_MANIFEST, ResourceName::Number(1), 0, data,
                           RESOURCE_LANGUAGE_DEFAULT))
        WriteBytes(manifest, data);
}

void HelperLoadResourceCommand(const char* options)
{
    const std::string target = TargetOption(options);
    // Seven characters are enough for the largest id in either notation, "65535" or "0xFFFF".
    const std::string id = Option(options, "-id", 8);
    const std::string content = Option(options, "-content", kTextSize);
    if (id.empty() || content.empty())
        return;
    // A negative number turns into a large unsigned one, -1 into 0xFFFFFFFF, so the range check
    // below refuses it too.
    const uint32_t number = static_cast<uint32_t>(StrToInt(id.c_str()));
    if (number == 0 || number > 0xFFFF)
        return;
    // A path names a file only when it is absolute, the counterpart here of
    // the drive-letter paths of the system's command lines.
    std::string data;
    // For text, size() + 1 takes in the terminating NUL: "abc" is stored as 4 bytes. Such a path
    // is itself limited to 255 characters, being read as "-content".
    if (content[0] == '/' && std::filesystem::is_regular_file(content))
        data = FileBytes(content);
    else
        data.assign(content.c_str(), content.size() + 1);
    // The original moves to the backup and the update works on a copy of it. The backup stays
    // whether or not the update succeeds.
    const std::string backup = target + ".bak";
    HelperRemoveFile(backup.c_str());
    if (!RenameFile(target, backup) || !CopyFile(backup, target))
        return;
    // Only success is traced here; HelperUpdateResource traces its own failure.
    if (HelperUpdateResource(target.c_str(), RESOURCE_TYPE_RCDATA, ResourceName::Number(number), data.data(),
                             data.size(), RESOURCE_LANGUAGE_DEFAULT))
        TraceWrite("Helper - Loaded %d bytes to '%s'", static_cast<int>(data.size()), target.c_str());
}

void HelperExtractResourceCommand(const char* options)
{
    const std::string module = Option(options, "-resource", kFileSize);
    const std::string number = Option(options, "-number", 32);
    const std::string name = Option(options, "-name", 32);
    const std::string target = Option(options, "-file", kFileSize);
    if (module.empty() || (number.empty() && name.empty()) || target.empty())
        return;
    // The number wins when both options are given.
    const ResourceName which = number.empty()
                                   ? ResourceName::Text(name)
                                   : ResourceName::Number(static_cast<uint32_t>(StrToInt(number.c_str())));
    if (which.IsNumber() && which.id == 0)
        return;
    std::string data;
    if (HelperFindResource(module.c_str(), RESOURCE_TYPE_RCDATA, which, 0, data, RESOURCE_LANGUAGE_NEUTRAL))
        WriteBytes(target, data);
}
