// The signer part of the engine, the primary base of CPlg: the state of one
// signing conversation with a page or host (the data to be signed, the
// chosen certificate, the signature and the texts and flags that steer the
// output), the properties that read and write it, and the operations that
// make a signature of it.  Its table of operations is the one CPlg
// overrides, so that a caller holding the signer sees the engine's
// behaviour.
//
// Sign picks the certificate (the current one, one named by "KeyId", or the
// selection dialog), the signature algorithm and the host information,
// has the certificate services make a CMS signedData (or a raw signature)
// with the token key, encodes it into "Signature" (percent-encoded DER by
// default, Base64, upper-case hex, or an S/MIME part) and posts it through
// the host when a "PostURL" is set.
//
// The page's origin ("Server") decides what a page may do: the signer
// decides the page's access mode from it and keeps that mode (the access
// control of CPlg asks for it), keeps the PIN dialog on for every page not
// allowed everything, and lets only the host itself (no origin, or the
// wrappers' placeholder "file:///blank") or a page of the mode "all" name
// local files ("Certificate", "LoadData").  An origin once set stays; the
// placeholder (or no origin) replaced by a page's origin drops a mode
// decided for the old one.
//
// Every entry comes from the engine under its lock; the signer keeps no
// lock of its own.  Trace lines use the component word "PlgSigner".
#pragma once

#include "foundation/helper/Expand.h"
#include "platform/Ui.h"
#include "plugin/PlgAccessRule.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CCertificate;
class CConfig;

// The bits of the signer's flag word (CPlg::GetFlagByName names them).
constexpr uint64_t kPlgFlagBase64 = 0x2;
constexpr uint64_t kPlgFlagURLEncode = 0x4;
constexpr uint64_t kPlgFlagIncludeRootCaCert = 0x8;
constexpr uint64_t kPlgFlagIncludeCaCert = 0x10;
constexpr uint64_t kPlgFlagAuthentication = 0x200;
constexpr uint64_t kPlgFlagRaw = 0x400;
constexpr uint64_t kPlgFlagDetached = 0x800;
constexpr uint64_t kPlgFlagAllowExternalCert = 0x2000;
constexpr uint64_t kPlgFlagAppendCert = 0x4000;
constexpr uint64_t kPlgFlagMIME = 0x8000;
constexpr uint64_t kPlgFlagIncludeHostInfo = 0x40000;
constexpr uint64_t kPlgFlagCertificate = 0x80000;
constexpr uint64_t kPlgFlagCompact = 0x100000;
constexpr uint64_t kPlgFlagDigested = 0x400000;
constexpr uint64_t kPlgFlagDialog = 0x800000;
// The flags after construction and Clear.
constexpr uint64_t kPlgSignerDefaultFlags = kPlgFlagURLEncode | kPlgFlagAppendCert;

// The origin the wrappers set for their own pages; the only one a later
// "Server" write may replace.
inline constexpr const char* kPlgBlankServer = "file:///blank";

// Most certificates remembered for "KeyId" lookups.
constexpr size_t kPlgKnownCertificates = 1024;

// What EncodeOutput is given: a signature, other output that may be kept
// in the trace data file, or output that never reaches it (decrypted data,
// derived keys).
enum class PlgOutputKind
{
    Signature,
    Public,
    Secret,
};

class CPlgSigner
{
public:
    CPlgSigner();
    virtual ~CPlgSigner();

    CPlgSigner(const CPlgSigner&) = delete;
    CPlgSigner& operator=(const CPlgSigner&) = delete;

    // Type 0 at construction, 1 for the host's PlgClear, 2 at destruction:
    // resets the per-operation state; types 1 and 2 free it, keeping the
    // server, the signature and the page access mode with type 1.
    virtual void Clear(int type);
    // The owner window of the signer's dialogs.
    virtual void SetParentWnd(UiWindow window);
    // A property write the engine hands on; names the signer does not know
    // are ignored.  A null value counts as "".
    virtual void SetProperty(const char* name, const char* value);
    // A property read: a text owned by the object until its next read, or
    // null for a name it does not know or has no value for.
    virtual const char* GetProperty(const char* name);
    // Invoke "Sign": 0, or the failure code (19 bad input, 0xE0 no
    // certificate, 1 host information or post refused, 2 not encoded, else
    // the token's code).
    virtual int Sign();
    // The algorithm OID text of the signature for the certificate (also
    // kept as "Algorithm"); null when none can be chosen.  With Digested the
    // input data is the hash: made a DigestInfo for a raw RSA signature,
    // else cut to the hash itself.
    virtual const char* ChooseSignatureAlgorithm(CCertificate* certificate);
    // Replaces the input data by the DigestInfo of its last bytes (as many
    // as the mechanism's digest); the input stays when that fails.  0.
    virtual int WrapDigestInfo(uint64_t digestMechanism);

    // ---- The operations on the data other than Sign -------------------------------
    //
    // Each takes the input data (or, without it, the previous output,
    // ReuseOutputAsInput) and writes its result, encoded as EncodeOutput
    // does, into "Data".  Results: 0; 6 general failure (nothing to work
    // on, no algorithm, no certificate); 2 the output could not be encoded;
    // 19 a key or IV of the wrong length; 0x54 not supported; 0xC0 a
    // signature that does not hold; else the token's code.

    // Checks a signedData message with its content (the signer becomes the
    // current certificate, the content the output; IncludeCaCert also
    // asks for the signer's chain up to a root); without input data the
    // current certificate's chain.  Raw or Detached: 0x54.
    virtual int Verify();
    // An envelopedData for the current certificate or those "KeyId" names
    // ("Algorithm": content cipher OID, then optionally ';' and the
    // key-wrap OID; AppendCert adds the recipients' DER after it); with Raw
    // a symmetric encryption with "Key" and "IV", or with the token's secret
    // key labelled "FileName".
    virtual int Encrypt();
    // Opens an envelopedData with a token key (the current certificate's,
    // else the recipient found), or with Raw decrypts with "Key" and "IV".
    // The plain bytes never reach the trace data file.
    virtual int Decrypt();
    // The digest of the data, or its HMAC keyed with "Key" when the
    // algorithm names one.
    virtual int Digest();
    // ECDH with the token's private key of CKA_ID "KeyId" and the peer's
    // point "Key", the X9.63 KDF of the digest "Algorithm" with the input
    // data as shared data: a secret of the digest's length.
    virtual int DeriveKey();
    // Logs the session in as user with "Password", else through the PIN
    // dialog; 0 or the login's code.
    virtual int LoginSession(uint64_t session);
    // "gz" (gzip) or "z" (the marker form) of the data.
    virtual int Compress();
    // The expansion of gzip, zlib or marker-form data (16 MiB at most).
    virtual int Expand();
    // Shows the current certificate in the certificate viewer; 6 without one.
    virtual int ViewCertificate();
    // Writes the input data to "FileName" (toFile on; only for the host
    // itself or a page of mode "all"): 0, else 6.
    virtual int SaveData(bool toFile);

    // Maps a flag property name to its bit of the flag word and tells
    // whether the value switches it on; false for any other name.
    virtual bool GetFlagByName(const char* name, const char* value, uint32_t* bit, bool* on);
    // True when the name is a flag and the value leaves its bit as it is;
    // false here (the engine knows the flag words).
    virtual bool IsFlagUnchanged(const char* name, const char* value);
    // One ';'-separated line about the certificate (full adds validity, CA
    // mark, e-mail, identifier, authority key id, key usage and expiry
    // days); the certificate is remembered for "KeyId".
    virtual std::string GetCertificateInfo(CCertificate* certificate, bool full);
    // Adds a copy to the known certificates unless the same encoding is
    // there or the list is full.
    virtual void RememberCertificate(CCertificate* certificate);
    // A copy of the last known certificate the selector names, or null.
    virtual CCertificate* FindKnownCertificate(const char* selector);
    // Whether the page's host goes into the signature: 0 with host empty
    // (not wanted) or the server text; 1 when it is wanted but cannot be
    // given.
    virtual int GetHostInformation(std::string& host);

    // ---- The page's access mode --------------------------------------------------

    // The page's access mode for the origin: paused while the certificate
    // mover is not running, else decided once from the calling program
    // ([Plugin] Allowed), the origin ([AllowedServers] of the global
    // configuration, then the user's own entries or a question) and kept.
    virtual int GetPageAccessMode(const char* origin);
    // Does the [AllowedServers] pattern name the origin?  Scheme ignoring
    // case; the port only when the pattern has one; "*.domain" for the
    // domain and every host below it.
    static bool MatchAllowedServer(const char* origin, const char* pattern);
    // The first mode of 1, 2, 3, 4, 0 (permissive) or 0, 4, 3, 2, 1
    // (restrictive) that is a or b; -1 when neither is one of them.
    static int CombineAccessModes(int a, int b, bool restrictive);
    // The calling program's mode from [Plugin] Allowed, or "all" for the
    // system's own programs on local pages; false when neither gives one.
    virtual bool GetApplicationAccessMode(CConfig& config, const char* origin, int* mode);
    // Decides the mode of the page of "Server" (out: the mode); keeps the
    // PIN dialog on for every mode but "all"; true for "all" and "use".
    virtual bool IsPageAllowed(int* mode = nullptr);
    // A flag row whose write leaves the flag as it is.
    virtual bool IsFlagRowAllowed(const PlgAccessRule& rule, const char* name, const char* value);

    // The page's origin ("Server"; null when unset) and its decided mode
    // (-1 before it is decided), as the access checks read and keep them.
    const char* AccessOrigin() const { return m_server.empty() ? nullptr : m_server.c_str(); }
    int AccessCachedMode() const { return static_cast<int>(m_pageAccessMode); }
    void AccessCacheMode(int mode) { m_pageAccessMode = mode; }

    // Turns output bytes into the encoded text (MIME, Base64, hex,
    // percent-encoding by the flags) and drops the input data; 0, or 3
    // when nothing came out.  Only signatures and public output are kept in
    // the trace data file.
    virtual int EncodeOutput(PlgOutputKind kind, std::vector<uint8_t>&& bytes, std::string& text);
    // The output data of the previous operation becomes the input when no
    // input exists and the output is plain Base64 or hex; true when input
    // data exists afterwards.
    virtual bool ReuseOutputAsInput();
    // fromFile: the file named by "FileName" becomes the input data and its
    // encoding the output data (only for the host itself or a page of mode
    // "all"); otherwise ReuseOutputAsInput.  0, or 6.
    virtual int LoadData(bool fromFile);
    // Fetches the data behind a URL through the host, the bytes copied into
    // data; 1 when the host gave no callback.
    virtual int CallDownload(const char* url, std::vector<uint8_t>& data);
    // Replaces the input data by the download of "DataURL"; 1 without one.
    virtual int DownloadData();
    // Posts a body to the page through the host; 1 when the host gave no
    // callback.
    virtual int CallPost(const char* url, const char* windowName, const char* body, intptr_t length);
    // Posts the signature (and the signed data and version when their
    // return names are set) to "PostURL": 0, 5 when something is missing,
    // 1 when the host's post failed.
    virtual int Post(const std::vector<uint8_t>& signedData);
    // Replaces every ';' of the text by a blank, for labels placed in
    // ';'-separated lines.
    virtual void BlankSemicolons(char* text);

    // The certificate to sign with: the one "Certificate" set, the current
    // one or one named by "KeyId", else the selection.  A new record, or
    // null.
    virtual CCertificate* FindSigningCertificate();
    // The current certificate, or the certificates named by "KeyId" (known
    // ones first, else token certificates by key identifier), at most max,
    // as new records appended to list; the count.
    virtual size_t GetCertificatesByKeyId(std::vector<CCertificate*>& list, size_t max);

protected:
    // The property writes that need more than a copy.
    void SetData(const char* value, bool append);
    void SetCertificate(const char* value);
    void SetServer(const char* value);
    // True when local files may be named: the host itself or a page of mode
    // "all".
    bool MayNameLocalFiles() const;
    // The version text of the own module (eight digits).
    void ReadVersion();
    void DropInput();
    // The data supply of the operations: the input data, else the previous
    // output (ReuseOutputAsInput); traces "PlgSigner - No data" when there
    // is neither.
    bool SupplyInput();
    void FreeCertificates();
    const char* KeepGetterResult(std::string&& text);
    // The key-usage bits as a number: the last byte, plus 256 times the
    // first of two ("KeyUsage", the information line).
    static uint32_t KeyUsageNumber(CCertificate* certificate);

    std::string m_version;
    UiWindow m_signerParent = 0;
    // Atomic: the engine's unlocked "InvokeResult" read decides the page's
    // mode, which may switch "Dialog" on, while a method on the engine's
    // thread reads and writes the word.
    std::atomic<uint64_t> m_flags{kPlgSignerDefaultFlags};
    uint64_t m_slotId = 0;
    std::string m_expectedVersion;
    std::string m_issuers;
    std::string m_subjects;
    std::string m_versionReturnName;
    std::string m_signReturnName;
    std::string m_dataReturnName;
    std::string m_dataUrl;
    std::string m_postUrl;
    std::string m_windowName;
    std::string m_signature;
    std::string m_password;
    // The page access mode as the access control decided it; kept by
    // PlgClear.
    // Atomic: decided by the access checks of the unlocked "InvokeResult"
    // read too.
    std::atomic<int64_t> m_pageAccessMode{PLG_MODE_UNDECIDED};
    std::string m_server;
    std::string m_algorithm;
    std::string m_fileName;
    std::string m_keyId;
    std::string m_authorityKeyId;
    uint8_t m_keyUsage = 0xFF;
    std::string m_progress;
    std::string m_outputData;
    std::vector<uint8_t> m_input;
    std::vector<uint8_t> m_key;
    std::vector<uint8_t> m_iv;
    std::string m_getterResult;
    CCertificate* m_certificate = nullptr;
    std::vector<CCertificate*> m_known;
    // The codec of Compress and Expand, cleared at destruction.
    ExpandCodec m_expander;
};
