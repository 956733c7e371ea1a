// The DER element layer under every ASN.1 coder of the system: readers and
// writers of single X.690 elements (one tag byte, length, contents) in
// buffers owned by the caller, object identifiers as dotted text, algorithm
// identifiers and the short names of distinguished-name attributes.
//
// Readers never allocate and never read beyond the available bytes: a field
// they hand out is a reference into the caller's bytes.  Writers never write
// beyond the capacity: contents are written at the start of the output
// buffer first, then the head is inserted in front of them.
//
// Every function returns one of the result codes below (32-bit signed).
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of all DER coders.
constexpr int32_t kDerOk = 0;
constexpr int32_t kDerFailed = -1;           // value absent, trailing bytes, unsupported form
constexpr int32_t kDerNoMemory = -2;         // out of memory
constexpr int32_t kDerBadEncoding = -3;      // null element, unexpected tag
constexpr int32_t kDerBadLength = -4;        // length octets malformed or beyond the data, integer too big
constexpr int32_t kDerBufferTooSmall = -5;   // output buffer too small
constexpr int32_t kDerNoAlgorithm = -6;      // nothing to choose an algorithm identifier from
constexpr int32_t kDerNotImplemented = -666; // operation not implemented by this coder

// Tags the core itself uses.
constexpr uint8_t kDerTagInteger = 0x02;
constexpr uint8_t kDerTagBitString = 0x03;
constexpr uint8_t kDerTagOctetString = 0x04;
constexpr uint8_t kDerTagNull = 0x05;
constexpr uint8_t kDerTagOid = 0x06;
constexpr uint8_t kDerTagSequence = 0x30;
constexpr uint8_t kDerTagSet = 0x31;

// Deepest nesting of indefinite-length (BER) elements that the length reader
// follows; deeper data is refused as a bad length.
constexpr unsigned kDerMaxIndefiniteDepth = 64;

// Capacity of DerAlgorithm::oidText, terminating zero included.
constexpr size_t kDerOidTextSize = 64;

// A reference to bytes owned elsewhere.  Empty: null and 0.  Depending on the
// field it names a whole element (tag and length included) or the contents.
struct DerValue
{
    const uint8_t* data = nullptr;
    uint64_t length = 0;

    bool Empty() const { return data == nullptr || length == 0; }
};

// A small integer read from DER.
struct DerInteger
{
    uint64_t value = 0;
    uint32_t present = 0; // 1 once read or set
};

// An AlgorithmIdentifier.  Filled by DerDecodeAlgorithm, its values refer
// into the decoded bytes; for encoding only oidText and parameters are used.
struct DerAlgorithm
{
    DerValue element;                   // the whole SEQUENCE
    DerValue oid;                       // the OBJECT IDENTIFIER element
    char oidText[kDerOidTextSize] = {}; // the OID as dotted text
    DerValue parameters;                // every element after the OID, heads included; empty when none
};

// ---- Readers.  element points to the tag byte; available counts the bytes
// from there to the end of the enclosing data.

// The contents length of the element (0 or more), or a negative code.  The
// header length (tag and length octets) goes to headerLength when given.
// Definite lengths must lie within available; an indefinite length (BER) is
// measured by walking the children up to the end mark 00 00, which counts
// as contents.
int32_t DerGetLength(const uint8_t* element, uint64_t available, uint64_t* headerLength = nullptr);

// The contents of the element (the tag is not checked).
int32_t DerGetValue(const uint8_t* element, uint64_t available, const uint8_t** contents,
                    uint64_t* contentsLength, uint64_t* headerLength = nullptr);

// Steps over the head of the element: returns the contents and their length
// and reduces remaining by head and contents; null when fewer than 3 bytes
// remain or the element does not fit.  An indefinite length reads as 0.
const uint8_t* DerSkipHead(const uint8_t* element, uint64_t* remaining, uint64_t* contentsLength);

// The contents of an element that must carry the given tag (-3 otherwise),
// taken as DerSkipHead takes them.  Contents that do not fit are a length
// error (-4); an empty element at the very end gives 0 and an empty value.
int32_t DerGetTaggedValue(const uint8_t* element, uint64_t available, DerValue* contents, uint8_t tag);

// An unsigned integer of at most 4 contents bytes.  With a tag, element is a
// whole element with a short-form length filling the available bytes; with
// tag 0 the available bytes are the bare contents.
int32_t DerGetSmallInteger(const uint8_t* element, uint64_t available, DerInteger* value, uint8_t tag);

// The OBJECT IDENTIFIER element as dotted text ("2.5.4.3") in text
// (capacity bytes, terminating zero included).  Empty contents give 0 and
// the empty text.  Sub-identifiers are read up to 64 bits (-4 beyond); one
// cut off at the end of the contents is an encoding error (-3).
int32_t DerOidToText(const uint8_t* oid, uint64_t available, char* text, uint64_t capacity);

// Splits an AlgorithmIdentifier SEQUENCE into OID element, text and
// parameters.
int32_t DerDecodeAlgorithm(const uint8_t* element, uint64_t available, DerAlgorithm* algorithm);

// The contents of a possibly segmented OCTET STRING: bytes is a run of
// OCTET STRING elements (the segments of a constructed BER OCTET STRING
// without its own head, or one primitive element) whose contents are
// joined into output; bytes that do not start with an OCTET STRING are
// copied as they are.  outputLength: in capacity (at least length), out
// bytes written.
int32_t DerJoinOctetStrings(const uint8_t* bytes, uint64_t length, uint8_t* output, uint64_t* outputLength);

// ---- Writers.  The output buffer belongs to the caller; lengths travel in
// and out as noted.

// Inserts the head in front of the contents at the start of buffer.
// length: in contents length, out element length.  The free space must be
// at least the largest head the capacity could need.
int32_t DerWrapHead(uint8_t tag, uint8_t* buffer, uint64_t* length, uint64_t capacity);

// Wraps the used bytes at the start of buffer in a SEQUENCE head and, when
// that succeeds, sets *length to the element length.
int32_t DerWrapSequence(uint8_t* buffer, uint64_t used, uint64_t capacity, uint64_t* length);

// Inserts the head for contentsLength bytes at the start of buffer.
// length: in capacity, out element length.
int32_t DerAddHead(uint8_t tag, uint64_t contentsLength, uint8_t* buffer, uint64_t* length);

// Writes tag, length and value (length: in capacity, out element length).
int32_t DerEncodeValue(uint8_t tag, const void* value, uint64_t valueLength, uint8_t* output,
                       uint64_t* length);
int32_t DerEncodeTagged(uint8_t tag, const DerValue& value, uint8_t* output, uint64_t* length);

// An INTEGER (or another tag) from an unsigned big-endian magnitude: a 0x00
// byte goes in front when the top bit is set; leading zeros are kept.
int32_t DerEncodeUnsignedInteger(uint8_t tag, const uint8_t* magnitude, uint64_t magnitudeLength,
                                 uint8_t* output, uint64_t* length);
// An INTEGER from a 64-bit value in the fewest bytes.
int32_t DerEncodeInteger64(uint8_t tag, uint64_t value, uint8_t* output, uint64_t* length);

// An OBJECT IDENTIFIER element from dotted text or a short attribute name
// ("CN", "serialNumber", ...).  Text that names no OID (no dot, or anything
// but decimal arcs of at most 32 bits between single dots) gives 06 00.
// The contents are at most 127 bytes (-5 beyond).
int32_t DerOidFromText(const char* text, uint8_t* output, uint64_t* length);

// SEQUENCE { OID from oidText, parameters or NULL }.
int32_t DerEncodeAlgorithm(const DerAlgorithm& algorithm, uint8_t* output, uint64_t* length);

// ---- Distinguished-name attribute keys.

// Size of the buffer DerNameKeyToOid fills.
constexpr size_t kDerNameKeyOidSize = 32;

// The dotted OID of an attribute key ("cn", "OID.1.2.3", "1.2.3", ...; case
// does not matter).  With a buffer (kDerNameKeyOidSize bytes) the text is
// copied there, cut to fit, and the buffer is returned (empty text for an
// unknown key); without one the table's text is returned, or null.
const char* DerNameKeyToOid(const char* key, char* buffer);

// The upper-case short name of a dotted OID ("CN"), or null.
const char* DerOidToNameKey(const char* oid);
