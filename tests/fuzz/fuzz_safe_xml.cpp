// Any bytes through safe_xml_fromstring: it either refuses them (SecurityError, malformed
// document) or returns a tree within the limits, which the path helpers then walk. Either way the
// heap never grows by more than a small multiple of the input (namespace URIs copied into every
// tag once made 1 MiB of XML cost 300 MB).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "security/errors.h"
#include "security/safe_xml.h"
#include "support/heap_peak.h"

namespace {

void check_tree(const zuvex::XmlElement& element, std::size_t depth, std::size_t& count) {
    ++count;
    if (depth > zuvex::MAX_XML_DEPTH || count > zuvex::MAX_XML_ELEMENTS || element.local_name().empty()) __builtin_trap();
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
    const std::size_t peak = zuvex::testing_support::HeapPeak::during([&] {
        try {
            const zuvex::XmlElement root = zuvex::safe_xml_fromstring(document);
            walk(root);
        } catch (const zuvex::SecurityError&) {
        } catch (const zuvex::XmlMalformedError&) {
        }
    });
    if (peak > 32 * size + 2 * 1048576) {
        std::fprintf(stderr, "%zu bytes of XML took %zu bytes of memory\n", size, peak);
        std::abort();
    }
    // The same bytes against a small size limit: refused on size alone, never parsed.
    try {
        walk(zuvex::safe_xml_fromstring(document, 64));
    } catch (const zuvex::SecurityError&) {
    } catch (const zuvex::XmlMalformedError&) {
    }
    return 0;
}
