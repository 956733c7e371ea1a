// The text-level XML document of the update format: one document held as a
// single text, with string operations on it (find an element by name, read
// its content or attributes, add elements and attributes, write the text to
// a file).  It is no parser: an element is found by the first occurrence of
// its start tag, nesting of equal names is not tracked, and blanks next to
// tags are dropped on loading.  The exact texts it produces are what the
// update descriptions digest and sign, so every operation keeps its byte
// rules:
//   Normalisation: every processing instruction ("<?" to "?>", the
//   declaration included) and every CR and LF is removed, then every blank
//   that touches a tag ("> " and " <") until none is left.
//   Element lookup: the first "<" + name; it must be followed by a blank
//   (the start tag then runs to the next ">") or by ">", else the element
//   is absent even when a later occurrence would fit; its content ends at
//   the first "</" + name + ">" after the start tag.
//   Attribute lookup: inside the start tag, a blank, the name, "=\"" and the
//   value up to the next double quote (a ">" before it fails).
// Results are 1 for success and 0 for failure, as the callers test them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class XML
{
public:
    // The one element that SelectElement keeps: the update content.
    static constexpr const char* kProductElement = "Vexlo";
    // What Flush with the declaration writes in front of the text.
    static constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

    XML() = default;
    // Releases the text; nothing is written (only Flush writes the file).
    virtual ~XML() = default;
    XML(const XML&) = delete;
    XML& operator=(const XML&) = delete;

    // The normalisation of loaded text, in place.
    static void Normalize(std::string& text);

    // The whole file as the document, normalised; the path becomes the file
    // that Flush writes, also when the file is missing or empty (the text is
    // empty then).  Always 1.
    int ReadFile(const char* path);
    // The text replaces the document and is normalised; while tracing is on
    // it is first written to the trace data file "data.xml".  1.
    int SetText(const char* text, size_t length);
    // With a file name: the text (after the declaration when asked, without
    // a line break) replaces the file, and the file name is cleared.  The
    // text is released in every case.  1 when there was nothing to write or
    // the file was written.
    int Flush(bool declaration);
    // Keeps only the product element, with its tags (outer) or its content,
    // as the document; 1 when it was found (else the document stays).
    int SelectElement(bool outer);
    // The text into buffer: 0 for size 0 or when it does not fit; an empty
    // text (1) when there is none.
    int GetText(char* buffer, size_t size) const;
    // "<name>" + text + "</name>".  1.
    int Wrap(const char* name);
    // The text followed by "<name>value</name>", or by the value alone when
    // name is null; a null value counts as empty.  1.
    int Append(const char* name, const char* value);
    // The element with its tags.  Without a buffer *size becomes the room
    // it needs (length + 1); with one it is copied and terminated when it
    // fits in *size (which then becomes the length), else 0.
    int GetElementOuter(const char* name, char* buffer, size_t* size) const;
    // The content, copied and terminated when it fits; a null buffer only
    // tests presence.
    int GetElement(const char* name, char* buffer, size_t size) const;
    // The content decoded from Base64.  Without a buffer *size becomes the
    // estimate ((length + 3) / 4) * 3; with one, *size (the room) must not
    // exceed that estimate, and becomes the decoded length.
    int GetElementBase64(const char* name, uint8_t* buffer, size_t* size) const;
    // 1 when the attribute is present (and, with a buffer, its value is
    // shorter than size; it is copied then).
    int GetAttribute(const char* element, const char* attribute, char* buffer, size_t size) const;
    // Inserts " attribute=\"value\"" directly after the element's name, so a
    // new attribute stands before the existing ones; 1 when the element
    // exists.
    int SetAttribute(const char* element, const char* attribute, const char* value);
    // Removes the first " xmlns=\"...\"" of the element's start tag: 1 (also
    // when the element or the attribute is absent), 0 when its value is not
    // closed inside the start tag.
    int RemoveXmlns(const char* element);
    // The name of the next element: with *index 0 the first tag of the
    // text, then in turn each tag that directly follows an end tag.  A name
    // ends at a blank or ">" and must be followed by one; a name that does
    // not fit in the buffer, and an end tag that no start tag follows, are
    // passed over.  *index is a cursor the caller starts at 0 and hands back
    // unchanged; 0 when no tag is left.
    int NextTag(char* buffer, size_t size, size_t* index) const;
    // Replaces every occurrence of text.
    void ReplaceAll(const char* text, const char* replacement);

    // The element by the lookup rule: its start and length in the text,
    // with its tags (outer) or its content.  False when absent.
    bool Find(const char* name, size_t* start, size_t* length, bool outer) const;

    const std::string& Text() const { return m_text; }
    const std::string& FileName() const { return m_fileName; }

private:
    // The start tag of the element: from its "<" to its first ">".
    bool FindStartTag(const char* name, size_t* start, size_t* end) const;

    std::string m_fileName;
    std::string m_text;
};
