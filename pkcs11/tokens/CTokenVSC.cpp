/*
 * Serves a token kept in one file, or in memory alone when it has no path. The file's content is
 * held as an image, a fixed header followed by objects made of attribute records, while the object
 * store holds the same objects as entries that carry their index in that image. Loading reads and
 * checks the file and fills the store with the public objects; a login derives the session key
 * from the PIN, deciphers the private values and adds the private objects. A change takes the
 * token lock, then the file lock, brings the image up to the file's present state, edits it and
 * writes the file whole, putting the saved image back if that fails. Nested calls take both locks
 * again, so both must allow that. An empty path marks the memory-only token throughout.
 */
#include "pkcs11/tokens/CTokenVSC.h"

#include "der/crypto/Hmac.h"
#include "der/crypto/Protect.h"
#include "der/crypto/Rc4.h"
#include "der/crypto/Sha1.h"
#include "der/x509/CDerCert.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SoftTokenPosition.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/Pkcs12Import.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/SoftTokenSettingRows.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace rows = softtoken_settings;

// Format version written into a fresh image. A file with a higher major number is refused by
// LoadTokenFile and ReadReplacedFile; an equal or lower one is accepted.
constexpr uint8_t kVersionMajor = 6;
constexpr uint8_t kVersionMinor = 9;
// Iteration count of a fresh header, stored high byte first: 0x2000 (8192) becomes the bytes 0x20
// and 0x00.
constexpr uint16_t kNewIterations = 0x2000;
// Floor for the count read from a file: a header that holds 0 derives with 2000 rounds, one that
// holds 8192 with 8192.
constexpr uint16_t kLeastIterations = 2000;
// A record starts with three big-endian 32-bit fields: attribute type, flags and value length. The
// value follows at once, without padding.
constexpr size_t kRecordHeader = 12;
// An object starts with one byte for its number of records and one that is non-zero for a private
// object; its records follow.
constexpr size_t kObjectHeader = 2;
// Top bit of the first word of a protected file; the other 31 bits hold the image length before
// padding. A plain image begins with its major version there, so the bit tells the two forms
// apart.
constexpr uint32_t kProtectedBit = 0x80000000u;
// Bit in a record's flags field: CryptSecrets works on the value of a record that has it, provided
// the object is private.
constexpr uint32_t kSecretFlag = 0x1;
// A file that exists but cannot be opened is tried again 10 times, 111 ms apart, so a load may
// take about 1.1 seconds longer while it holds its locks.
constexpr int kReadRetries = 10;
constexpr uint32_t kReadRetryWait = 111;
// Milliseconds for one wrong PIN at factor 1: three wrong PINs at factor 2 wait 3 * 2 * 99 = 594
// ms.
constexpr uint32_t kDelayUnit = 99;
constexpr size_t kReadStep = 0x4000;
// The handles walked to visit the store's entries, 129 in number with both ends. The range must
// cover what the store hands out: an entry outside it would keep an outdated image position after
// a removal or a refresh.
constexpr CK_OBJECT_HANDLE kFirstHandle = 0x10001;
constexpr CK_OBJECT_HANDLE kLastHandle = 0x10081;
// Label under which the data object with PIN limits, token flags, label and token number is found.
// With another text here, existing files would get a second such object.
constexpr char kTokenInfoLabel[] = "Soft Token Info";
// Label of the data object whose value is the UTC time until which the PIN is blocked.
constexpr char kBlockedDateLabel[] = "BlockedDate";
// "YYYYMMDDhhmmssZ".
constexpr size_t kTimeTextLength = 15;

// Works on bytes, so neither the host's byte order nor the alignment of p matters. The caller must
// know that four bytes are there.
uint32_t ReadBig32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Counterpart of ReadBig32; 0x8000000D is stored as the bytes 80 00 00 0D.
void WriteBig32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Types with the upper 16 of their 32 bits set belong to the module: 0xFFFF0001 is internal,
// 0x80000001 is not. They are left out when an object is written, and CheckFileImage refuses a
// file that holds one.
bool IsInternal(CK_ATTRIBUTE_TYPE type)
{
    return (type & 0xFFFF0000u) == 0xFFFF0000u;
}

// The preset of all ones keeps an object without a class from passing as CKO_DATA, whose value is
// 0.
CK_OBJECT_CLASS ReadClass(const CAttributes& set)
{
    CK_OBJECT_CLASS objectClass = ~CK_OBJECT_CLASS{0};
    set.GetUlong(CKA_CLASS, &objectClass);
    return objectClass;
}

// The CKA_ID of a set copied out under its lock, for a search of the store
// made without that lock: the store holds its own lock while it locks the
// objects it compares, so the set's lock is never held while the store's
// is taken.
CK_RV CopyId(const CAttributes& set, CBuffer& id)
{
    set.Lock();
    const void* value = set.GetValue(CKA_ID);
    // A set without CKA_ID gives an empty copy of length 0.
    const CK_RV rv = id.Assign(value, value ? set.GetLength(CKA_ID) : 0);
    set.Unlock();
    return rv;
}

// Gives 1 or 0 for the flag and -1 when it cannot be read, so a caller that compares with 1 treats
// a missing flag as not set.
int ReadFlag(const CAttributes& set, CK_ATTRIBUTE_TYPE type)
{
    bool value = false;
    return set.GetFlag(type, &value) ? (value ? 1 : 0) : -1;
}

// Collects the bits of the whole range before it judges them. A length of 0 gives true, which
// suits the padding check of an image whose length is a multiple of 8.
bool AllZero(const uint8_t* bytes, size_t length)
{
    uint8_t any = 0;
    for (size_t i = 0; i < length; ++i)
        any |= bytes[i];
    return any == 0;
}

// A data object's search pattern: class, token and label (and more).
CK_RV DataPattern(CAttributes& pattern, const char* label, bool modifiable)
{
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_BBOOL yes = CK_TRUE;
    CK_RV rv = pattern.Reset(4);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_CLASS, &dataClass, sizeof dataClass);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_TOKEN, &yes, 1);
    // For the token-info search the flag does double duty: a read-only object of the same label is
    // not matched, and the pattern later serves as the template of a new object, which must be
    // modifiable.
    if (rv == CKR_OK && modifiable)
        rv = pattern.SetValue(CKA_MODIFIABLE, &yes, 1);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label)));
    return rv;
}

// The part of a path after its last folder separator up to its first '.',
// at most 32 characters; empty when the path holds no folder.
std::string FileStem(const char* path)
{
    // The later of the two separators counts: "/tokens/card.v1.bin" gives "card", and a bare
    // "card.bin" gives an empty text.
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* start = slash > backslash ? slash : backslash;
    if (!start)
        return std::string();
    std::string name(start + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.resize(dot);
    // The stem becomes the token label, a field of 32 characters.
    if (name.size() > 32)
        name.resize(32);
    return name;
}

// Puts back the values of the attributes a failed change had set: those
// the object had before, and removes those it did not have.
void RestoreChangedValues(MyObject& object, CAttributes& values, const CAttributes& before)
{
    // Cursor of the walk: all ones means before the first attribute, and Next moves it on.
    CK_ULONG at = ~CK_ULONG{0};
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG flags;
    const void* value;
    CK_ULONG length;
    while (values.Next(&type, &flags, &value, &length, &at) == CKR_OK)
    {
        if (before.Has(type))
            object.CopyValue(type, before);
        else
            object.Remove(type);
    }
}

// Marks an object of an old image that has no counterpart in the new one.
constexpr size_t kGone = ~size_t{0};

// Fingerprint of an object's bytes, by which PairObjects finds the objects that did not change
// between two images.
std::array<uint8_t, 20> Sha1Digest(const uint8_t* bytes, size_t length)
{
    std::array<uint8_t, 20> out;
    Sha1Context sha;
    Sha1Init(sha);
    Sha1Update(sha, bytes, length);
    Sha1Final(sha, out.data());
    return out;
}

// The real sleep, used by Wait while no m_sleeper is set.
void DefaultSleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace

// Unload is named with its class because a destructor does not dispatch to a derived class anyway;
// it wipes the session key and the path.
CTokenVSC::~CTokenVSC()
{
    CTokenVSC::Unload();
}

// ---- Loading ------------------------------------------------------------------------------

CK_RV CTokenVSC::Load(CK_SLOT_ID slotId, const char* path)
{
    // A file that cannot be read does not make the load fail: LoadTokenFile leaves an empty,
    // write-protected token and the result is still CKR_OK. Errors come from a path that is too
    // long and from the generic initialisation.
    CriticalHold hold(m_lock);
    // The terminating NUL needs room too, so a path of exactly sizeof m_path characters is
    // refused. The test comes first, before anything of the token is changed.
    if (path && std::strlen(path) >= sizeof m_path)
    {
        TraceWrite("TokenVSC - Path of soft token too long");
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = Initialize(slotId);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenVSC - Generic initialization failed");
        return rv;
    }
    ReadPinFailureSettings();

    // The manufacturer is the company name up to its first ','.
    char company[33];
    StrCopyN(company, ProductIdentityCompanyName(), sizeof company - 1);
    if (char* comma = std::strchr(company, ','))
        *comma = 0;
    SetPaddedText(m_info.manufacturerID, sizeof m_info.manufacturerID, company);
    // Assigned rather than added, so that a write protection or login flag of an earlier load does
    // not outlive a Reinitialize.
    m_info.flags = CKF_RNG;

    if (!path)
        LoadSessionToken();
    else
        LoadTokenFile(path);
    return CKR_OK;
}

// If the global configuration cannot be opened, both settings keep the values they had.
// m_pinFailure is a packed number that RegisterPinFailure takes apart.
void CTokenVSC::ReadPinFailureSettings()
{
    CConfig config;
    if (config.OpenGlobal(0) == CKR_OK)
    {
        const CSettingsReader settings(&config);
        m_pinHistorySetting = settings.Number(rows::kPinHistory);
        m_pinFailure = static_cast<uint64_t>(settings.Number(rows::kPinFailure));
        config.Close(true);
    }
}

// The empty m_path set here is what the other methods test for: no file, no file lock, no image,
// and objects that live in the store alone.
void CTokenVSC::LoadSessionToken()
{
    m_path[0] = 0;
    SetPaddedText(m_info.model, sizeof m_info.model, "Virtual");
    SetPaddedText(m_info.label, sizeof m_info.label, "Virtual Token");
    TraceWrite("TokenVSC - Adding session token");
    // Ready for use as it is: no PIN, no login.
    m_info.flags |= CKF_TOKEN_INITIALIZED;
    m_info.hardwareVersion = CK_VERSION{kVersionMajor, kVersionMinor};
    m_info.firmwareVersion = CK_VERSION{kVersionMajor, kVersionMinor};
    m_publicLoaded = 1;
    // The module's own file version as four two-digit numbers.
    char version[32];
    HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
    SetPaddedText(m_info.serialNumber, sizeof m_info.serialNumber, version);
}

// The order matters: the version is looked at before LoadTokenInfo, which may write to the file,
// and the PIN comes last because its preparation depends on the flags byte that the token info
// supplies. Each failed step ends in RefuseTokenFile.
void CTokenVSC::LoadTokenFile(const char* path)
{
    SetPaddedText(m_info.model, sizeof m_info.model, "Soft Token");
    StrCopyN(m_path, path, sizeof m_path - 1);
    TraceWrite("TokenVSC - Adding %s", path);
    // Read (and a new token's information written) under the file's lock:
    // no writer is half-way, and two processes that start one new token
    // make one token-info object.
    CTokenFileLock fileLock(m_path);
    RemoveStaleCopies();
    bool failed = false;
    if (ReadFile() != CKR_OK)
    {
        TraceWrite("TokenVSC - Failed to read token from file");
        failed = true;
    }
    // A newer format is refused before anything could be written to it.
    else if (m_image.data[0] > kVersionMajor)
    {
        TraceWrite("TokenVSC - Not a soft token object, or illegal version");
        failed = true;
    }
    else if (LoadTokenInfo() != CKR_OK)
    {
        // A new token lands here too when its info object cannot be written, for instance in a
        // folder that takes no files.
        TraceWrite("TokenVSC - Failed to load token info object");
        failed = true;
    }
    if (failed)
    {
        RefuseTokenFile();
        return;
    }
    // PKCS#11 applications use only tokens that say they are initialised:
    // a readable token file is.
    m_info.flags |= CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    // Asked once per load for the flag that applications see; WriteFile asks again before it
    // writes.
    if (!IsFileWritable())
    {
        TraceWrite("TokenVSC - File '%s' is read-only, will be write protected", m_path);
        m_info.flags |= CKF_WRITE_PROTECTED;
    }
    // Applications see the format version of the file, not the version this module would write.
    m_info.hardwareVersion = CK_VERSION{m_image.data[0], m_image.data[1]};
    m_info.firmwareVersion = m_info.hardwareVersion;
    // May replace the configured company name by the organization in the token's certificate.
    UpdateManufacturer();
    LoginWithDefaultPin();
}

// An empty image together with the write-protected flag is the mark of a refused file; InitToken
// recognises it by these two and leaves the file alone.
void CTokenVSC::RefuseTokenFile()
{
    TraceWrite("TokenVSC - Token error, will be write protected");
    m_info.flags |= CKF_WRITE_PROTECTED;
    // Nothing of a file that was refused is served: no objects, no PIN.
    m_objects.Clear(false);
    m_image.Free();
    m_decoded = 0;
    m_publicLoaded = 0;
    m_privateLoaded = 0;
}

void CTokenVSC::LoginWithDefaultPin()
{
    // A token whose PIN is the configured default PIN needs no PIN.
    if (AllZero(m_image.data + kSaltOffset, kSaltSize))
        return;
    // Beyond this point the token has a PIN. With an all-zero salt, Login would have made the
    // default PIN the user PIN.
    CBuffer pin;
    uint8_t verifier[kVerifierSize];
    // The verifier is compared before Login is called: a direct Login would count a wrong PIN at
    // every load of a token that has a PIN of its own.
    if (DefaultPin(pin) && pin.length && PinVerifier(pin.data, pin.length, verifier) &&
        SecureEqual(verifier, m_image.data + kVerifierOffset, kVerifierSize))
    {
        TraceWrite("TokenVSC - Default pin used, login");
        // The mark for a login that no application asked for: GetTokenInfo then reports that no
        // login is required, and IsLoggedIn gives this login up when an application brings a PIN.
        m_defaultLogin = Login(CKU_USER, pin) == CKR_OK;
    }
    SecureWipe(verifier, sizeof verifier);
}

const char* CTokenVSC::GetFilePath()
{
    return m_path;
}

// True with an empty buffer means that no default PIN is configured, so callers must look at the
// length too. False means that the configuration could not be opened or the copy failed.
bool CTokenVSC::DefaultPin(CBuffer& out)
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    char text[rows::kDefaultPin.room];
    CSettingsReader(&config).Text(rows::kDefaultPin, text, sizeof text);
    config.Close(true);
    const bool done = out.Assign(text, std::strlen(text)) == CKR_OK;
    SecureWipe(text, sizeof text);
    return done;
}

// The image of a token whose file does not exist yet: no objects, and an all-zero salt, which
// stands for "no PIN set" everywhere in this class.
CK_RV CTokenVSC::FreshImage()
{
    CK_RV rv = m_image.Resize(kHeaderSize);
    if (rv != CKR_OK)
        return rv;
    std::memset(m_image.data, 0, kHeaderSize);
    m_image.data[0] = kVersionMajor;
    m_image.data[1] = kVersionMinor;
    m_image.data[kIterationsOffset] = static_cast<uint8_t>(kNewIterations >> 8);
    m_image.data[kIterationsOffset + 1] = static_cast<uint8_t>(kNewIterations & 0xFF);
    m_decoded = 0;
    return CKR_OK;
}

// ---- The file -----------------------------------------------------------------------------

uint64_t CTokenVSC::FileStamp() const
{
    // A number that changes when the file is replaced, touched or resized; 0 means that there is
    // no path or that the file cannot be examined.
    struct stat info;
    if (!m_path[0] || stat(m_path, &info) != 0)
        return 0;
    // The file is replaced by a rename at every write, so its identity
    // changes even where the clock's resolution does not show the change.
    const uint64_t time = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<uint64_t>(info.st_mtim.tv_nsec);
    // The multiplication spreads a small inode number over all 64 bits, so that a change in it is
    // unlikely to cancel out a change of the time or the size in the exclusive or.
    const uint64_t stamp = time ^ (static_cast<uint64_t>(info.st_ino) * 0x9E3779B97F4A7C15ull) ^
                           static_cast<uint64_t>(info.st_size);
    // 0 is taken for "no file", so a stamp that happens to come out as 0 is given as 1.
    return stamp ? stamp : 1;
}

// Leaves either a plain, checked image, the fresh image when there is no file, or an empty image
// and an error. m_decoded is 0 afterwards: private values are still enciphered.
CK_RV CTokenVSC::ReadFile()
{
    m_image.Free();
    m_decoded = 0;
    // Taken before the file is opened: a write of another process after
    // this point is seen by the next change check.
    m_fileTime = FileStamp();
    FILE* file = std::fopen(m_path, "rb");
    // Waits only while the file is there, since a missing file is an answer and not a hindrance.
    for (int retry = 0; !file && retry < kReadRetries && HelperFileExists(m_path); ++retry)
    {
        TraceWrite("TokenVSC - Unable to read existing file, will retry...");
        Wait(kReadRetryWait);
        file = std::fopen(m_path, "rb");
    }
    // Existence is asked once more: a file that vanished during the retries is treated like one
    // that was missing from the start.
    if (!file && HelperFileExists(m_path))
        return CKR_DEVICE_ERROR;
    const bool opened = file != nullptr;
    if (file)
    {
        bool readError = false;
        for (;;)
        {
            // Grows the image by one step and cuts it back to what was read. A file of exactly
            // 0x4000 bytes takes a second round, which reads 0 bytes and ends the loop.
            const uint64_t at = m_image.length;
            if (m_image.Resize(at + kReadStep) != CKR_OK)
            {
                std::fclose(file);
                m_image.Free();
                return CKR_HOST_MEMORY;
            }
            const size_t got = std::fread(m_image.data + at, 1, kReadStep, file);
            m_image.Resize(at + got);
            if (got < kReadStep)
            {
                // A short read is either the end of the file or an error, and ferror tells which.
                readError = std::ferror(file) != 0;
                break;
            }
        }
        std::fclose(file);
        if (readError)
        {
            m_image.Free();
            return CKR_DEVICE_ERROR;
        }
    }
    if (!opened)
        return FreshImage();
    return AcceptFileImage();
}

// Turns the raw bytes of the file into a plain image and checks it. UnprotectImage leaves a plain
// image as it is and reports damage through failed alone, so its return value is not needed here.
CK_RV CTokenVSC::AcceptFileImage()
{
    m_decoded = 0;
    // Only a missing file is a new token: an empty one is damaged.
    bool failed = !m_image.length;
    if (failed)
        TraceWrite("TokenVSC - Token file damaged (empty file)");
    else
        UnprotectImage(m_image, &failed);
    // A file too short for a header is damaged, not new: it is kept.
    if (!failed && m_image.length < kHeaderSize)
    {
        TraceWrite("TokenVSC - Token file damaged (no header)");
        failed = true;
    }
    // A newer format is judged by the version check of the caller.
    if (!failed && m_image.data[0] <= kVersionMajor && !CheckFileImage())
        failed = true;
    if (failed)
    {
        m_image.Free();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Writes the whole image. The private values are enciphered first, so m_decoded is 0 afterwards,
// also when the write itself fails; callers therefore save the image and m_decoded beforehand and
// put both back.
CK_RV CTokenVSC::WriteFile()
{
    if (!m_path[0] || !m_image.length)
        return CKR_DEVICE_ERROR;
    if ((m_info.flags & CKF_WRITE_PROTECTED) || !IsFileWritable())
    {
        TraceWrite("TokenVSC - Token is write protected");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    if (m_decoded)
    {
        const CK_RV rv = EncodeImage(m_sessionKey);
        if (rv != CKR_OK)
        {
            TraceWrite("TokenVSC - Failed to encode token");
            return rv;
        }
    }
    // Protection is applied to a copy, so that the image in memory keeps its plain layout for the
    // next span walk.
    CBuffer copy;
    if (copy.Assign(m_image.data, m_image.length) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (!ProtectImage(copy) && copy.Assign(m_image.data, m_image.length) != CKR_OK)
        return CKR_HOST_MEMORY;

    // The new content goes to a file of its own beside the token file, is
    // flushed to the disk and renamed over the token file: a crash leaves
    // the old or the new token, never a part of one.
    std::string temporary;
    try
    {
        // For a token "/t/a.stk" and process 4711 this gives "/t/a.stk.~4711-" and six characters
        // filled in by mkstemp. RemoveStaleCopies parses this form, so the two must change
        // together.
        temporary = std::string(m_path) + ".~" + std::to_string(getpid()) + "-XXXXXX";
    }
    catch (...)
    {
        return CKR_HOST_MEMORY;
    }
    // A full disk is no write protection: the token could take the change
    // once there is room again.
    auto failure = [](int error)
    {
        return error == ENOSPC || error == EDQUOT || error == EFBIG ? CKR_DEVICE_MEMORY
                                                                    : CKR_TOKEN_WRITE_PROTECTED;
    };
    // The old file's mode is read now, because the rename below takes the old file away.
    struct stat replaced;
    const bool replacing = stat(m_path, &replaced) == 0;
    // mkstemp creates the file for the owner alone and under a name that did not exist.
    int fd = mkstemp(&temporary[0]);
    if (fd < 0 && errno == ENOENT)
    {
        // The soft-token folder of a new user.
        std::string folder(m_path);
        const size_t slash = folder.rfind('/');
        if (slash != std::string::npos && slash > 0)
        {
            // Only the last folder of the path is made; if its parent is missing too, the write
            // fails.
            folder.resize(slash);
            if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
            {
                // The first attempt may have changed the six characters, and mkstemp demands that
                // they are X.
                temporary.replace(temporary.size() - 6, 6, "XXXXXX");
                fd = mkstemp(&temporary[0]);
            }
        }
    }
    if (fd < 0)
    {
        // Kept before the trace call, which may change errno.
        const int error = errno;
        TraceWrite("TokenVSC - Failed to open file for writing");
        return failure(error);
    }
    // The new file keeps the access the old one had (a file shared with a
    // group stays shared).
    if (replacing)
        fchmod(fd, replaced.st_mode & 0777);
    int error = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and a count of 0 becomes EIO so that the loop cannot run
    // forever.
    for (uint64_t at = 0; !error && at < copy.length;)
    {
        const ssize_t count = write(fd, copy.data + at, copy.length - at);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            error = count < 0 ? errno : EIO;
        else
            at += static_cast<uint64_t>(count);
    }
    // The data must be on the disk before the rename; otherwise a crash could leave the token's
    // name on a file whose content never arrived.
    if (!error && fsync(fd) != 0)
        error = errno;
    // Some write errors show up only at close; an error found earlier is kept.
    if (close(fd) != 0 && !error)
        error = errno;
    // Within one folder the rename replaces the token file in a single step, so a reader sees
    // either the old or the new file.
    if (!error && rename(temporary.c_str(), m_path) != 0)
        error = errno;
    if (error)
    {
        // The copy is of no use without the rename and would otherwise stay beside the token file.
        unlink(temporary.c_str());
        TraceWrite("TokenVSC - Failed to write token file (%s)", std::strerror(error));
        return failure(error);
    }
    // The own write is no change of another process.
    m_fileTime = FileStamp();
    return CKR_OK;
}

// Has a side effect besides the key: m_protect becomes true when the configuration names a product
// id, and AddObject looks at it. As each protected read and each write comes through here, the
// value follows the configuration.
bool CTokenVSC::GetFileKey(uint8_t* key)
{
    char productId[kHelperMaxPath] = {};
    HelperSoftTokenSection(nullptr, 0, productId, sizeof productId);
    m_protect = productId[0] != 0;
    return HelperProtectDeriveKey(productId, std::strlen(productId), key, kFileKeySize, true);
}

// Output is one word with the protected bit and the true length, then the enciphered image padded
// with zeros to a multiple of 8. An image of 13 bytes has (13 + 7) / 8 * 8 = 16 padded bytes, a
// first word of 0x8000000D and a total of 20 bytes. On failure block is unchanged.
bool CTokenVSC::ProtectImage(CBuffer& block)
{
    const uint64_t length = block.length;
    // The length shares its word with the protected bit, so it must fit into 31 bits.
    if (length == 0 || length > 0x7FFFFFFFu)
        return false;
    uint8_t key[kFileKeySize];
    if (!GetFileKey(key))
        return false;
    const uint64_t padded = (length + 7) / 8 * 8;
    CBuffer out;
    bool done = out.Resize(4 + padded) == CKR_OK;
    if (done)
    {
        WriteBig32(out.data, kProtectedBit | static_cast<uint32_t>(length));
        std::memcpy(out.data + 4, block.data, length);
        std::memset(out.data + 4 + length, 0, padded - length);
        done = HelperProtectBuffer(true, key, sizeof key, out.data + 4, padded, true);
    }
    SecureWipe(key, sizeof key);
    if (done)
        block = std::move(out);
    return done;
}

// There are three outcomes: true for a block that is now plain; false with failed clear for a
// block that was not protected and is untouched; false with failed set for a damaged one.
bool CTokenVSC::UnprotectImage(CBuffer& block, bool* failed)
{
    if (failed)
        *failed = false;
    if (block.length < 4 || !(block.data[0] & 0x80))
        return false;
    // A length of 0, or a block too short for the length it claims, is not taken for a protected
    // image; the checks for plain images then judge it.
    const uint32_t length = ReadBig32(block.data) & ~kProtectedBit;
    const uint64_t padded = (uint64_t{length} + 7) / 8 * 8;
    if (length == 0 || block.length - 4 < padded)
        return false;
    // The size must match exactly: for a length of 13 the block has 4 + 16 = 20 bytes, and 21
    // bytes count as damage.
    if (block.length - 4 != padded)
    {
        TraceWrite("TokenVSC - Token file damaged (bytes after the protected image)");
        if (failed)
            *failed = true;
        return false;
    }
    uint8_t key[kFileKeySize];
    bool done = GetFileKey(key) && HelperProtectBuffer(false, key, sizeof key, block.data + 4, padded, true);
    SecureWipe(key, sizeof key);
    // The cipher has no check of its own; the zero bytes that fill the last
    // block are the one the format gives.
    if (done && !AllZero(block.data + 4 + length, padded - length))
    {
        TraceWrite("TokenVSC - Token file damaged (last block)");
        done = false;
    }
    if (done)
    {
        // Source and target overlap, hence memmove. The bytes behind the moved image still hold
        // the end of the plain text and are wiped before the buffer is cut.
        std::memmove(block.data, block.data + 4, length);
        SecureWipe(block.data + length, block.length - length);
        done = block.Resize(length) == CKR_OK;
    }
    if (!done && failed)
        *failed = true;
    return done;
}

// The token counts as removed when its file is gone and also when the local configuration no
// longer lists its path. A configuration that cannot be opened has the same result as a list
// without the path.
bool CTokenVSC::IsFileRemoved()
{
    if (!HelperFileExists(m_path))
    {
        TraceWrite("TokenVSC - Soft token file missing");
        return true;
    }
    CConfig local;
    if (local.OpenLocal(0, false) == CKR_OK)
    {
        char registered[kHelperMaxPath];
        for (int position = 1;
             position <= 100 && HelperGetSoftTokenPosition(local, position, registered, sizeof registered);
             ++position)
            if (StrCompareNoCase(registered, m_path) == 0)
                return false;
    }
    TraceWrite("TokenVSC - Soft token removed from configuration");
    return true;
}

// Compares the file's stamp with the one last seen and reloads the token on a difference, which
// also ends the login. While the image is empty, as after a refusal, an existing file is read
// again at each call; that is how a repaired file comes into use.
bool CTokenVSC::HasChanged()
{
    CriticalHold hold(m_lock);
    if (!m_path[0])
        return false;
    const bool exists = HelperFileExists(m_path);
    if (m_image.length && !exists)
        TraceWrite("TokenVSC - File '%s' removed", m_path);
    else if (m_image.length)
    {
        // 0 means that the file vanished since the existence test; the next call reports that.
        const uint64_t stamp = FileStamp();
        if (stamp == 0)
            return false;
        // A stored stamp of 0 means that no file had been seen yet. The new stamp is then taken
        // over without calling it a change.
        const bool changed = m_fileTime != 0 && stamp != m_fileTime;
        m_fileTime = stamp;
        if (!changed)
            return false;
        TraceWrite("TokenVSC - File '%s' updated", m_path);
    }
    else if (exists)
        TraceWrite("TokenVSC - File '%s' created", m_path);
    else
        return false;
    // The change is reported whatever the reload gives; a failed reload shows in the state of the
    // token.
    Reinitialize();
    return true;
}

// Unloads and loads the token under the same path and slot, so the login and the objects' handles
// do not survive. RefreshImage is the gentler way, which keeps both where it can.
CK_RV CTokenVSC::Reinitialize()
{
    CriticalHold hold(m_lock);
    if (!m_path[0])
        return CKR_OK;
    if (IsFileRemoved())
    {
        TraceWrite("TokenVSC - File '%s' removed", m_path);
        return CKR_TOKEN_NOT_PRESENT;
    }
    // Unload wipes m_path, so the path has to be copied first.
    char path[sizeof m_path];
    std::memcpy(path, m_path, sizeof path);
    const CK_SLOT_ID slotId = m_slotId;
    Unload();
    const CK_RV rv = Load(slotId, path);
    if (rv != CKR_OK)
        TraceWrite("TokenVSC - Reinitialize failed");
    return rv;
}

// ---- Files shared by processes ---------------------------------------------------------

bool CTokenVSC::IsFileWritable() const
{
    // Two things must hold: an existing file has some write bit and is writable for the effective
    // user, and the folder accepts new files. The bits are tested separately because for root
    // faccessat grants writing even where no write bit is set.
    struct stat status;
    if (stat(m_path, &status) == 0 && S_ISREG(status.st_mode) &&
        ((status.st_mode & 0222) == 0 || faccessat(AT_FDCWD, m_path, W_OK, AT_EACCESS) != 0))
        return false;
    // The file is replaced by a rename: the folder must take a new file.  A
    // missing folder is made at the first write.
    std::string folder(m_path);
    const size_t slash = folder.rfind('/');
    // "card.stk" gives ".", "/card.stk" gives "/" and "/a/card.stk" gives "/a".
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash ? slash : 1);
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// Clears away the temporary files of writers that ended before their rename. LoadTokenFile calls
// it after asking for the file lock.
void CTokenVSC::RemoveStaleCopies()
{
    const char* slash = std::strrchr(m_path, '/');
    const std::string folder =
        slash ? std::string(m_path, slash == m_path ? 1 : static_cast<size_t>(slash - m_path)) : ".";
    const std::string prefix = std::string(slash ? slash + 1 : m_path) + ".~";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    const int folderFd = dirfd(dir);
    const uid_t user = geteuid();
    while (const dirent* entry = readdir(dir))
    {
        // "<file>.~<pid>-XXXXXX", the name WriteFile gives its copies.
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char* digits = name + prefix.size();
        const char* end = digits;
        while (std::isdigit(static_cast<unsigned char>(*end)))
            ++end;
        // One to nine digits, a dash and six letters or digits: the limit of nine keeps the
        // process number inside the range of pid_t, and other files whose names merely begin alike
        // are passed over.
        if (end == digits || end - digits > 9 || *end != '-' || std::strlen(end + 1) != 6 ||
            !std::all_of(end + 1, end + 7,
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            continue;
        const long pid = std::strtol(digits, nullptr, 10);
        // A running process may still be writing it; a process of another
        // user answers EPERM and is running too.
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat status;
        // Examined relative to the opened folder and without following a link, so that the entry
        // itself is judged. What remains for deletion is a regular file of the effective user.
        if (fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != user)
            continue;
        if (unlinkat(folderFd, name, 0) == 0)
            TraceWrite("TokenVSC - Removed '%s' of a writer that no longer runs", name);
    }
    closedir(dir);
}

// File changes go through here before they touch the image. The refresh makes the change apply to
// the file's present content; without it, the write would undo what another process stored
// meanwhile. It can drop entries and shift positions, so handles are looked up and positions read
// after this call.
CK_RV CTokenVSC::BeginFileChange(const CTokenFileLock& fileLock)
{
    if (!m_path[0])
        return CKR_OK;
    if (!fileLock.IsHeld())
    {
        TraceWrite("TokenVSC - Failed to lock file '%s'", m_path);
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    return RefreshImage();
}

// Lists the place of each object in image order, so that the index in spans is the object's
// position. False means that an object reaches beyond the image; spans then holds those before it.
bool CTokenVSC::ImageSpans(std::vector<ObjectSpan>& spans) const
{
    spans.clear();
    const CK_ULONG count = ImageObjectCount();
    // An empty span at the end of the header: offset plus size gives the start of the first
    // object, so the first step needs no special case. The other walks start the same way.
    ObjectSpan span{kHeaderSize, 0, 0, false};
    for (CK_ULONG position = 0; position < count; ++position)
    {
        if (!NextSpan(span.offset + span.size, &span))
            return false;
        spans.push_back(span);
    }
    return true;
}

// Fills an entry from its bytes in the image and adds two internal attributes, its position and
// the token's path with the NUL. For a private object the image must be decoded, or the entry
// would get enciphered values.
CK_RV CTokenVSC::FillLoadedObject(MyObject& object, const ObjectSpan& span, CK_ULONG position)
{
    CK_RV rv = object.SetAttributes(span.records, m_image.data + span.offset + kObjectHeader,
                                    span.size - kObjectHeader);
    if (rv == CKR_OK)
        rv = object.SetValue(kPositionAttribute, &position, sizeof position);
    if (rv == CKR_OK)
        rv = object.SetValue(kPathAttribute, m_path, static_cast<CK_ULONG>(std::strlen(m_path) + 1));
    return rv;
}

// Takes over a file replaced by another process without a reload: objects found again keep their
// handles, which sessions may be holding. An unchanged file costs one stat or two and returns at
// once.
CK_RV CTokenVSC::RefreshImage()
{
    bool replaced = false;
    CK_RV rv = CheckFileReplaced(&replaced);
    if (rv != CKR_OK || !replaced)
        return rv;
    CBuffer old;
    uint8_t oldDecoded = 0;
    std::vector<ObjectSpan> fresh;
    rv = ReadReplacedFile(old, &oldDecoded, fresh);
    if (rv != CKR_OK)
        return rv;
    // Comes after the new file was read, because that step may have ended the login, which decides
    // in what form the old values are compared.
    const std::vector<ObjectSpan> before = ComparableSpans(old, oldDecoded);
    std::vector<uint8_t> changed;
    const std::vector<size_t> target = PairObjects(old, before, m_image, fresh, changed);
    return FollowFileInStore(before.size(), fresh, target, changed);
}

// Leaves m_fileTime alone, so that a reading that fails afterwards is tried again; ReadFile sets
// it.
CK_RV CTokenVSC::CheckFileReplaced(bool* replaced)
{
    *replaced = false;
    if (!m_path[0] || !m_image.length)
        return CKR_OK;
    struct stat status;
    if (stat(m_path, &status) != 0)
    {
        // A missing file is an error only if it was there before: m_fileTime is 0 for a new token
        // until its first write.
        if (errno != ENOENT || m_fileTime == 0)
            return CKR_OK; // not written yet, or not to be examined (the write tells)
        TraceWrite("TokenVSC - File '%s' removed", m_path);
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!S_ISREG(status.st_mode))
    {
        TraceWrite("TokenVSC - File '%s' is not a file", m_path);
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    if (FileStamp() == m_fileTime)
        return CKR_OK;
    TraceWrite("TokenVSC - File '%s' updated, read again", m_path);
    *replaced = true;
    return CKR_OK;
}

// Swaps the new image in. If it cannot be read, has a newer format or does not decode, the old
// image, its state and its stamp go back, so the token works on with what it had and the next
// check sees the change again.
CK_RV CTokenVSC::ReadReplacedFile(CBuffer& old, uint8_t* oldDecoded, std::vector<ObjectSpan>& fresh)
{
    old = std::move(m_image);
    *oldDecoded = m_decoded;
    const uint64_t oldTime = m_fileTime;
    CK_RV rv = ReadFile();
    // The spans are taken before decoding and stay valid after it, because the stream cipher
    // changes bytes but no lengths.
    if (rv == CKR_OK && (m_image.data[0] > kVersionMajor || !ImageSpans(fresh)))
        rv = CKR_DEVICE_ERROR;
    // The session key holds while the PIN's salt, verifier and iterations do.
    const bool samePin = rv == CKR_OK && std::memcmp(old.data + kSaltOffset, m_image.data + kSaltOffset,
                                                     kIterationsOffset + 2 - kSaltOffset) == 0;
    if (rv == CKR_OK && m_loggedIn && samePin)
        rv = DecodeImage(m_sessionKey);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenVSC - Failed to read token from file");
        m_image = std::move(old);
        m_decoded = *oldDecoded;
        m_fileTime = oldTime;
        return rv;
    }
    // The session key belongs to the old PIN and does not fit the new image. That image is still
    // enciphered, so m_decoded is 0 and the logout does not run the old key over it.
    if (m_loggedIn && !samePin)
    {
        TraceWrite("TokenVSC - Pin changed by another process, logout");
        LogoutLocked();
    }
    return CKR_OK;
}

std::vector<CTokenVSC::ObjectSpan> CTokenVSC::ComparableSpans(CBuffer& old, uint8_t oldDecoded)
{
    // The old image in the same form as the new one: private values in
    // plain text while logged in (their bytes then compare), else as stored.
    std::vector<ObjectSpan> before;
    // CryptSecrets and ImageSpans work on m_image, so the old image takes its place until the
    // second swap. m_decoded still describes the new image meanwhile; nothing that consults it may
    // be called in between.
    std::swap(m_image, old);
    if (m_loggedIn && !oldDecoded)
        CryptSecrets(m_sessionKey);
    if (!ImageSpans(before))
        before.clear();
    std::swap(m_image, old);
    return before;
}

// Gives the raw bytes of the CKA_CLASS value, empty when there is none, so two objects without a
// class compare as equal. Sizes are not checked again: the span must come from an image that was
// walked successfully.
std::vector<uint8_t> CTokenVSC::SpanClass(const CBuffer& image, const ObjectSpan& span)
{
    size_t offset = span.offset + kObjectHeader;
    for (uint32_t r = 0; r < span.records; ++r)
    {
        const uint32_t size = ReadBig32(image.data + offset + 8);
        if (ReadBig32(image.data + offset) == CKA_CLASS)
            return std::vector<uint8_t>(image.data + offset + kRecordHeader,
                                        image.data + offset + kRecordHeader + size);
        offset += kRecordHeader + size;
    }
    return std::vector<uint8_t>();
}

// Gives for each old object its index in the new image, or kGone; changed marks those whose
// content differs. From old A B C and new A B' C D come the targets 0, 1, 2, with B marked as
// changed and D left for the caller as new.
std::vector<size_t> CTokenVSC::PairObjects(const CBuffer& old, const std::vector<ObjectSpan>& before,
                                           const CBuffer& image, const std::vector<ObjectSpan>& fresh,
                                           std::vector<uint8_t>& changed)
{
    std::vector<std::array<uint8_t, 20>> oldDigests;
    std::vector<std::array<uint8_t, 20>> newDigests;
    for (const ObjectSpan& span : before)
        oldDigests.push_back(Sha1Digest(old.data + span.offset, span.size));
    for (const ObjectSpan& span : fresh)
        newDigests.push_back(Sha1Digest(image.data + span.offset, span.size));

    // Objects are only ever appended, cut out or changed in place, so the
    // old and new lists keep their order: their longest common subsequence
    // pairs the objects that stayed as they were.
    const size_t n = before.size();
    const size_t m = fresh.size();
    // Cell (i, j) holds the length of the longest common subsequence of the old objects from i and
    // the new ones from j. The last row and column stay 0 as the end of the recursion. Object
    // counts come from one byte, so 16 bits are enough.
    std::vector<uint16_t> common((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint16_t& { return common[i * (m + 1) + j]; };
    auto same = [&](size_t i, size_t j)
    { return before[i].size == fresh[j].size && oldDigests[i] == newDigests[j]; };
    // Filled from the end, so that the walk below can go forward and read from each cell which way
    // loses nothing.
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            at(i, j) = same(i, j) ? static_cast<uint16_t>(at(i + 1, j + 1) + 1)
                                  : std::max(at(i + 1, j), at(i, j + 1));
    std::vector<size_t> target(n, kGone);
    changed.assign(n, 0);
    // Between two unchanged objects nothing can have been added: as many
    // objects on both sides are the same objects changed in place (when
    // their class and privacy agree).  After the last unchanged object new
    // ones may follow, and there no pairing is safe.
    auto pairGap = [&](size_t oldFrom, size_t oldTo, size_t newFrom, size_t newTo)
    {
        // With different numbers on the two sides something was cut out, and nothing tells which
        // objects remain; they all keep kGone.
        if (oldTo - oldFrom != newTo - newFrom)
            return;
        for (size_t k = 0; k < oldTo - oldFrom; ++k)
        {
            const ObjectSpan& was = before[oldFrom + k];
            const ObjectSpan& is = fresh[newFrom + k];
            if (was.isPrivate == is.isPrivate && SpanClass(old, was) == SpanClass(image, is))
            {
                target[oldFrom + k] = newFrom + k;
                changed[oldFrom + k] = 1;
            }
        }
    };
    size_t i = 0;
    size_t j = 0;
    size_t gapOld = 0;
    size_t gapNew = 0;
    // Follows the table from the start. Each common object closes a gap, whose members pairGap
    // then tries to match. The gap after the last common object is left alone: old A B against new
    // A B' gives B as gone and B' as new.
    while (i < n && j < m)
    {
        if (same(i, j) && at(i, j) == at(i + 1, j + 1) + 1)
        {
            pairGap(gapOld, i, gapNew, j);
            target[i] = j;
            gapOld = ++i;
            gapNew = ++j;
        }
        else if (at(i + 1, j) >= at(i, j + 1))
            ++i;
        else
            ++j;
    }
    return target;
}

// Loads the object into a throwaway entry so that its attributes are read in the usual way; the
// position 0 given here has no meaning.
bool CTokenVSC::IsTokenInfoSpan(const ObjectSpan& span)
{
    MyObject probe;
    return FillLoadedObject(probe, span, 0) == CKR_OK && ReadClass(probe) == CKO_DATA &&
           probe.Equals(CKA_LABEL, kTokenInfoLabel, sizeof kTokenInfoLabel - 1);
}

// Brings the store in line with the new image; n is the number of old objects. Paired entries keep
// their handle, the others are removed, and objects without an entry are added. Afterwards the
// position stored in an entry is again its index in the image.
CK_RV CTokenVSC::FollowFileInStore(size_t n, const std::vector<ObjectSpan>& fresh,
                                   const std::vector<size_t>& target, const std::vector<uint8_t>& changed)
{
    const size_t m = fresh.size();
    std::vector<uint8_t> kept(m, 0);
    size_t moved = 0;
    size_t gone = 0;
    size_t added = 0;
    bool infoChanged = false;
    for (CK_OBJECT_HANDLE handle = kFirstHandle; handle <= kLastHandle; ++handle)
    {
        MyObject* entry = m_objects.Get(handle);
        if (!entry)
            continue;
        CK_ULONG position = 0;
        // An entry without a position, or with one beyond the old list, cannot be traced to the
        // file and is removed.
        size_t to = ObjectPosition(*entry, &position) && position < n ? target[position] : kGone;
        if (to != kGone && changed[position])
        {
            infoChanged = infoChanged || IsTokenInfoSpan(fresh[to]);
            if (FillLoadedObject(*entry, fresh[to], to) != CKR_OK)
                to = kGone;
        }
        else if (to != kGone)
        {
            // The content is the same, so only the position needs renewing.
            const CK_ULONG now = to;
            if (now != position)
                ++moved;
            entry->SetValue(kPositionAttribute, &now, sizeof now);
        }
        // The reference from Get is given back before a possible Remove.
        m_objects.Release(handle);
        if (to == kGone)
        {
            m_objects.Remove(handle);
            ++gone;
        }
        else
            kept[to] = 1;
    }
    // The file's other objects enter the store as LoadObjects would have
    // loaded them.
    for (size_t k = 0; k < m; ++k)
    {
        // Objects of a kind that is not loaded yet are left to LoadObjects; adding them here would
        // bring them into the store twice.
        if (kept[k] || !(fresh[k].isPrivate ? m_privateLoaded : m_publicLoaded))
            continue;
        auto* object = new (std::nothrow) MyObject();
        if (!object)
            return CKR_HOST_MEMORY;
        // One object that cannot be filled is left out, and the rest still load.
        if (FillLoadedObject(*object, fresh[k], k) != CKR_OK)
        {
            TraceWrite("TokenVSC - Failed to initialize object");
            delete object;
            continue;
        }
        infoChanged = infoChanged || IsTokenInfoSpan(fresh[k]);
        m_objects.Add(object, nullptr);
        ++added;
    }
    TraceWrite("TokenVSC - %u objects moved, %u gone, %u new", static_cast<unsigned>(moved),
               static_cast<unsigned>(gone), static_cast<unsigned>(added));
    // PIN limits, flags, label and serial number were copied from that object into the token and
    // must follow it.
    if (infoChanged)
        LoadTokenInfoObject();
    return CKR_OK;
}

// Returns the token to the state before Load. The wiped path makes it look like the memory-only
// token until the next Load, and the session key does not stay in memory.
CK_RV CTokenVSC::Unload()
{
    CriticalHold hold(m_lock);
    CToken::Unload();
    m_image.Free();
    m_pending.Free();
    m_loggedIn = 0;
    m_defaultLogin = 0;
    m_decoded = 0;
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    m_fileTime = 0;
    SecureWipe(m_path, sizeof m_path);
    SecureWipe(m_sessionKey, sizeof m_sessionKey);
    return CKR_OK;
}

// There is no reader that could be empty. A deleted file is noticed by HasChanged, Reinitialize
// and the refresh before a change.
bool CTokenVSC::IsTokenPresent(bool)
{
    return true;
}

// Resets the token by deleting its file, after the PIN was proved if there is one. The label
// argument is not used. The memory-only token has nothing to reset and answers CKR_OK.
CK_RV CTokenVSC::InitToken(const CBuffer& soPin, const CBuffer&)
{
    CriticalHold hold(m_lock);
    if (!m_path[0])
        return CKR_OK;
    // A file that was refused is kept for whoever can repair it.
    if (!m_image.length && (m_info.flags & CKF_WRITE_PROTECTED))
    {
        TraceWrite("TokenVSC - Token file refused, not removed");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    CTokenFileLock fileLock(m_path);
    if (const CK_RV rv = BeginFileChange(fileLock); rv != CKR_OK)
        return rv;
    // Asked before the PIN, so that a token that cannot be reset anyway does not count a wrong
    // one.
    if (!IsFileWritable())
    {
        TraceWrite("TokenVSC - Token is write protected");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    // The token has one PIN: a token that has one is reset only by whoever
    // knows it.  Wrong PINs count as at a login.
    if (m_image.length >= kHeaderSize && !AllZero(m_image.data + kSaltOffset, kSaltSize))
    {
        if (IsPinBlocked())
        {
            TraceWrite("TokenVSC - Pin already blocked");
            return CKR_PIN_LOCKED;
        }
        CBuffer pin;
        uint8_t verifier[kVerifierSize];
        CK_RV rv = PreparePin(soPin, pin);
        if (rv != CKR_OK)
            return rv;
        if (!PinVerifier(pin.data, pin.length, verifier))
            return CKR_DEVICE_ERROR;
        const bool matches = SecureEqual(verifier, m_image.data + kVerifierOffset, kVerifierSize);
        SecureWipe(verifier, sizeof verifier);
        if (!matches)
        {
            TraceWrite("TokenVSC - Pin incorrect, token not initialized");
            // CountWrongPin gives true when this very attempt reached the limit, so the caller
            // learns of the lock at once.
            return CountWrongPin() ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        }
        ChangeFailureCount(FailureCount::Clear);
    }
    // The store is emptied and the login ended before the image is cut: the logout may still
    // encipher the image and needs the objects in it for that.
    m_objects.Clear(false);
    LogoutLocked();
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    m_pending.Free();
    if (m_image.length >= kHeaderSize)
    {
        // What lies behind the header is overwritten before the buffer is shortened. The count
        // goes to 0 with it, or the walks would look for objects beyond the end.
        SecureWipe(m_image.data + kHeaderSize, m_image.length - kHeaderSize);
        m_image.Resize(kHeaderSize);
        m_image.data[kCountOffset] = 0;
    }
    if (!HelperFileExists(m_path))
    {
        TraceWrite("TokenVSC - File '%s' missing", m_path);
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!HelperRemoveFile(m_path))
    {
        TraceWrite("TokenVSC - Remove file '%s' failed", m_path);
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    TraceWrite("TokenVSC - File '%s' removed", m_path);
    // No file any more: the next write makes a new one.
    m_fileTime = 0;
    return CKR_OK;
}

// ---- The image ----------------------------------------------------------------------------

CK_ULONG CTokenVSC::ImageObjectCount() const
{
    // The count is a single byte of the header; an image without a full header has no objects.
    return m_image.length >= kHeaderSize ? m_image.data[kCountOffset] : 0;
}

// Measures the object at offset by stepping over its records. The result is stored only when the
// object fits into the image, so span keeps its old value on failure and a caller may derive the
// offset from the same span it passes in.
bool CTokenVSC::NextSpan(size_t offset, ObjectSpan* span) const
{
    const uint8_t* image = m_image.data;
    const size_t length = m_image.length;
    if (offset > length || length - offset < kObjectHeader)
        return false;
    const uint32_t records = image[offset];
    size_t at = offset + kObjectHeader;
    for (uint32_t r = 0; r < records; ++r)
    {
        // at never gets past length, so this subtraction cannot wrap.
        if (length - at < kRecordHeader)
            return false;
        const uint32_t size = ReadBig32(image + at + 8);
        // Compared with the room that is left instead of being added to at, so a huge size cannot
        // overflow. With 20 bytes left, 8 remain after the record header: a size of 8 fits and 9
        // is refused.
        if (size > length - at - kRecordHeader)
            return false;
        at += kRecordHeader + size;
    }
    *span = ObjectSpan{offset, at - offset, records, image[offset + 1] != 0};
    return true;
}

// Objects differ in length and there is no table of offsets, so the walk starts at the first
// object each time. False stands for a position out of range or a damaged image.
bool CTokenVSC::FindObjectSpan(CK_ULONG position, ObjectSpan* span) const
{
    if (m_image.length < kHeaderSize || position >= ImageObjectCount())
        return false;
    ObjectSpan walk{kHeaderSize, 0, 0, false};
    for (CK_ULONG index = 0; index <= position; ++index)
        if (!NextSpan(walk.offset + walk.size, &walk))
            return false;
    *span = walk;
    return true;
}

// To find the last object the walk has to pass those before it, so this one search shows that all
// of them lie within the image.
bool CTokenVSC::CheckImage() const
{
    ObjectSpan span;
    const CK_ULONG count = ImageObjectCount();
    return count == 0 || FindObjectSpan(count - 1, &span);
}

// Stricter than CheckImage and meant for bytes that come from a file: it also looks at the
// reserved byte, the object count, the private flags, the attribute types and the end of the data.
bool CTokenVSC::CheckFileImage() const
{
    const uint8_t* image = m_image.data;
    const size_t length = m_image.length;
    const char* damage = nullptr;
    if (length < kHeaderSize)
        damage = "no header";
    else if (image[kCountOffset - 1] != 0)
        damage = "reserved header byte";
    else if (image[kCountOffset] > kMaxObjects)
        damage = "object count";
    ObjectSpan span{kHeaderSize, 0, 0, false};
    // The test of damage comes first, so for an image without a header the count byte is not read.
    for (CK_ULONG position = 0; !damage && position < image[kCountOffset]; ++position)
    {
        if (!NextSpan(span.offset + span.size, &span))
        {
            damage = "object beyond the end";
            break;
        }
        if (image[span.offset + 1] > 1)
            damage = "private flag";
        // Types seen in this object: each is stored once, and the module's
        // internal ones never.
        size_t at = span.offset + kObjectHeader;
        // Compares each type with those before it in the same object. The record sizes can be
        // relied on here because NextSpan has just measured this object.
        for (uint32_t r = 0; !damage && r < span.records; ++r)
        {
            const uint32_t type = ReadBig32(image + at);
            if (IsInternal(type))
                damage = "internal attribute";
            for (size_t other = span.offset + kObjectHeader; !damage && other < at;
                 other += kRecordHeader + ReadBig32(image + other + 8))
                if (ReadBig32(image + other) == type)
                    damage = "repeated attribute";
            at += kRecordHeader + ReadBig32(image + at + 8);
        }
    }
    // With no objects the span is still the empty one at the end of the header, so such a file
    // must consist of the header alone.
    if (!damage && span.offset + span.size != length)
        damage = "bytes after the last object";
    if (!damage)
        return true;
    TraceWrite("TokenVSC - Invalid token encoding");
    TraceWrite("TokenVSC - Token file damaged (%s)", damage);
    return false;
}

// Enciphers and deciphers alike, as RC4 combines the data with a key stream by exclusive or. One
// stream runs through the secret values in image order: with values of 16 and 32 bytes the second
// uses stream bytes 16 to 47. Removing or resizing a secret value shifts those after it, so such a
// change needs the decoded image.
void CTokenVSC::CryptSecrets(const uint8_t* key)
{
    Rc4Context rc4;
    Rc4SetKey(rc4, key, kSessionKeySize);
    const CK_ULONG count = ImageObjectCount();
    ObjectSpan span{kHeaderSize, 0, 0, false};
    for (CK_ULONG position = 0; position < count && NextSpan(span.offset + span.size, &span); ++position)
    {
        // Public objects use up none of the stream, and neither do the records without the secret
        // bit. They can therefore be added or cut while the image is enciphered.
        if (!span.isPrivate)
            continue;
        size_t at = span.offset + kObjectHeader;
        for (uint32_t r = 0; r < span.records; ++r)
        {
            uint8_t* record = m_image.data + at;
            const uint32_t size = ReadBig32(record + 8);
            if (ReadBig32(record + 4) & kSecretFlag)
                Rc4Crypt(rc4, record + kRecordHeader, record + kRecordHeader, size);
            at += kRecordHeader + size;
        }
    }
}

// Does nothing when the image is already decoded; the key is then not looked at. A wrong key is
// not noticed here and would give garbage, so the PIN must have been checked against the verifier
// before.
CK_RV CTokenVSC::DecodeImage(const uint8_t* key)
{
    if (m_decoded)
        return CKR_OK;
    if (!m_image.length)
    {
        TraceWrite("TokenVSC - Token data not available");
        return CKR_USER_NOT_LOGGED_IN;
    }
    const CK_RV rv = CryptCheckedImage(key);
    if (rv == CKR_OK)
        m_decoded = 1;
    return rv;
}

// Does two things: it appends the object waiting in m_pending, if there is one, and enciphers the
// image if it was decoded. A private object is accepted only while logged in.
CK_RV CTokenVSC::EncodeImage(const uint8_t* key)
{
    if (m_pending.length > kObjectHeader && m_pending.data[0] > 0)
    {
        if (m_pending.data[1] && !m_loggedIn)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (m_image.Append(m_pending.data, m_pending.length) != CKR_OK)
            return CKR_HOST_MEMORY;
        // The count is one byte. AddObject has tested it against kMaxObjects before it collected
        // the object.
        ++m_image.data[kCountOffset];
        m_pending.Free();
    }
    // A public object may join an image that is still enciphered, since it takes nothing from the
    // key stream.
    if (!m_decoded)
        return CKR_OK;
    const CK_RV rv = CryptCheckedImage(key);
    if (rv == CKR_OK)
        m_decoded = 0;
    return rv;
}

// The check comes first because CryptSecrets stops at an object that does not fit, which would
// leave the image half enciphered.
CK_RV CTokenVSC::CryptCheckedImage(const uint8_t* key)
{
    if (!CheckImage())
    {
        TraceWrite("TokenVSC - Token object invalid");
        return CKR_DEVICE_ERROR;
    }
    CryptSecrets(key);
    // The key used last becomes the session key, which callers that pass another key must reckon
    // with. When it is m_sessionKey itself the copy is skipped, as memcpy does not allow
    // overlapping ranges.
    if (key != m_sessionKey)
        std::memcpy(m_sessionKey, key, kSessionKeySize);
    return CKR_OK;
}

// Collects an object in m_pending in the form it has in the image. With append false a new object
// is begun and what was collected before is dropped.
CK_RV CTokenVSC::AddRecord(CK_ATTRIBUTE_TYPE type, CK_ULONG flags, const void* value, CK_ULONG length,
                           bool append)
{
    if (!append || m_pending.length < kObjectHeader)
    {
        m_pending.Clear();
        const uint8_t head[kObjectHeader] = {0, 0};
        if (m_pending.Append(head, sizeof head) != CKR_OK)
            return CKR_HOST_MEMORY;
    }
    // The record count is a byte, so an object holds at most 255 records.
    if (m_pending.data[0] == 0xFF || length > 0x7FFFFFFFu)
        return CKR_DEVICE_MEMORY;
    uint8_t head[kRecordHeader];
    WriteBig32(head, static_cast<uint32_t>(type));
    WriteBig32(head + 4, static_cast<uint32_t>(flags));
    WriteBig32(head + 8, static_cast<uint32_t>(length));
    if (m_pending.Append(head, sizeof head) != CKR_OK ||
        (length && m_pending.Append(value, length) != CKR_OK))
        return CKR_HOST_MEMORY;
    ++m_pending.data[0];
    // A true CKA_PRIVATE makes the whole object private, wherever the attribute comes in the
    // order.
    if (type == CKA_PRIVATE && length && value && static_cast<const uint8_t*>(value)[0] != 0)
        m_pending.data[1] = 1;
    return CKR_OK;
}

// Puts a new value into an existing record; a type the stored object does not have gives
// CKR_DEVICE_ERROR and is not added. The new image is assembled beside the old one, which stays
// whole if memory runs out. For a private object the image must be decoded.
CK_RV CTokenVSC::ReplaceRecord(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, CK_ULONG position)
{
    if (position >= ImageObjectCount())
    {
        TraceWrite("TokenVSC - Failed to find object on VSC (bad position)");
        return CKR_DEVICE_ERROR;
    }
    ObjectSpan span;
    if (!FindObjectSpan(position, &span))
    {
        TraceWrite("TokenVSC - Bad encoding");
        return CKR_DEVICE_ERROR;
    }
    size_t at = span.offset + kObjectHeader;
    for (uint32_t r = 0; r < span.records; ++r)
    {
        const uint32_t size = ReadBig32(m_image.data + at + 8);
        if (ReadBig32(m_image.data + at) != static_cast<uint32_t>(type))
        {
            at += kRecordHeader + size;
            continue;
        }
        CBuffer image;
        const size_t valueAt = at + kRecordHeader;
        // A value that grows from 16 to 20 bytes in an image of 200 gives 200 - 16 + 20 = 204
        // bytes.
        if (image.Reserve(m_image.length - size + length) != CKR_OK ||
            image.Append(m_image.data, valueAt) != CKR_OK ||
            (length && image.Append(value, length) != CKR_OK) ||
            image.Append(m_image.data + valueAt + size, m_image.length - valueAt - size) != CKR_OK)
            return CKR_HOST_MEMORY;
        // The record header was copied with the old length in it.
        WriteBig32(image.data + at + 8, static_cast<uint32_t>(length));
        m_image = std::move(image);
        return CKR_OK;
    }
    TraceWrite("TokenVSC - Failed to find object on VSC");
    return CKR_DEVICE_ERROR;
}

// ---- PINs -------------------------------------------------------------------------------------

CK_RV CTokenVSC::NormalizePin(uint8_t* pin, size_t length)
{
    // The low seven bits of the token's flags byte select the kind of PIN; with 1, ASCII capitals
    // are folded, so "AbC1" becomes "abc1". The folding goes into the derived keys: if it changed
    // for an existing token, PINs with capitals would no longer fit.
    if ((m_tokenFlags & 0x7F) == 1)
        for (size_t i = 0; i < length; ++i)
            if (pin[i] >= 'A' && pin[i] <= 'Z')
                pin[i] = static_cast<uint8_t>(pin[i] - 'A' + 'a');
    return CKR_OK;
}

// Setting, checking and comparing a PIN all use this form, so that the same input leads to the
// same keys.
CK_RV CTokenVSC::PreparePin(const CBuffer& pin, CBuffer& out)
{
    // The PIN is a text: it ends at its first NUL.
    const void* end = pin.length ? std::memchr(pin.data, 0, pin.length) : nullptr;
    const uint64_t length =
        end ? static_cast<uint64_t>(static_cast<const uint8_t*>(end) - pin.data) : pin.length;
    if (out.Assign(length ? pin.data : nullptr, length) != CKR_OK)
        return CKR_HOST_MEMORY;
    NormalizePin(out.data, out.length);
    return CKR_OK;
}

// Supplies what both derivations share: the PIN as a NUL-terminated text, which the PKCS#12
// functions expect, and the header's iteration count raised to the floor.
CK_RV CTokenVSC::PinDerivationInput(const uint8_t* pin, size_t pinLength, CBuffer& text, uint32_t& iterations)
{
    if (m_image.length < kHeaderSize)
        return CKR_DEVICE_ERROR;
    iterations = (uint32_t{m_image.data[kIterationsOffset]} << 8) | m_image.data[kIterationsOffset + 1];
    if (iterations <= kLeastIterations)
        iterations = kLeastIterations;
    const CK_RV rv = text.Resize(pinLength + 1);
    if (rv != CKR_OK)
        return rv;
    if (pinLength)
        std::memcpy(text.data, pin, pinLength);
    text.data[pinLength] = 0;
    return CKR_OK;
}

// Purpose 1 derives the key behind the verifier, any other value the session key. PKCS#12 mixes
// the id into the derivation, so the same PIN and salt give two different keys.
CK_RV CTokenVSC::DeriveKey(int purpose, const uint8_t* pin, size_t pinLength, uint8_t* out, size_t outLength)
{
    CBuffer text;
    uint32_t iterations = 0;
    const CK_RV rv = PinDerivationInput(pin, pinLength, text, iterations);
    if (rv != CKR_OK)
        return rv;
    if (Pkcs12DeriveKey(reinterpret_cast<const char*>(text.data), purpose == 1 ? kPkcs12IdMac : kPkcs12IdKey,
                        m_image.data + kSaltOffset, kSaltSize, iterations, out, outLength) != 0)
    {
        TraceWrite("TokenVSC - Failed to derive pkcs12 key");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Computes the value that the header stores for checking a PIN: the leading kVerifierSize bytes of
// an HMAC-SHA1 of 20 bytes made from the salt and the verifier key.
void CTokenVSC::VerifierOfKey(const uint8_t* key, uint8_t* verifier)
{
    uint8_t mac[20];
    HmacSha1(m_image.data + kSaltOffset, kSaltSize, key, kSessionKeySize, mac);
    std::memcpy(verifier, mac, kVerifierSize);
    SecureWipe(mac, sizeof mac);
}

// For places that only need to know whether a PIN is right; it saves the derivation of the session
// key.
bool CTokenVSC::PinVerifier(const uint8_t* pin, size_t length, uint8_t* verifier)
{
    uint8_t key[kSessionKeySize];
    const bool done = DeriveKey(1, pin, length, key, sizeof key) == CKR_OK;
    if (done)
        VerifierOfKey(key, verifier);
    SecureWipe(key, sizeof key);
    return done;
}

// On success verifier and sessionKey match what PinVerifier and DeriveKey with purpose 0 would
// give. The caller wipes both buffers, also after a failure.
bool CTokenVSC::DerivePinKeys(const uint8_t* pin, size_t length, uint8_t* verifier, uint8_t* sessionKey)
{
    // The verifier key and the session key are two derivations of the same
    // PIN, salt and iteration count; each is a long chain of rounds that
    // cannot be split, and the pair form runs the two chains interleaved on
    // this thread in about the time of one.
    CBuffer text;
    uint32_t iterations = 0;
    if (PinDerivationInput(pin, length, text, iterations) != CKR_OK)
        return false;
    uint8_t key[kSessionKeySize];
    const bool done = Pkcs12DeriveKeyPair(reinterpret_cast<const char*>(text.data), kPkcs12IdMac,
                                          kPkcs12IdKey, m_image.data + kSaltOffset, kSaltSize, iterations,
                                          key, sessionKey, kSessionKeySize) == 0;
    if (done)
        VerifierOfKey(key, verifier);
    else
        TraceWrite("TokenVSC - Failed to derive pkcs12 key");
    SecureWipe(key, sizeof key);
    return done;
}

// The check for a token that already has a PIN; CheckNewPin calls LoadPinPolicy itself for one
// that has none.
CK_RV CTokenVSC::CheckPinPolicy(const CBuffer& newPin, const CBuffer& oldPin)
{
    return LoadPinPolicy(rows::kSection, newPin, &oldPin, false);
}

// Retries and PIN delays both wait through here, so an m_sleeper that is set replaces the real
// sleep for them.
void CTokenVSC::Wait(uint32_t milliseconds)
{
    (m_sleeper ? m_sleeper : DefaultSleep)(milliseconds);
}

// Without a time text it only looks the object up; with one it updates the object or makes it. 0
// means not found or not stored.
CK_OBJECT_HANDLE CTokenVSC::GetBlockedDateObject(const char* timeText)
{
    // Set from the file's current objects: another process may have made
    // the object since this one read the file.
    std::optional<CTokenFileLock> fileLock;
    if (timeText && m_path[0] && BeginFileChange(fileLock.emplace(m_path)) != CKR_OK)
        return 0;
    // The product name is part of the search, so an object with the same label but another
    // CKA_APPLICATION is not taken for this one.
    char product[64] = {};
    GetProductName(product, sizeof product);
    CAttributes pattern;
    if (DataPattern(pattern, kBlockedDateLabel, false) != CKR_OK ||
        pattern.SetValue(CKA_APPLICATION, product, static_cast<CK_ULONG>(std::strlen(product))) != CKR_OK)
        return 0;
    CK_OBJECT_HANDLE handle = 0;
    if (m_objects.FindFirst(pattern, &handle, 0, true) != CKR_OK)
        handle = 0;
    if (!timeText)
        return handle;
    const CK_ULONG length = static_cast<CK_ULONG>(std::strlen(timeText));
    if (handle)
    {
        CAttributes change;
        if (change.Reset(1) != CKR_OK || change.SetValue(CKA_VALUE, timeText, length) != CKR_OK ||
            SetAttributeValue(handle, change) != CKR_OK)
            return 0;
        return handle;
    }
    const CK_BBOOL no = CK_FALSE;
    const CK_BBOOL yes = CK_TRUE;
    // The object must be public, because it is read before a login, and modifiable, because
    // CheckObjectChange would otherwise refuse the next block time.
    if (pattern.SetValue(CKA_PRIVATE, &no, 1) != CKR_OK ||
        pattern.SetValue(CKA_MODIFIABLE, &yes, 1) != CKR_OK ||
        pattern.SetValue(CKA_VALUE, timeText, length) != CKR_OK)
        return 0;
    auto object = std::make_unique<MyObject>();
    if (object->Validate(pattern) != CKR_OK)
        return 0;
    // AddObject instead of CreateObject: it posts no slot event.
    return AddObject(std::move(object), &handle) == CKR_OK ? handle : 0;
}

// The count in memory goes back to 0 while a block is running, so that counting starts anew after
// it.
bool CTokenVSC::IsPinBlocked()
{
    if (!BlockedDateAhead(true))
        return false;
    m_wrongPins = 0;
    return true;
}

// Asks whether the stored block time lies in the future. A missing object, or a value that is not
// of the fixed length, is no block.
bool CTokenVSC::BlockedDateAhead(bool trace)
{
    const CK_OBJECT_HANDLE handle = GetBlockedDateObject(nullptr);
    if (!handle)
        return false;
    bool blocked = false;
    if (MyObject* object = m_objects.Get(handle))
    {
        char now[kTimeTextLength + 1];
        object->Lock();
        const CK_ULONG length = object->GetLength(CKA_VALUE);
        const void* value = object->GetValue(CKA_VALUE);
        // The text runs from the year down to the second in fixed width, so comparing bytes
        // compares times. A block that ends in the current second is over.
        if (value && length == kTimeTextLength && HelperFormatUtcTimeStamp(Now(), now, sizeof now) &&
            std::memcmp(value, now, kTimeTextLength) > 0)
        {
            if (trace)
                TraceWrite("TokenVSC - Pin blocked until '%.*s'", static_cast<int>(length),
                           static_cast<const char*>(value));
            blocked = true;
        }
        object->Unlock();
        m_objects.Release(handle);
    }
    return blocked;
}

// Takes the setting apart: bits 0 to 7 are the limit, 8 to 15 the block time in minutes and 24 to
// 31 the delay factor. With 0x02000F03 the second wrong PIN waits 2 * 2 * 99 = 396 ms, and the
// third blocks the PIN for 15 minutes.
bool CTokenVSC::RegisterPinFailure()
{
    const uint64_t limit = m_pinFailure & 0xFF;
    const uint64_t minutes = (m_pinFailure >> 8) & 0xFF;
    const uint64_t factor = (m_pinFailure >> 24) & 0xFF;
    bool blocked = false;
    // A limit of 0 switches blocking off. With a limit but no minutes the answer is still
    // "blocked", yet no time is stored and the count keeps growing.
    if (limit && m_wrongPins >= limit)
    {
        blocked = true;
        char until[kTimeTextLength + 1];
        // The count starts again only once the block time is in the file.
        if (minutes &&
            HelperFormatUtcTimeStamp(Now() + static_cast<time_t>(minutes * 60), until, sizeof until) &&
            GetBlockedDateObject(until))
        {
            TraceWrite("TokenVSC - Pin blocked until '%s'", until);
            m_wrongPins = 0;
        }
    }
    // After a stored block the count is 0 and there is no delay.
    if (factor && m_wrongPins)
        Wait(static_cast<uint32_t>(m_wrongPins * factor * kDelayUnit));
    return blocked;
}

// Counts the attempt in the shared file first and then draws the consequences from the total of
// all processes.
bool CTokenVSC::CountWrongPin()
{
    m_wrongPins = ChangeFailureCount(FailureCount::Add);
    const bool blocked = RegisterPinFailure();
    // 0 means that the block time is now in the token file, and the shared count may start again.
    // If storing it failed, the count stays and the next wrong PIN tries again.
    if (m_wrongPins == 0)
        ChangeFailureCount(FailureCount::Clear);
    return blocked;
}

// Reads, raises or clears the count of wrong PINs, which processes share through a small file
// beside the token file, and leaves the result in m_wrongPins as well. Without a path, or when
// that file cannot be opened, the count is kept in memory alone.
uint64_t CTokenVSC::ChangeFailureCount(FailureCount change)
{
    std::string path;
    try
    {
        if (m_path[0])
            path = std::string(m_path) + ".pinfail";
    }
    catch (...)
    {
    }
    int fd = -1;
    if (!path.empty())
    {
        // Never a link: the count is a plain file of the token's own.
        const int mode = change == FailureCount::Read  ? O_RDONLY
                         : change == FailureCount::Add ? O_RDWR | O_CREAT
                                                       : O_RDWR;
        fd = open(path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == ENOENT && change != FailureCount::Add)
        {
            // No wrong PIN was ever counted.
            m_wrongPins = 0;
            return 0;
        }
        struct stat status
        {
        };
        // Something other than a regular file under that name is treated like a file that cannot
        // be opened.
        if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)))
        {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
    {
        if (change == FailureCount::Add)
            ++m_wrongPins;
        else if (change == FailureCount::Clear)
            m_wrongPins = 0;
        return m_wrongPins;
    }
    // The file is changed in place under a lock of its own descriptor, so
    // that the count of two processes never goes back; the token file's
    // lock is not taken here, as a login may run inside a change of the
    // token that holds it.
    int rc;
    // Readers share the lock and writers hold it alone, so a count cannot be read and raised by
    // two processes at once. A signal during the wait only repeats the call.
    while ((rc = flock(fd, change == FailureCount::Read ? LOCK_SH : LOCK_EX)) != 0 && errno == EINTR)
    {
    }
    // "<count> <time of the last wrong PIN>", both fixed width.
    char record[64] = {};
    const ssize_t got = pread(fd, record, sizeof record - 1, 0);
    uint64_t count = 0;
    if (got > 0)
    {
        // At most 63 bytes were read, so the NUL fits.
        record[got] = 0;
        char* end = nullptr;
        count = std::strtoull(record, &end, 10);
        // A number that is not followed by a blank is no valid record and counts as 0.
        if (end == record || *end != ' ')
            count = 0;
    }
    const uint64_t before = count;
    if (change == FailureCount::Add)
        ++count;
    else if (change == FailureCount::Clear)
        count = 0;
    // Without the lock the file is left as it is and only m_wrongPins changes. An Add is written
    // in any case, since it also renews the time.
    if (rc == 0 && change != FailureCount::Read && (count != before || change == FailureCount::Add))
    {
        // Two numbers of 20 digits, a blank and a line end make 42 bytes each time, so a new
        // record covers the old one completely and the file need not be cut.
        const int length =
            std::snprintf(record, sizeof record, "%020llu %020lld\n", static_cast<unsigned long long>(count),
                          static_cast<long long>(change == FailureCount::Add ? Now() : 0));
        if (pwrite(fd, record, static_cast<size_t>(length), 0) != length)
            TraceWrite("TokenVSC - Failed to write pin failure count");
    }
    // Closing the descriptor also gives up the lock.
    close(fd);
    m_wrongPins = count;
    return count;
}

CK_RV CTokenVSC::CheckPinLength(const CBuffer& pin) const
{
    // An empty PIN is never a PIN, whatever the token-info object says; no
    // maximum means the longest the PIN rules know.
    const CK_ULONG minimum = m_info.ulMinPinLen ? m_info.ulMinPinLen : 1;
    const CK_ULONG maximum = m_info.ulMaxPinLen ? m_info.ulMaxPinLen : 64;
    // Lengths are counted in bytes of the prepared PIN. With both limits 0 in the token info, 1 to
    // 64 bytes are accepted.
    if (pin.length >= minimum && pin.length <= maximum)
        return CKR_OK;
    TraceWrite("TokenVSC - New pin too short or too long (%u -> %u)", static_cast<uint32_t>(minimum),
               static_cast<uint32_t>(maximum));
    return CKR_PIN_LEN_RANGE;
}

// Takes the generic information and works out the PIN flags afresh in the caller's copy; m_info
// keeps its own flags.
CK_RV CTokenVSC::GetTokenInfo(CK_TOKEN_INFO* info)
{
    CriticalHold hold(m_lock);
    // The PIN state is the file's as it is now: another process may have
    // blocked the PIN since this one read it.  A read needs no file lock
    // (the file is only ever replaced whole); a refresh that fails leaves
    // the image as it was.
    if (m_path[0] && m_image.length)
        RefreshImage();
    const CK_RV rv = CToken::GetTokenInfo(info);
    if (rv != CKR_OK || !m_path[0])
        return rv;
    constexpr CK_FLAGS kPinState = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    info->flags &= ~kPinState;
    // Logged in with the default PIN, the token asks no PIN; after a
    // logout it asks again.
    if (m_defaultLogin && m_loggedIn)
        info->flags &= ~CKF_LOGIN_REQUIRED;
    // Without a salt no PIN is set, so there is no count or lock to report.
    if (!(m_info.flags & CKF_USER_PIN_INITIALIZED) || m_image.length < kHeaderSize ||
        AllZero(m_image.data + kSaltOffset, kSaltSize))
        return rv;
    // Unlike IsPinBlocked this leaves the count alone and writes no trace, as a query should.
    if (BlockedDateAhead(false))
    {
        info->flags |= CKF_USER_PIN_LOCKED;
        return rv;
    }
    // Without a limit no count of wrong PINs ever blocks: nothing is low.
    const uint64_t limit = m_pinFailure & 0xFF;
    if (!limit)
        return rv;
    const uint64_t count = ChangeFailureCount(FailureCount::Read);
    if (count)
        info->flags |= CKF_USER_PIN_COUNT_LOW;
    // With a limit of 3, no wrong PIN gives neither flag, one gives "count low", and two give
    // "final try" as well, since 2 + 1 reaches the limit.
    if (count + 1 >= limit)
        info->flags |= CKF_USER_PIN_FINAL_TRY;
    return rv;
}

// ---- Login ----------------------------------------------------------------------------------

CK_RV CTokenVSC::Login(CK_USER_TYPE user, const CBuffer& pin)
{
    // The PIN is judged under both locks; the objects are loaded in a second step, after the file
    // lock is given up.
    bool loggedIn = false;
    {
        CriticalHold hold(m_lock);
        if (user != CKU_USER)
        {
            TraceWrite("TokenVSC - User type not supported (%u)", static_cast<uint32_t>(user));
            return CKR_USER_TYPE_INVALID;
        }
        // Another process may have given the token its PIN, blocked it or
        // counted wrong PINs since this one read the file: the login judges
        // the file as it is now.  The file's lock is kept until the PIN is
        // judged and counted, so that a block another process is making
        // meanwhile is in place before this PIN is checked.
        std::optional<CTokenFileLock> fileLock;
        if (m_path[0] && m_image.length)
        {
            fileLock.emplace(m_path);
            // Uses RefreshImage and not BeginFileChange: checking a PIN does not depend on holding
            // the file's lock.
            if (const CK_RV refreshed = RefreshImage(); refreshed != CKR_OK)
                return refreshed;
        }
        // The memory-only token and a refused file have no image, so a login to them ends here.
        if (m_image.length <= 10)
        {
            TraceWrite("TokenVSC - Token data missing");
            return CKR_USER_PIN_NOT_INITIALIZED;
        }
        m_lastLoginUser = CKU_USER;
        CBuffer given;
        CK_RV rv = PreparePin(pin, given);
        if (rv != CKR_OK)
            return rv;
        // The first PIN is written to the file: that needs its lock.
        if (fileLock && AllZero(m_image.data + kSaltOffset, kSaltSize) &&
            (rv = BeginFileChange(*fileLock)) != CKR_OK)
            return rv;
        if (AllZero(m_image.data + kSaltOffset, kSaltSize))
        {
            // No PIN yet: the first login makes its PIN the user PIN.
            const CBuffer none;
            // With an empty old PIN SetPin does not log in to check it, so the two methods do not
            // call each other without end.
            rv = SetPin(TOKEN_ANY_USER, none, pin);
            if (rv != CKR_OK)
            {
                TraceWrite("TokenVSC - Failed to set initial pin");
                return rv;
            }
            // SetPin has left the key of the new PIN in m_sessionKey, so nothing more is needed
            // for the login.
            m_loggedIn = 1;
        }
        else
        {
            // Brings in what other processes have counted, so that the limit applies to all of
            // them together.
            ChangeFailureCount(FailureCount::Read);
            if (IsPinBlocked())
            {
                TraceWrite("TokenVSC - Pin already blocked");
                return CKR_PIN_LOCKED;
            }
            uint8_t verifier[kVerifierSize];
            uint8_t sessionKey[kSessionKeySize];
            if (!DerivePinKeys(given.data, given.length, verifier, sessionKey))
            {
                TraceWrite("TokenVSC - Failed to derive key from pin");
                SecureWipe(verifier, sizeof verifier);
                SecureWipe(sessionKey, sizeof sessionKey);
                return CKR_DEVICE_ERROR;
            }
            const bool matches = SecureEqual(verifier, m_image.data + kVerifierOffset, kVerifierSize);
            SecureWipe(verifier, sizeof verifier);
            if (!matches)
            {
                SecureWipe(sessionKey, sizeof sessionKey);
                TraceWrite("TokenVSC - Pin incorrect");
                return CountWrongPin() ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
            }
            // The image is enciphered under this key (or already decoded
            // under it by an earlier login of this process).
            if (!m_decoded)
                std::memcpy(m_sessionKey, sessionKey, sizeof sessionKey);
            SecureWipe(sessionKey, sizeof sessionKey);
            m_loggedIn = 1;
            // A correct PIN ends the series of wrong ones, also for the other processes.
            ChangeFailureCount(FailureCount::Clear);
        }
        loggedIn = m_loggedIn != 0;
        if (loggedIn)
            SaveServiceValue(&pin);
    }
    // If the objects cannot be loaded the login stands all the same.
    if (loggedIn)
        LoadObjects();
    return CKR_OK;
}

// The caller must hold m_lock. It can be called without a login and then changes little, which the
// failure paths make use of.
void CTokenVSC::LogoutLocked()
{
    // Has to come before the key is wiped: an image left decoded could not be enciphered again.
    if (m_decoded)
        EncodeImage(m_sessionKey);
    m_objects.DropPrivateObjects(CK_TRUE);
    const bool was = m_loggedIn != 0;
    m_loggedIn = 0;
    m_defaultLogin = 0;
    m_privateLoaded = 0;
    SecureWipe(m_sessionKey, sizeof m_sessionKey);
    // The saved value is dropped only when a login really ended here, so a logout without a login
    // does not disturb it.
    if (was)
        SaveServiceValue(nullptr);
}

CK_RV CTokenVSC::Logout()
{
    CriticalHold hold(m_lock);
    LogoutLocked();
    return CKR_OK;
}

// More than a question: it can log in or out to follow the Single-Sign-On value, and it ends the
// login when the given PIN is not the one in use. The caller's own login then runs afresh and gets
// the proper answer for its PIN.
bool CTokenVSC::IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin)
{
    if (user != CKU_USER && user != TOKEN_ANY_USER)
        return false;
    bool loggedIn;
    {
        CriticalHold hold(m_lock);
        // An empty saved value means that the shared login has ended elsewhere; otherwise the
        // value is the PIN to log in with.
        if (user == CKU_USER && m_ssoIdentity.length && m_path[0])
        {
            CBuffer value;
            if (LoadServiceValue(value))
            {
                if (m_loggedIn && value.length == 0)
                {
                    TraceWrite("TokenVSC - Auto logoff Single-Sign-On");
                    LogoutLocked();
                }
                else if (!m_loggedIn && value.length)
                {
                    TraceWrite("TokenVSC - Auto logon Single-Sign-O");
                    Login(CKU_USER, value);
                }
            }
        }
        // The token logged itself in with the default PIN: an application's
        // own login is made afresh (and answered as any login) and is the
        // application's from then on.
        if (m_loggedIn && pin && m_path[0] && m_defaultLogin && user == CKU_USER)
            LogoutLocked();
        // The PIN itself is not kept, so the given one is put through the session key derivation
        // and the keys are compared.
        if (m_loggedIn && pin && m_path[0])
        {
            CBuffer given;
            uint8_t key[kSessionKeySize];
            const bool same = PreparePin(*pin, given) == CKR_OK &&
                              DeriveKey(0, given.data, given.length, key, sizeof key) == CKR_OK &&
                              SecureEqual(key, m_sessionKey, sizeof key);
            SecureWipe(key, sizeof key);
            if (!same)
                LogoutLocked();
        }
        loggedIn = m_loggedIn != 0;
    }
    // Asked after the lock is given up, and only for a token that is logged in; its answer becomes
    // the result.
    return loggedIn && AutomaticLogout();
}

// Like IsLoggedIn, but compares the PIN with the copy the caller kept. This saves the many rounds
// of a derivation, and the Single-Sign-On value is not looked at.
bool CTokenVSC::IsLoggedInWithKeptPin(CK_USER_TYPE user, const CBuffer* pin, const CBuffer& kept)
{
    if (user != CKU_USER && user != TOKEN_ANY_USER)
        return false;
    bool loggedIn;
    {
        CriticalHold hold(m_lock);
        // Lengths are compared first, because SecureEqual takes one length for both buffers.
        if (m_loggedIn && pin &&
            (pin->length != kept.length || (pin->length && !SecureEqual(pin->data, kept.data, pin->length))))
            Logout();
        loggedIn = m_loggedIn != 0;
    }
    return loggedIn && AutomaticLogout();
}

// The top bit of the token-info flags byte; the low seven bits are the kind of PIN that
// NormalizePin looks at.
bool CTokenVSC::IsLogoutAfterSign()
{
    CriticalHold hold(m_lock);
    return (m_tokenFlags & 0x80) != 0;
}

// Changes the token's one PIN, so the user type is ignored. The session key comes from the PIN, so
// the private values are enciphered anew and written together with the new verifier. A failure
// while changing ends the login.
CK_RV CTokenVSC::SetPin(CK_USER_TYPE, const CBuffer& oldPin, const CBuffer& newPin)
{
    CriticalHold hold(m_lock);
    CTokenFileLock fileLock(m_path);
    if (const CK_RV rv = BeginFileChange(fileLock); rv != CKR_OK)
    {
        // As every failed PIN change: the login ends.
        if (m_loggedIn)
            LogoutLocked();
        return rv;
    }
    if (m_image.length < kHeaderSize)
    {
        TraceWrite("TokenVSC - Token data missing");
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    CBuffer oldGiven;
    CBuffer newGiven;
    CK_RV rv = PreparePin(oldPin, oldGiven);
    if (rv == CKR_OK)
        rv = PreparePin(newPin, newGiven);
    if (rv == CKR_OK)
        rv = CheckNewPin(oldPin, oldGiven, newGiven);
    if (rv != CKR_OK)
        return rv;

    // Fetched after CheckNewPin, because a login in there may read the file again and put another
    // buffer in place of this one.
    uint8_t* salt = m_image.data + kSaltOffset;
    // The salt stays the same when a PIN is changed; it is made once, with the first PIN.
    const bool firstPin = AllZero(salt, kSaltSize);
    if (firstPin)
    {
        // An all-zero salt would read as "no PIN", so it is drawn again. It goes straight into the
        // image because the derivations below read it there.
        do
            rv = GenerateRandomString(kRandomAnyByte, salt, kSaltSize);
        while (rv == CKR_OK && AllZero(salt, kSaltSize));
    }
    uint8_t oldVerifier[kVerifierSize];
    uint8_t newVerifier[kVerifierSize];
    uint8_t oldKey[kSessionKeySize];
    uint8_t newKey[kSessionKeySize];
    auto wipe = [&]
    {
        SecureWipe(oldVerifier, sizeof oldVerifier);
        SecureWipe(newVerifier, sizeof newVerifier);
        SecureWipe(oldKey, sizeof oldKey);
        SecureWipe(newKey, sizeof newKey);
    };
    if (rv == CKR_OK)
        rv = DerivePinChangeKeys(oldGiven, newGiven, firstPin, oldVerifier, newVerifier, oldKey, newKey);
    if (rv == CKR_OK)
        rv = ReplacePinInImage(oldKey, newKey, newVerifier);
    if (rv != CKR_OK)
    {
        // Takes the salt back so that the token has no PIN again. The address is worked out anew,
        // as ReplacePinInImage may have exchanged the image's buffer.
        if (firstPin)
            std::memset(m_image.data + kSaltOffset, 0, kSaltSize);
        if (m_loggedIn)
            LogoutLocked();
        wipe();
        return rv;
    }
    // The PIN is no longer the default PIN.
    m_defaultLogin = 0;
    wipe();
    // Only after the new PIN is safely in the file, so a failed change leaves no entry in the
    // history.
    UpdatePinHistory(oldGiven, newGiven);
    return CKR_OK;
}

// Checks the old PIN where that needs a login, then the new one by length, policy and difference
// from the old.
CK_RV CTokenVSC::CheckNewPin(const CBuffer& oldPin, CBuffer& oldGiven, const CBuffer& newGiven)
{
    CK_RV rv;
    // Going through Login makes a wrong old PIN count and a blocked one stay blocked. When already
    // logged in, DerivePinChangeKeys compares the old PIN instead.
    if (!m_loggedIn && oldGiven.length)
    {
        rv = Login(CKU_USER, oldPin);
        if (rv != CKR_OK)
        {
            TraceWrite("TokenVSC - Old pin not correct");
            return rv;
        }
    }
    rv = CheckPinLength(newGiven);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenVSC - New pin not valid");
        return rv;
    }
    // A token without PIN has no PIN history yet (reading one would need a
    // login, which would set the PIN).
    const bool noPinYet = AllZero(m_image.data + kSaltOffset, kSaltSize);
    rv = noPinYet ? LoadPinPolicy(softtoken_settings::kSection, newGiven, &oldGiven, true)
                  : CheckPinPolicy(newGiven, oldGiven);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenVSC - New pin not valid");
        return rv;
    }
    // The prepared forms are compared, so where capitals are folded "ABC1" and "abc1" are the same
    // PIN. With the history setting at 0, keeping the PIN is allowed.
    if (m_pinHistorySetting != 0 && oldGiven.length == newGiven.length &&
        (oldGiven.length == 0 || std::memcmp(oldGiven.data, newGiven.data, oldGiven.length) == 0))
    {
        TraceWrite("TokenVSC - New pin identical to old pin");
        return CKR_PIN_INVALID;
    }
    return CKR_OK;
}

// Derives both pairs of keys under the salt and iteration count now in the header, then proves the
// old PIN against the stored verifier.
CK_RV CTokenVSC::DerivePinChangeKeys(const CBuffer& oldGiven, const CBuffer& newGiven, bool firstPin,
                                     uint8_t* oldVerifier, uint8_t* newVerifier, uint8_t* oldKey,
                                     uint8_t* newKey)
{
    if (!DerivePinKeys(oldGiven.data, oldGiven.length, oldVerifier, oldKey))
    {
        TraceWrite("TokenVSC - Failed to derive key from old pin");
        return CKR_DEVICE_ERROR;
    }
    if (!DerivePinKeys(newGiven.data, newGiven.length, newVerifier, newKey))
    {
        TraceWrite("TokenVSC - Failed to derive key from new pin");
        return CKR_DEVICE_ERROR;
    }
    // For a first PIN the header holds no verifier to compare with.
    if (!firstPin && !SecureEqual(oldVerifier, m_image.data + kVerifierOffset, kVerifierSize))
    {
        TraceWrite("TokenVSC - Old pin incorrect");
        return CKR_PIN_INCORRECT;
    }
    return CKR_OK;
}

// Moves the private values from the old key to the new one and writes the file. On failure the
// image, m_decoded and the session key are as they were before.
CK_RV CTokenVSC::ReplacePinInImage(const uint8_t* oldKey, const uint8_t* newKey, const uint8_t* newVerifier)
{
    // The change is made on the image; a failed write puts it back whole.
    CBuffer saved;
    if (saved.Assign(m_image.data, m_image.length) != CKR_OK)
        return CKR_HOST_MEMORY;
    const uint8_t savedDecoded = m_decoded;
    uint8_t savedKey[kSessionKeySize];
    // Decoding and encoding store the key they are given in m_sessionKey, so the present one has
    // to be saved.
    std::memcpy(savedKey, m_sessionKey, sizeof savedKey);
    CK_RV rv = DecodeImage(m_decoded ? m_sessionKey : oldKey);
    if (rv != CKR_OK)
        TraceWrite("TokenVSC - Failed to decode token");
    if (rv == CKR_OK)
    {
        // Leaves the image enciphered and m_decoded at 0, so WriteFile does not run the cipher a
        // second time.
        rv = EncodeImage(newKey);
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Failed to encode token");
    }
    if (rv == CKR_OK)
    {
        // The verifier goes in before the write, so that the file never has values under one PIN
        // and the verifier of another.
        std::memcpy(m_image.data + kVerifierOffset, newVerifier, kVerifierSize);
        rv = WriteFile();
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Failed to encode token");
    }
    if (rv != CKR_OK)
    {
        m_image = std::move(saved);
        m_decoded = savedDecoded;
        std::memcpy(m_sessionKey, savedKey, sizeof savedKey);
        SecureWipe(savedKey, sizeof savedKey);
        return rv;
    }
    SecureWipe(savedKey, sizeof savedKey);
    std::memcpy(m_sessionKey, newKey, kSessionKeySize);
    return CKR_OK;
}

// ---- Objects --------------------------------------------------------------------------------

CK_RV CTokenVSC::IsIdInUse(CK_OBJECT_CLASS objectClass, const void* id, CK_ULONG length,
                           CK_OBJECT_HANDLE except)
{
    // Keys must have a CKA_ID of their own within their class; other classes pass. A private key,
    // its public key and its certificate may thus share one id.
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY)
        return CKR_OK;
    CAttributes pattern;
    CK_RV rv = pattern.Reset(2);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_CLASS, &objectClass, sizeof objectClass);
    if (rv == CKR_OK)
        rv = pattern.SetValue(CKA_ID, length ? id : nullptr, length);
    if (rv != CKR_OK)
        return rv;
    // Two matches at most tell whether an object other than except has it.
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 2;
    m_objects.Find(pattern, found, &count, 0, true);
    for (CK_ULONG i = 0; i < count; ++i)
        if (found[i] != except)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

// False for an entry without a stored position, such as an object of the memory-only token.
bool CTokenVSC::ObjectPosition(MyObject& object, CK_ULONG* position)
{
    return object.GetUlong(kPositionAttribute, position);
}

CK_RV CTokenVSC::CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle)
{
    const CK_RV rv = AddObject(std::move(object), handle);
    // The slot event goes out once the token lock is given up, and is only
    // posted: the calling session holds its lock, which comes after
    // CryptoKi's.
    if (rv == CKR_OK && m_path[0])
        CryptoKi::Global().PostSlotEvent(m_slotId);
    return rv;
}

// Does the work of CreateObject without a slot event, for the module's own objects too. For a file
// token the object enters the store only after the file is written; on an earlier failure it is
// freed with its pointer and the image is as before.
CK_RV CTokenVSC::AddObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle)
{
    if (!handle || !object)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    {
        CriticalHold hold(m_lock);
        *handle = 0;
        CTokenFileLock fileLock(m_path);
        rv = BeginFileChange(fileLock);
        if (rv != CKR_OK)
            return rv;
        // A file token is counted by its image, because private objects that are not loaded are
        // missing from the store.
        if (m_path[0] ? ImageObjectCount() >= kMaxObjects : m_objects.Count() >= kMaxObjects)
        {
            TraceWrite("TokenVSC - Too many objects (%u allowed)", static_cast<uint32_t>(kMaxObjects));
            return CKR_DEVICE_MEMORY;
        }
        CBuffer id;
        rv = CopyId(*object, id);
        if (rv == CKR_OK)
            rv = IsIdInUse(ReadClass(*object), id.data, static_cast<CK_ULONG>(id.length), 0);
        if (rv != CKR_OK)
        {
            TraceWrite("TokenVSC - CKA_ID already used");
            return rv;
        }
        // The session token keeps its objects in memory only.
        if (!m_path[0])
            return m_objects.Add(object.release(), handle);
        if (m_info.flags & CKF_WRITE_PROTECTED)
            return CKR_TOKEN_WRITE_PROTECTED;

        // When the configuration names a product id, an object that carries CKA_EXTRACTABLE is
        // stored as not extractable, whatever the caller asked for.
        const CK_BBOOL no = CK_FALSE;
        if (m_protect && object->Has(CKA_EXTRACTABLE))
        {
            object->SetValue(CKA_EXTRACTABLE, &no, 1);
            object->SetValue(CKA_NEVER_EXTRACTABLE, &no, 1);
        }
        // The walk hands out pointers into the object, so its lock is held until the values are
        // copied into m_pending.
        object->Lock();
        CK_ULONG position = ~CK_ULONG{0};
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG flags;
        const void* value;
        CK_ULONG length;
        bool first = true;
        while (rv == CKR_OK && object->Next(&type, &flags, &value, &length, &position) == CKR_OK)
        {
            if (IsInternal(type))
                continue;
            // An attribute whose value cannot be given is stored as a record without a value, so
            // its type is not lost.
            if (reinterpret_cast<uintptr_t>(value) == kAttributeUnavailable)
            {
                value = nullptr;
                length = 0;
            }
            rv = AddRecord(type, flags, value, length, !first);
            first = false;
        }
        object->Unlock();
        // AddRecord has set this byte while it copied the attributes; a private object needs a
        // login because its values are enciphered under the session key.
        const bool isPrivate = m_pending.length >= kObjectHeader && m_pending.data[1] != 0;
        if (rv == CKR_OK && isPrivate && !m_loggedIn)
            rv = CKR_ATTRIBUTE_VALUE_INVALID;

        // The image as it was, put back when the file cannot be written.
        CBuffer saved;
        const uint8_t savedDecoded = m_decoded;
        if (rv == CKR_OK && saved.Assign(m_image.data, m_image.length) != CKR_OK)
            rv = CKR_HOST_MEMORY;
        // The new object's secret values continue the stream of those
        // before it: a private object is appended to the decoded image.
        if (rv == CKR_OK && isPrivate)
            rv = DecodeImage(m_sessionKey);
        // Appends the collected object and, if the image is decoded, enciphers it again under the
        // same key.
        if (rv == CKR_OK)
            rv = EncodeImage(m_sessionKey);
        if (rv == CKR_OK)
        {
            rv = WriteFile();
            if (rv != CKR_OK)
            {
                TraceWrite("TokenVSC - Failed to write token");
                m_image = std::move(saved);
                m_decoded = savedDecoded;
            }
        }
        // Emptied whatever the outcome: a leftover would be appended by the next EncodeImage.
        m_pending.Free();
        if (rv != CKR_OK)
            return rv;

        // The object was appended, so it is the last one of the image.
        const CK_ULONG at = ImageObjectCount() - 1;
        rv = object->SetValue(kPositionAttribute, &at, sizeof at);
        if (rv == CKR_OK)
            rv = object->SetValue(kPathAttribute, m_path, static_cast<CK_ULONG>(std::strlen(m_path) + 1));
        if (rv == CKR_OK)
            rv = m_objects.Add(object.release(), handle);
    }
    return rv;
}

CK_RV CTokenVSC::DestroyObject(CK_OBJECT_HANDLE handle)
{
    const CK_RV rv = RemoveObject(handle);
    if (rv == CKR_OK && m_path[0])
        CryptoKi::Global().PostSlotEvent(m_slotId);
    return rv;
}

// Does the work of DestroyObject without a slot event. The file is written first, and the entry
// leaves the store only if that succeeded.
CK_RV CTokenVSC::RemoveObject(CK_OBJECT_HANDLE handle)
{
    {
        CriticalHold hold(m_lock);
        CTokenFileLock fileLock(m_path);
        if (const CK_RV rv = BeginFileChange(fileLock); rv != CKR_OK)
            return rv;
        MyObject* object = m_objects.Get(handle);
        if (!object)
        {
            TraceWrite("TokenVSC - Object handle invalid");
            return CKR_OBJECT_HANDLE_INVALID;
        }
        if (!m_path[0])
        {
            // The reference from Get goes back before the entry is removed.
            m_objects.Release(handle);
            m_objects.Remove(handle);
            return CKR_OK;
        }
        CK_ULONG position = 0;
        const bool located = ObjectPosition(*object, &position) && position < ImageObjectCount();
        m_objects.Release(handle);
        ObjectSpan span;
        if (!located || !FindObjectSpan(position, &span))
        {
            TraceWrite("TokenVSC - Failed to get location of object in VSC");
            return CKR_DEVICE_ERROR;
        }
        CBuffer saved;
        if (saved.Assign(m_image.data, m_image.length) != CKR_OK)
            return CKR_HOST_MEMORY;
        const uint8_t savedDecoded = m_decoded;
        // Cutting a private object out of the enciphered image would shift
        // the stream of every private value after it: it is cut from the
        // decoded image, which the write enciphers afresh.
        if (span.isPrivate && !m_decoded)
        {
            if (!m_loggedIn)
                return CKR_USER_NOT_LOGGED_IN;
            const CK_RV rv = DecodeImage(m_sessionKey);
            if (rv != CKR_OK)
                return rv;
        }
        // Closes the gap: a span of 40 bytes at offset 100 in an image of 300 moves bytes 140 to
        // 299 down to 100, wipes the last 40 and leaves 260.
        const size_t end = span.offset + span.size;
        std::memmove(m_image.data + span.offset, m_image.data + end, m_image.length - end);
        SecureWipe(m_image.data + m_image.length - span.size, span.size);
        m_image.Resize(m_image.length - span.size);
        --m_image.data[kCountOffset];
        const CK_RV rv = WriteFile();
        if (rv != CKR_OK)
        {
            TraceWrite("TokenVSC - Failed to write token");
            m_image = std::move(saved);
            m_decoded = savedDecoded;
            return rv;
        }
        m_objects.Remove(handle);
        // The objects behind the removed one have moved up by one place: after position 1 is
        // removed, the entries at 2 and 3 become 1 and 2. Without this, later changes would hit
        // the wrong object.
        for (CK_OBJECT_HANDLE other = kFirstHandle; other <= kLastHandle; ++other)
        {
            MyObject* entry = m_objects.Get(other);
            if (!entry)
                continue;
            CK_ULONG at = 0;
            if (ObjectPosition(*entry, &at) && at > position)
            {
                --at;
                entry->SetValue(kPositionAttribute, &at, sizeof at);
            }
            m_objects.Release(other);
        }
    }
    return CKR_OK;
}

CK_RV CTokenVSC::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& target, bool all)
{
    return CToken::GetAttributeValue(handle, target, all);
}

// Changes the entry and, for a file token, its records in the file; both succeed or both stay as
// they were. The object is looked up after BeginFileChange because the refresh can remove it or
// move its position.
CK_RV CTokenVSC::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values)
{
    CriticalHold hold(m_lock);
    CTokenFileLock fileLock(m_path);
    if (const CK_RV rv = BeginFileChange(fileLock); rv != CKR_OK)
        return rv;
    MyObject* object = m_objects.Get(handle);
    if (!object)
    {
        TraceWrite("TokenVSC - Object handle invalid");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // Gives the reference back on every way out.
    struct Reference
    {
        CStoreObject& store;
        CK_OBJECT_HANDLE handle;
        ~Reference() { store.Release(handle); }
    } reference{m_objects, handle};

    CK_ULONG position = 0;
    CK_RV rv = CheckObjectChange(*object, handle, values, &position);
    if (rv != CKR_OK)
        return rv;
    if (!m_path[0])
    {
        rv = object->CopyFrom(values, false);
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Failed to modify object");
        return rv;
    }
    rv = ChangeFileObject(*object, values, position);
    if (rv != CKR_OK)
        return rv;
    // The PIN limits, flags, label and serial number shown for the token come from this object and
    // are taken over again.
    if (object->Equals(CKA_LABEL, kTokenInfoLabel, sizeof kTokenInfoLabel - 1) &&
        ReadClass(*object) == CKO_DATA)
        LoadTokenInfoObject();
    return CKR_OK;
}

// Tests made before anything is changed. For a file token it also gives the position, which is
// known to lie within the image when the result is CKR_OK.
CK_RV CTokenVSC::CheckObjectChange(MyObject& object, CK_OBJECT_HANDLE handle, CAttributes& values,
                                   CK_ULONG* position)
{
    if (values.Has(CKA_ID))
    {
        // The object's own value is no conflict.
        CBuffer id;
        CK_RV rv = CopyId(values, id);
        if (rv == CKR_OK)
            rv = IsIdInUse(ReadClass(object), id.data, static_cast<CK_ULONG>(id.length), handle);
        if (rv != CKR_OK)
        {
            TraceWrite("TokenVSC - Specified CKA_ID already used");
            return rv;
        }
    }
    if (m_path[0] && (!ObjectPosition(object, position) || *position >= ImageObjectCount()))
    {
        TraceWrite("TokenVSC - Failed to get location of object in VSC");
        return CKR_DEVICE_ERROR;
    }
    // An object without the flag gives -1 and is refused like one that says no.
    if (ReadFlag(object, CKA_MODIFIABLE) != 1)
    {
        TraceWrite("TokenVSC - Modify of object not allowed");
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

// The entry is changed first and the image follows from it. If the image or the file cannot
// follow, image, m_decoded and the changed attributes of the entry go back.
CK_RV CTokenVSC::ChangeFileObject(MyObject& object, CAttributes& values, CK_ULONG position)
{
    // The object's values before the change, to put back on a failure.
    CAttributes before;
    CK_RV rv = before.CopyFrom(object, true);
    if (rv == CKR_OK)
    {
        rv = object.CopyFrom(values, false);
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Failed to modify object");
    }
    if (rv != CKR_OK)
        return rv;
    CBuffer saved;
    const uint8_t savedDecoded = m_decoded;
    if (saved.Assign(m_image.data, m_image.length) != CKR_OK)
        rv = CKR_HOST_MEMORY;
    ObjectSpan span;
    // A private object's values may be part of the key stream, so its records are changed in plain
    // text and WriteFile enciphers them afresh. A position that is not found is reported by
    // ReplaceObjectRecords.
    if (rv == CKR_OK && FindObjectSpan(position, &span) && span.isPrivate && !m_decoded)
    {
        rv = m_loggedIn ? DecodeImage(m_sessionKey) : CKR_USER_NOT_LOGGED_IN;
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Failed to decode object");
    }
    if (rv == CKR_OK)
        rv = ReplaceObjectRecords(object, values, position);
    if (rv == CKR_OK)
    {
        rv = WriteFile();
        if (rv != CKR_OK)
            TraceWrite("TokenVSC - Failed to write token");
    }
    if (rv != CKR_OK)
    {
        m_image = std::move(saved);
        m_decoded = savedDecoded;
        RestoreChangedValues(object, values, before);
    }
    return rv;
}

// Replaces the records one by one; the file is written once, by the caller, when all of them are
// in the image.
CK_RV CTokenVSC::ReplaceObjectRecords(MyObject& object, CAttributes& values, CK_ULONG position)
{
    CK_ULONG at = ~CK_ULONG{0};
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG flags;
    const void* value;
    CK_ULONG length;
    CK_RV rv = CKR_OK;
    while (rv == CKR_OK && values.Next(&type, &flags, &value, &length, &at) == CKR_OK)
    {
        if (IsInternal(type))
            continue;
        // The value comes from the entry, not from values, so that file and entry hold the same.
        // The lock keeps the pointer valid until it is copied.
        object.Lock();
        rv = ReplaceRecord(type, object.GetValue(type), object.GetLength(type), position);
        object.Unlock();
    }
    return rv;
}

// Fills the store in two stages, public objects at load and private ones after a login. Calls that
// find nothing left to load return at once, so callers need not know the stage.
CK_RV CTokenVSC::LoadObjects()
{
    CriticalHold hold(m_lock);
    if (!m_path[0] || !m_image.length)
        return CKR_OK;
    const bool loadPublic = !m_publicLoaded;
    const bool loadPrivate = m_loggedIn && !m_privateLoaded;
    if (!loadPublic && !loadPrivate)
        return CKR_OK;
    // Decoding must come before the objects are filled, or the entries would hold enciphered
    // values.
    if (loadPrivate && !m_decoded)
    {
        const CK_RV rv = DecodeImage(m_sessionKey);
        if (rv != CKR_OK)
            return rv;
    }
    CK_RV rv = CKR_OK;
    const CK_ULONG count = ImageObjectCount();
    ObjectSpan span{kHeaderSize, 0, 0, false};
    for (CK_ULONG position = 0; position < count; ++position)
    {
        if (!NextSpan(span.offset + span.size, &span))
        {
            TraceWrite("TokenVSC - Invalid token encoding");
            rv = CKR_DEVICE_ERROR;
            break;
        }
        if (span.isPrivate ? !loadPrivate : !loadPublic)
            continue;
        auto* object = new (std::nothrow) MyObject();
        if (!object)
        {
            TraceWrite("TokenVSC - Out of memory");
            rv = CKR_HOST_MEMORY;
            break;
        }
        if (FillLoadedObject(*object, span, position) != CKR_OK)
        {
            TraceWrite("TokenVSC - Failed to initialize object");
            delete object;
            continue;
        }
        m_objects.Add(object, nullptr);
    }
    // Also set after an error, so that a further call does not add the objects loaded so far a
    // second time.
    m_publicLoaded = 1;
    m_privateLoaded = m_loggedIn;
    return rv;
}

// ---- Token information ------------------------------------------------------------------

CK_RV CTokenVSC::BuildTokenInfo(uint8_t* buffer, size_t size)
{
    // The layout is fixed: byte 0 is the least and byte 1 the greatest PIN length, byte 2 the
    // flags, bytes 3 to 34 the label and bytes 35 to 38 a random token number.
    if (size != kTokenInfoSize)
    {
        TraceWrite("TokenVSC - Internal buffer too small");
        return CKR_FUNCTION_FAILED;
    }
    // The built-in defaults apply when the global configuration cannot be opened.
    int64_t minLength = rows::kPinMinLen.number;
    int64_t maxLength = rows::kPinMaxLen.number;
    int64_t pinType = rows::kPinType.number;
    CConfig config;
    if (config.OpenGlobal(0) == CKR_OK)
    {
        const CSettingsReader settings(&config);
        minLength = settings.Number(rows::kPinMinLen);
        maxLength = settings.Number(rows::kPinMaxLen);
        pinType = settings.Number(rows::kPinType);
        config.Close(true);
    }
    buffer[0] = static_cast<uint8_t>(minLength);
    buffer[1] = static_cast<uint8_t>(maxLength);
    buffer[2] = static_cast<uint8_t>(pinType);
    // A label that starts with a blank counts as not set. The file's name then supplies it:
    // "/tokens/Office.stk" gives "Office".
    if (m_info.label[0] == ' ')
    {
        char stem[33];
        StrCopyN(stem, FileStem(m_path).c_str(), sizeof stem - 1);
        if (stem[0])
            SetPaddedText(m_info.label, sizeof m_info.label, stem);
    }
    std::memcpy(buffer + 3, m_info.label, sizeof m_info.label);
    return SoftRandom(buffer + 35, 4);
}

CK_RV CTokenVSC::LoadTokenInfo()
{
    return LoadTokenInfoObject();
}

// Finds the token-info object, makes it for a new token or completes a short one, and copies its
// content into m_info. It runs at load and again when that object changes, here or through another
// process.
CK_RV CTokenVSC::LoadTokenInfoObject()
{
    // The search below looks in the store, so the public objects must be there.
    LoadObjects();
    CAttributes pattern;
    CK_RV rv = DataPattern(pattern, kTokenInfoLabel, true);
    if (rv != CKR_OK)
        return rv;
    uint8_t value[kTokenInfoSize];
    CK_OBJECT_HANDLE handle = 0;
    if (m_objects.FindFirst(pattern, &handle, 0, true) != CKR_OK)
    {
        if (BuildTokenInfo(value, sizeof value) != CKR_OK)
        {
            TraceWrite("TokenVSC - Failed to create token info value");
            return CKR_DEVICE_ERROR;
        }
        const CK_BBOOL no = CK_FALSE;
        auto object = std::make_unique<MyObject>();
        rv = pattern.SetValue(CKA_PRIVATE, &no, 1);
        if (rv == CKR_OK)
            rv = pattern.SetValue(CKA_VALUE, value, sizeof value);
        if (rv == CKR_OK)
            rv = object->Validate(pattern);
        CK_OBJECT_HANDLE created = 0;
        // For a token without a file this is its first write, which creates the file.
        if (rv == CKR_OK)
            rv = AddObject(std::move(object), &created);
        if (rv != CKR_OK)
        {
            TraceWrite("TokenVSC - Failed to create token info object");
            return rv;
        }
    }
    else
    {
        CK_ULONG length = 0;
        bool readable = false;
        if (MyObject* object = m_objects.Get(handle))
        {
            object->Lock();
            length = object->GetLength(CKA_VALUE);
            const void* stored = object->GetValue(CKA_VALUE);
            // The two PIN limits and the flags byte are the least that is needed; what is missing
            // behind them can be filled in.
            readable = stored && length >= 3;
            if (readable)
            {
                length = length < kTokenInfoSize ? length : kTokenInfoSize;
                std::memcpy(value, stored, length);
            }
            object->Unlock();
            m_objects.Release(handle);
        }
        // The unusable object is taken out, so that a later load finds none and makes a new one.
        if (!readable)
        {
            RemoveObject(handle);
            TraceWrite("TokenVSC - Failed to get token info object, or object illegal");
            return CKR_DEVICE_ERROR;
        }
        if (length < kTokenInfoSize)
        {
            // Older files: blanks up to the label's end and a token number.
            std::memset(value + length, ' ', kTokenInfoSize - length);
            // Storing the value leads back into this method through SetAttributeValue. The value
            // then has its full length, so the inner call does not come here again.
            CAttributes change;
            if (SoftRandom(value + 35, 4) != CKR_OK || change.Reset(1) != CKR_OK ||
                change.SetValue(CKA_VALUE, value, sizeof value) != CKR_OK ||
                SetAttributeValue(handle, change) != CKR_OK)
            {
                RemoveObject(handle);
                TraceWrite("TokenVSC - Failed to update token info object");
                return CKR_DEVICE_ERROR;
            }
        }
    }
    m_info.ulMinPinLen = value[0];
    m_info.ulMaxPinLen = value[1];
    m_tokenFlags = value[2];
    std::memcpy(m_info.label, value + 3, sizeof m_info.label);
    // While a file is being loaded hardwareVersion is not set yet, so the version is read from the
    // image.
    CK_VERSION version = m_info.hardwareVersion;
    if (m_image.length >= kHeaderSize)
        version = CK_VERSION{m_image.data[0], m_image.data[1]};
    char serial[32];
    // Two digits each for the version and ten for the number make 14, within the 16 characters of
    // the field. Version 6.9 with the number 256 gives "06090000000256"; ten digits hold the
    // largest 32-bit value.
    std::snprintf(serial, sizeof serial, "%.2u%.2u%.10u", static_cast<unsigned>(version.major % 100),
                  static_cast<unsigned>(version.minor % 100), ReadBig32(value + 35));
    SetPaddedText(m_info.serialNumber, sizeof m_info.serialNumber, serial);
    return CKR_OK;
}

CK_RV CTokenVSC::UpdateManufacturer()
{
    LoadObjects();
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    const CK_BBOOL yes = CK_TRUE;
    CAttributes pattern;
    if (pattern.Reset(3) != CKR_OK ||
        pattern.SetValue(CKA_CLASS, &certificateClass, sizeof certificateClass) != CKR_OK ||
        pattern.SetValue(CKA_TOKEN, &yes, 1) != CKR_OK ||
        pattern.SetValue(CKA_CERTIFICATE_TYPE, &x509, sizeof x509) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_OBJECT_HANDLE handle = 0;
    if (m_objects.FindFirst(pattern, &handle, 0, true) != CKR_OK)
        return CKR_OK;
    MyObject* object = m_objects.Get(handle);
    if (!object)
        return CKR_OK;
    char organization[33] = {};
    // Held while the certificate is decoded straight from the object's own value.
    object->Lock();
    CDerCert certificate;
    const void* value = object->GetValue(CKA_VALUE);
    const bool found =
        value &&
        certificate.Decode(static_cast<const uint8_t*>(value), object->GetLength(CKA_VALUE)) == kDerOk &&
        certificate.GetNameAttribute(false, "2.5.4.10", organization, sizeof organization) == kDerOk;
    object->Unlock();
    m_objects.Release(handle);
    if (found && organization[0])
        SetPaddedText(m_info.manufacturerID, sizeof m_info.manufacturerID, organization);
    return CKR_OK;
}

// Builds a serial number of the same form as LoadTokenInfoObject, but from the first four bytes of
// the path's SHA-1: the same path and version give the same number again, and a moved file gets
// another.
CK_RV CTokenVSC::DeriveSerialNumber()
{
    Sha1Context sha;
    uint8_t digest[20];
    Sha1Init(sha);
    Sha1Update(sha, m_path, std::strlen(m_path));
    Sha1Final(sha, digest);
    char serial[32];
    std::snprintf(serial, sizeof serial, "%.2u%.2u%.10u",
                  static_cast<unsigned>(m_info.hardwareVersion.major % 100),
                  static_cast<unsigned>(m_info.hardwareVersion.minor % 100), ReadBig32(digest));
    SetPaddedText(m_info.serialNumber, sizeof m_info.serialNumber, serial);
    return CKR_OK;
}
