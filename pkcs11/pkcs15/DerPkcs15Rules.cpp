// Security conditions and access control rules of the PKCS#15 coder.
// Conditions nest at most two lists deep; an innermost condition is always
// an authentication object identifier.
#include "foundation/trace/Trace.h"
#include "pkcs11/pkcs15/CDerPkcs15.h"
#include "pkcs11/pkcs15/DerPkcs15Internal.h"

using namespace pkcs15detail;

namespace
{

// The authId alternative: the OCTET STRING contents.
int32_t TakeAuthId(DerValue* authId, const uint8_t* data, uint64_t length)
{
    // The tag is checked here even though callers have already switched on it. The status goes
    // straight back to them, so a bad authId fails the whole condition.
    return DerGetTaggedValue(data, length, authId, kDerTagOctetString);
}

// The members of an and/or list, each decoded by the next level down.
template <typename Child, typename Decode>
int32_t DecodeList(const uint8_t* data, uint64_t length, Child* children, uint64_t* count, Decode decodeChild)
{
    // Reads the outer A1 or A2 element first, so the loop walks only its contents. For A1 06 04 01
    // 11 04 01 22 the contents are 6 bytes; the members start at positions 0 and 3, and the loop
    // ends at position 6 with a count of 2.
    Element list;
    if (ReadElement(data, length, &list) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get value");
        return kDerBadLength;
    }
    *count = 0;
    uint64_t position = 0;
    while (list.contentsLength - position > 2)
    {
        Element member;
        // The remaining length is passed, not the full one, so a member cannot claim bytes beyond
        // the end of its list.
        if (ReadElement(list.contents + position, list.contentsLength - position, &member) != kDerOk)
        {
            TraceWrite("DerPkcs15 - Failed to get value");
            return kDerBadLength;
        }
        // The records hold a fixed number of members; a longer list cannot
        // be represented, and dropping members would change what the rule
        // grants, so the condition is refused.
        if (*count >= kPkcs15MaxConditions)
        {
            // Tested before children[*count] is touched; a count equal to the limit means every
            // slot is taken.
            TraceWrite("DerPkcs15 - Too many security conditions");
            return kDerBadEncoding;
        }
        // The child gets the whole member, tag included, because the next level picks its case
        // from the first byte.
        const int32_t rc = decodeChild(&children[*count], member.data, member.size);
        // The count goes up before the result is checked, so after a failure it includes the
        // rejected member. The record is meaningful only when the return code is kDerOk.
        ++*count;
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs15 - Failed to decode security condition");
            return rc;
        }
        // The size covers tag, length bytes and contents, so this lands on the tag of the next
        // member.
        position += member.size;
    }
    return kDerOk;
}

// One level above the innermost: the top and the second level share it.
template <typename Record, typename Child, typename DecodeChild>
int32_t DecodeLevel(Record* condition, const uint8_t* data, uint64_t length, DecodeChild decodeChild)
{
    *condition = Record{};
    // Null or empty input becomes tag 0, which matches no case and is refused as unknown without
    // reading data.
    const uint8_t tag = (data && length) ? data[0] : 0;
    switch (tag)
    {
    case kDerTagOctetString:
        condition->kind = kPkcs15ConditionAuthId;
        return TakeAuthId(&condition->authId, data, length);
    case kDerTagNull:
        condition->kind = kPkcs15ConditionAlways;
        return kDerOk;
    case 0x80:
    {
        // A not condition is handed down; no level below accepts it.
        condition->kind = kPkcs15ConditionNot;
        // The child decodes the same bytes, not the contents of the not element. Its result only
        // decides whether a trace is written; the return value is kDerBadEncoding either way.
        Child scratch;
        if (decodeChild(&scratch, data, length) != kDerOk)
            TraceWrite("DerPkcs15 - Failed to get security condition (not)");
        return kDerBadEncoding;
    }
    case 0xA1:
    case 0xA2:
        condition->kind = tag == 0xA1 ? kPkcs15ConditionAnd : kPkcs15ConditionOr;
        // The tag only selects the kind; both lists share one layout. The decodeChild argument
        // sets the depth: the top level passes the inner decoder, and that one passes the leaf
        // decoder, where recursion stops.
        return DecodeList(data, length, condition->conditions, &condition->count, decodeChild);
    default:
        TraceWrite("DerPkcs15 - Security condition unknown");
        return kDerBadEncoding;
    }
}

} // namespace

// Ends the recursion: only an authId succeeds. An and holding an or of authIds decodes, but a
// further list inside that or arrives here and is refused, which fails the entire condition.
int32_t CDerPkcs15::DecodeSecurityConditionLeaf(Pkcs15SecurityConditionLeaf* condition, const uint8_t* data,
                                                uint64_t length)
{
    *condition = Pkcs15SecurityConditionLeaf{};
    const uint8_t tag = (data && length) ? data[0] : 0;
    switch (tag)
    {
    case kDerTagOctetString:
        condition->kind = kPkcs15ConditionAuthId;
        return TakeAuthId(&condition->authId, data, length);
    // These tags are known at the outer levels but have no place in a leaf record. They return the
    // same code as an unknown tag and differ only in the trace.
    case kDerTagNull:
    case 0x80:
    case 0xA1:
    case 0xA2:
        TraceWrite("DerPkcs15 - Unsupported condition tree");
        return kDerBadEncoding;
    default:
        TraceWrite("DerPkcs15 - Security condition unknown");
        return kDerBadEncoding;
    }
}

int32_t CDerPkcs15::DecodeSecurityConditionInner(Pkcs15SecurityConditionInner* condition, const uint8_t* data,
                                                 uint64_t length)
{
    return DecodeLevel<Pkcs15SecurityConditionInner, Pkcs15SecurityConditionLeaf>(
        condition, data, length, &CDerPkcs15::DecodeSecurityConditionLeaf);
}

int32_t CDerPkcs15::DecodeSecurityCondition(Pkcs15SecurityCondition* condition, const uint8_t* data,
                                            uint64_t length)
{
    return DecodeLevel<Pkcs15SecurityCondition, Pkcs15SecurityConditionInner>(
        condition, data, length, &CDerPkcs15::DecodeSecurityConditionInner);
}

// Decodes one rule, a SEQUENCE of access mode and security condition. The record is reset first,
// so nothing from an earlier decode survives in it.
int32_t CDerPkcs15::DecodeAccessControlRule(Pkcs15AccessControlRule* rule, const uint8_t* data,
                                            uint64_t length)
{
    *rule = Pkcs15AccessControlRule{};
    Element top;
    if (length < 2 || ReadElement(data, length, &top) != kDerOk)
    {
        TraceWrite("DerPkcs15 - Failed to get access control rules top sequence");
        return kDerBadLength;
    }
    // The access mode is identified by its tag. The condition can start with several different
    // tags, so its entry takes any tag and leaves the choice to DecodeSecurityCondition.
    const Field fields[] = {
        {.tag = kDerTagBitString,
         .nonEmpty = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Access mode missing",
         .take = TakeBits(&rule->accessMode)},
        {.anyTag = true,
         .need = Need::Required,
         .missing = "DerPkcs15 - Failed to decode security condition",
         .take =
             [&](const Element& e)
         {
             // Every failure inside the condition is reported as kDerBadEncoding, whatever code
             // the nested decoder returned.
             if (DecodeSecurityCondition(&rule->condition, e.data, e.size) != kDerOk)
             {
                 TraceWrite("DerPkcs15 - Failed to decode security condition");
                 return kDerBadEncoding;
             }
             return kDerOk;
         }},
    };
    return MatchFields(top.contents, top.contentsLength, fields, 2, "DerPkcs15 - Failed to get value");
}

// Expects the rules back to back, without the outer SEQUENCE that EncodeAccessControlRule puts
// around them. A length of zero succeeds with a count of 0.
int32_t CDerPkcs15::DecodeAccessControlRules(Pkcs15AccessControlRules* rules, const uint8_t* data,
                                             uint64_t length)
{
    rules->count = 0;
    uint64_t position = 0;
    while (position < length && rules->count < kPkcs15MaxRules)
    {
        Element e;
        if (ReadElement(data + position, length - position, &e) != kDerOk)
        {
            TraceWrite("DerPkcs15 - Failed to get value");
            return kDerBadLength;
        }
        if (DecodeAccessControlRule(&rules->rules[rules->count], e.data, e.size) != kDerOk)
        {
            TraceWrite("DerPkcs15 - Failed to get access control rule");
            return kDerBadLength;
        }
        // Raised only after the rule has decoded, so on failure the count covers complete rules
        // only, although the slot after them may be partly filled.
        ++rules->count;
        position += e.size;
    }
    return kDerOk;
}

// On entry *length is the capacity of output; on success it becomes the number of bytes used.
int32_t CDerPkcs15::EncodeAccessControlRule(const Pkcs15AccessControlRules& rules, uint8_t* output,
                                            uint64_t* length)
{
    if (!length)
        return kDerFailed;
    // Checked before the loop, because the count is used to index the fixed rules array.
    if (rules.count > kPkcs15MaxRules)
    {
        TraceWrite("DerPkcs15 - Failed to encode access control rules");
        return kDerFailed;
    }
    Writer w(output, *length);
    for (uint64_t i = 0; i < rules.count; ++i)
    {
        const Pkcs15AccessControlRule& rule = rules.rules[i];
        // Marks where this rule begins, so that WrapFrom encloses only its own access mode and
        // condition and not the rules written before it.
        const uint64_t start = w.Used();
        int32_t rc =
            w.Put([&](uint8_t* out, uint64_t* len) { return DerEncodeBitString(rule.accessMode, out, len); },
                  "DerPkcs15 - Failed to encode access mode");
        if (rc == kDerOk)
        {
            // Covers fewer kinds than the decoder: and, or and not conditions reach the default
            // case and fail the whole call.
            switch (rule.condition.kind)
            {
            case kPkcs15ConditionAuthId:
                rc = w.Tagged(kDerTagOctetString, rule.condition.authId,
                              "DerPkcs15 - Failed to encode authId");
                break;
            case kPkcs15ConditionAlways:
            {
                static const uint8_t kAlways[] = {kDerTagNull, 0x00};
                // Raw is given no trace message here, so the space check is made up front to
                // report the shortage with its own text and code.
                if (w.Left() < sizeof(kAlways))
                {
                    TraceWrite("DerPkcs15 - Failed to encode always");
                    rc = kDerBufferTooSmall;
                }
                else
                    rc = w.Raw(DerValue{kAlways, sizeof(kAlways)}, nullptr);
                break;
            }
            default:
                TraceWrite("DerPkcs15 - Failed to encode security condition");
                rc = kDerFailed;
                break;
            }
        }
        if (rc == kDerOk)
            rc = w.WrapFrom(start, kDerTagSequence,
                            "DerPkcs15 - Failed to encode top sequence for access control rules");
        if (rc != kDerOk)
        {
            TraceWrite("DerPkcs15 - Failed to encode access control rule (%u)", i);
            return rc;
        }
    }
    // Runs after all rules are written, since the outer SEQUENCE encloses every one of them. With
    // no rules it wraps empty contents.
    const int32_t rc =
        w.Wrap(kDerTagSequence, "DerPkcs15 - Failed to encode top sequence for access control rule");
    // The caller's length is left untouched on failure, so it must not be read as a size unless
    // the call succeeded.
    if (rc == kDerOk)
        *length = w.Used();
    return rc;
}
