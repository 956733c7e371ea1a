// The one-line product information text that the About and setup pages and
// the plug-in show (ANSI code page, fields each followed by ";"):
//   1 product name (string 100)
//   2 company name (string 102)
//   3 file version of this library as 8 digits "," [Install Option]
//     SpecialBuild "," [Install] Build "," "true" when the main library is
//     in the install directory, else "false"
//   4 name of the current language
//   5 [Install] Custom (at most 199 characters)
// The pages split it at ";" and the third field at ",", so the order binds.
#pragma once

class CConfig;

// The text in a new malloc block (free()), read from the open configuration
// or, with null, from the global configuration; null when the configuration
// cannot be opened or memory is short.
char* HelperGetProductInfo(CConfig* config);
