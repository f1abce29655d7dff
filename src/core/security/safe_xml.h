#pragma once
// Bounded XML parsing for every document a server sends (WebDAV, S3, Azure Blob replies).
//
// A hostile server could declare entities (external inclusion, exponential expansion) or send a
// huge or deeply nested document. safe_xml_fromstring refuses any DOCTYPE or ENTITY declaration,
// bounds size, element count and depth, and returns a small element tree of our own.
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zuvex {

inline constexpr std::size_t MAX_XML_BYTES = 10485760;  // 10 MiB
inline constexpr std::size_t MAX_XML_ELEMENTS = 100000;
inline constexpr std::size_t MAX_XML_DEPTH = 64;

// A document that is not well-formed: "XML malformé : {parser's message}". Deliberately not a
// SecurityError: a truncated reply is a transient failure that the engine retries.
class XmlMalformedError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One element. Tags and attribute names are namespace-qualified in Clark notation:
// "{DAV:}response" for a name in a namespace, "Key" for one in none.
// `text` is the character data before the first child, `tail` the data after this element's end
// tag up to its next sibling (empty when there is none).
struct XmlElement {
    std::string tag;
    std::map<std::string, std::string, std::less<>> attrib;
    std::string text;
    std::string tail;
    std::vector<XmlElement> children;

    // "response" for "{DAV:}response"; the whole tag when it has no namespace.
    std::string_view local_name() const noexcept;
    // "DAV:" for "{DAV:}response"; empty when the tag has no namespace.
    std::string_view namespace_uri() const noexcept;

    // Attribute value, absent when the element does not carry it.
    std::optional<std::string> get(std::string_view name) const;

    // Paths are steps separated by "/", read from this element: a tag ("Key", "{DAV:}href"),
    // "{*}Key" (that local name in any namespace or none), "{}Key" (in no namespace), "*" (any
    // child), "." (this element) and "//" (any depth, e.g. ".//{DAV:}response" or "a//b").
    // Matches come in document order. An absolute path ("/a"), a bare trailing "//" or a
    // predicate ("a[1]") raises std::invalid_argument.
    const XmlElement* find(std::string_view path) const;
    std::vector<const XmlElement*> findall(std::string_view path) const;
    // Text of the first match ("" when it has none); absent when nothing matches.
    std::optional<std::string> findtext(std::string_view path) const;

    // This element and every descendant, in document order, whose tag matches one step pattern
    // ("*" for all, "{*}name", "{ns}name", "name").
    std::vector<const XmlElement*> iter(std::string_view tag = "*") const;
    // The text of this element and all its descendants, in document order (tails included).
    std::string itertext() const;
};

// Parses one whole document and returns its root element.
// Raises SecurityError for a document over max_bytes, any DOCTYPE/ENTITY declaration, more than
// MAX_XML_ELEMENTS elements or nesting deeper than MAX_XML_DEPTH; XmlMalformedError otherwise
// when the document is not well-formed. Safe to call from many threads at once.
XmlElement safe_xml_fromstring(std::string_view data, std::size_t max_bytes = MAX_XML_BYTES);

}  // namespace zuvex
