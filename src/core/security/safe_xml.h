#pragma once
// Bounded XML parsing for every document a server sends (WebDAV, S3, Azure Blob replies).
//
// A hostile server could declare entities (external inclusion, exponential expansion) or send a
// huge or deeply nested document. safe_xml_fromstring refuses any DOCTYPE or ENTITY declaration,
// bounds size, element count and depth, and returns a small element tree of our own.
#include <cstddef>
#include <memory>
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

// The cost of a parsed document, in bytes of memory, is bounded by this multiple of its size
// (plus a small allowance for tiny documents): a hostile answer cannot turn 1 MiB of markup into
// hundreds of megabytes of tree. Ordinary listings cost a few times their size.
inline constexpr std::size_t MAX_XML_COST_FACTOR = 24;
inline constexpr std::size_t XML_COST_ALLOWANCE = 1048576;

// A namespace-qualified name, written in Clark notation as "{DAV:}response" (a name in a
// namespace) or "Key" (in none). The namespace URI is shared by all the names of a document that
// use it: one copy per document, however many elements carry it.
class XmlName {
public:
    XmlName() = default;
    XmlName(std::shared_ptr<const std::string> namespace_uri, std::string local_name)
        : _namespace(std::move(namespace_uri)), _local(std::move(local_name)) {}

    std::string_view local_name() const noexcept { return _local; }
    // Empty for a name in no namespace.
    std::string_view namespace_uri() const noexcept { return _namespace ? std::string_view(*_namespace) : ""; }
    bool has_namespace() const noexcept { return _namespace != nullptr; }
    std::string clark() const;
    // True when `clark_name` ("{uri}local" or "local") names this.
    bool is(std::string_view clark_name) const noexcept;

    // Heap bytes this name owns beyond its own size (the shared URI is counted once elsewhere).
    std::size_t heap_bytes() const noexcept;

private:
    std::shared_ptr<const std::string> _namespace;
    std::string _local;
};

struct XmlAttribute {
    XmlName name;
    std::string value;
};

// One element. `text` is the character data before the first child, `tail` the data after this
// element's end tag up to its next sibling (empty when there is none).
struct XmlElement {
    XmlName name;
    std::vector<XmlAttribute> attributes;  // in document order
    std::string text;
    std::string tail;
    std::vector<XmlElement> children;

    // "{DAV:}response", or "Key" for a name in no namespace.
    std::string tag() const { return name.clark(); }
    std::string_view local_name() const noexcept { return name.local_name(); }
    std::string_view namespace_uri() const noexcept { return name.namespace_uri(); }

    // Value of the attribute named `clark_name` ("{urn:x}k", "plain"), absent when not carried.
    std::optional<std::string> get(std::string_view clark_name) const;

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
// MAX_XML_ELEMENTS elements, nesting deeper than MAX_XML_DEPTH or a tree that would cost more
// memory than MAX_XML_COST_FACTOR times the document's size; XmlMalformedError otherwise
// when the document is not well-formed. Safe to call from many threads at once.
XmlElement safe_xml_fromstring(std::string_view data, std::size_t max_bytes = MAX_XML_BYTES);

}  // namespace zuvex
