// The access tables of the plug-in engine: which request names a page may
// use at all, from which page access level, and which values a write may
// carry.  There is one table per request kind (read, write, enumeration,
// method); each is an array of rows ended by a row whose pattern is null,
// and the first row whose pattern matches a name decides (a pattern ending
// in '*' is a prefix).  The built-in tables are kept in the order that
// decides those first matches; a site's [Plugin] Access* settings change
// rows in place or add rows after them (PlgMergeAccessTable).
#pragma once

#include <cstddef>
#include <cstdint>

// The request kinds, as the access checks and the audit file number them.
enum PlgAccessKind : int
{
    PLG_ACCESS_GET = 0,
    PLG_ACCESS_SET = 1,
    PLG_ACCESS_ENUM = 2,
    PLG_ACCESS_INVOKE = 3,
};

// Levels of a row: who may use the name.
enum PlgAccessLevel : uint32_t
{
    PLG_LEVEL_BLOCKED = 0, // nobody
    PLG_LEVEL_ANY = 1,     // every page
    PLG_LEVEL_USE = 2,     // pages of the mode "all" or "use"
    PLG_LEVEL_ALL = 3,     // pages of the mode "all" only
};

// Page access modes.  Local lookup and ask exist only while a page's mode
// is being decided; -1 is a mode not decided yet.
enum PlgPageMode : int
{
    PLG_MODE_UNDECIDED = -1,
    PLG_MODE_BLOCKED = 0,
    PLG_MODE_ALL = 1,
    PLG_MODE_USE = 2,
    PLG_MODE_LOCAL = 3,
    PLG_MODE_ASK = 4,
    PLG_MODE_PAUSE = 5,
};

struct PlgAccessRule
{
    // A request name, or a prefix followed by '*'; null ends the table.
    const char* pattern;
    uint32_t level;
    // The value check of a write (0 to 7, CPlg::CheckValue) and its bounds.
    uint32_t setType;
    uint32_t minimum;
    uint32_t maximum;
    // The pattern was copied for an override and belongs to the table.
    bool owned;
};

// The built-in tables, each ended by its null row.
extern const PlgAccessRule kPlgAccessGet[];
extern const PlgAccessRule kPlgAccessSet[];
extern const PlgAccessRule kPlgAccessEnum[];
extern const PlgAccessRule kPlgAccessInvoke[];

// Longest override entry and pattern, in characters; longer ones are left
// out.
constexpr size_t kPlgAccessEntryMax = 127;

// A new table: the rows of builtIn, changed and extended by the override
// text (entries separated by ';', up to the first empty one; each entry
// "pattern,level,type,minimum,maximum", missing numbers 0).  An entry whose
// pattern a row already has (ignoring case) changes that row in place; any
// other is added after the last row.  Null when the table cannot be made;
// free it with PlgFreeAccessTable.
PlgAccessRule* PlgMergeAccessTable(const char* override, const PlgAccessRule* builtIn);
// Frees a table of PlgMergeAccessTable and the patterns it owns; null is
// ignored.
void PlgFreeAccessTable(PlgAccessRule* table);
// The number of rows before the end row.
size_t PlgAccessTableSize(const PlgAccessRule* table);
