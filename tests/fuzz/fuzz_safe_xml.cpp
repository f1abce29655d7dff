// Any bytes through safe_xml_fromstring: it either refuses them (SecurityError, malformed
// document) or returns a tree within the limits, which the path helpers then walk.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "security/errors.h"
#include "security/safe_xml.h"

namespace {

void check_tree(const zuvex::XmlElement& element, std::size_t depth, std::size_t& count) {
    ++count;
    if (depth > zuvex::MAX_XML_DEPTH || count > zuvex::MAX_XML_ELEMENTS || element.tag.empty()) __builtin_trap();
    for (const zuvex::XmlElement& child : element.children) check_tree(child, depth + 1, count);
}

void walk(const zuvex::XmlElement& root) {
    std::size_t count = 0;
    check_tree(root, 1, count);
    if (root.iter().size() != count) __builtin_trap();
    for (std::string_view path : {"*", ".//*", "{*}response/{*}href", ".//{DAV:}response", "{}Key", "a//b", "./*/*"})
        (void)root.findall(path);
    (void)root.findtext("{*}Name");
    (void)root.itertext();
    for (const zuvex::XmlElement* element : root.iter("{*}*")) {
        (void)element->local_name();
        (void)element->namespace_uri();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    try {
        walk(zuvex::safe_xml_fromstring(document));
    } catch (const zuvex::SecurityError&) {
    } catch (const zuvex::XmlMalformedError&) {
    }
    // The same bytes against a small size limit: refused on size alone, never parsed.
    try {
        walk(zuvex::safe_xml_fromstring(document, 64));
    } catch (const zuvex::SecurityError&) {
    } catch (const zuvex::XmlMalformedError&) {
    }
    return 0;
}
