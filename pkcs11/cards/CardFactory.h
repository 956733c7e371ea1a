// Card recognition: the ATR masks and the ATR tables that drivers carry,
// the family table that the factory searches and C_ListCards lists, the
// card types named in the configuration, CreateCard (which builds the
// driver for the card in a reader) and the card-layer settings read once at
// start, with the ATR lists of the external card libraries.
//
// ATR text is upper-case hex, two characters per byte.  A mask is a text of
// that form in which every character other than an upper-case hex digit is
// a wildcard; a mask list is a sequence of masks each ended by ';' (the last
// ';' may be missing), in which entries of 4 characters or fewer are
// ignored.
//
// Trace lines begin "Card - " or "CardLibrary - ".
#pragma once

#include "pkcs11/cards/library/CardLibraryApi.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CCard;
class CConfig;
class CReader;

// One row of a driver's ATR table; a table ends with a row whose mask list
// is null.  Null texts keep the driver's own.
struct CardAtrEntry
{
    const char* masks;
    const char* manufacturer;
    const char* model;
    uint8_t versionMajor;
    // Two decimal digits: 40 is shown as .4.0.
    uint8_t versionMinor;
    // Copied to the card's atrTableFlags.
    uint64_t flags;
};

// ---- Matching ---------------------------------------------------------------

// For each position below count (and within the ATR text): where both the
// mask character and the ATR character are upper-case hex digits they must
// be equal; every other position matches.
bool CardMatchAtrMask(const char* mask, const char* atrText, size_t count);
// True when one entry of the list (longer than 4 characters) matches as a
// mask of its own length.
bool CardMatchAtrList(const char* list, const char* atrText);
// The upper-case hex text of at most maxBytes bytes of the ATR into text
// (room for 2 * maxBytes + 1 characters); its length.
size_t CardAtrToText(const uint8_t* atr, uint64_t length, char* text, size_t maxBytes);

// Joins the masks of all rows, each followed by ';', with a terminating NUL.
// *size is the room on entry and the size needed on return; a null buffer
// only computes it; a smaller room gives CKR_BUFFER_TOO_SMALL.
CK_RV CardAtrTableGetMasks(const CardAtrEntry* table, char* buffer, uint64_t* size);
// The index of the first row whose mask list matches the ATR (at most 32
// bytes of it); -1 and false when none does.
bool CardAtrTableFind(const CardAtrEntry* table, const uint8_t* atr, uint64_t length, int* index);

// ---- Families -----------------------------------------------------------------

// Builds a driver of a family for the card (reader, ATR, length); null when
// it cannot (a family whose driver is not part of this build answers null).
typedef std::unique_ptr<CCard> (*CardConstructor)(CReader* reader, const uint8_t* atr, uint64_t length);

// A built-in family: the name C_ListCards shows, its ATR table (a family
// with a plain mask list has one row holding the list), its constructor.
struct CardFamily
{
    const char* name;
    const CardAtrEntry* table;
    CardConstructor create;
};

// The number of built-in families; their indexes are 0 to this - 1, and the
// factory tries them from the highest index down.
#define CARD_FAMILY_COUNT 21

// The built-in families in index order.
const CardFamily* CardBuiltInFamilies();
// The family indexes in the order C_ListCards lists them.
const int* CardListOrder();
// The highest family index below or at start whose masks match the ATR
// text, or -1.
int CardFindFamily(const char* atrText, int start);

// A card type that the configuration may name ([ATR] value names): the
// prefix, the number of characters compared (case-blind) and the driver.
struct CardConfiguredType
{
    const char* prefix;
    size_t compared;
    CardConstructor create;
};

// The row of the configured-type table that a name selects (the first in
// table order), or -1.
int CardConfiguredTypeIndex(const char* name);
const CardConfiguredType* CardConfiguredTypes(size_t* count);
// True when the name ends in "_v" + one digit + "." + two digits: the
// version it gives.
bool CardParseVersionSuffix(const char* name, uint8_t* major, uint8_t* minor);

// Builds a driver in place of the built-in constructor of a family or a
// configured type (named by its C_ListCards name or its configured prefix);
// null leaves it to the built-in one.  For the tests of the recognition
// order while the drivers are not part of the build; null removes it.
typedef std::unique_ptr<CCard> (*CardBuilder)(const char* name, CReader* reader, const uint8_t* atr,
                                              uint64_t length);
void CardSetBuilderForTests(CardBuilder builder);

// ---- The factory ----------------------------------------------------------------

// Reads the ATR of the card in the reader within a reader session and
// builds its driver: configured card types first (local, then global; the
// last matching entry decides), then the external card libraries and the
// built-in families from the highest index down, else a plain card.  The
// result, owned by the caller, is initialised; null when the ATR cannot be
// read.  Writes [ATR] LastCard and LastAtr or LastUnknownAtr to the local
// configuration when that exists.
std::unique_ptr<CCard> CreateCard(CReader* reader);

// ---- Card-layer configuration ---------------------------------------------------

// At most this many external card libraries are loaded.
#define CARD_LIBRARY_MAX 4

// An external card library found usable at start: its path as resolved
// (CardLibraryResolvePath), the card driver loading exactly that file, and
// its ATR mask list.
struct CardLibraryRecord
{
    char path[260];
    char atrList[CARD_LIBRARY_ATR_SIZE];
    uint64_t atrListLength;
};

// Reads the card-layer settings of the view (null: the defaults) and loads
// the ATR lists of the libraries of [SmartCard Libraries].  Called once at
// start, before any card is created.
void CardLoadConfiguration(CConfig* config);
// The libraries loaded by the last CardLoadConfiguration.
size_t CardLibraryCount();
const CardLibraryRecord* CardLibrary(size_t index);
