// The sets of the translated languages.  Each carries the texts that make a
// language usable in the language table: its native name (1), its code (2),
// the product and company names (100-102) and the word for "Language"
// (1540), whose presence marks the language as installed.  Every other id
// falls back to English until the translators' tables are added here.
#include "foundation/language/StringTable.h"

namespace
{

#define LANGUAGE_SET(name, native, code, language)                                                           \
    const StringTableEntry name[] = {                                                                        \
        STRING_ENTRY(1, native),          STRING_ENTRY(2, code),                                             \
        STRING_ENTRY(100, u"Vexlo"),      STRING_ENTRY(101, u" "),                                           \
        STRING_ENTRY(102, u"Mavrosk AB"), STRING_ENTRY(1540, language),                                      \
    }

LANGUAGE_SET(kDanish, u"Dansk", u"dk", u"Sprog");
LANGUAGE_SET(kGerman, u"Deutsch", u"de", u"Sprache");
LANGUAGE_SET(kFinnish, u"Suomi", u"fi", u"Kieli");
LANGUAGE_SET(kFrench, u"Français", u"fr", u"Langue");
LANGUAGE_SET(kPolish, u"Polski", u"pl", u"Język");
LANGUAGE_SET(kSwedishTolbra, u"Svenska (TOLBRA)", u"se", u"Språk");
LANGUAGE_SET(kSwedish, u"Svenska", u"se", u"Språk");
LANGUAGE_SET(kTurkish, u"Türkçe", u"tr", u"Dil");
LANGUAGE_SET(kNorwegian, u"Norsk", u"no", u"Språk");
LANGUAGE_SET(kPortuguese, u"Português", u"pt", u"Idioma");

#undef LANGUAGE_SET

#define SET(language, entries)                                                                               \
    {                                                                                                        \
        language, entries, sizeof entries / sizeof entries[0]                                                \
    }

} // namespace

const StringTableSet kStringTableTranslated[] = {
    SET(1030, kDanish),    SET(1031, kGerman),        SET(1035, kFinnish), SET(1036, kFrench),
    SET(1045, kPolish),    SET(1050, kSwedishTolbra), SET(1053, kSwedish), SET(1055, kTurkish),
    SET(2068, kNorwegian), SET(2070, kPortuguese),
};
const size_t kStringTableTranslatedCount = sizeof kStringTableTranslated / sizeof kStringTableTranslated[0];
