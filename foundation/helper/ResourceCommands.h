// The administration commands that re-brand and pre-configure our module
// files without a build: images, names, the application manifest and binary
// data, written into and read out of a module's resources (Resources.h).
// Each command takes the text after its option word, reads its options with
// HelperGetOption and stops at the first failing step; results are traced,
// not returned.
//
//   "-loadbrand "        -file (the calling program) -name -copyright
//                        -bmp (bmp.bin) -ico16 (ico16.bin) -ico32 (ico32.bin)
//                        -ico48 (ico48.bin) -ico64 (ico64.bin) -icopause
//   "-extractbrand"      -file (the calling program) -bmp ... -ico64 as above,
//                        -icopause (icopause.bin)
//   "-loadmanifest "     -file -manifest (both required)
//   "-extractmanifest "  -file -manifest (both required)
//   "-loadresource "     -file (the calling program) -id (decimal or 0x hex)
//                        -content (an absolute path of an existing file, whose
//                        bytes are stored, else the text and its NUL)
//   "-extractresource "  -resource (module) -number or -name, -file (target)
#pragma once

// Icon group and bitmap ids of the brand.
#define BRAND_ICON_MAIN 110
#define BRAND_ICON_PAUSE 116
#define BRAND_BITMAP 161
#define BRAND_STRING_NAME 100
#define BRAND_STRING_COPYRIGHT 102

// The work copy of "-loadbrand", and the target's old copy, in the target's
// folder.
#define BRAND_WORK_COPY "tmp.exe"
#define BRAND_OLD_COPY "tmp2.exe"

void HelperLoadBrandCommand(const char* options);
void HelperExtractBrandCommand(const char* options);
void HelperLoadManifestCommand(const char* options);
void HelperExtractManifestCommand(const char* options);
void HelperLoadResourceCommand(const char* options);
void HelperExtractResourceCommand(const char* options);
