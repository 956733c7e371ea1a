// Small path-text operations shared by the file and folder helpers.  Paths
// are native: "/" separates; values read from configuration may also use
// "\", which ToNativeSeparators turns into "/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Paths that the system keeps in fixed buffers stay below this length.
constexpr size_t kHelperMaxPath = 260;

// Copies text with its terminator into buffer when it fits; otherwise the
// buffer is left as it is.  True when copied.
bool PathCopyIfFits(std::string_view text, char* buffer, size_t size);
// True when the text ends in "/".
bool PathEndsWithSeparator(std::string_view text);
// Appends "/" when the text does not end in one.
void PathAddSeparator(std::string& text);
// The text up to and including its last "/", empty when there is none.
std::string PathFolderOf(std::string_view path);
// The text after its last "/" (the whole text when there is none).
std::string_view PathFileNameOf(std::string_view path);
// Turns every "\" into "/".
void PathToNativeSeparators(std::string& path);
// True when a "/"-separated path has a ".." step, so that joining it below a
// folder could leave that folder.
bool PathHasParentStep(std::string_view path);
