// The files that lead to a PKCS#15 application's objects: EF(ODF), EF(DIR)
// records with their discretionary data object, EF(TokenInfo) and the
// records of EF(UnusedSpace).
#include "foundation/trace/Trace.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "pkcs11/pkcs15/DerPkcs15Internal.h"

using namespace pkcs15detail;

namespace
{

// One ODF entry from its element.
int32_t DecodeOdfOne(Pkcs15OdfEntry* entry, const Element& e)
{
    *entry = Pkcs15OdfEntry{};
    // The kind is the low four bits of the entry's tag, so an entry tagged A4 gives kind 4. The
    // upper bits are not compared with anything, which means the tag alone never rejects an entry
    // here.
    entry->directoryKind = e.Tag() & 0x0F;
    int32_t rc = kDerOk;
    // A path or object list needs at least a tag, a length and one octet of value. Testing this
    // first also keeps the reads of contents[0] below inside the element.
    if (e.contentsLength < 3)
    {
        TraceWrite("DerPkcs15 - Bad tag for path or objects");
        rc = kDerBadEncoding;
    }
    else if (e.contents[0] == kDerTagSequence)
    {
        // valueKind tells later code which member to use: 0 means path, 1 means objects. The
        // contents start at the path's own SEQUENCE head, so DecodePath is given a complete
        // element.
        entry->valueKind = 0;
        rc = CDerPkcs15::DecodePath(&entry->path, e.contents, e.contentsLength);
        if (rc != kDerOk)
            TraceWrite("DerPkcs15 - Failed to decode path");
    }
    else if (e.contents[0] == 0xA0)
    {
        // The stored value still begins with the A0 head, because only the head of the surrounding
        // entry was taken off. A reader of objects has to step over that inner head itself.
        entry->valueKind = 1;
        entry->objects = e.Contents();
    }
    else
    {
        TraceWrite("DerPkcs15 - Bad tag for path or objects");
        rc = kDerBadEncoding;
    }
    if (rc != kDerOk)
        TraceWrite("Der Pkcs15 Objects - Failed to decode path or objects");
    return rc;
}

// A Path inside a DDO field (the element's tag is not looked at).
Field DdoPath(uint8_t tag, Pkcs15Path* path, const char* failure)
{
    // The lambda captures the two pointers by value because it runs later, inside MatchFields,
    // when the parameters of this function are gone. The path object must live until matching
    // ends.
    return {.tag = tag,
            .take = [path, failure](const Element& e)
            {
                // DecodePath gets the element with its head. A context tag such as A0 stands in
                // the place of the SEQUENCE tag, so there is no inner head to open first.
                const int32_t rc = CDerPkcs15::DecodePath(path, e.data, e.size);
                if (rc != kDerOk)
                    TraceWrite("%s", failure);
                return rc;
            }};
}

// A field stored as its contents.
Field Stored(uint8_t tag, DerValue* value)
{
    return {.tag = tag, .take = TakeContents(value)};
}

// The TokenInfo version: a small INTEGER, required.
Field TokenInfoVersion(Pkcs15TokenInfo* info)
{
    // With nonEmpty set, an INTEGER without contents counts as no match, and because the field is
    // required it ends the decoder as a missing version.
    return {.tag = kDerTagInteger,
            .nonEmpty = true,
            .need = Need::Required,
            .missing = "DerPkcs15 - Token info version number missing",
            .take = [info](const Element& e)
            {
                // Whatever code SmallInteger fails with, the caller of the decoder sees
                // kDerBadEncoding.
                if (SmallInteger(e, &info->version) != kDerOk)
                {
                    TraceWrite("DerPkcs15 - Failed to decode token info version number");
                    return kDerBadEncoding;
                }
                return kDerOk;
            }};
}

// A field stored as its contents and traced with them (trace: a format
// with "%.*s").
Field TracedText(uint8_t tag, DerValue* value, const char* trace)
{
    return {.tag = tag,
            .take = [value, trace](const Element& e)
            {
                *value = e.Contents();
                // The contents carry no terminating zero, so the precision argument is what stops
                // the output at the element's end. It must be an int, hence the cast.
                TraceWrite(trace, static_cast<int>(e.contentsLength), e.contents);
                return kDerOk;
            }};
}

// The TokenInfo lastUpdate [5]: a GeneralizedTime or a referenced value.
Field TokenInfoLastUpdate(Pkcs15TokenInfo* info)
{
    // Tag A5 is wrapped around a complete inner element, so the choice between the two forms is
    // made on the first contents octet and not on the field's own tag.
    return {.tag = 0xA5,
            .take = [info](const Element& e)
            {
                int32_t rc = kDerOk;
                // The length test comes first, so contents[0] is not read from an element that is
                // too short to hold a tag, a length and a value.
                if (e.contentsLength < 3 || (e.contents[0] != 0x18 && e.contents[0] != kDerTagSequence))
                {
                    TraceWrite("Der Pkcs15 LastUpdate - Invalid encoding");
                    rc = kDerBadEncoding;
                }
                else if (e.contents[0] == 0x18)
                {
                    // The stored time keeps its inner 18 head. For A5 11 18 0F followed by 15
                    // characters, lastUpdate is the 17 octets from 18 onward, and EncodeTokenInfo
                    // therefore needs to put back just the A5 head.
                    info->lastUpdateKind = 0;
                    info->lastUpdate = e.Contents();
                }
                else
                {
                    // Kind 1 makes EncodeTokenInfo ignore lastUpdate and write from
                    // lastUpdateReference, so the kind and the filled member have to be changed
                    // together.
                    info->lastUpdateKind = 1;
                    rc = CDerPkcs15::DecodeReferencedValue(&info->lastUpdateReference, e.contents,
                                                           e.contentsLength);
                    if (rc != kDerOk)
                        TraceWrite("Der Pkcs15 LastUpdate - Failed to decode referenced value");
                }
                if (rc != kDerOk)
                    TraceWrite("DerPkcs15 - Failed to decode token last update");
                return rc;
            }};
}

// The preferred language (a PrintableString), or in its place the
// description [6] holding a PrintableString or UTF8String of the length
// its header gives.
Field TokenInfoLanguageOrDescription(Pkcs15TokenInfo* info)
{
    // One table slot accepts both tags, and the lambda looks at the tag again to see which of the
    // two it was given.
    return {.tag = 0xA6,
            .altTag = 0x13,
            .take = [info](const Element& e)
            {
                if (e.Tag() == 0x13)
                {
                    info->preferredLanguage = e.Contents();
                    TraceWrite("DerPkcs15 - Language '%.*s'", static_cast<int>(e.contentsLength), e.contents);
                    return kDerOk;
                }
                const uint8_t* c = e.contents;
                // The inner length octet must span exactly the rest of the contents. In A6 07 0C
                // 05 and five characters, contentsLength is 7 and c[1] is 5, which is 7 - 2, so
                // the text is taken from c + 2.
                if (e.contentsLength >= 3 && (c[0] == 0x13 || c[0] == 0x0C) && c[1] == e.contentsLength - 2)
                {
                    info->description = DerValue{c + 2, e.contentsLength - 2};
                    // The string type is remembered so that EncodeTokenInfo can write the
                    // description back under the same tag.
                    info->descriptionTag = c[0];
                    TraceWrite("DerPkcs15 - Description '%.*s'", static_cast<int>(info->description.length),
                               info->description.data);
                }
                // A description of another shape is passed over without an error: the member stays
                // empty and the rest of the token information remains usable.
                return kDerOk;
            }};
}

} // namespace

// Decodes the entries one after another until the data, the table or the padding check ends the
// loop. Reaching kPkcs15MaxOdfEntries is a normal end, and what follows is left unread.
int32_t CDerPkcs15::DecodeOdfEntry(Pkcs15Odf* odf, const uint8_t* data, uint64_t length)
{
    // Resetting the count is enough, since DecodeOdfOne clears each slot before filling it. Slots
    // at or beyond count may hold old or half decoded entries and must not be read.
    odf->count = 0;
    uint64_t position = 0;
    while (position < length && odf->count < kPkcs15MaxOdfEntries)
    {
        // 00 or FF after an entry ends the entries: the rest of a file
        // larger than they are (a card that allocates in units leaves it
        // so).
        if (odf->count != 0 && (data[position] == 0x00 || data[position] == 0xFF))
            break;
        const uint64_t left = length - position;
        Element e;
        // A single remaining octet cannot hold a tag and a length. This case reports
        // kDerBadEncoding, while a head that does not parse reports kDerBadLength below.
        if (left < 2)
        {
            TraceWrite("Der Pkcs15 Objects - Failed to get top sequence");
            TraceWrite("Der Pkcs15 ODF - Failed to decode object");
            return kDerBadEncoding;
        }
        if (ReadElement(data + position, left, &e) != kDerOk)
        {
            TraceWrite("Der Pkcs15 ODF - Failed to get value");
            return kDerBadLength;
        }
        const int32_t rc = DecodeOdfOne(&odf->entries[odf->count], e);
        if (rc != kDerOk)
        {
            TraceWrite("Der Pkcs15 ODF - Failed to decode object");
            return rc;
        }
        // The count grows after the entry decoded without error, so when a later entry fails the
        // earlier ones are still counted and valid.
        ++odf->count;
        // The step is the whole element, head included: A0 06 with six octets of contents moves
        // the position by 8.
        position += e.size;
    }
    return kDerOk;
}

// Takes the contents of the discretionary object without an outer head. The data is writable
// because a leading 4F is overwritten with the OID tag, and that change stays in the caller's
// buffer.
int32_t CDerPkcs15::DecodeDdo(Pkcs15Ddo* ddo, uint8_t* data, uint64_t length)
{
    *ddo = Pkcs15Ddo{};
    // Some cards carry the object identifier with the AID's tag 4F.
    if (length && data && data[0] == 0x4F)
        data[0] = kDerTagOid;
    const Field fields[] = {
        {.tag = kDerTagOid,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Oid missing in DDO",
         .take =
             [&](const Element& e)
         {
             // The identifier is kept with its head, and the text form is made from the same whole
             // element. A failed conversion fails the entire DDO.
             ddo->oid = e.Whole();
             const int32_t rc = DerOidToText(e.data, e.size, ddo->oidText, sizeof(ddo->oidText));
             if (rc != kDerOk)
                 TraceWrite("DerPkcs15 - Failed to decode oid from DDO");
             return rc;
         }},
        DdoPath(kDerTagSequence, &ddo->odfPath, "DerPkcs15 - Failed to decode ODF path from DDO"),
        DdoPath(0xA0, &ddo->tokenInfoPath, "DerPkcs15 - Failed to decode TokenInfo path from DDO"),
        DdoPath(0xA1, &ddo->unusedSpacePath, "DerPkcs15 - Failed to decode UnusedSpace path from DDO"),
    };
    // The count is written by hand and has to follow the table: a field added to the table without
    // raising it would not be looked at.
    return MatchFields(data, length, fields, 4, "DerPkcs15 - Failed to get value");
}

// Opens the record's outer element, then matches AID, label, path and DDO in that order. The data
// is writable for the sake of DecodeDdo, which works on a part of the same buffer.
int32_t CDerPkcs15::DecodeDirRecord(Pkcs15DirRecord* record, uint8_t* data, uint64_t length)
{
    *record = Pkcs15DirRecord{};
    Element top;
    if (ReadElement(data, length, &top) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get DIR top sequence");
        return kDerBadLength;
    }
    // The AID is TraceOnly, so a record without one is traced but still decoded. The label is
    // accepted under 50 or 0C.
    const Field fields[] = {
        {.tag = 0x4F,
         .nonEmpty = true,
         .need = Need::TraceOnly,
         .missing = "DerPkcs15 - AID missing in EF(DIR)",
         .take = TakeContents(&record->aid)},
        {.tag = 0x50, .altTag = 0x0C, .take = TakeContents(&record->label)},
        Stored(0x51, &record->path),
        {.tag = 0x73,
         .take =
             [&](const Element& e)
         {
             // The DDO may be patched in place: its bytes lie in data.
             uint8_t* contents = data + (e.contents - data);
             // The contents are passed without the 73 head, which is why DecodeDdo starts matching
             // at once instead of reading an outer element.
             const int32_t rc = DecodeDdo(&record->ddo, contents, e.contentsLength);
             if (rc != kDerOk)
                 TraceWrite("DerPkcs15 - Failed to decode DIR object DDO");
             return rc;
         }},
    };
    return MatchFields(top.contents, top.contentsLength, fields, 4, "DerPkcs15 - Failed to get value");
}

int32_t CDerPkcs15::DecodeTokenInfo(Pkcs15TokenInfo* info, const uint8_t* data, uint64_t length)
{
    *info = Pkcs15TokenInfo{};
    Element top;
    if (ReadElement(data, length, &top) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get token info top sequence");
        return kDerBadLength;
    }
    // The table follows the order of the SEQUENCE, and optional fields that do not fit are
    // skipped. After version and serial number, an element tagged 80 fails against 0C, passes over
    // the manufacturer and lands in the label. Moving a row changes which element it can receive.
    const Field fields[] = {
        TokenInfoVersion(info),
        Stored(kDerTagOctetString, &info->serialNumber),
        Stored(0x0C, &info->manufacturerID),
        Stored(0x80, &info->label),
        {.tag = kDerTagBitString,
         .need = Need::Required,
         .missing = "DerPkcs15 - Token flags are missing",
         .take = TakeBits(&info->tokenflags)},
        Stored(kDerTagSequence, &info->seInfo),
        Stored(0xA1, &info->recordInfo),
        Stored(0xA2, &info->supportedAlgorithms),
        TracedText(0x83, &info->issuerId, "DerPkcs15 - Issuer '%.*s'"),
        TracedText(0x84, &info->holderId, "DerPkcs15 - Holder '%.*s'"),
        TokenInfoLastUpdate(info),
        TokenInfoLanguageOrDescription(info),
    };
    return MatchFields(top.contents, top.contentsLength, fields, 12, "DerPkcs15 - Failed to get value");
}

// On entry *length is the capacity of output, on success the encoded size. The fields go into the
// start of the buffer first, and the outer head is added once their total is known.
int32_t CDerPkcs15::EncodeTokenInfo(const Pkcs15TokenInfo& info, uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    int32_t rc = w.Integer(kDerTagInteger, info.version.value, "DerPkcs15 - Failed to encode version");
    if (rc != kDerOk)
        return rc;
    // The serial number is written even when empty, whereas the optional fields after it are left
    // out when they have no length.
    rc = w.Tagged(kDerTagOctetString, info.serialNumber, "DerPkcs15 - Failed to encode serialNumber");
    if (rc == kDerOk && info.manufacturerID.length)
        rc = w.Tagged(0x0C, info.manufacturerID, "DerPkcs15 - Failed to encode manufacturer ID");
    if (rc == kDerOk && info.label.length)
        rc = w.Tagged(0x80, info.label, "DerPkcs15 - Failed to encode label");
    if (rc == kDerOk)
        rc = w.Put([&](uint8_t* out, uint64_t* len) { return DerEncodeBitString(info.tokenflags, out, len); },
                   "DerPkcs15 - Failed to encode tokenFlags");
    if (rc == kDerOk && info.seInfo.length)
        rc = w.Tagged(kDerTagSequence, info.seInfo, "DerPkcs15 - Failed to encode seInfo");
    if (rc == kDerOk && info.recordInfo.length)
        rc = w.Tagged(0xA1, info.recordInfo, "DerPkcs15 - Failed to encode recordInfo");
    if (rc == kDerOk && info.supportedAlgorithms.length)
        rc = w.Tagged(0xA2, info.supportedAlgorithms, "DerPkcs15 - Failed to encode supportedAlgs");
    if (rc == kDerOk && info.issuerId.length)
        rc = w.Tagged(0x83, info.issuerId, "DerPkcs15 - Failed to encode issuerId");
    if (rc == kDerOk && info.holderId.length)
        rc = w.Tagged(0x84, info.holderId, "DerPkcs15 - Failed to encode holderId");
    // The last update and the description are written back as read: other
    // software detects changes of the card by the last update.
    if (rc == kDerOk && info.lastUpdateKind == 0 && info.lastUpdate.length)
        rc = w.Tagged(0xA5, info.lastUpdate, "DerPkcs15 - Failed to encode lastUpdate");
    // A reference whose path is empty writes no A5 element at all.
    if (rc == kDerOk && info.lastUpdateKind == 1 && info.lastUpdateReference.path.efidOrPath.length)
    {
        // The start offset limits the later wrap to the path, so the A5 head goes in front of it
        // and not in front of the fields already written.
        const uint64_t start = w.Used();
        rc = w.Put([&](uint8_t* out, uint64_t* len)
                   { return EncodePath(info.lastUpdateReference.path, out, len); },
                   "DerPkcs15 - Failed to encode lastUpdate");
        if (rc == kDerOk)
            rc = w.WrapFrom(start, 0xA5, "DerPkcs15 - Failed to encode lastUpdate");
    }
    // The description was stored without any head, so it needs two. Five characters become 0C 05
    // and the text, and the wrap puts A6 07 before that.
    if (rc == kDerOk && info.description.length)
    {
        const uint64_t start = w.Used();
        // A description set without a tag, where descriptionTag is still 0, is written as a
        // UTF8String.
        const uint8_t tag = info.descriptionTag ? info.descriptionTag : 0x0C;
        rc = w.Tagged(tag, info.description, "DerPkcs15 - Failed to encode description");
        if (rc == kDerOk)
            rc = w.WrapFrom(start, 0xA6, "DerPkcs15 - Failed to encode description");
    }
    if (rc == kDerOk && info.preferredLanguage.length)
        rc = w.Tagged(0x13, info.preferredLanguage, "DerPkcs15 - Failed to encode preferredLang");
    // Failures after the version are all reduced to kDerFailed, so the trace is the place to see
    // which field it was.
    if (rc != kDerOk)
        return kDerFailed;
    // DerAddHead receives the full capacity in out. The caller's *length is replaced after success
    // alone, so a failed call leaves the capacity as it was.
    uint64_t out = *length;
    rc = DerAddHead(kDerTagSequence, w.Used(), output, &out);
    if (rc == kDerOk)
        *length = out;
    return rc;
}

int32_t CDerPkcs15::DecodeUnusedSpace(Pkcs15UnusedSpace* space, const uint8_t* data, uint64_t length)
{
    *space = Pkcs15UnusedSpace{};
    Element top;
    // The length is tested before ReadElement is called, so input too short for a tag and a length
    // ends here with kDerBadLength.
    if (length < 2 || ReadElement(data, length, &top) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get unused space top sequence");
        return kDerBadLength;
    }
    // Two fields share the SEQUENCE tag and are told apart by position. The first SEQUENCE has to
    // be the path, which is required, and one after it is taken as the access rules.
    const Field fields[] = {
        {.tag = kDerTagSequence,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Path value missing",
         .take =
             [&](const Element& e)
         {
             if (DecodePath(&space->path, e.data, e.size) != kDerOk)
             {
                 TraceWrite("DerPkcs15 - Failed to decode path");
                 return kDerBadEncoding;
             }
             return kDerOk;
         }},
        Stored(kDerTagOctetString, &space->authId),
        {.tag = kDerTagSequence,
         .take =
             [&](const Element& e)
         {
             // The rules decoder is given the contents without their head, unlike DecodePath
             // above, which takes the whole element.
             if (DecodeAccessControlRules(&space->rules, e.contents, e.contentsLength) != kDerOk)
             {
                 TraceWrite("DerPkcs15 - Failed to decode access control rule");
                 return kDerBadEncoding;
             }
             return kDerOk;
         }},
    };
    // An element that fits no remaining field is handed out in unknown, so that EncodeUnusedSpace
    // can write it back to the card.
    return MatchFields(top.contents, top.contentsLength, fields, 3, "DerPkcs15 - Failed to get value",
                       &space->unknown);
}

int32_t CDerPkcs15::EncodeUnusedSpace(const Pkcs15UnusedSpace& space, uint8_t* output, uint64_t* length)
{
    if (!length)
        return kDerFailed;
    Writer w(output, *length);
    // The path is written unconditionally and first, as the decoder requires it to be the first
    // SEQUENCE.
    int32_t rc = w.Put([&](uint8_t* out, uint64_t* len) { return EncodePath(space.path, out, len); },
                       "DerPkcs15 - Failed to encode path");
    if (rc == kDerOk && space.authId.length)
        rc = w.Tagged(kDerTagOctetString, space.authId, "DerPkcs15 - Failed to encode authId");
    if (rc == kDerOk && space.rules.count)
        rc =
            w.Put([&](uint8_t* out, uint64_t* len) { return EncodeAccessControlRule(space.rules, out, len); },
                  "DerPkcs15 - Failed to encode accessControlRules");
    // The element kept from the card goes back unchanged; a buffer too small
    // for it is an error rather than a record silently written without it.
    if (rc == kDerOk && space.unknown.length)
        rc = w.Raw(space.unknown, "DerPkcs15 - Failed to encode ignored");
    // The wrap comes last because it must enclose everything, including the kept element.
    if (rc == kDerOk)
        rc = w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence");
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}
