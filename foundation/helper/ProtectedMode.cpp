/*
 * Carries changes that a sandboxed run left in a mirrored file tree back to the real files. A real
 * path maps to the same path below a "Virtualized/" folder inside the internet cache folder, and
 * nearly every function here rests on that mapping. HelperMoveVirtualizedFiles drives the merge:
 * it opens the real and the mirrored configuration side by side, deletes dropped tokens, adds new
 * ones, writes the real configuration and then copies changed token files. The order matters,
 * because each step reads the registrations as the previous one left them.
 */
#include "foundation/helper/ProtectedMode.h"
#include "foundation/config/CConfig.h"

#include "foundation/config/ConfigValue.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/HelperSettingRows.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
enum ProtectedState
{
    kStateUnknown = 0,
    kStateOn = 1,
    kStateOff = 2,
};

// Set through an exchange, so the opening trace line of HelperIsProtectedMode appears once even
// when several threads ask first.
std::atomic<bool> g_protectedLooked{false};
std::atomic<int> g_protectedState{kStateUnknown};

bool VirtualRoot(std::string& root)
{
    char cache[kHelperMaxPath * 2];
    if (!OsGetInternetCacheFolder(cache, sizeof cache))
        return false;
    // No separator is inserted, so the cache folder has to arrive with its trailing slash.
    root = std::string(cache) + "Virtualized/";
    return true;
}

bool MapBelow(const std::string& root, const char* path, std::string& mapped)
{
    // Leading slashes go because the root already ends in one: "/home/a.tok" below
    // "/c/Virtualized/" becomes "/c/Virtualized/home/a.tok". A path with a parent step is refused,
    // since it could lead out of the root.
    std::string_view rest(path);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (PathHasParentStep(rest))
        return false;
    mapped = root + std::string(rest);
    return true;
}

bool Virtualized(const std::string& path, std::string& virtualPath)
{
    // Larger than a plain path buffer, because the result is the root followed by the whole real
    // path.
    char buffer[kHelperMaxPath * 3];
    if (!HelperGetVirtualizedPath(path.c_str(), buffer, sizeof buffer, nullptr))
        return false;
    virtualPath = buffer;
    return true;
}

bool CopyWholeFile(const std::string& from, const std::string& to)
{
    char* data = nullptr;
    const size_t size = HelperReadFile(&data, from.c_str());
    if (!data)
        return false;
    const bool copied = HelperWriteFile(data, size, to.c_str()) == 1;
    // Token contents pass through this buffer, so it is wiped before being freed, whether or not
    // the write succeeded.
    SecureWipe(data, size);
    free(data);
    return copied;
}

// Real tokens that the sandbox removed: registered in the real configuration
// but no longer in the virtualised one.
void RemoveDroppedTokens(CConfig& real, CConfig& shadow)
{
    char path[kHelperMaxPath];
    char found[kHelperMaxPath];
    for (int position = 1; HelperGetSoftTokenPosition(real, position, path, sizeof path); ++position)
    {
        std::string shadowPath;
        // A path that cannot be mapped is kept: only a token whose mapped path is missing from the
        // shadow counts as dropped. Just the file goes here; the registration stays until
        // AddShadowTokens rewrites the positions.
        if (!Virtualized(path, shadowPath) ||
            HelperFindSoftTokenPosition(shadow, shadowPath.c_str(), found, sizeof found))
            continue;
        TraceWrite("Helper - Remove token '%s'", path);
        HelperRemoveFile(path);
    }
}

// Tokens registered by the sandbox: copied to their real place and
// registered at the same position in the real configuration.
void AddShadowTokens(CConfig& real, CConfig& shadow, const std::string& root)
{
    char path[kHelperMaxPath * 3];
    char found[kHelperMaxPath];
    int position = 1;
    for (; HelperGetSoftTokenPosition(shadow, position, path, sizeof path); ++position)
    {
        std::string realPath = path;
        // Turns a mirrored path back into the real one: with root "/c/Virtualized/",
        // "/c/Virtualized/home/a.tok" leaves "home/a.tok" and becomes "/home/a.tok". A path
        // outside the root is taken as already real.
        if (realPath.compare(0, root.size(), root) == 0)
        {
            const std::string rest = realPath.substr(root.size());
            if (PathHasParentStep(rest))
                continue;
            realPath = "/" + rest;
        }
        if (realPath.size() >= kHelperMaxPath)
            continue;
        // Only tokens unknown to the real configuration are copied here; known ones get their new
        // contents in UpdateChangedTokens. The shadow file stays in place for now.
        if (!HelperFindSoftTokenPosition(real, realPath.c_str(), found, sizeof found))
        {
            TraceWrite("Helper - Add token '%s'", realPath.c_str());
            std::string shadowFile;
            HelperCreatePrivatePath(realPath.c_str());
            if (Virtualized(realPath, shadowFile))
                CopyWholeFile(shadowFile, realPath);
        }
        HelperSetSoftTokenPosition(real, position, realPath.c_str());
    }
    // The loop ended at the first position without a shadow token, so this is the one right after
    // the shadow's list.
    HelperSetSoftTokenPosition(real, position, nullptr);
}

// Real tokens that the sandbox changed: the virtualised copy replaces the
// real file and is deleted.
void UpdateChangedTokens(CConfig& real)
{
    char path[kHelperMaxPath];
    for (int position = 1; HelperGetSoftTokenPosition(real, position, path, sizeof path); ++position)
    {
        std::string shadowFile;
        if (!Virtualized(path, shadowFile) || !HelperFileExists(shadowFile.c_str()))
            continue;
        TraceWrite("Helper - Token '%s' updated", path);
        // The shadow is deleted only after a successful copy, so a failed one does not lose the
        // changed token at this step.
        if (CopyWholeFile(shadowFile, path))
            HelperRemoveFile(shadowFile.c_str());
    }
}

// Writes the view's changes to its file and opens the file again.
void WriteBack(CConfig& config, const std::string& path)
{
    config.Close(true);
    config.Open(1, path.c_str());
}

// Bit 1 merges the shadow into the real files and bit 2 deletes the shadow folder, so 3 does both
// and 0 nothing. A configured text that does not start with a number reads as 0.
long SandBoxMode()
{
    std::string value;
    if (!ConfigReadGlobalValue(helper_settings::kSandBoxMode.section, helper_settings::kSandBoxMode.key,
                               value))
        return static_cast<long>(helper_settings::kSandBoxMode.number);
    return std::strtol(value.c_str(), nullptr, 10);
}
} // namespace

bool HelperIsProtectedMode()
{
    // The protected-mode test belongs to a browser library of another
    // system; here it is never there, so the state stays unknown and the
    // answer is "off".
    if (!g_protectedLooked.exchange(true))
        TraceWrite("Helper - Protected mode ...");
    const int state = g_protectedState.load();
    TraceWrite("Helper - Protected mode %s (%d)", state == kStateOn ? "ON" : "OFF", state);
    return state == kStateOn;
}

bool HelperGetVirtualizedPath(const char* path, char* buffer, size_t size, size_t* rootLength)
{
    if (!path)
        return false;
    try
    {
        std::string root, mapped;
        // The root length is stored only after all three steps succeed; on failure the caller's
        // variable keeps its old value.
        if (!VirtualRoot(root) || !MapBelow(root, path, mapped) || !PathCopyIfFits(mapped, buffer, size))
            return false;
        if (rootLength)
            *rootLength = root.size();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Works in place: the mapped text is built separately before path is overwritten. A path with a
// parent step stays as it was, and the caller gets no sign of it.
void HelperMakeVirtualizedPath(const char* root, char* path, size_t size)
{
    if (!root || !path)
        return;
    try
    {
        std::string mapped;
        if (MapBelow(root, path, mapped))
            PathCopyIfFits(mapped, path, size);
    }
    catch (...)
    {
    }
}

// Looks only for the mirrored configuration file; mirrored token files without it do not count.
bool HelperHasProtectedModeFiles()
{
    try
    {
        char folder[kHelperMaxPath];
        std::string shadow;
        if (!OsGetUserDataFolder(folder, sizeof folder) ||
            !Virtualized(std::string(folder) + HelperConfigFileName(), shadow) ||
            !HelperFileExists(shadow.c_str()))
            return false;
        TraceWrite("Helper - Protected mode files are available");
        return true;
    }
    catch (...)
    {
        return false;
    }
}

void HelperMoveVirtualizedFiles()
{
    try
    {
        const long mode = SandBoxMode();
        if (mode == 0)
            return;
        char folder[kHelperMaxPath];
        std::string root, shadowConfig;
        if (!OsGetUserDataFolder(folder, sizeof folder) || !VirtualRoot(root))
            return;
        const std::string realConfig = std::string(folder) + HelperConfigFileName();
        if (!Virtualized(realConfig, shadowConfig))
            return;
        TraceWrite("Helper - Move virtualized files ...");
        if ((mode & 1) && HelperFileExists(shadowConfig.c_str()))
        {
            CConfig shadow;
            CConfig real;
            // Both must open before anything is merged, because a token not found in the shadow is
            // taken as dropped and its real file deleted.
            if (shadow.Open(1, shadowConfig.c_str()) == CKR_OK && real.Open(1, realConfig.c_str()) == CKR_OK)
            {
                // Has to run before AddShadowTokens, which overwrites the real positions; a
                // dropped token could then no longer be found through them.
                RemoveDroppedTokens(real, shadow);
                AddShadowTokens(real, shadow, root);
                // The merged registrations reach the file before the
                // changed tokens are copied over.
                WriteBack(real, realConfig);
                UpdateChangedTokens(real);
            }
        }
        // Independent of the merge bit: mode 2 alone discards the shadow folder unmerged. It comes
        // last because the merge still reads from there.
        if (mode & 2)
        {
            HelperDeletePath(PathFolderOf(shadowConfig).c_str());
            TraceWrite("Helper - Move virtualized files ... done");
        }
    }
    catch (...)
    {
    }
}
