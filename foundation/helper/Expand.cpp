/*
 * Expands zlib, gzip and cabinet data and compresses to gzip or to zlib behind a marker byte, in
 * memory and from file to file. Buffers and single files share one inflate loop that hands its
 * output piece by piece to a sink and stops at a size limit; their form is taken from the first
 * bytes, not from the name. Cabinets go through libmspack, whose callbacks write only to a
 * descriptor that the extraction has opened itself below the output folder. The buffer functions
 * need a codec that ExpandCodecInit has prepared. ExpandFile chooses between a configured utility
 * and the expansion by file extension.
 */
#include "foundation/helper/Expand.h"

#include "foundation/config/ConfigValue.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Utility.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mspack.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace
{

// ---- Inflation -------------------------------------------------------------------------

enum class Form
{
    None,
    Zlib,
    Gzip,
    // A zlib stream with one byte 0x01 in front, as ExpandCompressBuffer writes it for
    // kExpandTypeMarker.
    Marker,
};

// 0x78 stands for deflate with a 32 KB window, and the second byte makes the pair a multiple of
// 31: 0x789C is 30876, 31 times 996. The pair 0x78 0x01 is not accepted. The caller must have at
// least two bytes.
bool IsZlibHeader(const uint8_t* data)
{
    return data[0] == 0x78 && (data[1] == 0x5E || data[1] == 0x9C || data[1] == 0xDA);
}

Form Sniff(const uint8_t* data, size_t length)
{
    // Five bytes are the least that can have a form. The check also keeps the reads up to data[2]
    // in range and lets an empty buffer come with a null pointer.
    if (length <= 4)
        return Form::None;
    if (data[0] == 0x1F && data[1] == 0x8B)
        return Form::Gzip;
    if (IsZlibHeader(data))
        return Form::Zlib;
    // The marker alone proves nothing, so a zlib header has to follow it.
    if (data[0] == 0x01 && IsZlibHeader(data + 1))
        return Form::Marker;
    return Form::None;
}

// How an expansion ended. NotWritten means that the sink refused a piece, TooLarge that the next
// piece would have passed the limit.
enum class Inflated
{
    Done,
    Corrupt,
    TooLarge,
    NotWritten,
};

// Hands the expansion of a zlib or gzip stream to the sink piece by piece.
// Gzip members that follow one another are expanded one after the other,
// as gzip -d does; bytes after the last member or the zlib stream are
// ignored.  A stream that ends early is corrupt.
using InflateSink = std::function<bool(const uint8_t* data, size_t length)>;
Inflated InflateStream(const uint8_t* in, size_t length, bool gzip, uint64_t limit, const InflateSink& sink,
                       uint64_t* total)
{
    *total = 0;
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; the plain value
    // expects the zlib wrapper.
    if (inflateInit2(&stream, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK)
        return Inflated::Corrupt;
    std::vector<uint8_t> piece(256 * 1024);
    size_t consumed = 0;
    Inflated result = Inflated::Done;
    for (;;)
    {
        if (stream.avail_in == 0 && consumed < length)
        {
            // avail_in is a 32-bit count, so the input is handed over in parts of at most 1 GB;
            // 2.5 GB take three rounds. consumed counts the bytes handed to zlib, not those it has
            // already used.
            const size_t part = std::min<size_t>(length - consumed, 1u << 30);
            stream.next_in = const_cast<Bytef*>(in + consumed);
            stream.avail_in = static_cast<uInt>(part);
            consumed += part;
        }
        stream.next_out = piece.data();
        stream.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = piece.size() - stream.avail_out;
        if (produced)
        {
            // Checked before the piece goes out, so the sink gets at most limit bytes in all. With
            // a limit of 300000, a first piece of 262144 bytes passes and a second full one is
            // refused; a total equal to the limit is allowed.
            if (*total + produced > limit)
            {
                result = Inflated::TooLarge;
                break;
            }
            *total += produced;
            if (!sink(piece.data(), produced))
            {
                result = Inflated::NotWritten;
                break;
            }
        }
        if (rc == Z_STREAM_END)
        {
            // The input still unused: what zlib has not read of the current part plus what was not
            // handed over yet.
            const size_t left = stream.avail_in + (length - consumed);
            const uint8_t* next = stream.next_in;
            // inflateReset keeps the input position and the gzip setting, so the loop goes on
            // right at the next member. The total is not reset, so the limit holds for all members
            // together.
            if (gzip && left >= 2 && stream.avail_in >= 2 && next[0] == 0x1F && next[1] == 0x8B &&
                inflateReset(&stream) == Z_OK)
                continue;
            break;
        }
        // Z_BUF_ERROR only says that this call made no progress, which more input can cure. When
        // all input is used, nothing came out and the end was not reached, the stream is cut
        // short; without this test the loop would not end.
        if ((rc != Z_OK && rc != Z_BUF_ERROR) ||
            (stream.avail_in == 0 && consumed == length && produced == 0))
        {
            result = Inflated::Corrupt;
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

// Expands a buffer of a known form (the marker skipped) to the sink.
Inflated InflateForm(Form form, const uint8_t* data, size_t length, uint64_t limit, const InflateSink& sink,
                     uint64_t* total)
{
    if (form == Form::Marker)
        return InflateStream(data + 1, length - 1, false, limit, sink, total);
    return InflateStream(data, length, form == Form::Gzip, limit, sink, total);
}

void TraceInflateFailure(Inflated result, uint64_t limit)
{
    if (result == Inflated::TooLarge)
        TraceWrite("Expand - Uncompressed data larger than %llu bytes",
                   static_cast<unsigned long long>(limit));
    else if (result == Inflated::Corrupt)
        TraceWrite("Expand - Compressed data corrupt or incomplete");
}

// ---- Files ------------------------------------------------------------------------------

// A new file beside target (created exclusively, never through a link):
// the descriptor and its name, or -1.
int CreateBeside(const std::string& target, std::string& name)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt)
    {
        // For target "dir/data" and process 4711 the first name is "dir/data.4711.0.part". Being
        // in the target's folder, the file can later be renamed onto the target without crossing
        // file systems.
        name = target + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".part";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try; other errors, such as a missing folder,
        // would come back each time.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Owns a text from HelperReadFile and frees it on each way out of the caller. It must not be
// copied, or both copies would free the same memory.
struct MallocText
{
    char* text = nullptr;
    ~MallocText() { std::free(text); }
};

// ---- Cabinets ---------------------------------------------------------------------------

// The file handle of the cabinet callbacks.
struct FdiFile
{
    int fd;
};

// The callbacks' system with the target opened for the next write: the
// extraction opens each target itself (below its folder, no link
// followed) and hands the descriptor over.
struct FdiSystem
{
    // Has to stay the first member: libmspack passes a pointer to it, and ExpandFdiOpen casts that
    // back to the whole structure.
    mspack_system system;
    // The descriptor for the next open to write, -1 when there is none. It belongs to this
    // structure until ExpandFdiOpen takes it.
    int pendingWrite;
};

// Opens cabinets for reading by name, but for writing ignores the name and takes the pending
// descriptor. That works once per descriptor: a second open to write, or another mode, gives null.
mspack_file* ExpandFdiOpen(mspack_system* self, const char* name, int mode)
{
    FdiSystem* fdi = reinterpret_cast<FdiSystem*>(self);
    int fd = -1;
    if (mode == MSPACK_SYS_OPEN_READ)
        fd = open(name, O_RDONLY | O_CLOEXEC);
    else if (mode == MSPACK_SYS_OPEN_WRITE && fdi->pendingWrite >= 0)
    {
        fd = fdi->pendingWrite;
        fdi->pendingWrite = -1;
    }
    if (fd < 0)
        return nullptr;
    // Allocated without exceptions, as the caller is a C library; on failure the descriptor has no
    // owner left and is closed here.
    FdiFile* file = new (std::nothrow) FdiFile{fd};
    if (!file)
        close(fd);
    return reinterpret_cast<mspack_file*>(file);
}

void ExpandFdiClose(mspack_file* handle)
{
    FdiFile* file = reinterpret_cast<FdiFile*>(handle);
    if (!file)
        return;
    close(file->fd);
    delete file;
}

int ExpandFdiRead(mspack_file* handle, void* buffer, int bytes)
{
    // libmspack may call back with the handle of an open that failed (a
    // damaged cabinet naming another part): no file, nothing read.
    FdiFile* file = reinterpret_cast<FdiFile*>(handle);
    if (!file || bytes < 0)
        return -1;
    size_t done = 0;
    // read may return less than asked for, so it is repeated; a count below bytes then means the
    // end of the file.
    while (done < static_cast<size_t>(bytes))
    {
        const ssize_t got =
            read(file->fd, static_cast<char*>(buffer) + done, static_cast<size_t>(bytes) - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int>(done);
}

// Gives the full count or -1, not a partial count, because HelperWriteAll reports only success or
// failure.
int ExpandFdiWrite(mspack_file* handle, void* buffer, int bytes)
{
    FdiFile* file = reinterpret_cast<FdiFile*>(handle);
    return file && bytes >= 0 &&
                   HelperWriteAll(file->fd, static_cast<const uint8_t*>(buffer), static_cast<size_t>(bytes))
               ? bytes
               : -1;
}

int ExpandFdiSeek(mspack_file* handle, off_t offset, int mode)
{
    FdiFile* file = reinterpret_cast<FdiFile*>(handle);
    if (!file)
        return -1;
    const int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET
                       : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR
                                                     : SEEK_END;
    // libmspack wants 0 or -1 here, whereas lseek returns the new position.
    return lseek(file->fd, offset, whence) < 0 ? -1 : 0;
}

off_t ExpandFdiTell(mspack_file* handle)
{
    const FdiFile* file = reinterpret_cast<FdiFile*>(handle);
    return file ? lseek(file->fd, 0, SEEK_CUR) : -1;
}

// The library's messages are dropped; failures reach the trace through its error codes.
void ExpandFdiMessage(mspack_file*, const char*, ...) {}

void* ExpandFdiAlloc(mspack_system*, size_t bytes)
{
    return std::malloc(bytes);
}

void ExpandFdiFree(void* pointer)
{
    std::free(pointer);
}

// libmspack passes the source first, memmove takes the target first.
void ExpandFdiCopy(void* source, void* target, size_t bytes)
{
    std::memmove(target, source, bytes);
}

// The cabinet error code of a libmspack error.
int FdiCode(int error)
{
    // The results are indexes into the texts of ExpandFdiErrorText: a wrong checksum gives 7,
    // "Failure decompressing data". Errors without a counterpart, such as a failed read or seek,
    // count as 4, "Corrupt cabinet".
    switch (error)
    {
    case MSPACK_ERR_OK:
        return 0;
    case MSPACK_ERR_OPEN:
        return 1;
    case MSPACK_ERR_SIGNATURE:
        return 2;
    case MSPACK_ERR_NOMEMORY:
        return 5;
    case MSPACK_ERR_CHECKSUM:
    case MSPACK_ERR_DECRUNCH:
        return 7;
    case MSPACK_ERR_WRITE:
        return 8;
    default:
        return 4;
    }
}

// A target below the output folder: the folder it is in and its name there.
struct CabinetTarget
{
    // Both descriptors are owned and closed by the destructor; whoever passes one on has to set it
    // to -1 here.
    int folder = -1;
    std::string name;
    int fd = -1;
    ~CabinetTarget()
    {
        if (fd >= 0)
            close(fd);
        if (folder >= 0)
            close(folder);
    }
};

// Opens the file the cabinet names below the output folder.  '\' separates
// folders; a name with a ".." part, an absolute or a drive prefix is
// refused.  Missing folders are made; no folder or target is reached
// through a symbolic link, and an existing file or link of the name is
// replaced, never written through.
bool OpenCabinetTarget(int base, const char* stored, CabinetTarget& target, const char** why)
{
    std::string name = stored ? stored : "";
    for (char& c : name)
        if (c == '\\')
            c = '/';
    *why = "empty";
    if (name.empty() || name.back() == '/')
        return false;
    *why = "absolute";
    // Runs after the backslashes were turned, so "\x", "\\server\x" and "C:x" are all refused.
    if (name[0] == '/' || (name.size() >= 2 && name[1] == ':'))
        return false;
    std::vector<std::string> parts;
    // Cuts the name at each slash; empty and "." parts fall away. "a\.\b.txt" gives the parts "a"
    // and "b.txt". When no slash is left, end is the length of the name and the next start ends
    // the loop.
    for (size_t start = 0; start <= name.size();)
    {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        // A ".." is refused, not resolved, even where it would stay inside, as in "a\..\b". The
        // whole name is checked before the first folder is made, so a refused name leaves nothing
        // on the disk.
        if (part == "..")
        {
            *why = "outside the folder";
            return false;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    *why = "cannot be created";
    // A duplicate, because the loop and the destructor close target.folder while the caller needs
    // base for the next file.
    target.folder = dup(base);
    // Walks the parts except the last, which is the file name. Each folder is opened relative to
    // the descriptor of the one before, so a path changed meanwhile cannot lead elsewhere.
    for (size_t i = 0; target.folder >= 0 && i + 1 < parts.size(); ++i)
    {
        // An existing entry is fine at this point; the open that follows fails if it is a link or
        // not a folder.
        if (mkdirat(target.folder, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        const int next =
            openat(target.folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(target.folder);
        // When the open failed this is -1, which ends the loop and is caught by the check after
        // it.
        target.folder = next;
    }
    // A name such as "." passes the earlier checks but leaves no parts, so there is no file to
    // create.
    if (target.folder < 0 || parts.empty())
        return false;
    target.name = parts.back();
    struct stat status
    {
    };
    // Looks at the entry itself, not at what a link points to. A folder of that name is kept and
    // the file refused; a file or a link is removed.
    if (fstatat(target.folder, target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (S_ISDIR(status.st_mode) || unlinkat(target.folder, target.name.c_str(), 0) != 0)
            return false;
    }
    // O_EXCL makes the call fail if the name has come back since it was removed.
    target.fd = openat(target.folder, target.name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return target.fd >= 0;
}

// The stored DOS time, local time, as seconds since 1970.
time_t CabinetFileTime(const mscabd_file* file)
{
    std::tm tm{};
    // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    tm.tm_year = file->date_y - 1900;
    tm.tm_mon = file->date_m - 1;
    tm.tm_mday = file->date_d;
    tm.tm_hour = file->time_h;
    tm.tm_min = file->time_m;
    tm.tm_sec = file->time_s;
    // -1 lets mktime find out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The stored time and the read-only attribute on the written file (hidden,
// system and archive have no counterpart here).
void ExpandFdiCloseFileInfo(const mscabd_file* file, int fd)
{
    TraceWrite("Expand - CLOSE_FILE_INFO: file name = '%s'", file->filename);
    const time_t when = CabinetFileTime(file);
    // A date that mktime cannot convert leaves the file with the time of its writing.
    if (when != static_cast<time_t>(-1))
    {
        const timespec times[2] = {{when, 0}, {when, 0}};
        futimens(fd, times);
    }
    struct stat status
    {
    };
    // Takes the write permission from everyone: mode 0644 becomes 0444. The read-only bit lies
    // within the mask 0x27, so it alone decides.
    if ((file->attribs & 0x27 & MSCAB_ATTRIB_RDONLY) && fstat(fd, &status) == 0)
        fchmod(fd, status.st_mode & ~static_cast<mode_t>(0222));
}

// Extracts one file of the cabinet; false when it was refused or not
// written whole (a partly written file is removed).
bool ExpandFdiNotify(mscab_decompressor* cab, mscabd_file* file, FdiSystem& fdi, int base)
{
    TraceWrite("Expand - COPY_FILE: file name = '%s', uncompressed file size = %d", file->filename,
               static_cast<int>(file->length));
    CabinetTarget target;
    const char* why = "";
    if (!OpenCabinetTarget(base, file->filename, target, &why))
    {
        TraceWrite("Expand - File name refused (%s): '%s'", why, file->filename);
        return false;
    }
    // libmspack closes the descriptor it gets when the extraction ends. This second one for the
    // same open file stays usable, so that time and mode are set after the last write, which would
    // otherwise change the time again.
    const int keep = dup(target.fd);
    fdi.pendingWrite = target.fd;
    // The descriptor now belongs to fdi; left here, the destructor would close it a second time.
    target.fd = -1;
    // Without the duplicate nothing is extracted, and the failure is reported as a lack of memory,
    // code 5.
    const int error = keep < 0 ? MSPACK_ERR_NOMEMORY : cab->extract(cab, file, file->filename);
    // Still pending when the library failed before it opened its output, or was not called. It is
    // closed here so that the next file cannot be written into it.
    if (fdi.pendingWrite >= 0)
    {
        close(fdi.pendingWrite);
        fdi.pendingWrite = -1;
    }
    if (error != MSPACK_ERR_OK)
    {
        const int code = FdiCode(error);
        TraceWrite("Expand - Failed to copy, code %d [%s]", code, ExpandFdiErrorText(code));
        if (keep >= 0)
            close(keep);
        // The name is removed relative to the open folder, the same one in which it was created.
        unlinkat(target.folder, target.name.c_str(), 0);
        return false;
    }
    ExpandFdiCloseFileInfo(file, keep);
    close(keep);
    return true;
}

void TraceCabinetInformation(const char* path, const mscabd_cabinet* cabinet)
{
    int folders = 0, files = 0;
    for (const mscabd_folder* folder = cabinet->folders; folder; folder = folder->next)
        ++folders;
    for (const mscabd_file* file = cabinet->files; file; file = file->next)
        ++files;
    auto yesNo = [cabinet](int flag) { return (cabinet->flags & flag) ? "yes" : "no"; };
    TraceWrite("Expand - Information '%s'", path);
    TraceWrite("Expand -    Total length of cabinet file : %d", static_cast<int>(cabinet->length));
    TraceWrite("Expand -    Number of folders in cabinet : %d", folders);
    TraceWrite("Expand -    Number of files in cabinet   : %d", files);
    TraceWrite("Expand -    Cabinet set ID               : %d", static_cast<int>(cabinet->set_id));
    TraceWrite("Expand -    Cabinet number in set        : %d", static_cast<int>(cabinet->set_index));
    TraceWrite("Expand -    RESERVE area in cabinet?     : %s", yesNo(MSCAB_HDR_RESV));
    TraceWrite("Expand -    Chained to prev cabinet?     : %s", yesNo(MSCAB_HDR_PREVCAB));
    TraceWrite("Expand -    Chained to next cabinet?     : %s", yesNo(MSCAB_HDR_NEXTCAB));
}

} // namespace

// ---- Buffers ------------------------------------------------------------------------------

bool ExpandCodecInit(ExpandCodec* codec)
{
    if (!codec)
        return false;
    // The check runs once per codec; later calls give the stored answer without a new trace line.
    if (!codec->ready)
    {
        *codec = ExpandCodec{};
        codec->ready = true;
        // zlib is linked in: compression is there whenever its version
        // matches the headers the library was built with.
        codec->available = zlibVersion()[0] == ZLIB_VERSION[0];
        TraceWrite(codec->available ? "Expand - Compressing available"
                                    : "Expand - Compressing NOT available");
    }
    return codec->available;
}

// The capacity with which ExpandCompressBuffer can hold data that does not shrink. Longer lengths
// are cut to kExpandCompressMax, since that function refuses them.
uint64_t ExpandCompressBound(uint64_t length)
{
    // zlib's bound for its own wrapper, the gzip header and trailer (12
    // bytes more than zlib's) and the marker byte.
    return compressBound(static_cast<uLong>(std::min<uint64_t>(length, kExpandCompressMax))) + 32;
}

// Compresses in place: the buffer holds length bytes of input, has to have room for capacity
// bytes, and is overwritten with the result. When false is returned, the buffer and its length are
// unchanged.
bool ExpandCompressBuffer(ExpandCodec* codec, uint8_t* buffer, uint64_t* length, uint64_t capacity, int type)
{
    if (!codec || !codec->available || !buffer || !length || *length < 1 || *length > kExpandCompressMax ||
        capacity < 1)
        return false;
    std::vector<uint8_t> packed;
    try
    {
        packed.resize(capacity);
    }
    catch (const std::bad_alloc&)
    {
        TraceWrite("Expand - Compress exception");
        return false;
    }
    uint64_t result = 0;
    if (type == kExpandTypeMarker)
    {
        // One byte of the room is set aside for the marker. compress2 then replaces room by the
        // length it wrote, so the result is one more.
        uLongf room = static_cast<uLongf>(capacity - 1);
        if (compress2(packed.data() + 1, &room, buffer, static_cast<uLong>(*length), 9) != Z_OK)
            return false;
        packed[0] = 0x01;
        result = room + 1;
    }
    else if (type == kExpandTypeGzip)
    {
        z_stream stream{};
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            return false;
        stream.next_in = buffer;
        stream.avail_in = static_cast<uInt>(*length);
        stream.next_out = packed.data();
        stream.avail_out = static_cast<uInt>(std::min<uint64_t>(capacity, 0xFFFFFFFFu));
        // The whole input and all the output room are there, so a single call has to reach the end
        // of the stream; any other result means that it did not fit.
        const int rc = deflate(&stream, Z_FINISH);
        result = stream.total_out;
        deflateEnd(&stream);
        // The whole result must be below the capacity.
        if (rc != Z_STREAM_END || result >= capacity)
            return false;
    }
    else
        return false;
    std::memcpy(buffer, packed.data(), result);
    // Overwrites the rest of the buffer so that no input is left behind the packed data: with
    // capacity 100 and a result of 60, bytes 60 to 99 become 0xFF.
    std::memset(buffer + result, 0xFF, capacity - result);
    *length = result;
    return true;
}

// Expands into a second vector and swaps it in at the end, so a failure leaves the caller's buffer
// as it was.
bool ExpandUncompressBuffer(ExpandCodec* codec, std::vector<uint8_t>& buffer)
{
    if (!codec || !codec->available)
        return false;
    const Form form = Sniff(buffer.data(), buffer.size());
    if (form == Form::None)
        return false;
    std::vector<uint8_t> expanded;
    uint64_t total = 0;
    Inflated result = Inflated::Done;
    try
    {
        // Three times the packed size is only a first guess that spares reallocations, 3000 bytes
        // for 1000; the vector grows beyond it if needed, up to the limit.
        expanded.reserve(std::min<uint64_t>(3 * buffer.size(), kExpandBufferLimit));
        result = InflateForm(
            form, buffer.data(), buffer.size(), kExpandBufferLimit,
            [&expanded](const uint8_t* data, size_t length)
            {
                expanded.insert(expanded.end(), data, data + length);
                // Lack of memory shows as an exception from insert, caught below, so this sink has
                // no failure to return.
                return true;
            },
            &total);
    }
    catch (const std::bad_alloc&)
    {
        TraceWrite("Expand - Uncompress exception");
        return false;
    }
    // A stream that expands to nothing also counts as a failure, though no trace line is written
    // for it.
    if (result != Inflated::Done || expanded.empty())
    {
        TraceInflateFailure(result, kExpandBufferLimit);
        return false;
    }
    buffer.swap(expanded);
    return true;
}

const char* ExpandFdiErrorText(int code)
{
    static const char* const texts[] = {"No error",
                                        "Cabinet not found",
                                        "Not a cabinet",
                                        "Unknown cabinet version",
                                        "Corrupt cabinet",
                                        "Memory allocation failed",
                                        "Unknown compression type",
                                        "Failure decompressing data",
                                        "Failure writing to target file",
                                        "Cabinets in set have different RESERVE sizes",
                                        "Cabinet returned on fdintNEXT_CABINET is incorrect",
                                        "User aborted"};
    // The bound is the number of texts above and has to change with them.
    return code >= 0 && code < 12 ? texts[code] : "Unknown error";
}

// ---- Files --------------------------------------------------------------------------------

bool ExpandGzipFile(const char* path, uint64_t* size)
{
    if (size)
        *size = 0;
    if (!path || std::strlen(path) >= 260)
        return false;
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    // A dot before the last slash belongs to a folder: "a.b/file" has no extension and is refused.
    if (!dot || (slash && dot < slash))
        return false;
    // The target is the path without its last extension: "dir/data.xml.gz" expands to
    // "dir/data.xml".
    const std::string target(path, static_cast<size_t>(dot - path));
    ExpandCodec codec;
    if (!ExpandCodecInit(&codec))
        return false;
    MallocText content;
    const size_t length = HelperReadFile(&content.text, path);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(content.text);
    const Form form = content.text ? Sniff(data, length) : Form::None;
    if (form == Form::None)
        return false;
    std::string part;
    // The output goes to a temporary file first, so an existing target stays whole until the
    // expansion has succeeded.
    const int fd = CreateBeside(target, part);
    if (fd < 0)
        return false;
    uint64_t total = 0;
    const Inflated result = InflateForm(
        form, data, length, kExpandFileLimit,
        [fd](const uint8_t* piece, size_t count) { return HelperWriteAll(fd, piece, count); }, &total);
    bool written = result == Inflated::Done && total > 0;
    // close can be the first call to report a delayed write error, so its result counts.
    if (close(fd) != 0)
        written = false;
    if (!written)
    {
        if (result == Inflated::Done)
            TraceWrite("Expand - Unable to write '%s'", target.c_str());
        TraceInflateFailure(result, kExpandFileLimit);
        unlink(part.c_str());
        return false;
    }
    // Replaces an existing target in one step; readers see either the old or the complete new
    // file.
    if (rename(part.c_str(), target.c_str()) != 0)
    {
        TraceWrite("Expand - Unable to write '%s'", target.c_str());
        unlink(part.c_str());
        return false;
    }
    if (size)
        *size = total;
    return true;
}

bool GzipCompressFile(const char* path, uint64_t* size)
{
    if (size)
        *size = 0;
    // Leaves room for ".gz": a path of 256 characters gives 259, the longest allowed. The source
    // file itself is kept.
    if (!path || std::strlen(path) + 3 >= 260)
        return false;
    ExpandCodec codec;
    if (!ExpandCodecInit(&codec))
        return false;
    MallocText content;
    const size_t length = HelperReadFile(&content.text, path);
    uint64_t packed = length;
    // The capacity is the file's length: the gzip form must be smaller.
    if (!content.text || !ExpandCompressBuffer(&codec, reinterpret_cast<uint8_t*>(content.text), &packed,
                                               length, kExpandTypeGzip))
        return false;
    if (!HelperWriteFile(content.text, static_cast<size_t>(packed), (std::string(path) + ".gz").c_str()))
        return false;
    if (size)
        *size = packed;
    return true;
}

bool ExpandCabinet(const char* path, uint64_t* size, uint64_t limit)
{
    if (size)
        *size = 0;
    if (!path || std::strlen(path) >= 256)
        return false;
    const char* slash = std::strrchr(path, '/');
    // The cabinet's own folder is the output folder. The slash is kept, so that "/x.cab" gives "/"
    // and not an empty name.
    const std::string folder =
        slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string(".");
    // The callbacks have to stand in the order of mspack_system's members; the null pointer ends
    // the structure, and -1 means that no target is pending.
    FdiSystem fdi{{&ExpandFdiOpen, &ExpandFdiClose, &ExpandFdiRead, &ExpandFdiWrite, &ExpandFdiSeek,
                   &ExpandFdiTell, &ExpandFdiMessage, &ExpandFdiAlloc, &ExpandFdiFree, &ExpandFdiCopy,
                   nullptr},
                  -1};
    mscab_decompressor* cab = mspack_create_cab_decompressor(&fdi.system);
    if (!cab)
    {
        TraceWrite("Expand - Failed to create FDI expand, code %d [%s]", 5, ExpandFdiErrorText(5));
        return false;
    }
    bool ok = false;
    uint64_t total = 0;
    mscabd_cabinet* cabinet = cab->open(cab, path);
    if (!cabinet)
    {
        const int error = cab->last_error(cab);
        if (error == MSPACK_ERR_OPEN)
            TraceWrite("Expand - Unable to open file for input");
        else if (error == MSPACK_ERR_SIGNATURE)
            TraceWrite("Expand - File is not a cabinet");
        else
            TraceWrite("Expand - Failed to copy, code %d [%s]", FdiCode(error),
                       ExpandFdiErrorText(FdiCode(error)));
    }
    else
    {
        TraceCabinetInformation(path, cabinet);
        uint64_t declared = 0;
        // Adds the sizes that the cabinet declares for its files, so that one too large is turned
        // down before anything is written.
        for (const mscabd_file* file = cabinet->files; file; file = file->next)
            declared += file->length;
        const int base = declared > limit ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (declared > limit)
            TraceWrite("Expand - Cabinet files larger than %llu bytes",
                       static_cast<unsigned long long>(limit));
        else if (base < 0)
            TraceWrite("Expand - Unable to open folder '%s'", folder.c_str());
        else
        {
            // A refused or failed file fails the call; the others are still
            // extracted.
            ok = true;
            for (mscabd_file* file = cabinet->files; file; file = file->next)
            {
                // Counts declared sizes, also of files that fail; the sum reaches the caller only
                // when each file was extracted.
                total += file->length;
                if (!ExpandFdiNotify(cab, file, fdi, base))
                    ok = false;
            }
            close(base);
        }
        // The cabinet belongs to the decompressor and has to be closed before that is destroyed.
        cab->close(cab, cabinet);
    }
    mspack_destroy_cab_decompressor(cab);
    if (ok && size)
        *size = total;
    return ok;
}

bool ExpandFile(const char* path, uint64_t* size)
{
    if (size)
        *size = 0;
    if (!path || !*path)
        return false;
    uint64_t expanded = 0;
    bool ok = false;
    std::string utility;
    uint64_t number = 0;
    // A configured utility goes first. If it is not set or does not run successfully, the
    // expansion built in here is used.
    if (ConfigReadGlobalValue("Utility", "Expand", utility) && !utility.empty() &&
        HelperRunUtility("Expand", path, nullptr, &number))
    {
        expanded = number;
        // A utility that ran but reports size 0 counts as failed, and the expansion here is then
        // not tried.
        ok = number > 0;
    }
    else
    {
        const char* dot = std::strrchr(path, '.');
        const char* slash = std::strrchr(path, '/');
        if (!dot || (slash && dot < slash))
            return false;
        // Only the last extension counts, in either case: "a.tar.GZ" expands to "a.tar". With
        // another extension ok stays false and the call fails.
        if (StrCompareNoCase(dot, ".cab") == 0)
            ok = ExpandCabinet(path, &expanded);
        else if (StrCompareNoCase(dot, ".z") == 0 || StrCompareNoCase(dot, ".gz") == 0)
            ok = ExpandGzipFile(path, &expanded);
    }
    if (!ok)
        return false;
    // Adding 512 rounds to the nearest KB: 1535 bytes are traced as 1, 1536 as 2.
    TraceWrite("Expand - Expanded size: %u KB", static_cast<unsigned>((expanded + 512) / 1024));
    if (size)
        *size = expanded;
    return true;
}
