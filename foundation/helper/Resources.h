// Resource primitives on module files: finding, writing and replacing the
// resources that administrators change after the build (re-branded names and
// images, manifests, binary data).
//
// A module's resources are the resource block of its file (ResourceData.h)
// over what one of our modules carries compiled in.  For a file that carries
// our version record (and for the own module) a resource the block lacks is
// taken from the compiled-in data of this build:
//   - string blocks (type 6, block (id >> 4) + 1): the language-neutral
//     string table;
//   - icon groups (type 14) of the compiled-in images: each holds the images
//     of 16, 32, 48 and 64 pixels, icon id = group * 100 + pixel size;
//   - icons (type 3) of those ids and bitmaps (type 2): the compiled-in
//     image in the image resource form below.
// An entry of the block with empty data is a removed resource: it hides the
// compiled-in one.
//
// Image resource form: width and height as 32-bit little-endian words, then
// width * height 32-bit pixels (BGRA in memory), rows top first.
#pragma once

#include "platform/ResourceData.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The icon id of a compiled-in icon group's image of a pixel size.
#define RESOURCE_ICON_ID(group, size) ((group)*100u + (size))

// Finds a resource of a module (a file path; null: the own module) by type,
// name and language.  For an icon group with a pixel size (0 = none) the
// group's best image for a square of that size is returned instead (the
// icon resource, type 3): the exact size, else the smallest larger one, else
// the largest.  True with the bytes; an empty resource is not found.
bool HelperFindResource(const char* module, uint32_t type, const ResourceName& name, uint32_t pixelSize,
                        std::string& data, uint16_t language);

// Writes one resource into the file (empty data removes it).  On failure
// traces "Helper - Failed to update '<name>' for '<file>'" and leaves the file
// unchanged.
bool HelperUpdateResource(const char* file, uint32_t type, const ResourceName& name, const void* data,
                          size_t size, uint16_t language);

// Replaces the image of that size of an icon group (found in language 1024)
// by the bytes, as icon resource of the image's id in language 0.
bool HelperReplaceIconImage(const char* file, uint32_t group, uint32_t pixelSize, const void* data,
                            size_t size);

// Replaces string id of the file's string block in language 1024; the other
// strings of the block stay.  False when the block is missing or damaged.
bool HelperReplaceString(const char* file, uint32_t id, const char* text);

// The text of string id of a module (null: the own module) in language 1024,
// as UTF-8; false when absent or empty.
bool HelperFindString(const char* module, uint32_t id, std::string& text);

// A reader of module strings for the product identity
// (ProductIdentitySetResourceReader): strings 100 and 102 of a re-branded
// module come from its resources.
int HelperModuleStringReader(const char* module, unsigned id, char* out, size_t size);

// Writes the binary resource (type 10, language 0) of a module to the target
// file; a name of number 0 stands for the target's file name.
bool HelperExtractRcData(const char* module, const char* target, const ResourceName& name);

// Writes the bytes as binary resource (type 10) in language 0.
bool HelperUpdateRcData(const char* file, const void* data, size_t size, const ResourceName& name);
