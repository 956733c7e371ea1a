// The directory objects of the PKCS#15 coder: private, public and secret
// keys, certificates, data objects and PIN objects.  Every object is the
// frame { common attributes, class attributes, [0] subclass, [1] type }
// inside the tag of its alternative.
#include "foundation/trace/Trace.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "pkcs11/pkcs15/DerPkcs15Internal.h"

#include <functional>

using namespace pkcs15detail;

namespace
{

using Part = std::function<int32_t(const Element&)>;

// Decodes the frame of an object from the contents of its element.  An
// empty part decoder skips the part.
int32_t DecodeFrame(const uint8_t* data, uint64_t length, Pkcs15CommonObjectAttributes* common,
                    const Part& classPart, const Part& subClassPart, const Part& typePart)
{
    // data is the whole object with the tag of its alternative. That tag is not compared here, as
    // choosing the alternative is the caller's work. The parts are then matched inside its
    // contents.
    Element top;
    if (ReadElement(data, length, &top) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get value");
        return kDerBadLength;
    }
    // Builds the take function of one part. It refers to the part decoder and does not copy it, so
    // the decoders passed to DecodeFrame must live until MatchFields returns, which arguments of
    // the call do.
    auto step = [](const Part& part, const char* failure)
    {
        return [&part, failure](const Element& e)
        {
            // An empty std::function would throw when called. Returning kDerOk lets the element be
            // matched and passed over, so an object type without such a part simply passes Part{}.
            if (!part)
                return kDerOk;
            const int32_t rc = part(e);
            if (rc != kDerOk)
                TraceWrite("%s", failure);
            return rc;
        };
    };
    // Common and class attributes are both SEQUENCEs and are separated by order alone. The
    // required common part takes the first, so a second one can only be the class attributes. If
    // the class or subclass part is absent, its row is skipped and the A1 element still finds the
    // last row.
    const Field fields[] = {
        {.tag = kDerTagSequence,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Common object attributes missing",
         .take =
             [&](const Element& e)
         {
             // The common attributes are decoded before the other parts run, so a later part
             // decoder may already use them, as the trace in DecodeDataObject does with the label.
             const int32_t rc =
                 CDerPkcs15::DecodeCommonObjectAttributes(common, e.contents, e.contentsLength);
             if (rc != kDerOk)
                 TraceWrite("DerPkcs15 - Failed to decode common attributes");
             return rc;
         }},
        {.tag = kDerTagSequence, .take = step(classPart, "DerPkcs15 - Failed to decode class attributes")},
        {.tag = 0xA0, .take = step(subClassPart, "DerPkcs15 - Failed to decode sub class attributes")},
        {.tag = 0xA1, .take = step(typePart, "DerPkcs15 - Failed to decode type attributes")},
    };
    // Errors of the part decoders come back through MatchFields, so the caller sees the code of
    // the first part that failed.
    return MatchFields(top.contents, top.contentsLength, fields, 4, "DerPkcs15 - Failed to get value");
}

// The inner element's contents of a type or subclass part (tag not
// checked).
int32_t Inner(const uint8_t* data, uint64_t length, Element* inner, const char* failure)
{
    // Opens one level of nesting and gives every failure the same code. The type decoders use it
    // because the contents of [1] are themselves a complete element whose fields lie one level
    // deeper.
    if (ReadElement(data, length, inner) != kDerOk)
    {
        TraceWrite("%s", failure);
        return kDerBadLength;
    }
    return kDerOk;
}

// The required ObjectValue field of keys, certificates and secret keys.
Field ValueField(Pkcs15ObjectValue* value)
{
    // The lambda keeps the pointer by value since it runs after this function has returned. The
    // object value must outlive the matching.
    return {.tag = kDerTagSequence,
            .nonEmpty = true,
            .need = Need::Required,
            .missing = "DerPkcs15 - Object value is missing",
            .take = [value](const Element& e)
            {
                // DecodeObjectValue chooses by the element it is given, so it receives the head as
                // well as the contents.
                const int32_t rc = CDerPkcs15::DecodeObjectValue(value, e.data, e.size);
                if (rc != kDerOk)
                    TraceWrite("DerPkcs15 - Object value invalid");
                return rc;
            }};
}

// Accepts an element with any tag as long as it has contents, and is optional. Because it would
// take whatever comes next, it has to be the last row of a table.
Field KeyInfoField(Pkcs15KeyInfo* info)
{
    return {.anyTag = true,
            .nonEmpty = true,
            .take = [info](const Element& e)
            {
                const int32_t rc = CDerPkcs15::DecodeKeyInfo(info, e.data, e.size);
                if (rc != kDerOk)
                    TraceWrite("DerPkcs15 - Key info invalid");
                return rc;
            }};
}

// Shared by private and public RSA keys, which differ here in their trace texts alone. data is the
// contents of the [1] part. The SEQUENCE in it is opened and matched as value, modulus length and
// optional key info.
int32_t DecodeRsa(Pkcs15RsaKeyAttributes* rsa, const uint8_t* data, uint64_t length, const char* topFailure,
                  const char* valueFailure)
{
    *rsa = Pkcs15RsaKeyAttributes{};
    Element inner;
    // Returning before the table is built leaves rsa cleared, because it was reset above and
    // nothing has been stored yet.
    if (Inner(data, length, &inner, topFailure) != kDerOk)
        return kDerBadLength;
    // The value and the modulus length are required, so a key lacking either fails. The key info
    // row stands last since it accepts any tag.
    const Field fields[] = {
        ValueField(&rsa->value),
        {.tag = kDerTagInteger,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Modulus length is missing",
         .take = TakeSmallInteger(&rsa->modulusLength, "DerPkcs15 - Modulus length is invalid")},
        KeyInfoField(&rsa->keyInfo),
    };
    return MatchFields(inner.contents, inner.contentsLength, fields, 3, valueFailure);
}

// The EC form of DecodeRsa, without a modulus length. There is no INTEGER row, so the element
// right after the value goes to the key info whatever its tag is.
int32_t DecodeEc(Pkcs15EcKeyAttributes* ec, const uint8_t* data, uint64_t length, const char* topFailure,
                 const char* valueFailure)
{
    *ec = Pkcs15EcKeyAttributes{};
    Element inner;
    if (Inner(data, length, &inner, topFailure) != kDerOk)
        return kDerBadLength;
    const Field fields[] = {ValueField(&ec->value), KeyInfoField(&ec->keyInfo)};
    return MatchFields(inner.contents, inner.contentsLength, fields, 2, valueFailure);
}

// The parts of a key object encoder: common, class, subclass and type.
template <typename Key, typename SubClass>
int32_t EncodeKey(const Key& key, uint8_t* output, uint64_t* length, SubClass encodeSubClass)
{
    // The capacity is read through length, so a null pointer has to be refused before anything
    // else is done.
    if (!length)
        return kDerFailed;
    // A key whose decoding failed is written as nothing, with length 0 and success. A caller that
    // writes a list of keys can thus pass over it without stopping.
    if (key.kind == kPkcs15KeyFailed)
    {
        *length = 0;
        return kDerOk;
    }
    // The kind is checked before the writer exists, so an unsupported key returns kDerNoAlgorithm
    // with output and *length untouched.
    if (key.kind != kPkcs15KeyRsa && key.kind != kPkcs15KeyEc)
    {
        TraceWrite("DerPkcs15 - We only support rsa/ecc keys");
        TraceWrite("DerPkcs15 - Failed to encode type attributes");
        return kDerNoAlgorithm;
    }
    // The parts are appended one after another. Each coder gets the free rest of the buffer and
    // reports how much it used, and the rc checks stop the chain at the first error.
    Writer w(output, *length);
    int32_t rc = w.Put([&](uint8_t* out, uint64_t* len)
                       { return CDerPkcs15::EncodeCommonObjectAttributes(key.common, out, len); },
                       "DerPkcs15 - Failed to encode common attributes");
    if (rc == kDerOk)
        rc = w.Put([&](uint8_t* out, uint64_t* len)
                   { return CDerPkcs15::EncodeCommonKeyAttributes(key.key, out, len); },
                   "DerPkcs15 - Failed to encode class attributes");
    // The subclass coder may report length 0 when it has nothing to say. The writer then does not
    // move on and the type attributes follow the class attributes directly.
    if (rc == kDerOk)
        rc = w.Put([&](uint8_t* out, uint64_t* len) { return encodeSubClass(key, out, len); },
                   "DerPkcs15 - Failed to encode subclass attributes");
    if (rc == kDerOk)
        rc = w.Put(
            [&](uint8_t* out, uint64_t* len)
            {
                // Both coders put the [1] head around their output themselves, so it must not be
                // added again here.
                return key.kind == kPkcs15KeyRsa ? CDerPkcs15::EncodeRsaKeyAttributes(key.rsa, out, len)
                                                 : CDerPkcs15::EncodeEcKeyAttributes(key.ec, out, len);
            },
            "DerPkcs15 - Failed to encode type attributes");
    // The outer tag is the inverse of KeyKind: SEQUENCE for RSA and A0 for EC. If one side
    // changes, a key that was written would be read back as the other kind.
    if (rc == kDerOk)
        rc = w.Wrap(key.kind == kPkcs15KeyRsa ? kDerTagSequence : 0xA0,
                    "DerPkcs15 - Failed to encode top value");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// The type attributes of an RSA or EC key: the value, the modulus length
// (RSA only, null for EC) and the key info in a SEQUENCE inside [1].
int32_t EncodeKeyType(const Pkcs15ObjectValue& value, const DerSmallInteger* modulusLength,
                      const Pkcs15KeyInfo& keyInfo, uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    // Just a value given as an indirect path can be written. Another form makes the encoding fail,
    // and the key is not produced.
    int32_t rc = PutIndirectValue(w, value, "DerPkcs15 - Failed to encode object value");
    // A null modulusLength is how the EC coder says that the field does not exist. A length of 0
    // would still be written.
    if (rc == kDerOk && modulusLength)
        rc = w.Integer(kDerTagInteger, modulusLength->value, "DerPkcs15 - Failed to encode modulusLength");
    // The key info coder is called even when the key has no key info, so it decides itself what an
    // empty one looks like.
    if (rc == kDerOk)
        rc = w.Put([&](uint8_t* out, uint64_t* len) { return CDerPkcs15::EncodeKeyInfo(keyInfo, out, len); },
                   "DerPkcs15 - Failed to encode key info");
    // The two wraps go from the inside out. With 40 octets of fields, the first makes 30 28 and 42
    // octets in total, the second A1 2A and 44 octets.
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        rc = w.Wrap(0xA1, "DerPkcs15 - Failed to encode next top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Looks at the first octet alone. The result 0, also given for null or empty data, is what
// DecodeKey treats as an unsupported key.
uint64_t KeyKind(const uint8_t* data, uint64_t length)
{
    if (length && data && data[0] == kDerTagSequence)
        return kPkcs15KeyRsa;
    if (length && data && data[0] == 0xA0)
        return kPkcs15KeyEc;
    return 0;
}

// The decoder of a key object: the kind from the type's tag, then the frame
// with the key's subclass and its RSA or EC type attributes.
template <typename Key, typename SubClass, typename Rsa, typename Ec>
int32_t DecodeKey(Key* key, const uint8_t* data, uint64_t length, const char* unsupported,
                  SubClass decodeSubClass, Rsa decodeRsa, Ec decodeEc)
{
    *key = Key{};
    // The kind has to be set before DecodeFrame runs, because the type part below picks the RSA or
    // the EC decoder by it.
    key->kind = KeyKind(data, length);
    // An unsupported key is marked as failed as well as reported, so that EncodeKey later skips
    // the object instead of refusing it.
    if (key->kind == 0)
    {
        TraceWrite("%s", unsupported);
        key->kind = kPkcs15KeyFailed;
        return kDerNoAlgorithm;
    }
    // The class part is the same for both sorts of key. The subclass decoder is given the key
    // object itself, because the members it fills lie there and not in a shared structure.
    const int32_t rc = DecodeFrame(
        data, length, &key->common,
        [&](const Element& e)
        { return CDerPkcs15::DecodeCommonKeyAttributes(&key->key, e.contents, e.contentsLength); },
        [&](const Element& e) { return decodeSubClass(key, e.contents, e.contentsLength); },
        [&](const Element& e)
        {
            // The kind comes from the outer tag, and the decoder matching it fills either rsa or
            // ec. The other member keeps its cleared state.
            const int32_t r = key->kind == kPkcs15KeyRsa ? decodeRsa(&key->rsa, e.contents, e.contentsLength)
                                                         : decodeEc(&key->ec, e.contents, e.contentsLength);
            if (r != kDerOk)
                TraceWrite("DerPkcs15 - Failed to type attributes");
            return r;
        });
    // On failure the attributes decoded so far stay in the key and only the kind is changed. A
    // reader must check the kind before relying on the other members.
    if (rc != kDerOk)
        key->kind = kPkcs15KeyFailed;
    return rc;
}

// Writes an OBJECT IDENTIFIER value within the writer's capacity.
int32_t PutOid(Writer& w, const DerValue& oid, const char* failure)
{
    return w.Put([&](uint8_t* out, uint64_t* len) { return DerEncodeOidValue(oid, out, len); }, failure);
}

} // namespace

// The private key's subclass part: opens the SEQUENCE inside [0] and takes the subject name and
// the key identifiers, both optional.
int32_t CDerPkcs15::DecodeCommonPrivateKeyAttributes(Pkcs15PrivateKeyObject* key, const uint8_t* data,
                                                     uint64_t length)
{
    // An empty subclass part is valid and leaves both members as DecodeKey cleared them.
    if (length == 0)
        return kDerOk;
    Element inner;
    if (Inner(data, length, &inner, "DerPkcs15 - Failed to get private key attributes") != kDerOk)
        return kDerBadLength;
    // Both values are stored without their heads, and EncodeCommonPrivateKeyAttributes puts the
    // same tags back in front.
    const Field fields[] = {
        {.tag = kDerTagSequence, .take = TakeContents(&key->subjectName)},
        {.tag = 0xA0, .take = TakeContents(&key->keyIdentifiers)},
    };
    return MatchFields(inner.contents, inner.contentsLength, fields, 2,
                       "DerPkcs15 - Failed to get private key attributes value");
}

// Writes the subclass part complete with its [0] head, or nothing at all if the key has neither a
// subject name nor key identifiers.
int32_t CDerPkcs15::EncodeCommonPrivateKeyAttributes(const Pkcs15PrivateKeyObject& key, uint8_t* output,
                                                     uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = kDerOk;
    if (key.subjectName.length)
        rc = w.Tagged(kDerTagSequence, key.subjectName, "DerPkcs15 - Failed to encode subjectName");
    if (rc == kDerOk && key.keyIdentifiers.length)
        rc = w.Tagged(0xA0, key.keyIdentifiers, "DerPkcs15 - Failed to encode keyIdentifiers");
    // Used() is 0 when no field was written. Skipping the wraps then yields length 0, so the
    // optional part is absent in the object rather than present and empty.
    if (rc == kDerOk && w.Used())
    {
        // SEQUENCE goes on first and A0 around it, which is the nesting
        // DecodeCommonPrivateKeyAttributes expects. This writer covers just the space handed in by
        // EncodeKey, so the wraps cannot enclose the parts before it.
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
        if (rc == kDerOk)
            rc = w.Wrap(0xA0, "DerPkcs15 - Failed to encode next top sequence");
    }
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// The private and public variants exist as separate functions so that DecodeKey can be given one
// with fitting trace texts. The stored result has the same form.
int32_t CDerPkcs15::DecodeRsaKeyAttributes(Pkcs15RsaKeyAttributes* rsa, const uint8_t* data, uint64_t length)
{
    return DecodeRsa(rsa, data, length, "DerPkcs15 - Failed to get private rsa key attributes",
                     "DerPkcs15 - Failed to get private key attributes value");
}

int32_t CDerPkcs15::DecodePublicRsaKeyAttributes(Pkcs15RsaKeyAttributes* rsa, const uint8_t* data,
                                                 uint64_t length)
{
    return DecodeRsa(rsa, data, length, "DerPkcs15 - Failed to get public rsa key attributes",
                     "DerPkcs15 - Failed to get public key attributes value");
}

// The same split as for RSA: both EC variants run DecodeEc and differ in what they trace on
// failure.
int32_t CDerPkcs15::DecodeEcKeyAttributes(Pkcs15EcKeyAttributes* ec, const uint8_t* data, uint64_t length)
{
    return DecodeEc(ec, data, length, "DerPkcs15 - Failed to get private ecc key attributes",
                    "DerPkcs15 - Failed to get private key attributes value");
}

int32_t CDerPkcs15::DecodePublicEcKeyAttributes(Pkcs15EcKeyAttributes* ec, const uint8_t* data,
                                                uint64_t length)
{
    return DecodeEc(ec, data, length, "DerPkcs15 - Failed to get public ecc key attributes",
                    "DerPkcs15 - Failed to get public key attributes value");
}

int32_t CDerPkcs15::EncodeRsaKeyAttributes(const Pkcs15RsaKeyAttributes& rsa, uint8_t* output,
                                           uint64_t* length)
{
    // Passing the address makes the modulus length part of the output. It is written without a
    // check, since DecodeRsa treats a key without it as invalid.
    return EncodeKeyType(rsa.value, &rsa.modulusLength, rsa.keyInfo, output, length);
}

int32_t CDerPkcs15::EncodeEcKeyAttributes(const Pkcs15EcKeyAttributes& ec, uint8_t* output, uint64_t* length)
{
    // The null pointer leaves out the modulus length, matching the table in DecodeEc, which has no
    // row for it.
    return EncodeKeyType(ec.value, nullptr, ec.keyInfo, output, length);
}

// Fills in the private key's own decoders. The tag of the object decides which of the two type
// decoders is used.
int32_t CDerPkcs15::DecodePrivateKeyObject(Pkcs15PrivateKeyObject* key, const uint8_t* data, uint64_t length)
{
    return DecodeKey(key, data, length, "DerPkcs15 - Unsupported private key type",
                     &CDerPkcs15::DecodeCommonPrivateKeyAttributes, &CDerPkcs15::DecodeRsaKeyAttributes,
                     &CDerPkcs15::DecodeEcKeyAttributes);
}

int32_t CDerPkcs15::EncodePrivateKeyObject(const Pkcs15PrivateKeyObject& key, uint8_t* output,
                                           uint64_t* length)
{
    // The private and public key encoders share EncodeKey and differ in the subclass coder passed
    // here.
    return EncodeKey(key, output, length, &CDerPkcs15::EncodeCommonPrivateKeyAttributes);
}

// The public key's subclass part holds a subject name and no key identifiers, so the table has a
// single row.
int32_t CDerPkcs15::DecodeCommonPublicKeyAttributes(Pkcs15PublicKeyObject* key, const uint8_t* data,
                                                    uint64_t length)
{
    Element inner;
    if (Inner(data, length, &inner, "DerPkcs15 - Failed to get public key attributes") != kDerOk)
        return kDerBadLength;
    const Field fields[] = {
        {.tag = kDerTagSequence, .take = TakeContents(&key->subjectName)},
    };
    return MatchFields(inner.contents, inner.contentsLength, fields, 1,
                       "DerPkcs15 - Failed to get public key attributes value");
}

int32_t CDerPkcs15::EncodeCommonPublicKeyAttributes(const Pkcs15PublicKeyObject& key, uint8_t* output,
                                                    uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = kDerOk;
    // The wraps stand inside the condition: without a subject name the writer stays empty, *length
    // becomes 0, and EncodeKey adds no [0] part.
    if (key.subjectName.length)
    {
        rc = w.Tagged(kDerTagSequence, key.subjectName, "DerPkcs15 - Failed to encode subjectName");
        if (rc == kDerOk)
            rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
        if (rc == kDerOk)
            rc = w.Wrap(0xA0, "DerPkcs15 - Failed to encode next top sequence");
    }
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Uses the same frame as a private key, with the public variants passed in. A mismatch between the
// key type and these functions would not compile, as the subclass decoder takes the key's own
// type.
int32_t CDerPkcs15::DecodePublicKeyObject(Pkcs15PublicKeyObject* key, const uint8_t* data, uint64_t length)
{
    return DecodeKey(key, data, length, "DerPkcs15 - Unsupported public key type",
                     &CDerPkcs15::DecodeCommonPublicKeyAttributes, &CDerPkcs15::DecodePublicRsaKeyAttributes,
                     &CDerPkcs15::DecodePublicEcKeyAttributes);
}

int32_t CDerPkcs15::EncodePublicKeyObject(const Pkcs15PublicKeyObject& key, uint8_t* output, uint64_t* length)
{
    return EncodeKey(key, output, length, &CDerPkcs15::EncodeCommonPublicKeyAttributes);
}

// The key length is optional. If it is absent, keyLen keeps what DecodeSecretKeyObject cleared it
// to, and a length that is present but unreadable fails the decoding.
int32_t CDerPkcs15::DecodeCommonSecretKeyAttributes(Pkcs15SecretKeyObject* key, const uint8_t* data,
                                                    uint64_t length)
{
    Element inner;
    if (Inner(data, length, &inner, "DerPkcs15 - Failed to get secret key attributes") != kDerOk)
        return kDerBadLength;
    const Field fields[] = {
        {.tag = kDerTagInteger, .take = TakeSmallInteger(&key->keyLen, "DerPkcs15 - Key length is invalid")},
    };
    return MatchFields(inner.contents, inner.contentsLength, fields, 1,
                       "DerPkcs15 - Failed to get secret key attributes value");
}

// Reads the SEQUENCE inside the [1] part and takes its object value, which is required. A secret
// key without a value is therefore reported as an error.
int32_t CDerPkcs15::DecodeGenericSecretKeyAttributes(Pkcs15ObjectValue* value, const uint8_t* data,
                                                     uint64_t length)
{
    Element inner;
    if (Inner(data, length, &inner, "DerPkcs15 - Failed to get generic secret key attributes") != kDerOk)
        return kDerBadLength;
    const Field fields[] = {ValueField(value)};
    return MatchFields(inner.contents, inner.contentsLength, fields, 1,
                       "DerPkcs15 - Failed to get generic secret attributes value");
}

int32_t CDerPkcs15::DecodeSecretKeyObject(Pkcs15SecretKeyObject* key, const uint8_t* data, uint64_t length)
{
    *key = Pkcs15SecretKeyObject{};
    // Null or empty input becomes tag 0, which fits none of the ranges below and ends as an
    // unsupported type.
    const uint8_t tag = (data && length) ? data[0] : 0;
    // SEQUENCE gives kind 1 and the context tags follow on from 2: A0 gives 2, A1 gives 3, and so
    // on up to A4, which gives 2 + 4 = 6.
    if (tag == kDerTagSequence)
        key->kind = 1;
    else if (tag >= 0xA0 && tag <= 0xA4)
        key->kind = 2 + (tag - 0xA0);
    else
    {
        TraceWrite("DerPkcs15 - Unsupported secret key type");
        key->kind = kPkcs15SecretKeyFailed;
        return kDerNoAlgorithm;
    }
    // All the kinds are decoded with the generic type attributes. The kind is kept for the caller
    // but does not change how the value is read.
    const int32_t rc = DecodeFrame(
        data, length, &key->common,
        [&](const Element& e) { return DecodeCommonKeyAttributes(&key->key, e.contents, e.contentsLength); },
        [&](const Element& e) { return DecodeCommonSecretKeyAttributes(key, e.contents, e.contentsLength); },
        [&](const Element& e)
        { return DecodeGenericSecretKeyAttributes(&key->value, e.contents, e.contentsLength); });
    // As with the other keys, the kind alone marks a failure, and members filled before the error
    // are not cleared.
    if (rc != kDerOk)
        key->kind = kPkcs15SecretKeyFailed;
    return rc;
}

// Reads the certificate's type attributes. The object value is required, while subject, issuer and
// serial number are stored when present and can be missing in any combination.
int32_t CDerPkcs15::DecodeX509CertificateAttributes(Pkcs15CertificateObject* certificate, const uint8_t* data,
                                                    uint64_t length)
{
    Element inner;
    if (Inner(data, length, &inner, "DerPkcs15 - Failed to get x509 certificate attributes") != kDerOk)
        return kDerBadLength;
    // The value and the subject may both be SEQUENCEs. The value comes first and is required, so
    // the first SEQUENCE is never mistaken for a subject.
    const Field fields[] = {
        ValueField(&certificate->value),
        {.tag = kDerTagSequence, .take = TakeContents(&certificate->subject)},
        {.tag = 0xA0, .take = TakeContents(&certificate->issuer)},
        {.tag = kDerTagInteger, .take = TakeContents(&certificate->serialNumber)},
    };
    return MatchFields(inner.contents, inner.contentsLength, fields, 4,
                       "DerPkcs15 - Failed to get x509 certificate attributes value");
}

int32_t CDerPkcs15::EncodeX509CertificateAttributes(const Pkcs15CertificateObject& certificate,
                                                    uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    // The value must be an indirect path, otherwise the encoding ends here. It is written first
    // because the decoder tells it from the subject by its position.
    int32_t rc = PutIndirectValue(w, certificate.value, "DerPkcs15 - Failed to encode object value");
    // The stored values have no heads, so each gets back the tag it was read under. Empty ones are
    // left out, which the decoder's optional rows allow.
    if (rc == kDerOk && certificate.subject.length)
        rc = w.Tagged(kDerTagSequence, certificate.subject, "DerPkcs15 - Failed to encode subject");
    if (rc == kDerOk && certificate.issuer.length)
        rc = w.Tagged(0xA0, certificate.issuer, "DerPkcs15 - Failed to encode issuer");
    if (rc == kDerOk && certificate.serialNumber.length)
        rc = w.Tagged(kDerTagInteger, certificate.serialNumber, "DerPkcs15 - Failed to encode serialNumber");
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    // The [1] head belongs to this coder's output, so EncodeCertificateObject appends the result
    // as it is.
    if (rc == kDerOk)
        rc = w.Wrap(0xA1, "DerPkcs15 - Failed to encode next top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

int32_t CDerPkcs15::DecodeCertificateObject(Pkcs15CertificateObject* certificate, const uint8_t* data,
                                            uint64_t length)
{
    *certificate = Pkcs15CertificateObject{};
    Element top;
    // This read serves the check of the first inner element below. DecodeFrame starts again from
    // data and reads the outer element itself.
    if (ReadElement(data, length, &top) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get attributes value");
        return kDerBadLength;
    }
    // The object must begin with the SEQUENCE of its common attributes. The length is tested first
    // so that contents[0] exists.
    if (top.contentsLength < 3 || top.contents[0] != kDerTagSequence)
    {
        TraceWrite("DerPkcs15 - Unsupported certificate object");
        return kDerBadEncoding;
    }
    // Errors before this point leave the kind of a fresh object. From here on a failure is
    // recorded as kPkcs15CertificateFailed, which EncodeCertificateObject skips.
    certificate->kind = kPkcs15CertificateX509;
    // Certificates have no subclass part here, so an empty Part is passed and a [0] element would
    // be matched and passed over.
    const int32_t rc = DecodeFrame(
        data, length, &certificate->common,
        [&](const Element& e) {
            return DecodeCommonCertificateAttributes(&certificate->certificate, e.contents, e.contentsLength);
        },
        Part{},
        [&](const Element& e)
        { return DecodeX509CertificateAttributes(certificate, e.contents, e.contentsLength); });
    if (rc != kDerOk)
        certificate->kind = kPkcs15CertificateFailed;
    return rc;
}

int32_t CDerPkcs15::EncodeCertificateObject(const Pkcs15CertificateObject& certificate, uint8_t* output,
                                            uint64_t* length)
{
    if (!length)
        return kDerFailed;
    // A certificate that failed to decode is written as zero octets with success, the same
    // convention as in EncodeKey. Any other kind apart from X.509 is an error.
    if (certificate.kind == kPkcs15CertificateFailed)
    {
        *length = 0;
        return kDerOk;
    }
    if (certificate.kind != kPkcs15CertificateX509)
    {
        TraceWrite("DerPkcs15 - We only support x509 certificate");
        return kDerNoAlgorithm;
    }
    Writer w(output, *length);
    // The order is common, class, type, as DecodeFrame matches them. No subclass part is written
    // in between.
    int32_t rc = w.Put([&](uint8_t* out, uint64_t* len)
                       { return EncodeCommonObjectAttributes(certificate.common, out, len); },
                       "DerPkcs15 - Failed to encode common attributes");
    if (rc == kDerOk)
        rc = w.Put([&](uint8_t* out, uint64_t* len)
                   { return EncodeCommonCertificateAttributes(certificate.certificate, out, len); },
                   "DerPkcs15 - Failed to encode class attributes");
    if (rc == kDerOk)
        rc = w.Put([&](uint8_t* out, uint64_t* len)
                   { return EncodeX509CertificateAttributes(certificate, out, len); },
                   "DerPkcs15 - Failed to encode type attributes");
    // The outer SEQUENCE is added after all parts are in place, since its length depends on them.
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top value");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Works on the contents of the class SEQUENCE directly, so there is no inner element to open. Name
// and OID are both optional, and the name has to come before the OID to be stored.
int32_t CDerPkcs15::DecodeCommonDataObjectAttributes(Pkcs15DataObject* object, const uint8_t* data,
                                                     uint64_t length)
{
    const Field fields[] = {
        {.tag = 0x0C, .take = TakeContents(&object->applicationName)},
        {.tag = kDerTagOid,
         .take =
             [&](const Element& e)
         {
             // The OID is kept with its head for encoding and also turned into text for use by
             // name. The text buffer's size is passed on, and a failed conversion fails the
             // object.
             object->applicationOid = e.Whole();
             const int32_t rc =
                 DerOidToText(e.data, e.size, object->applicationOidText, sizeof(object->applicationOidText));
             if (rc != kDerOk)
                 TraceWrite("DerPkcs15 - Failed to decode application oid");
             return rc;
         }},
    };
    return MatchFields(data, length, fields, 2, "DerPkcs15 - Failed to get data object attributes value");
}

int32_t CDerPkcs15::EncodeCommonDataObjectAttributes(const Pkcs15DataObject& object, uint8_t* output,
                                                     uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = kDerOk;
    if (object.applicationName.length)
        rc = w.Tagged(0x0C, object.applicationName, "DerPkcs15 - Failed to encode applicationName");
    if (rc == kDerOk && object.applicationOid.length)
        rc = PutOid(w, object.applicationOid, "DerPkcs15 - Failed to encode applicationOID");
    // The SEQUENCE is put on even when neither field was written, unlike the keys' subclass part.
    // This coder therefore produces the whole class element, while its decoder takes the contents.
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

// Opens the SEQUENCE inside the [1] part and reads an identifier and a value. A missing one of
// either is traced and does not fail the object.
int32_t CDerPkcs15::DecodeOidDataObjectAttributes(Pkcs15OidDataObject* oidDo, const uint8_t* data,
                                                  uint64_t length)
{
    Element inner;
    if (Inner(data, length, &inner, "DerPkcs15 - Failed to get oid data object attributes value") != kDerOk)
        return kDerBadLength;
    // Order matters because the second row accepts any tag. If the first element is no OID, the
    // first row is passed over with a trace and the same element is taken as the value.
    const Field fields[] = {
        {.tag = kDerTagOid,
         .nonEmpty = true,
         .need = Need::TraceOnly,
         .missing = "DerPkcs15 - Data object oid not specified",
         .take =
             [&](const Element& e)
         {
             oidDo->id = e.Whole();
             const int32_t rc = DerOidToText(e.data, e.size, oidDo->idText, sizeof(oidDo->idText));
             if (rc != kDerOk)
                 TraceWrite("DerPkcs15 - Failed to decode data object oid");
             return rc;
         }},
        // Any alternative of the value is accepted: a path is decoded, a url
        // or a direct value is kept as it stands.
        {.anyTag = true,
         .nonEmpty = true,
         .need = Need::TraceOnly,
         .missing = "DerPkcs15 - Data object value not specified",
         .take =
             [&](const Element& e)
         {
             // The element is passed with its head, as DecodeObjectValue needs the tag to
             // recognise the alternative.
             const int32_t rc = DecodeObjectValue(&oidDo->value, e.data, e.size);
             if (rc != kDerOk)
                 TraceWrite("DerPkcs15 - Failed to decode data object value");
             return rc;
         }},
    };
    return MatchFields(inner.contents, inner.contentsLength, fields, 2,
                       "DerPkcs15 - Failed to get oid data object attributes value");
}

int32_t CDerPkcs15::EncodeOidDataObjectAttributes(const Pkcs15OidDataObject& oidDo, uint8_t* output,
                                                  uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = kDerOk;
    if (oidDo.id.length)
        rc = PutOid(w, oidDo.id, "DerPkcs15 - Failed to encode id");
    // PutObjectValue also copies kept elements unchanged, so a url or direct value read from the
    // card can be written again. The key and certificate coders use PutIndirectValue, which
    // refuses these.
    if (rc == kDerOk)
        rc = PutObjectValue(w, oidDo.value, "DerPkcs15 - Failed to encode value");
    // Only the SEQUENCE is added here. The [1] head is put on by EncodeDataObject, which does so
    // for all three kinds of data object.
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

int32_t CDerPkcs15::DecodeDataObject(Pkcs15DataObject* object, const uint8_t* data, uint64_t length)
{
    *object = Pkcs15DataObject{};
    // Empty input is no error: the caller gets a cleared object and kDerOk.
    if (length == 0)
        return kDerOk;
    // A null pointer with a length other than 0 gives tag 0 and ends as an unknown data object, so
    // it is not read through.
    const uint8_t tag = data ? data[0] : 0;
    if (tag == kDerTagSequence)
        object->kind = kPkcs15DataOpaque;
    else if (tag == 0xA0)
        object->kind = kPkcs15DataExternal;
    else if (tag == 0xA1)
        object->kind = kPkcs15DataOid;
    else
    {
        TraceWrite("DerPkcs15 - Unknown data object");
        return kDerNoAlgorithm;
    }
    const int32_t rc = DecodeFrame(
        data, length, &object->common,
        [&](const Element& e)
        { return DecodeCommonDataObjectAttributes(object, e.contents, e.contentsLength); },
        Part{},
        [&](const Element& e)
        {
            // For an OID object the [1] part holds a SEQUENCE of identifier and value. For the
            // opaque and external kinds it holds the object value itself, so the contents go
            // straight to DecodeObjectValue.
            const int32_t r =
                object->kind == kPkcs15DataOid
                    ? DecodeOidDataObjectAttributes(&object->oidDo, e.contents, e.contentsLength)
                    : DecodeObjectValue(&object->value, e.contents, e.contentsLength);
            // The label can be traced because the required common attributes come before the type
            // part in the frame.
            if (r != kDerOk)
                TraceWrite("DerPkcs15 - Failed to decode type attributes for '%.*s'",
                           static_cast<int>(object->common.label.length), object->common.label.data);
            return r;
        });
    // Resetting the kind withdraws the object as a whole, though attributes decoded before the
    // error are still in it.
    if (rc != kDerOk)
        object->kind = 0;
    return rc;
}

int32_t CDerPkcs15::EncodeDataObject(const Pkcs15DataObject& object, uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    // A kind outside these three writes nothing and succeeds with length 0, so there is no error
    // code for an unsupported data object.
    if (object.kind != kPkcs15DataOpaque && object.kind != kPkcs15DataExternal &&
        object.kind != kPkcs15DataOid)
    {
        *length = 0;
        return kDerOk;
    }
    Writer w(output, *length);
    int32_t rc = w.Put([&](uint8_t* out, uint64_t* len)
                       { return EncodeCommonObjectAttributes(object.common, out, len); },
                       "DerPkcs15 - Failed to encode common attributes");
    if (rc == kDerOk)
    {
        // Without an application name or OID the label names the
        // application.
        Pkcs15DataObject named = object;
        // The change is made on a copy, so the caller's object keeps its empty name. If the label
        // is empty too, the class attributes are written with neither field.
        if (named.applicationName.length == 0 && named.applicationOid.length == 0)
            named.applicationName = named.common.label;
        rc = w.Put([&](uint8_t* out, uint64_t* len)
                   { return EncodeCommonDataObjectAttributes(named, out, len); },
                   "DerPkcs15 - Failed to encode class attributes");
    }
    // Marks where the type part begins, so that the [1] head can go around it alone. The value is
    // used only if the steps before succeeded.
    const uint64_t typeStart = w.Used();
    if (rc == kDerOk)
    {
        if (object.kind == kPkcs15DataOid)
            rc = w.Put([&](uint8_t* out, uint64_t* len)
                       { return EncodeOidDataObjectAttributes(object.oidDo, out, len); },
                       "DerPkcs15 - Failed to encode type attributes");
        else
            rc = PutObjectValue(w, object.value, "DerPkcs15 - Failed to encode type attributes");
    }
    // With 20 octets of common and 10 of class attributes, typeStart is 30. A type part of 12
    // octets becomes A1 0C and 14 octets, which brings the total to 44.
    if (rc == kDerOk)
        rc = w.WrapFrom(typeStart, 0xA1, "DerPkcs15 - Failed to encode class attributes top value");
    if (rc == kDerOk)
    {
        // The outer tag mirrors the choice in DecodeDataObject: SEQUENCE for opaque, A0 for
        // external and A1 for OID objects. The A1 here is the object's own tag and separate from
        // the A1 around its type part.
        const uint8_t tag = object.kind == kPkcs15DataOpaque     ? kDerTagSequence
                            : object.kind == kPkcs15DataExternal ? 0xA0
                                                                 : 0xA1;
        rc = w.Wrap(tag, "DerPkcs15 - Failed to encode top value");
    }
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}

int32_t CDerPkcs15::DecodePinAttributes(Pkcs15PinAttributes* pin, const uint8_t* data, uint64_t length)
{
    *pin = Pkcs15PinAttributes{};
    Element inner;
    // Empty input skips the read and leaves inner without contents. Matching then runs on nothing,
    // and the required pin flags are reported as missing.
    if (length && Inner(data, length, &inner, "DerPkcs15 - Failed to get pin attributes value") != kDerOk)
        return kDerBadLength;
    // Builds the take function of a small number. It captures the two pointers by value, as the
    // lambda's parameters end with the call, and it turns any failure into kDerBadEncoding.
    auto number = [](DerSmallInteger* value, const char* failure)
    {
        return [value, failure](const Element& e)
        {
            if (SmallInteger(e, value) != kDerOk)
            {
                TraceWrite("%s", failure);
                return kDerBadEncoding;
            }
            return kDerOk;
        };
    };
    // The three INTEGERs have the same tag and are assigned by position. 02 01 04, 02 01 08, 02 01
    // 0C give a minimum of 4, a stored length of 8 and a maximum of 12. With just two of them the
    // maximum is skipped. A new INTEGER row would shift the ones after it.
    const Field fields[] = {
        {.tag = kDerTagBitString,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Pin flags are missing",
         .take = TakeBits(&pin->pinFlags)},
        {.tag = 0x0A,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Pin type are missing",
         .take = number(&pin->pinType, "DerPkcs15 - Failed to decode pin type")},
        {.tag = kDerTagInteger,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Min pin length are missing",
         .take = number(&pin->minLength, "DerPkcs15 - Failed to decode min pin length")},
        {.tag = kDerTagInteger,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Stored pin length are missing",
         .take = number(&pin->storedLength, "DerPkcs15 - Failed to decode stored pin length")},
        {.tag = kDerTagInteger,
         .take = number(&pin->maxLength, "DerPkcs15 - Failed to decode max pin length")},
        {.tag = 0x80,
         .take = number(&pin->pinReference, "DerPkcs15 - Failed to decode pin reference"),
         .absent = [&]() { pin->pinReference = DerSmallInteger{}; }},
        {.tag = kDerTagOctetString,
         .take =
             [&](const Element& e)
         {
             // Only the first octet is used as the pad character. An empty element leaves padChar
             // unset and is not an error.
             if (e.contentsLength)
                 pin->padChar = DerValue{e.contents, 1};
             return kDerOk;
         }},
        {.tag = 0x18, .take = TakeContents(&pin->lastPinChange)},
        {.tag = kDerTagSequence,
         .take =
             [&](const Element& e)
         {
             // The path is optional, but one that is present and unreadable fails the PIN, since
             // the PIN could not be located as described.
             if (DecodePath(&pin->path, e.data, e.size) != kDerOk)
             {
                 TraceWrite("DerPkcs15 - Failed to decode pin path");
                 return kDerBadEncoding;
             }
             return kDerOk;
         }},
    };
    return MatchFields(inner.contents, inner.contentsLength, fields, 9,
                       "DerPkcs15 - Failed to get pin attributes value");
}

int32_t CDerPkcs15::DecodeAuthObject(Pkcs15AuthObject* object, const uint8_t* data, uint64_t length)
{
    *object = Pkcs15AuthObject{};
    const uint8_t tag = (data && length) ? data[0] : 0;
    // Only the SEQUENCE alternative is decoded. A SEQUENCE of fewer than 3 octets also ends here
    // and is traced with its tag, as 0x30.
    if (tag != kDerTagSequence || length < 3)
    {
        if (tag == 0xA0)
            TraceWrite("DerPkcs15 - Ignored authentication object: biometric");
        else if (tag == 0xA1)
            TraceWrite("DerPkcs15 - Ignored authentication object: authKey");
        else if (tag == 0xA2)
            TraceWrite("DerPkcs15 - Ignored authentication object: external");
        else
            TraceWrite("DerPkcs15 - Ignored authentication object: 0x%.2X", tag);
        return kDerBadEncoding;
    }
    Element top;
    // This read checks that the outer element parses, with its own trace text. DecodeFrame then
    // reads it again from data.
    if (ReadElement(data, length, &top) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get pin attributes value");
        return kDerBadLength;
    }
    // Kind 1 stands for a decoded PIN object. It is set before the frame is read and does not
    // survive a failure, because the reset below clears it.
    object->kind = 1;
    const int32_t rc = DecodeFrame(
        data, length, &object->common,
        [&](const Element& e)
        { return DecodeCommonAuthenticationAttributes(&object->authId, e.contents, e.contentsLength); },
        Part{},
        [&](const Element& e) { return DecodePinAttributes(&object->pin, e.contents, e.contentsLength); });
    // Unlike the keys, the whole object is cleared on failure, so no PIN lengths or flags from a
    // half read record are left for the caller.
    if (rc != kDerOk)
        *object = Pkcs15AuthObject{};
    return rc;
}
