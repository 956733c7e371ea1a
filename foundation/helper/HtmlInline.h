// Inlining the resources of the HTML dialogs, so that a dialog is one
// self-contained file: linked stylesheets and scripts become style and script
// elements, and the images of IMAGE_LIST.push(new ImageInfo("...", "path"))
// calls become Base64 variables appended to the document.
//
// References are relative to a folder (the HTML file's, with its trailing
// separator, or empty) and read through the given reader.
#pragma once

#include <string>

// Reads a whole file; false when it cannot be read.
typedef bool (*HtmlFileReader)(const std::string& path, std::string& content);

// The folder of a file path: up to and including its last '/', or empty.
std::string HtmlFolderOf(const std::string& path);

// Replaces each <link rel="stylesheet" media="all" href="..." /> by a
// <style type="text/css"> element with the file's content, front to back,
// until no link is left or a file cannot be read (the rest stays).  Inserted
// content is not searched again, so a stylesheet that links itself cannot
// make the document grow without end.  The number of links replaced.
int HtmlInlineStyles(std::string& html, const std::string& folder, HtmlFileReader read);

// The same for <script type="text/javascript" src="..."></script>.
int HtmlInlineScripts(std::string& html, const std::string& folder, HtmlFileReader read);

// For each image call, the quoted path (which must hold '/' and a '.' after
// its last '/') is replaced by the identifier IMAGE_<NAME> (<NAME> = the path
// up to that '.', upper case, every character other than A-Z and 0-9 as '_'),
// and CR LF, var IMAGE_<NAME> = "<Base64 of the image>"; CR LF are appended
// to the document.  Stops at the first path that does not qualify or cannot
// be read.  The number of images inlined.
int HtmlInlineImages(std::string& html, const std::string& folder, HtmlFileReader read);
