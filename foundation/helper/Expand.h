// The main library's small compression component: files expanded by their
// extension (a cabinet through libmspack, a gzip or zlib file through
// zlib) or by the program [Utility] Expand names, files compressed to
// gzip, and buffers compressed (gzip, or a zlib stream behind the marker
// byte 0x01) and expanded for the signer.
//
// Everything runs in memory or on the caller's files: no temporary file
// is shared between callers.  Inflation is bounded: a buffer grows to
// kExpandBufferLimit at most, a file to kExpandFileLimit, and an input that
// would grow past that fails.  A cabinet writes below its own folder only:
// a file name with a ".." part, an absolute or a drive prefix is refused,
// and no target or folder is opened through a symbolic link.
//
// Trace lines use the component word "Expand".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest buffer the expansion of a buffer gives (the largest property
// value of the plug-in API).
constexpr uint64_t kExpandBufferLimit = 16u * 1024 * 1024;
// The largest file the expansion of a gzip or zlib file writes.
constexpr uint64_t kExpandFileLimit = 0xFFFFFFFFu;
// The longest input ExpandCompressBuffer takes.
constexpr uint64_t kExpandCompressMax = 0xFFFFFFF;

// The codec an owner keeps for its lifetime: ready once ExpandCodecInit
// has run, available when compression works.
struct ExpandCodec
{
    bool ready = false;
    bool available = false;
};

// Buffer forms: the zlib stream behind the marker 0x01, and gzip.
constexpr int kExpandTypeMarker = 1;
constexpr int kExpandTypeGzip = 2;

// Expands the file: through [Utility] Expand when configured and it runs
// (its result number is the size, above 0 for success), else by extension
// (".cab" cabinet, ".z" and ".gz" gzip or zlib, letter case ignored).
// size (may be null): the total expanded size in bytes.
bool ExpandFile(const char* path, uint64_t* size);
// Extracts the cabinet into its own folder, sub-folders included, with
// the stored times (local time) and the read-only attribute.  False when
// the cabinet cannot be read, its files together are larger than limit,
// or any file of it was refused or not written whole; the files written
// before stay.
bool ExpandCabinet(const char* path, uint64_t* size, uint64_t limit = kExpandFileLimit);
// Expands path (gzip, zlib or the marker form) to path without its last
// extension, which is replaced only once the expansion is whole.
bool ExpandGzipFile(const char* path, uint64_t* size);
// Writes path + ".gz", the gzip form of the file, when it is smaller than
// the file; size: the compressed length.
bool GzipCompressFile(const char* path, uint64_t* size);

// Makes the codec ready; true when compression is available.
bool ExpandCodecInit(ExpandCodec* codec);
// The capacity ExpandCompressBuffer needs for length bytes of input of
// either type, whatever the input holds.
uint64_t ExpandCompressBound(uint64_t length);
// Compresses the length bytes at buffer in place, as the type says; the
// result must fit capacity (bytes after it up to capacity become 0xFF).
// length: in the input, out the result.  False leaves the buffer's first
// length bytes unchanged.
bool ExpandCompressBuffer(ExpandCodec* codec, uint8_t* buffer, uint64_t* length, uint64_t capacity, int type);
// Replaces the buffer (more than 4 bytes: a zlib stream 0x78 0x5E/0x9C/
// 0xDA, gzip 0x1F 0x8B, or 0x01 and a zlib stream) by its expansion, at
// most kExpandBufferLimit bytes; false leaves it unchanged.
bool ExpandUncompressBuffer(ExpandCodec* codec, std::vector<uint8_t>& buffer);

// The text of a cabinet error code (0 to 11, "Unknown error" else).
const char* ExpandFdiErrorText(int code);
