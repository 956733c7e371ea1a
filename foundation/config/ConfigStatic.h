// The static configuration: a configuration text built into a program file,
// which then takes the place of the global configuration file.
//
// Every program file that carries the configuration code holds one area: an
// 8-byte marker directly followed by 10,232 bytes.  The area holds a 2-byte
// big-endian text length n (0: no static configuration), then the text
// zero-padded to a multiple of 8 and protected as a whole (with the marker's
// 8 bytes as the protection's name value), then zeros.  As built, the area
// is empty; "-staticconfig" fills it in a copy of the program file.
//
// The marker occurs exactly once in a program file: in front of its area.
// It is never held as one constant anywhere else in the program (the code
// assembles it at run time from two halves kept complemented), so a patch
// that looks for it cannot hit program code or data.  A file in which the
// marker is missing or occurs more than once is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#define CONFIG_STATIC_MARKER_SIZE 8u
#define CONFIG_STATIC_AREA_SIZE 10232u
// Longest text: the padded text, its length and one zero byte fit the area.
#define CONFIG_STATIC_TEXT_MAX 10224u

// The marker's bytes, put together at run time.
void ConfigStaticMarker(uint8_t out[CONFIG_STATIC_MARKER_SIZE]);

// Protection of the area's text (the data-protection component's buffer
// protection, without the installation value, so a program patched on one
// machine reads the same on every other): protects (true) or unprotects
// (false) size bytes in place, size a multiple of 8; true on success.  Until
// one is installed no static configuration can be written or read.  Null
// restores that default.
typedef bool (*ConfigStaticProtector)(bool protect, const void* name, size_t nameLength, void* data,
                                      size_t size);
void ConfigStaticSetProtector(ConfigStaticProtector protector);

// The protected block for a text of 1 to CONFIG_STATIC_TEXT_MAX bytes into
// block (size bytes): length, padded and protected text.  Its byte count, or
// 0 when the text does not fit, the room is too small or protection fails.
size_t ConfigStaticProtect(const char* text, size_t length, uint8_t* block, size_t size);
// The text held by an area of size bytes (the bytes behind the marker) as a
// new NUL-terminated malloc text (free()) and its length; null when the area
// holds none or it cannot be unprotected.
char* ConfigStaticDecode(const uint8_t* area, size_t size, size_t* length);

// The static configuration of this program: a new text (free()) or null.
char* ConfigStaticRead(size_t* length);
// True when this program carries a static configuration that can be read.
bool ConfigStaticPresent();

// Results of ConfigStaticPatchFile.
enum ConfigStaticPatchResult
{
    CONFIG_STATIC_PATCHED = 0,
    CONFIG_STATIC_UNREADABLE = 1,      // the program file cannot be read
    CONFIG_STATIC_NO_MARKER = 2,       // no marker with a whole area behind it
    CONFIG_STATIC_SEVERAL_MARKERS = 3, // the marker occurs more than once
    CONFIG_STATIC_BAD_BLOCK = 4,       // the block does not fit the area
    CONFIG_STATIC_WRITE_FAILED = 5     // the new file could not be put in place
};
// Writes the block into the area of the program file (the rest of the area
// zeroed) and replaces the file through a temporary file and a rename.  The
// file is left untouched unless the result is CONFIG_STATIC_PATCHED.
ConfigStaticPatchResult ConfigStaticPatchFile(const char* programFile, const uint8_t* block,
                                              size_t blockLength);
// The static configuration in the area of a program file (which must hold
// exactly one marker); a new text (free()) or null.
char* ConfigStaticReadFile(const char* programFile, size_t* length);
