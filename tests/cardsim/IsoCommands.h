// The interindustry commands of ISO 7816-4 and -8 as handlers of a
// personality.  The generic card (GenericIsoCard) is made of them; other
// personalities take the ones their card shares.
#pragma once

#include "cardsim/Card.h"

namespace cardsim::iso
{

// SELECT (A4): P1 00 by file identifier (none: the MF), 01 child DF, 02 EF
// of the current DF, 03 parent DF, 04 by DF name (first occurrence), 08
// path from the MF (without 3F00), 09 path from the current DF; P2 00 FCI,
// 04 FCP, 08 FMD, 0C nothing.
ResponseApdu Select(Card& card, const CommandApdu& command);
// READ BINARY (B0) and UPDATE BINARY (D6): offset in P1-P2, or a short EF
// identifier in P1 (bit 8 set) and the offset in P2.
ResponseApdu ReadBinary(Card& card, const CommandApdu& command);
ResponseApdu UpdateBinary(Card& card, const CommandApdu& command);
// READ RECORD (B2) and UPDATE RECORD (DC): a short EF identifier in P2 bits
// 8-4 (0: the current EF); P2 bits 3-1 100 the record numbered P1 (0: the
// current one), 000 first, 001 last, 010 next, 011 previous.
ResponseApdu ReadRecord(Card& card, const CommandApdu& command);
ResponseApdu UpdateRecord(Card& card, const CommandApdu& command);
// VERIFY (20): P1 00 compares (no data: answers the state, 9000 or 63Cx),
// P1 FF resets the verified state; P2 the PIN reference.
ResponseApdu Verify(Card& card, const CommandApdu& command);
// CHANGE REFERENCE DATA (24): P1 00 old and new PIN, 01 the new PIN after a
// verification.
ResponseApdu ChangeReferenceData(Card& card, const CommandApdu& command);
// RESET RETRY COUNTER (2C): P1 00 PUK and new PIN, 01 PUK, 02 new PIN after
// the PUK was verified, 03 nothing after the PUK was verified.
ResponseApdu ResetRetryCounter(Card& card, const CommandApdu& command);
// MANAGE SECURITY ENVIRONMENT (22): SET (P1 x1 with bit 7 or 8) of a DST
// (B6), CT (B8), AT (A4) or KAT (A6) with a key reference (84 or 83) and an
// algorithm reference (80); RESTORE (P1 x3) clears the environment.
ResponseApdu ManageSecurityEnvironment(Card& card, const CommandApdu& command);
// PERFORM SECURITY OPERATION (2A): COMPUTE DIGITAL SIGNATURE (9E9A) with the
// DST, DECIPHER (8086: a padding indicator 00 and the cryptogram, or for an
// EC key the other party's point) with the CT or KAT.
ResponseApdu PerformSecurityOperation(Card& card, const CommandApdu& command);
// INTERNAL AUTHENTICATE (88): P1 an algorithm reference (0: from the AT), P2
// a key reference (0: from the AT); the data is signed.
ResponseApdu InternalAuthenticate(Card& card, const CommandApdu& command);
// GET CHALLENGE (84): Ne random bytes.
ResponseApdu GetChallenge(Card& card, const CommandApdu& command);

} // namespace cardsim::iso
