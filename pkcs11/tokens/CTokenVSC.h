// The token of a soft-token file (".tkn") and, without a file, the in-memory
// session token.
//
// A token file holds a token image: a 22-byte header (format version, PIN
// salt, PIN verifier, PKCS#12 iteration count, object count) and up to 128
// objects as attribute records.  The secret values of private objects are
// enciphered with RC4 under a 128-byte session key derived from the user
// PIN (PKCS#12 key derivation, id 1); one RC4 stream runs over all of them
// in image order, so every value's keystream depends on the values before
// it.  The PIN itself is never kept: the header holds the first 8 bytes of
// HMAC-SHA-1 over the salt under the PIN's verifier key (PKCS#12 id 3).
// Files are written protected (a bit-31 length header and the image under
// triple DES, key material from the product id); plain files (first byte
// below 0x80) are read as they are.
//
// A file is always replaced whole: the new content goes to a temporary file
// beside it ("<file>.~<pid>-XXXXXX"), is flushed to disk and renamed over
// the old one, so a crash leaves either the old or the new token; the copies
// of writers that died on the way are removed at the next load.
//
// Several processes share a token file.  Every change of it (objects, PIN,
// token initialisation, the token's own objects) runs under the exclusive
// lock of CTokenFileLock, and starts by reading the file again when another
// process has replaced it since this one read it: the change is made to the
// file's current content, so no process loses another's objects.  Objects
// of the store that are still in the file keep their handles, those that
// another process destroyed leave the store, and a login survives while the
// PIN salt and verifier of the file stay the same.
//
// A file that nobody may write (no write bit, or a read-only mount or
// folder) makes a write-protected token and is never replaced.
//
// A file that does not decode whole (a protected file whose padding or
// length is wrong, a header or an object that does not fit, bytes after the
// last object) is refused: the token shows no PIN and
// no objects, is write-protected and never writes the file.  Only a missing
// file is a new token; an empty file is a damaged one.
//
// Wrong PINs are counted in "<token>.pinfail", a small owner-only file beside
// the token file, so that every process that opens the token sees the same
// count; the block time itself is the token's "BlockedDate" object.
//
// The session token has no image: no login (C_Login gives
// CKR_USER_PIN_NOT_INITIALIZED), its objects live in memory until the
// module is finalised, and it never touches a file.
//
// Trace messages begin "TokenVSC - "; no PIN and no key reaches a trace line.
#pragma once

#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/CTokenFileLock.h"

#include <cstdint>
#include <ctime>
#include <vector>

class CTokenVSC : public CToken
{
public:
    // Most objects a token file holds.
    static constexpr CK_ULONG kMaxObjects = 128;
    static constexpr size_t kHeaderSize = 22;
    static constexpr size_t kSessionKeySize = 128;
    static constexpr size_t kSaltSize = 8;
    static constexpr size_t kVerifierSize = 8;
    static constexpr size_t kTokenInfoSize = 39;
    static constexpr size_t kFileKeySize = 64;
    // Header fields.
    static constexpr size_t kSaltOffset = 2;
    static constexpr size_t kVerifierOffset = 10;
    static constexpr size_t kIterationsOffset = 18;
    static constexpr size_t kCountOffset = 21;
    // Internal attributes of loaded objects (never stored).
    static constexpr CK_ATTRIBUTE_TYPE kPathAttribute = 0xFFFF0001;
    static constexpr CK_ATTRIBUTE_TYPE kPositionAttribute = 0xFFFF0004;

    CTokenVSC() = default;
    // Unloads (wiping the image and the session key).
    ~CTokenVSC() override;

    CK_RV Unload() override;
    // A file token reads its file afresh; 0xE0 once the file is removed
    // (missing, or no longer registered).  The session token: 0.
    CK_RV Reinitialize() override;
    // File token: resets only with the user PIN as the SO PIN (any PIN
    // while no user PIN is set; else CKR_PIN_INCORRECT and nothing is
    // deleted), then deletes the file.  The label is not used.
    CK_RV InitToken(const CBuffer& soPin, const CBuffer& label) override;
    // Another process wrote, created or removed the file: the token is read
    // again and the answer is true.
    bool HasChanged() override;
    bool IsTokenPresent(bool detect) override;
    // The base's information with the PIN state of the file as it is now
    // (the image is brought up to the file first): CKF_USER_PIN_LOCKED
    // while blocked; with a limit of wrong PINs, CKF_USER_PIN_COUNT_LOW
    // after a wrong PIN and CKF_USER_PIN_FINAL_TRY when one more blocks;
    // without a limit no count flag.
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin) override;
    bool IsLogoutAfterSign() override;
    // A file token first reads the file again when another process replaced
    // it, and the failure count, so that a block made anywhere holds here;
    // the file's lock is kept until the PIN is judged and counted.
    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
    CK_RV Logout() override;
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override;
    CK_RV CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle) override;
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& target, bool all) override;
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values) override;
    CK_RV LoadObjects() override;

    // Binds the token to its slot: without a path the session token, with a
    // path the token of that file.  A file that cannot be read, holds no
    // valid token-info object or has a newer format makes the token
    // write-protected (the file is left as it is); the result is then 0.
    virtual CK_RV Load(CK_SLOT_ID slotId, const char* path);
    // The token's file path; empty for the session token.
    virtual const char* GetFilePath();
    // The [SoftToken] PIN rules and the PIN history.
    virtual CK_RV CheckPinPolicy(const CBuffer& newPin, const CBuffer& oldPin);
    // PIN type 1: the letters A-Z are lower-cased in place.  0.
    virtual CK_RV NormalizePin(uint8_t* pin, size_t length);
    virtual CK_RV ReadFile();
    virtual CK_RV WriteFile();
    // 64 bytes of key material of the file protection; sets the protect
    // flag when the product id is not empty.
    virtual bool GetFileKey(uint8_t* key);
    virtual bool ProtectImage(CBuffer& block);
    // False for a plain block (left as it is) and for a failure; *failed
    // tells the two apart.
    virtual bool UnprotectImage(CBuffer& block, bool* failed);
    virtual CK_RV EncodeImage(const uint8_t* key);
    virtual CK_RV DecodeImage(const uint8_t* key);
    virtual CK_RV AddRecord(CK_ATTRIBUTE_TYPE type, CK_ULONG flags, const void* value, CK_ULONG length,
                            bool append);
    virtual CK_RV ReplaceRecord(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length,
                                CK_ULONG position);
    // CKR_ATTRIBUTE_VALUE_INVALID when a key of the class other than except
    // (0: none) has the CKA_ID value; other classes pass.
    virtual CK_RV IsIdInUse(CK_OBJECT_CLASS objectClass, const void* id, CK_ULONG length,
                            CK_OBJECT_HANDLE except);
    virtual CK_RV BuildTokenInfo(uint8_t* buffer, size_t size);
    virtual CK_RV LoadTokenInfo();
    virtual CK_RV UpdateManufacturer();
    // The token's key derivation (ECDH) beside the PIN derivation below.
    using CToken::DeriveKey;
    // purpose 1: the verifier key, 0: the session key (128 bytes each).
    virtual CK_RV DeriveKey(int purpose, const uint8_t* pin, size_t pinLength, uint8_t* out,
                            size_t outLength);
    virtual bool IsFileRemoved();
    virtual CK_RV DeriveSerialNumber();
    // After a wrong PIN: true when the PIN is now blocked.
    virtual bool RegisterPinFailure();
    virtual bool IsPinBlocked();
    // The "BlockedDate" object; with a time text it is created when missing
    // and given that value.  0 when none.
    virtual CK_OBJECT_HANDLE GetBlockedDateObject(const char* timeText);

    // The clock of the PIN block time and the wait after a wrong PIN (tests
    // replace them); null restores the system's.
    void SetClock(time_t (*clock)()) { m_clock = clock; }
    void SetSleeper(void (*sleeper)(uint32_t milliseconds)) { m_sleeper = sleeper; }

protected:
    // The object at a position of the image: offset and size in bytes,
    // record count and private flag.  False when the image does not hold it
    // whole.
    struct ObjectSpan
    {
        size_t offset;
        size_t size;
        uint32_t records;
        bool isPrivate;
    };
    bool FindObjectSpan(CK_ULONG position, ObjectSpan* span) const;
    // The object that starts at offset.
    bool NextSpan(size_t offset, ObjectSpan* span) const;
    // CreateObject and DestroyObject without the slot event, for the
    // token's own objects (token information, block time), which change
    // while the token lock is held.
    virtual CK_RV AddObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle);
    CK_RV RemoveObject(CK_OBJECT_HANDLE handle);
    // Every object lies within the image.
    bool CheckImage() const;
    // The image holds the bytes of an existing file: they are unprotected
    // and checked whole.  A damaged file frees the image and gives
    // CKR_DEVICE_ERROR.
    CK_RV AcceptFileImage();
    // The image of a file decodes whole: a header of a known form, at most
    // 128 objects, each within the image with a private flag of 0 or 1 and
    // no module-internal or repeated attribute type, and nothing after the
    // last one.  Traces why not.
    bool CheckFileImage() const;
    // A new PIN within the token's PIN length range (CKR_PIN_LEN_RANGE).
    CK_RV CheckPinLength(const CBuffer& pin) const;
    // The shared count of wrong PINs: read, one more, or back to 0; the
    // count after the change.  A token without a failure file (the session
    // token, a folder where it cannot be made) counts in memory.
    enum class FailureCount
    {
        Read,
        Add,
        Clear
    };
    uint64_t ChangeFailureCount(FailureCount change);
    // A wrong PIN: the count grows; the answer is that of RegisterPinFailure.
    bool CountWrongPin();
    // The "BlockedDate" object holds a time still ahead.
    bool BlockedDateAhead(bool trace);
    CK_ULONG ImageObjectCount() const;
    // Runs RC4 under the key over the secret values of the private objects.
    void CryptSecrets(const uint8_t* key);
    // The image checked, its secrets turned with the key (RC4 runs both
    // ways) and the key kept as the session key.
    CK_RV CryptCheckedImage(const uint8_t* key);
    // The iteration count of the image (at least the least count) and the
    // PIN as NUL-ended text, for the PIN derivations.
    CK_RV PinDerivationInput(const uint8_t* pin, size_t pinLength, CBuffer& text, uint32_t& iterations);
    // The verifier of a verifier key (kSessionKeySize bytes): the first
    // kVerifierSize bytes of its HMAC-SHA-1 over the image's salt.
    void VerifierOfKey(const uint8_t* key, uint8_t* verifier);
    // The verifier of a PIN under the image's salt; false when no key can be
    // derived.
    bool PinVerifier(const uint8_t* pin, size_t length, uint8_t* verifier);
    // The verifier (kVerifierSize bytes) and the session key (kSessionKeySize
    // bytes) of a PIN, derived side by side on this thread; false when they
    // cannot be derived.
    bool DerivePinKeys(const uint8_t* pin, size_t length, uint8_t* verifier, uint8_t* sessionKey);
    // The PIN as the token compares it (normalised, NUL-free copy).
    CK_RV PreparePin(const CBuffer& pin, CBuffer& out);
    // The fresh image of a token without file.
    CK_RV FreshImage();
    // Logs out under the lock.
    void LogoutLocked();
    // IsLoggedIn of the tokens that keep the login PIN: for the user (or any
    // user), a PIN that differs from the kept one logs out first; then
    // logged in and not past the login expiry.
    bool IsLoggedInWithKeptPin(CK_USER_TYPE user, const CBuffer* pin, const CBuffer& kept);
    // The file token's LoadTokenInfo part shared with derived tokens.
    CK_RV LoadTokenInfoObject();
    // The store position of a loaded object; false when it has none.
    bool ObjectPosition(MyObject& object, CK_ULONG* position);
    time_t Now() const { return m_clock ? m_clock() : std::time(nullptr); }
    void Wait(uint32_t milliseconds);
    // The modification stamp of the file (0 when it cannot be examined).
    uint64_t FileStamp() const;
    // The default PIN of the configuration (in a wiping buffer).
    static bool DefaultPin(CBuffer& out);
    // Under the token lock, before a file token's file is changed: the
    // file's lock must be held (else CKR_TOKEN_WRITE_PROTECTED), and the
    // image is brought up to the file (RefreshImage).  0 for the session
    // token.
    CK_RV BeginFileChange(const CTokenFileLock& fileLock);
    // When another process replaced the file since this one read or wrote
    // it, the file is read again and the store follows it: objects still in
    // the file keep their handles (and get their new positions), objects
    // changed in place take their new values, objects gone from the file
    // leave the store, and the file's new objects enter it as LoadObjects
    // would load them.  A changed PIN salt, verifier or iteration count
    // ends the login.  0; CKR_TOKEN_NOT_PRESENT when the file was removed,
    // CKR_TOKEN_WRITE_PROTECTED when something else stands at the path, or
    // the read failure (the image then stays as it was).
    CK_RV RefreshImage();
    // The steps of RefreshImage, under the token and file locks its caller
    // holds.  Whether the file was replaced since it was read or written.
    CK_RV CheckFileReplaced(bool* replaced);
    // Reads the replaced file into the image and its spans into fresh;
    // old takes the previous image.  A failure puts the previous image
    // back; a changed PIN ends the login.
    CK_RV ReadReplacedFile(CBuffer& old, uint8_t* oldDecoded, std::vector<ObjectSpan>& fresh);
    // The spans of the previous image, its secrets brought to the form of
    // the new image; none when it is not whole.
    std::vector<ObjectSpan> ComparableSpans(CBuffer& old, uint8_t oldDecoded);
    // For each old object its position in the new image (kept as it was or,
    // with changed set, changed in place), or none.
    static std::vector<size_t> PairObjects(const CBuffer& old, const std::vector<ObjectSpan>& before,
                                           const CBuffer& image, const std::vector<ObjectSpan>& fresh,
                                           std::vector<uint8_t>& changed);
    // The CKA_CLASS value of an object of an image; empty when it has none.
    static std::vector<uint8_t> SpanClass(const CBuffer& image, const ObjectSpan& span);
    // Whether an object of the image is the token-info object.
    bool IsTokenInfoSpan(const ObjectSpan& span);
    // The store follows the pairing of its n old objects with the new
    // image's objects.
    CK_RV FollowFileInStore(size_t n, const std::vector<ObjectSpan>& fresh, const std::vector<size_t>& target,
                            const std::vector<uint8_t>& changed);
    // Whether the file may be replaced: a file without any write bit (also
    // for a user whom the system lets write it anyway), one this process may
    // not write, on a read-only mount, or in a folder it may not write, may
    // not.
    bool IsFileWritable() const;
    // Removes the temporary copies "<file>.~<pid>-XXXXXX" of writers that no
    // longer run: regular files of this user only, links never followed,
    // copies of running processes kept.
    void RemoveStaleCopies();
    // A loaded object's attributes from its records, position and path.
    CK_RV FillLoadedObject(MyObject& object, const ObjectSpan& span, CK_ULONG position);
    // The spans of all objects of the image; false when one is not whole.
    bool ImageSpans(std::vector<ObjectSpan>& spans) const;
    // The steps of Load, under the token lock Load holds: the PIN history
    // and failure settings, the session token, and a file token (read
    // under the file's lock, which LoadTokenFile takes; a file refused
    // leaves the token empty and write-protected, a PIN equal to the
    // default PIN logs the user in).
    void ReadPinFailureSettings();
    void LoadSessionToken();
    void LoadTokenFile(const char* path);
    void RefuseTokenFile();
    void LoginWithDefaultPin();
    // The steps of SetPin, under the token and file locks SetPin holds: the
    // old PIN (a login when not logged in) and the new PIN checked against
    // length, policy and history; the verifiers and session keys of both
    // PINs, the old one checked against the image; the image turned to the
    // new key and written (a failure puts it back).
    CK_RV CheckNewPin(const CBuffer& oldPin, CBuffer& oldGiven, const CBuffer& newGiven);
    CK_RV DerivePinChangeKeys(const CBuffer& oldGiven, const CBuffer& newGiven, bool firstPin,
                              uint8_t* oldVerifier, uint8_t* newVerifier, uint8_t* oldKey, uint8_t* newKey);
    CK_RV ReplacePinInImage(const uint8_t* oldKey, const uint8_t* newKey, const uint8_t* newVerifier);
    // The steps of SetAttributeValue, under the token and file locks it
    // holds: the checks (CKA_ID, position in the image, CKA_MODIFIABLE)
    // and, for a file token, the change made in the object and the image
    // and written (a failure puts both back).
    CK_RV CheckObjectChange(MyObject& object, CK_OBJECT_HANDLE handle, CAttributes& values,
                            CK_ULONG* position);
    CK_RV ChangeFileObject(MyObject& object, CAttributes& values, CK_ULONG position);
    CK_RV ReplaceObjectRecords(MyObject& object, CAttributes& values, CK_ULONG position);

    uint8_t m_loggedIn = 0;
    char m_path[260] = {};
    uint64_t m_fileTime = 0;
    CBuffer m_image;
    uint8_t m_sessionKey[kSessionKeySize] = {};
    uint8_t m_decoded = 0;
    uint8_t m_tokenFlags = 0;
    CBuffer m_pending;
    uint8_t m_publicLoaded = 0;
    uint8_t m_privateLoaded = 0;
    int64_t m_pinHistorySetting = 0;
    uint64_t m_pinFailure = 0;
    uint64_t m_wrongPins = 0;
    uint8_t m_protect = 0;
    // Logged in at load with the configured default PIN, and not out since.
    uint8_t m_defaultLogin = 0;
    // The image's version, kept for the serial number of tokens without one.
    CK_VERSION m_imageVersion{0, 0};
    time_t (*m_clock)() = nullptr;
    void (*m_sleeper)(uint32_t) = nullptr;
};
