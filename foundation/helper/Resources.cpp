/*
 * Finds and rewrites the resources of module files, with compiled-in data standing in for entries
 * that one of our own modules lacks. A search opens the module, turns an icon group with a pixel
 * size into one icon id, and asks the file's entries before the compiled-in ones. Resource writes
 * all pass through HelperUpdateResource, one begin, update and end sequence for each resource.
 * Strings are stored in blocks of 16, so changing one means splitting the whole block and writing
 * it back. No state is kept here between calls.
 */
#include "foundation/helper/Resources.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/StringTable.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/ResourceImages.h"
#include "platform/ResourceUpdate.h"
#include "platform/VersionInfo.h"

#include <cstdlib>
#include <vector>

namespace
{

// Must stay in ascending order: BestIconId probes a group by the first size and falls back on the
// last as the largest.
constexpr uint32_t kIconSizes[] = {16, 32, 48, 64};
// Tied to the id arithmetic below, where id >> 4 selects the block and id & 15 the slot.
constexpr size_t kBlockStrings = 16;

// A module file and what it holds: its resource block, and whether it is
// one of our modules (compiled-in resources apply).
struct Module
{
    std::string path;
    std::vector<ResourceEntry> entries;
    bool ours = false;
};

bool OpenModule(const char* module, Module& out)
{
    if (module)
        out.path = module;
    else
    {
        char own[kHelperMaxPath] = {};
        if (!OsGetModulePath(own, sizeof own))
            return false;
        out.path = own;
    }
    if (!ResourceDataRead(out.path.c_str(), out.entries))
        return false;
    VersionInfo info;
    // The own module needs no version record. For other files only the success of the call counts;
    // the contents of info are not used.
    out.ours = !module || VersionInfoOfFile(out.path.c_str(), info);
    return true;
}

// Writes the low byte first whatever the machine's byte order: 0x1234 becomes 34 12.
void PutLe16(std::string& out, uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void PutLe32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The pixels must lie without gaps between rows. An image of 16 by 16 gives 8 + 16 * 16 * 4 = 1032
// bytes; size_t keeps the product out of 32-bit arithmetic.
std::string ImageBytes(const ResourceImage* image)
{
    std::string out;
    PutLe32(out, image->width);
    PutLe32(out, image->height);
    out.append(reinterpret_cast<const char*>(image->pixels), size_t{image->width} * image->height * 4);
    return out;
}

// The compiled-in string block: the language-neutral texts of its 16 ids.
bool BuiltInStringBlock(uint32_t block, std::string& data)
{
    // Blocks count from 1, and 4096 blocks of 16 cover the 65536 possible ids. Block 0 would make
    // the subtraction below wrap around.
    if (block == 0 || block > 4096)
        return false;
    const StringTableSet* set = StringTableFindSet(StringTableBuiltIn(), 0);
    if (!set)
        return false;
    // Block 7 starts at id 96, so string 100 goes into slot 4.
    const uint32_t first = (block - 1) * kBlockStrings;
    std::u16string texts[kBlockStrings];
    bool any = false;
    for (size_t i = 0; i < set->count; ++i)
    {
        const StringTableEntry& entry = set->entries[i];
        if (entry.id >= first && entry.id < first + kBlockStrings && entry.length)
        {
            texts[entry.id - first].assign(entry.text, entry.length);
            any = true;
        }
    }
    // A block without a single text counts as absent, not as 16 empty strings.
    if (!any)
        return false;
    data.clear();
    // Empty slots are written too, as a count of 0, because a string's id follows only from its
    // position.
    for (const std::u16string& text : texts)
    {
        PutLe16(data, static_cast<uint16_t>(text.size()));
        for (char16_t unit : text)
            PutLe16(data, unit);
    }
    return true;
}

// The compiled-in resource of our modules, if any.
bool BuiltIn(uint32_t type, const ResourceName& name, std::string& data)
{
    if (!name.IsNumber())
        return false;
    if (type == RESOURCE_TYPE_STRING)
        return BuiltInStringBlock(name.id, data);
    const ResourceImage* image = nullptr;
    // The icon id is taken apart as RESOURCE_ICON_ID built it: 11032 gives group 110 and size 32.
    // This works because the pixel sizes are below 100.
    if (type == RESOURCE_TYPE_BITMAP)
        image = ResourceImageFind(RESOURCE_TYPE_BITMAP, name.id, 0);
    else if (type == RESOURCE_TYPE_ICON)
        image = ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, name.id / 100, name.id % 100);
    if (!image)
        return false;
    data = ImageBytes(image);
    return true;
}

// A resource of the module: the block's entry, else the compiled-in one.
bool Lookup(const Module& module, uint32_t type, const ResourceName& name, uint16_t language,
            std::string& data)
{
    if (const ResourceEntry* entry = ResourceDataFind(module.entries, type, name, language))
    {
        data = entry->data;
        // An empty entry ends the search here instead of falling through to the compiled-in data;
        // that is how a removal takes effect.
        return !data.empty();
    }
    return module.ours && BuiltIn(type, name, data) && !data.empty();
}

// The icon id of a group's best image for the size; 0 when the module has
// no such group.
uint32_t BestIconId(const Module& module, uint32_t group, uint32_t size)
{
    // The 16 pixel image stands for the whole group; the other sizes are not checked. Files that
    // are not our modules get 0.
    if (!module.ours || !ResourceImageFind(RESOURCE_TYPE_GROUP_ICON, group, kIconSizes[0]))
        return 0;
    uint32_t best = 0;
    // Picks the smallest size that is large enough: 20 gives 32. For 100 none qualifies, and the
    // largest, 64, is used.
    for (uint32_t candidate : kIconSizes)
        if (candidate >= size && (!best || candidate < best))
            best = candidate;
    if (!best)
        best = kIconSizes[sizeof kIconSizes / sizeof kIconSizes[0] - 1];
    return RESOURCE_ICON_ID(group, best);
}

// The 16 counted strings of a block; false when it is damaged.
bool SplitBlock(const std::string& data, std::u16string texts[kBlockStrings])
{
    size_t at = 0;
    for (size_t i = 0; i < kBlockStrings; ++i)
    {
        // The position never passes the end of the data, so this unsigned subtraction cannot wrap.
        if (data.size() - at < 2)
            return false;
        // The casts matter where char is signed: a byte from 0x80 up would otherwise extend its
        // sign over the other bits.
        const size_t length = static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1])
                                                                         << 8;
        at += 2;
        // Counts whole units: 5 remaining bytes hold at most 2. On failure the texts read so far
        // stay filled, so callers must not use them.
        if ((data.size() - at) / 2 < length)
            return false;
        texts[i].clear();
        for (size_t unit = 0; unit < length; ++unit, at += 2)
            texts[i] += static_cast<char16_t>(static_cast<unsigned char>(data[at]) |
                                              static_cast<unsigned char>(data[at + 1]) << 8);
    }
    // Bytes after the sixteenth string are not an error, but they are lost when the block is
    // rebuilt.
    return true;
}

} // namespace

bool HelperFindResource(const char* module, uint32_t type, const ResourceName& name, uint32_t pixelSize,
                        std::string& data, uint16_t language)
{
    // Cleared first, so data is empty whenever the result is false.
    data.clear();
    Module opened;
    if (!OpenModule(module, opened))
        return false;
    if (type == RESOURCE_TYPE_GROUP_ICON && pixelSize)
    {
        // Only numbered groups can be resolved to an image; a named one gives 0 and is not found.
        // With pixel size 0 the group itself is looked up below, and only the file's entries can
        // supply it.
        const uint32_t icon = name.IsNumber() ? BestIconId(opened, name.id, pixelSize) : 0;
        return icon && Lookup(opened, RESOURCE_TYPE_ICON, ResourceName::Number(icon), language, data);
    }
    return Lookup(opened, type, name, language, data);
}

bool HelperUpdateResource(const char* file, uint32_t type, const ResourceName& name, const void* data,
                          size_t size, uint16_t language)
{
    CResourceUpdate update;
    // The chain stops at the first failing step. End(false) completes the update; after any
    // failure End(true) gives it up.
    if (file && update.Begin(file, false) && update.Update(type, name, language, data, size) &&
        update.End(false))
        return true;
    update.End(true);
    TraceWrite("Helper - Failed to update '%s' for '%s'", name.Display().c_str(), file ? file : "");
    return false;
}

bool HelperReplaceIconImage(const char* file, uint32_t group, uint32_t pixelSize, const void* data,
                            size_t size)
{
    Module opened;
    if (!file || !OpenModule(file, opened))
        return false;
    // The size is resolved as in a search, so asking for 20 pixels replaces the 32 pixel image. A
    // file that is not one of our modules fails here.
    const uint32_t icon = BestIconId(opened, group, pixelSize);
    return icon && HelperUpdateResource(file, RESOURCE_TYPE_ICON, ResourceName::Number(icon), data, size,
                                        RESOURCE_LANGUAGE_NEUTRAL);
}

bool HelperReplaceString(const char* file, uint32_t id, const char* text)
{
    if (!file || id > 0xFFFF)
        return false;
    char16_t* wide = nullptr;
    // The text is taken to be in the ANSI code page, null as empty. The converted buffer is owned
    // here and freed once copied.
    MultiByteToWide(CP_ACP, text ? text : "", &wide);
    const std::u16string replacement = wide ? wide : u"";
    std::free(wide);
    // A string's length is stored in 16 bits, so a longer text cannot be represented.
    if (replacement.size() > 0xFFFF)
        return false;
    const ResourceName block = ResourceName::Number((id >> 4) + 1);
    std::string data;
    std::u16string texts[kBlockStrings];
    // The other 15 strings must be fetched first, from the compiled-in table if the file has no
    // such block: the entry written below hides the compiled-in block as a whole, and strings left
    // out of it would disappear.
    if (!HelperFindResource(file, RESOURCE_TYPE_STRING, block, 0, data, RESOURCE_LANGUAGE_DEFAULT) ||
        !SplitBlock(data, texts))
        return false;
    texts[id & 15] = replacement;
    std::string rebuilt;
    for (const std::u16string& entry : texts)
    {
        PutLe16(rebuilt, static_cast<uint16_t>(entry.size()));
        for (char16_t unit : entry)
            PutLe16(rebuilt, unit);
    }
    return HelperUpdateResource(file, RESOURCE_TYPE_STRING, block, rebuilt.data(), rebuilt.size(),
                                RESOURCE_LANGUAGE_DEFAULT);
}

bool HelperFindString(const char* module, uint32_t id, std::string& text)
{
    text.clear();
    std::string data;
    std::u16string texts[kBlockStrings];
    // The slot is read only after the block was found and split. An empty slot counts as absent,
    // so a string replaced by empty text is no longer found.
    if (id > 0xFFFF ||
        !HelperFindResource(module, RESOURCE_TYPE_STRING, ResourceName::Number((id >> 4) + 1), 0, data,
                            RESOURCE_LANGUAGE_DEFAULT) ||
        !SplitBlock(data, texts) || texts[id & 15].empty())
        return false;
    char* utf8 = nullptr;
    WideToMultiByte(CP_UTF8, texts[id & 15].c_str(), &utf8);
    if (utf8)
        text = utf8;
    std::free(utf8);
    return !text.empty();
}

int HelperModuleStringReader(const char* module, unsigned id, char* out, size_t size)
{
    Module opened;
    // Opened here only to tell a module that cannot be read from one that lacks the string;
    // HelperFindString opens it again for itself.
    if (!OpenModule(module, opened))
        return PRODUCT_RESOURCE_NO_MODULE;
    std::string text;
    if (!out || size == 0 || !HelperFindString(module, id, text))
        return PRODUCT_RESOURCE_MISSING;
    // Leaves one byte of the buffer for the NUL.
    StrCopyN(out, text.c_str(), size - 1);
    return PRODUCT_RESOURCE_FOUND;
}

bool HelperExtractRcData(const char* module, const char* target, const ResourceName& name)
{
    if (!target)
        return false;
    // For number 0 and the target "/tmp/data.bin" the resource named "data.bin" is looked up.
    const ResourceName wanted =
        name.IsNumber() && name.id == 0 ? ResourceName::Text(std::string(PathFileNameOf(target))) : name;
    std::string data;
    if (!HelperFindResource(module, RESOURCE_TYPE_RCDATA, wanted, 0, data, RESOURCE_LANGUAGE_NEUTRAL))
        return false;
    return HelperWriteFile(data.data(), data.size(), target) != 0;
}

bool HelperUpdateRcData(const char* file, const void* data, size_t size, const ResourceName& name)
{
    // Uses the type and language that HelperExtractRcData searches, so what is stored here can be
    // extracted there. Number 0 gets no special meaning here.
    return HelperUpdateResource(file, RESOURCE_TYPE_RCDATA, name, data, size, RESOURCE_LANGUAGE_NEUTRAL);
}
