// Fuzz target of the update format's XML document: whatever the file holds,
// loading leaves no line end and no blank next to a tag, every element
// found lies inside the text with its own tags around its content, the
// other lookups and the tag walk stay inside the text, and a description
// is never valid without a configured key.
#include "client/update/UpdateDescription.h"
#include "client/update/Xml.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{

const std::string& InputPath()
{
    static const std::string path = "/tmp/uvn-xml-fuzz-" + std::to_string(getpid()) + ".xml";
    return path;
}

void CheckElement(const XML& document, const std::string& name)
{
    const std::string& text = document.Text();
    size_t start = 0;
    size_t length = 0;
    if (!document.Find(name.c_str(), &start, &length, true))
        return;
    FUZZ_CHECK(start + length <= text.size());
    FUZZ_CHECK(text.compare(start, name.size() + 1, "<" + name) == 0);
    FUZZ_CHECK(text.compare(start + length - name.size() - 3, name.size() + 3, "</" + name + ">") == 0);
    size_t contentStart = 0;
    size_t contentLength = 0;
    FUZZ_CHECK(document.Find(name.c_str(), &contentStart, &contentLength, false));
    FUZZ_CHECK(contentStart > start && contentStart + contentLength + name.size() + 3 == start + length);
    FUZZ_CHECK(text[contentStart - 1] == '>');
    char buffer[512];
    size_t size = 0;
    FUZZ_CHECK(document.GetElementBase64(name.c_str(), nullptr, &size));
    if (size <= sizeof buffer)
        FUZZ_CHECK(document.GetElementBase64(name.c_str(), reinterpret_cast<uint8_t*>(buffer), &size));
    document.GetAttribute(name.c_str(), "xmlns", buffer, sizeof buffer);
    document.GetAttribute(name.c_str(), "Id", nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(InputPath().c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    XML document;
    FUZZ_CHECK(document.ReadFile(InputPath().c_str()) == 1);
    std::remove(InputPath().c_str());
    const std::string& text = document.Text();
    FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(text.find("> ") == std::string::npos && text.find(" <") == std::string::npos);

    for (const char* name : {"Signature", "SignedInfo", "SignatureValue", "Object", "Vexlo", "Time", "A"})
        CheckElement(document, name);
    // A name taken from the text itself: the first tag's.
    char name[64];
    size_t index = 0;
    if (document.NextTag(name, sizeof name, &index))
        CheckElement(document, name);
    size_t tags = 0;
    while (document.NextTag(name, sizeof name, &index))
    {
        FUZZ_CHECK(text.find("<" + std::string(name)) != std::string::npos);
        ++tags;
    }
    FUZZ_CHECK(tags <= text.size());

    XML changed;
    changed.SetText(text.data(), text.size());
    changed.SetAttribute("Object", "xmlns", "urn:x");
    changed.RemoveXmlns("Object");
    changed.SelectElement(false);
    UpdateExpandEmptyElements(text);

    UpdateInfo info{};
    FUZZ_CHECK(!UpdateVerifyXml(reinterpret_cast<const char*>(data), size, &info));
    return 0;
}
