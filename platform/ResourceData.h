// Stand-in for the Win32 resources of a module file on disk (FindResourceEx,
// LoadResource and the BeginUpdateResource family): the resources that
// administrators add to or change in our own module files after the build
// (re-branded names and images, the application manifest, binary data such
// as the embedded global configuration).
//
// They live in a resource block appended to the module file, after all of
// its ELF content, which the loader ignores:
//
//   entries, each:  u32 type, u32 id (0 when named), u16 language,
//                   u16 name length, name bytes, u32 data size, data bytes
//   footer:         u64 size of the entries, u32 entry count,
//                   u32 reserved (0), 8 bytes "UVNRSRC1"
//
// all numbers little-endian.  A file without the footer has no resource
// block (and every entry added starts one).  What a module carries compiled
// in (string tables, images, version record) is not part of the block; the
// helpers above this layer decide how the two combine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Resource types, with the system's numbers.
#define RESOURCE_TYPE_ICON 3
#define RESOURCE_TYPE_STRING 6
#define RESOURCE_TYPE_RCDATA 10
#define RESOURCE_TYPE_MANIFEST 24
// The bitmap (2) and icon group (14) types: ResourceImages.h.

// Languages the commands use: 0 neutral, 1024 the user's default.
#define RESOURCE_LANGUAGE_NEUTRAL 0
#define RESOURCE_LANGUAGE_DEFAULT 1024

// Entries and names beyond these are refused as damage.
#define RESOURCE_NAME_MAX 255
#define RESOURCE_BLOCK_MAX (256u * 1024 * 1024)

// A resource name: a number, or a text when text is not empty.  Texts are
// compared without regard to ASCII letter case, as the system does.
struct ResourceName
{
    uint32_t id = 0;
    std::string text;

    static ResourceName Number(uint32_t id) { return ResourceName{id, std::string()}; }
    static ResourceName Text(const std::string& text) { return ResourceName{0, text}; }
    bool IsNumber() const { return text.empty(); }
    bool operator==(const ResourceName& other) const;
    // The name as the traces show it: the number in decimal, or the text.
    std::string Display() const;
};

struct ResourceEntry
{
    uint32_t type = 0;
    ResourceName name;
    uint16_t language = 0;
    std::string data;
};

// The resource block of a file.  True with the entries (none when the file
// has no block); false when the file cannot be read or its block is
// damaged.  With contentSize, the size of the file without its block.
bool ResourceDataRead(const char* path, std::vector<ResourceEntry>& entries, uint64_t* contentSize = nullptr);

// The entry of a type and name in a language: the exact language, else the
// neutral language, else the first of that type and name in any language.
// Null when there is none.
const ResourceEntry* ResourceDataFind(const std::vector<ResourceEntry>& entries, uint32_t type,
                                      const ResourceName& name, uint16_t language);

// The block of the entries, footer included (empty for no entries).
std::string ResourceDataEncode(const std::vector<ResourceEntry>& entries);
// Parses a file's tail: the entries of its block and the offset at which the
// block starts (the file size when there is none); false when damaged.
bool ResourceDataDecode(const std::string& file, std::vector<ResourceEntry>& entries, uint64_t& blockStart);
