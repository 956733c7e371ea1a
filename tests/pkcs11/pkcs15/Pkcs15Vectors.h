// The PKCS#15 vector files (tests/data/pkcs15/<structure>.vec) and, per
// structure, the coder's decoder, its encoder of the decoded record and a
// text of the record's fields in the form check_encoded.py prints.
#pragma once

#include "pkcs11/pkcs15/CDerPkcs15.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pkcs15test
{

using Bytes = std::vector<uint8_t>;

// Turns lines of the vector files into decoded records, their re-encodings and a field text that
// tests can compare. LoadVectors reads every file into Vector entries, and Decode picks the
// decoder by structure name and runs it at once. The Decoded it returns carries functions that
// share one heap record, so encoding and printing can happen later, as long as the input bytes are
// still there. EncodeInto runs the encoder against a capacity the caller chooses. The helpers in
// between write fields into a sorted map, which Join flattens into one line.
inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Fields are split at whitespace, so an empty byte string needs a visible mark; "-" gives no
    // bytes.
    if (hex == "-")
        return out;
    // Two digits make a byte: "3082" gives 0x30, 0x82. A pair such as "zz" makes stoul throw,
    // which ends the calling test.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* data, uint64_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint64_t i = 0; i < length; ++i)
    {
        // High half first, in lower case: 0xA5 gives "a5". The oracle test compares this text as a
        // string, so the case of the digits matters.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
inline std::string ToHex(const DerValue& v)
{
    return ToHex(v.data, v.length);
}
inline std::string ToHex(const Bytes& v)
{
    return ToHex(v.data(), v.size());
}
inline std::string Text(const DerValue& v)
{
    // An empty value yields an empty string without reading v.data. The bytes are copied as they
    // are, with no check of their character encoding.
    return v.length ? std::string(reinterpret_cast<const char*>(v.data), v.length) : std::string();
}

// One line of a vector file. The structure comes from the file's name, the rest from the line;
// result is what the decoder is expected to return, 0 for success.
struct Vector
{
    std::string structure;
    std::string name;
    int32_t result = 0;
    // "same" expects the input bytes back, hex gives other bytes to expect, and "-" makes the
    // tests skip re-encoding.
    std::string reencoding; // "same", "-" or hex
    Bytes data;

    // Besides naming a vector in failure messages, the oracle test picks its exceptions by this
    // text, so renaming a vector can change what is checked there.
    std::string Id() const { return structure + "/" + name; }
};

inline std::string DataDir()
{
    // PKCS15_DATA_DIR must be defined where this header is compiled, and must convert to
    // std::string.
    return PKCS15_DATA_DIR;
}

// Reads all the files again on each call and returns the vectors by value, in the order of the
// list below and then of the lines.
inline std::vector<Vector> LoadVectors()
{
    // Each name is both a file name and the key Decode branches on. A new structure needs an entry
    // here, a branch there and a higher count in the test that expects 14.
    static const char* const kStructures[] = {"path",  "common", "keyattributes", "rules",      "prkdf",
                                              "pukdf", "skdf",   "cdf",           "dodf",       "aodf",
                                              "odf",   "dir",    "tokeninfo",     "unusedspace"};
    std::vector<Vector> all;
    for (const char* structure : kStructures)
    {
        // A file that does not open adds no vectors and raises no error here; the test that counts
        // structures notices the gap.
        std::ifstream in(DataDir() + "/" + structure + ".vec");
        std::string line;
        while (std::getline(in, line))
        {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            Vector v;
            std::string hex;
            v.structure = structure;
            // Order of the columns: a line "x 0 same 0500" gives name x, expected result 0,
            // re-encoding "same" and the input bytes 05 00.
            fields >> v.name >> v.result >> v.reencoding >> hex;
            v.data = FromHex(hex);
            all.push_back(v);
        }
    }
    return all;
}

// A decoded record of any structure, its encoder and its field text.
struct Decoded
{
    // What the decoder returned. The functions below are set even after a failed decode, so
    // callers look at this before they use them.
    int32_t result = 0;
    // Encodes the record (null when the structure has no encoder).
    std::function<int32_t(uint8_t*, uint64_t*)> encode;
    // Builds the text when called, from the record and the input bytes it refers to, not at the
    // time of decoding.
    std::function<std::string()> fields;
};

// A second value under the same key replaces the first.
inline void Add(std::map<std::string, std::string>& out, const std::string& key, const std::string& value)
{
    out[key] = value;
}

// The map sorts by key, so the text does not depend on the order of the Add calls. Each field
// starts with a space, as in " iD=01 native=1"; the oracle test keeps that space when it cuts the
// label off a report line, so both sides match.
inline std::string Join(const std::map<std::string, std::string>& fields)
{
    std::string out;
    for (const auto& [key, value] : fields)
        out += " " + key + "=" + value;
    return out;
}

inline void PathFields(std::map<std::string, std::string>& out, const Pkcs15Path& path)
{
    Add(out, "path", ToHex(path.efidOrPath));
    // Index and length appear only when present, which keeps an absent one apart from one that is
    // 0.
    if (path.index.present)
        Add(out, "path.index", std::to_string(path.index.value));
    if (path.length.present)
        Add(out, "path.length", std::to_string(path.length.value));
}

inline void ValueFields(std::map<std::string, std::string>& out, const Pkcs15ObjectValue& value)
{
    // A kept value is told by its first byte alone: 0xA0, the constructed context tag [0], reads
    // as "direct", any other tag as "indirect". A value that is a reference shows its path fields
    // instead.
    if (value.kind == kPkcs15ValueKept)
        Add(out, "value", value.original.data[0] == 0xA0 ? "direct" : "indirect");
    else
        PathFields(out, value.reference.path);
}

// Fields of length 0 are left out of the text rather than printed empty.
inline void CommonFields(std::map<std::string, std::string>& out, const Pkcs15CommonObjectAttributes& c)
{
    if (c.label.length)
        Add(out, "label", Text(c.label));
    if (c.authId.length)
        Add(out, "authId", ToHex(c.authId));
    if (c.accessControlRules.length)
    {
        // The common attributes hold the rules as bytes, so they are decoded here just to count
        // them. The return code is not looked at: the text shows the count the decoder left. The
        // bytes go in without ContentsOf, as this decoder takes contents.
        auto rules = std::make_unique<Pkcs15AccessControlRules>();
        CDerPkcs15::DecodeAccessControlRules(rules.get(), c.accessControlRules.data,
                                             c.accessControlRules.length);
        Add(out, "rules", std::to_string(rules->count));
    }
}

// Both fields are written in every case, so an empty iD still shows as "iD=".
inline void KeyFields(std::map<std::string, std::string>& out, const Pkcs15CommonKeyAttributes& k)
{
    Add(out, "iD", ToHex(k.iD));
    Add(out, "native", std::to_string(k.native.value));
}

// The SEQUENCE contents of a whole element (the decoders of attribute
// records take contents).
inline DerValue ContentsOf(const Bytes& element)
{
    const uint8_t* contents = nullptr;
    uint64_t length = 0;
    // An empty or unreadable element becomes a value of length 0, so the attribute decoder still
    // runs and its own result is what the test sees. For 30 03 02 01 05 the value is the three
    // bytes 02 01 05, pointing into the element, not copied.
    if (element.empty() || DerGetValue(element.data(), element.size(), &contents, &length) != kDerOk)
        return DerValue{element.data(), 0};
    return DerValue{contents, length};
}

// Decodes data (which must stay alive and unchanged while the result is
// used) as the given structure.
inline Decoded Decode(const std::string& structure, Bytes& data)
{
    Decoded d;
    uint8_t* bytes = data.data();
    const uint64_t size = data.size();
    if (structure == "path")
    {
        // Both lambdas hold a copy of the shared pointer, so the record lives as long as any copy
        // of the Decoded. std::function needs copyable captures, which a unique_ptr would not be.
        // The other branches follow the same pattern.
        auto r = std::make_shared<Pkcs15Path>();
        d.result = CDerPkcs15::DecodePath(r.get(), bytes, size);
        d.encode = [r](uint8_t* o, uint64_t* l) { return CDerPkcs15::EncodePath(*r, o, l); };
        d.fields = [r]
        {
            std::map<std::string, std::string> f;
            PathFields(f, *r);
            return Join(f);
        };
    }
    else if (structure == "common" || structure == "keyattributes" || structure == "rules")
    {
        // These three decoders take the contents without the outer header; c points into data.
        const DerValue c = ContentsOf(data);
        if (structure == "common")
        {
            auto r = std::make_shared<Pkcs15CommonObjectAttributes>();
            d.result = CDerPkcs15::DecodeCommonObjectAttributes(r.get(), c.data, c.length);
            d.encode = [r](uint8_t* o, uint64_t* l)
            { return CDerPkcs15::EncodeCommonObjectAttributes(*r, o, l); };
            d.fields = [r]
            {
                std::map<std::string, std::string> f;
                CommonFields(f, *r);
                return Join(f);
            };
        }
        else if (structure == "keyattributes")
        {
            auto r = std::make_shared<Pkcs15CommonKeyAttributes>();
            d.result = CDerPkcs15::DecodeCommonKeyAttributes(r.get(), c.data, c.length);
            d.encode = [r](uint8_t* o, uint64_t* l)
            { return CDerPkcs15::EncodeCommonKeyAttributes(*r, o, l); };
            d.fields = [r]
            {
                std::map<std::string, std::string> f;
                KeyFields(f, *r);
                return Join(f);
            };
        }
        else
        {
            auto r = std::make_shared<Pkcs15AccessControlRules>();
            d.result = CDerPkcs15::DecodeAccessControlRules(r.get(), c.data, c.length);
            d.encode = [r](uint8_t* o, uint64_t* l) { return CDerPkcs15::EncodeAccessControlRule(*r, o, l); };
            // Written by hand with the leading space that Join would give.
            d.fields = [r] { return " rules=" + std::to_string(r->count); };
        }
    }
    else if (structure == "prkdf" || structure == "pukdf")
    {
        const bool isPrivate = structure == "prkdf";
        // Both records are created so that one pair of lambdas serves either key type. Only the
        // one isPrivate selects is decoded into, encoded or printed.
        auto pr = std::make_shared<Pkcs15PrivateKeyObject>();
        auto pu = std::make_shared<Pkcs15PublicKeyObject>();
        d.result = isPrivate ? CDerPkcs15::DecodePrivateKeyObject(pr.get(), bytes, size)
                             : CDerPkcs15::DecodePublicKeyObject(pu.get(), bytes, size);
        d.encode = [pr, pu, isPrivate](uint8_t* o, uint64_t* l)
        {
            return isPrivate ? CDerPkcs15::EncodePrivateKeyObject(*pr, o, l)
                             : CDerPkcs15::EncodePublicKeyObject(*pu, o, l);
        };
        d.fields = [pr, pu, isPrivate]
        {
            const uint64_t kind = isPrivate ? pr->kind : pu->kind;
            // Both arms are members of the same type, so the references bind to the record itself
            // and copy nothing.
            const Pkcs15CommonObjectAttributes& common = isPrivate ? pr->common : pu->common;
            const Pkcs15CommonKeyAttributes& key = isPrivate ? pr->key : pu->key;
            const Pkcs15RsaKeyAttributes& rsa = isPrivate ? pr->rsa : pu->rsa;
            const Pkcs15EcKeyAttributes& ec = isPrivate ? pr->ec : pu->ec;
            std::map<std::string, std::string> f;
            CommonFields(f, common);
            KeyFields(f, key);
            // Any kind other than RSA is printed as an EC key, and takes its value from the EC
            // attributes. The names come out as "privateRSAKey" or "publicECKey", for example.
            const bool isRsa = kind == kPkcs15KeyRsa;
            Add(f, "kind", std::string(isPrivate ? "private" : "public") + (isRsa ? "RSAKey" : "ECKey"));
            ValueFields(f, isRsa ? rsa.value : ec.value);
            if (isRsa)
                Add(f, "modulus", std::to_string(rsa.modulusLength.value));
            return Join(f);
        };
    }
    else if (structure == "skdf")
    {
        auto r = std::make_shared<Pkcs15SecretKeyObject>();
        // No encoder is set here, nor for aodf, odf and dir, so their good vectors must carry "-"
        // as re-encoding; the tests assert an encoder for anything else.
        d.result = CDerPkcs15::DecodeSecretKeyObject(r.get(), bytes, size);
        d.fields = [r]
        {
            std::map<std::string, std::string> f;
            CommonFields(f, r->common);
            KeyFields(f, r->key);
            ValueFields(f, r->value);
            Add(f, "keyLen", std::to_string(r->keyLen.value));
            return Join(f);
        };
    }
    else if (structure == "cdf")
    {
        auto r = std::make_shared<Pkcs15CertificateObject>();
        d.result = CDerPkcs15::DecodeCertificateObject(r.get(), bytes, size);
        d.encode = [r](uint8_t* o, uint64_t* l) { return CDerPkcs15::EncodeCertificateObject(*r, o, l); };
        d.fields = [r]
        {
            std::map<std::string, std::string> f;
            CommonFields(f, r->common);
            Add(f, "iD", ToHex(r->certificate.iD));
            Add(f, "authority", std::to_string(r->certificate.authority.value));
            ValueFields(f, r->value);
            // Subject and issuer are reported only as there or not, 1 or 0, without their bytes.
            Add(f, "subject", r->subject.length ? "1" : "0");
            Add(f, "issuer", r->issuer.length ? "1" : "0");
            return Join(f);
        };
    }
    else if (structure == "dodf")
    {
        auto r = std::make_shared<Pkcs15DataObject>();
        d.result = CDerPkcs15::DecodeDataObject(r.get(), bytes, size);
        d.encode = [r](uint8_t* o, uint64_t* l) { return CDerPkcs15::EncodeDataObject(*r, o, l); };
        d.fields = [r]
        {
            static const char* const kKinds[] = {"none", "opaqueDO", "externalIDO", "oidDO"};
            std::map<std::string, std::string> f;
            CommonFields(f, r->common);
            // The kind is the index into kKinds, so the order of the names has to follow the kind
            // constants. The cap at 3 keeps a larger kind inside the four names.
            Add(f, "kind", kKinds[std::min<uint64_t>(r->kind, 3)]);
            if (r->applicationName.length)
                Add(f, "application", Text(r->applicationName));
            if (r->applicationOid.length)
                Add(f, "applicationOid", r->applicationOidText);
            // An object of the OID kind keeps its value inside oidDo; the other kinds use the
            // record's own value.
            if (r->kind == kPkcs15DataOid)
            {
                Add(f, "id", r->oidDo.idText);
                ValueFields(f, r->oidDo.value);
            }
            else
                ValueFields(f, r->value);
            return Join(f);
        };
    }
    else if (structure == "aodf")
    {
        auto r = std::make_shared<Pkcs15AuthObject>();
        d.result = CDerPkcs15::DecodeAuthObject(r.get(), bytes, size);
        d.fields = [r] { return " authId=" + ToHex(r->authId); };
    }
    else if (structure == "odf")
    {
        auto r = std::make_shared<Pkcs15Odf>();
        d.result = CDerPkcs15::DecodeOdfEntry(r.get(), bytes, size);
        d.fields = [r] { return " count=" + std::to_string(r->count); };
    }
    else if (structure == "dir")
    {
        auto r = std::make_shared<Pkcs15DirRecord>();
        d.result = CDerPkcs15::DecodeDirRecord(r.get(), bytes, size);
        d.fields = [r] { return " aid=" + ToHex(r->aid) + " oid=" + r->ddo.oidText; };
    }
    else if (structure == "tokeninfo")
    {
        auto r = std::make_shared<Pkcs15TokenInfo>();
        d.result = CDerPkcs15::DecodeTokenInfo(r.get(), bytes, size);
        d.encode = [r](uint8_t* o, uint64_t* l) { return CDerPkcs15::EncodeTokenInfo(*r, o, l); };
        d.fields = [r]
        {
            std::map<std::string, std::string> f;
            Add(f, "version", std::to_string(r->version.value));
            Add(f, "serial", ToHex(r->serialNumber));
            if (r->label.length)
                Add(f, "label", Text(r->label));
            // The first two bytes are the element's tag and short length, and the text follows: a
            // length of 17 gives 15 characters. Testing for more than 2 also keeps the unsigned
            // subtraction from wrapping.
            if (r->lastUpdateKind == 0 && r->lastUpdate.length > 2)
                Add(f, "lastUpdate", Text(DerValue{r->lastUpdate.data + 2, r->lastUpdate.length - 2}));
            // When the last update is a reference, the same key carries the path in hex instead of
            // a time.
            if (r->lastUpdateKind == 1)
                Add(f, "lastUpdate", ToHex(r->lastUpdateReference.path.efidOrPath));
            if (r->description.length)
                Add(f, "description", Text(r->description));
            if (r->preferredLanguage.length)
                Add(f, "language", Text(r->preferredLanguage));
            return Join(f);
        };
    }
    else if (structure == "unusedspace")
    {
        auto r = std::make_shared<Pkcs15UnusedSpace>();
        d.result = CDerPkcs15::DecodeUnusedSpace(r.get(), bytes, size);
        d.encode = [r](uint8_t* o, uint64_t* l) { return CDerPkcs15::EncodeUnusedSpace(*r, o, l); };
        d.fields = [r]
        {
            std::map<std::string, std::string> f;
            PathFields(f, r->path);
            if (r->authId.length)
                Add(f, "authId", ToHex(r->authId));
            // The rules are already decoded inside this record, so their count is read directly,
            // unlike in CommonFields.
            if (r->rules.count)
                Add(f, "rules", std::to_string(r->rules.count));
            return Join(f);
        };
    }
    return d;
}

// Runs an encoder into a buffer of exactly capacity bytes.
inline int32_t EncodeInto(const Decoded& d, uint64_t capacity, Bytes* out)
{
    // The heap block has exactly the stated size, so a memory checker can catch a write one byte
    // past it. Capacity 0 still allocates one byte, but the encoder then gets a null pointer.
    auto buffer = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
    // Goes in as the capacity and is read back as the number of bytes written.
    uint64_t length = capacity;
    const int32_t rc = d.encode(capacity ? buffer.get() : nullptr, &length);
    // On failure *out keeps what it held before. The encoder must be set, since calling an empty
    // std::function throws.
    if (rc == kDerOk)
        out->assign(buffer.get(), buffer.get() + length);
    return rc;
}

} // namespace pkcs15test

namespace pkcs15test
{

// The vector of the given structure and name (empty name: not found).
inline Vector FindVector(const std::string& structure, const std::string& name)
{
    // Reads all the vector files for each lookup and copies out the first match.
    for (const Vector& v : LoadVectors())
        if (v.structure == structure && v.name == name)
            return v;
    return Vector{};
}

} // namespace pkcs15test
