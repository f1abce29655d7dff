#include "security/safe_xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "security/errors.h"

namespace zuvex {

namespace {

constexpr std::string_view DECLARATION_REFUSED =
    "Déclaration XML DOCTYPE / ENTITY interdite (protection Anti-XXE / XML Bomb)";
constexpr std::string_view ENTITY_REFUSED = "Déclaration d'entité XML interdite";

bool is_space_byte(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_word_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_with_keyword(std::string_view rest, std::string_view upper_keyword) noexcept {
    if (rest.size() < upper_keyword.size()) return false;
    for (std::size_t i = 0; i < upper_keyword.size(); ++i) {
        char c = rest[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper_keyword[i]) return false;
    }
    return rest.size() == upper_keyword.size() || !is_word_byte(rest[upper_keyword.size()]);
}

// "<!", optional blanks, then DOCTYPE or ENTITY as a whole word, in any letter case, anywhere in
// the raw bytes (comments and character data included): cheaper and stricter than trusting every
// path through the parser. Documents in UTF-16 escape this scan; the parser's handlers catch them.
bool has_declaration(std::string_view data) noexcept {
    for (std::size_t at = data.find("<!"); at != std::string_view::npos; at = data.find("<!", at + 2)) {
        std::size_t pos = at + 2;
        while (pos < data.size() && is_space_byte(data[pos])) ++pos;
        std::string_view rest = data.substr(pos);
        if (starts_with_keyword(rest, "DOCTYPE") || starts_with_keyword(rest, "ENTITY")) return true;
    }
    return false;
}

struct RawName {
    std::optional<std::string_view> uri;
    std::string_view local;
};

// "{uri}local" -> uri and local; "local" -> no uri.
RawName split_clark(std::string_view clark) {
    if (!clark.starts_with('{')) return {std::nullopt, clark};
    const std::size_t close = clark.rfind('}');
    if (close == std::string_view::npos) return {std::nullopt, clark};
    return {clark.substr(1, close - 1), clark.substr(close + 1)};
}

std::size_t string_heap_bytes(const std::string& text) noexcept {
    // Short strings live inside the object (small-string optimisation) and cost no heap.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// What the tree holds, in bytes of memory, against the document's budget. Growth is charged
// before it is allocated, and in full: while a vector or string moves to a larger block the old
// one is still held, and only given back after. So the budget bounds the peak, refused documents
// included.
class CostMeter {
public:
    explicit CostMeter(std::size_t budget) : _budget(budget) {}

    void charge(std::size_t bytes) {
        _used += bytes;
        if (_used > _budget)
            throw SecurityError(fmt::format("Réponse XML trop coûteuse à analyser (plus de {} octets en mémoire)", _budget));
    }

    // Room for one more element, charged before the vector grows.
    void reserve_one_more(std::vector<XmlElement>& elements) {
        if (elements.size() < elements.capacity()) return;
        const std::size_t before = elements.capacity();
        const std::size_t grown = std::max<std::size_t>(4, 2 * before);
        charge(grown * sizeof(XmlElement));
        elements.reserve(grown);
        _used -= before * sizeof(XmlElement);
    }

    // Room for `more` characters, charged before the string grows.
    void reserve_more(std::string& text, std::size_t more) {
        if (text.size() + more <= text.capacity()) return;
        const std::size_t before = string_heap_bytes(text);
        const std::size_t grown = std::max(2 * text.capacity(), text.size() + more);
        charge(grown + 1);
        text.reserve(grown);
        _used -= before;
    }

private:
    std::size_t _budget;
    std::size_t _used = 0;
};

// One copy of each namespace URI per document.
class NamespaceTable {
public:
    explicit NamespaceTable(CostMeter& cost) : _cost(cost) {}

    std::shared_ptr<const std::string> intern(std::string_view uri) {
        auto found = _uris.find(uri);
        if (found == _uris.end()) {
            _cost.charge(ENTRY_BYTES + 2 * (uri.size() + 1));
            found = _uris.emplace(std::string(uri), std::make_shared<const std::string>(uri)).first;
        }
        return found->second;
    }

private:
    static constexpr std::size_t ENTRY_BYTES = 160;  // map node and shared control block

    CostMeter& _cost;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> _uris;
};

constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

[[noreturn]] void throw_malformed_name(XML_Parser parser, std::string_view why, std::string_view name) {
    throw XmlMalformedError(fmt::format("XML malformé : {} '{}': line {}, column {}", why, name,
                                        XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)));
}

[[noreturn]] void throw_unbound_prefix(XML_Parser parser, std::string_view prefix) {
    throw_malformed_name(parser, "unbound prefix", prefix);
}

// A name of the Namespaces in XML recommendation: "local" or "prefix:local", both parts
// non-empty. Expat alone accepts any colons in a name.
struct QualifiedName {
    std::string_view prefix;
    std::string_view local;
};

QualifiedName split_qualified(XML_Parser parser, std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return {{}, name};
    const QualifiedName parts{name.substr(0, colon), name.substr(colon + 1)};
    if (parts.prefix.empty() || parts.local.empty() || parts.local.find(':') != std::string_view::npos)
        throw_malformed_name(parser, "invalid qualified name", name);
    return parts;
}

// The namespace declarations in scope. Expat's own namespace processing is not used: it spells
// every qualified name out with its URI (a 4 KiB URI on 20,000 attributes of one tag made
// 150 MB inside the parser). Here a prefix is resolved once, to the document's one copy.
class NamespaceScopes {
public:
    NamespaceScopes(XML_Parser parser, CostMeter& cost) : _parser(parser), _cost(cost), _uris(cost) {}

    // Opens an element's scope with the declarations among its attributes.
    void open(const XML_Char** attributes) {
        _marks.push_back(_bindings.size());
        for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) {
            const std::string_view name(pair[0]);
            if (name != "xmlns" && !name.starts_with("xmlns:")) continue;
            const QualifiedName declared = split_qualified(_parser, name);
            const std::string_view prefix = declared.prefix.empty() ? std::string_view() : declared.local;
            const std::string_view uri(pair[1]);
            // xmlns="" takes the default namespace away; a prefix cannot be undeclared (XML 1.0).
            if (uri.empty() && !prefix.empty()) throw_unbound_prefix(_parser, prefix);
            _cost.charge(sizeof(Binding) + prefix.size());
            _bindings.push_back({std::string(prefix), uri.empty() ? nullptr : _uris.intern(uri)});
        }
    }

    void close() {
        if (_marks.empty()) return;
        _bindings.resize(_marks.back());
        _marks.pop_back();
    }

    // "p:local" or "local" as the name of an element (`element` true: the default namespace
    // applies) or of an attribute (an unprefixed attribute is in no namespace).
    XmlName resolve(std::string_view qname, bool element) {
        const auto [prefix, local] = split_qualified(_parser, qname);
        if (prefix.empty() && !element) return XmlName(nullptr, std::string(local));
        return XmlName(uri_of(prefix), std::string(local));
    }

private:
    struct Binding {
        std::string prefix;  // "" for the default namespace
        std::shared_ptr<const std::string> uri;  // null: no namespace
    };

    std::shared_ptr<const std::string> uri_of(std::string_view prefix) {
        for (auto it = _bindings.rbegin(); it != _bindings.rend(); ++it)
            if (it->prefix == prefix) return it->uri;
        if (prefix.empty()) return nullptr;
        if (prefix == "xml") return _uris.intern(XML_NAMESPACE);
        throw_unbound_prefix(_parser, prefix);
    }

    XML_Parser _parser;
    CostMeter& _cost;
    NamespaceTable _uris;
    std::vector<Binding> _bindings;
    std::vector<std::size_t> _marks;  // per open element: where its declarations start
};

// The tree builder handed to expat. Handlers never throw into expat's C frames: a failure is
// recorded, the parser is stopped, and the caller rethrows once XML_Parse has returned.
class SafeTreeBuilder {
public:
    SafeTreeBuilder(XML_Parser parser, std::size_t max_elements, std::size_t max_depth, std::size_t max_cost)
        : _parser(parser), _max_elements(max_elements), _max_depth(max_depth), _cost(max_cost), _scopes(parser, _cost) {}

    void install() {
        XML_SetUserData(_parser, this);
        XML_SetElementHandler(_parser, &SafeTreeBuilder::on_start, &SafeTreeBuilder::on_end);
        XML_SetCharacterDataHandler(_parser, &SafeTreeBuilder::on_text);
        XML_SetStartDoctypeDeclHandler(_parser, &SafeTreeBuilder::on_doctype);
        XML_SetEntityDeclHandler(_parser, &SafeTreeBuilder::on_entity_decl);
        XML_SetUnparsedEntityDeclHandler(_parser, &SafeTreeBuilder::on_unparsed_entity_decl);
        XML_SetExternalEntityRefHandler(_parser, &SafeTreeBuilder::on_external_entity_ref);
        XML_SetParamEntityParsing(_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }

    bool failed() const noexcept { return static_cast<bool>(_failure); }
    void rethrow_failure() const { std::rethrow_exception(_failure); }
    XmlElement take_root() { return std::move(_root); }

private:
    static SafeTreeBuilder& self(void* user_data) { return *static_cast<SafeTreeBuilder*>(user_data); }

    template <class Fn>
    void guarded(Fn&& fn) noexcept {
        if (_failure) return;  // expat may still deliver a few events after XML_StopParser
        try {
            fn();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr failure) noexcept {
        if (_failure) return;
        _failure = std::move(failure);
        XML_StopParser(_parser, XML_FALSE);
    }

    void refuse(std::string_view message) noexcept {
        try {
            fail(std::make_exception_ptr(SecurityError(std::string(message))));
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void start(const XML_Char* name, const XML_Char** attributes) {
        ++_count;
        ++_depth;
        if (_count > _max_elements)
            throw SecurityError(fmt::format("Réponse XML trop complexe (> {} éléments)", _max_elements));
        if (_depth > _max_depth)
            throw SecurityError(fmt::format("Profondeur XML excessive (> {} niveaux)", _max_depth));
        _scopes.open(attributes);
        XmlElement element;
        element.name = _scopes.resolve(name, true);
        _cost.charge(element.name.heap_bytes());
        std::size_t count = 0;
        for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) count += !is_declaration(pair[0]);
        _cost.charge(count * sizeof(XmlAttribute));
        element.attributes.reserve(count);
        for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) {
            if (is_declaration(pair[0])) continue;
            _cost.charge(std::strlen(pair[0]) + std::strlen(pair[1]) + 2);
            element.attributes.push_back(XmlAttribute{_scopes.resolve(pair[0], false), pair[1]});
        }
        _cost.reserve_one_more(_open);
        _open.push_back(std::move(element));
    }

    static bool is_declaration(std::string_view name) noexcept {
        return name == "xmlns" || name.starts_with("xmlns:");
    }

    void end() {
        if (_depth > 0) --_depth;
        _scopes.close();
        if (_open.empty()) return;
        XmlElement done = std::move(_open.back());
        _open.pop_back();
        if (_open.empty()) {
            _root = std::move(done);
            return;
        }
        std::vector<XmlElement>& siblings = _open.back().children;
        _cost.reserve_one_more(siblings);
        siblings.push_back(std::move(done));
    }

    void text(const XML_Char* data, int length) {
        if (_open.empty() || length <= 0) return;
        XmlElement& parent = _open.back();
        std::string& target = parent.children.empty() ? parent.text : parent.children.back().tail;
        _cost.reserve_more(target, static_cast<std::size_t>(length));
        target.append(data, static_cast<std::size_t>(length));
    }

    static void on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
        SafeTreeBuilder& builder = self(user_data);
        builder.guarded([&] { builder.start(name, attributes); });
    }
    static void on_end(void* user_data, const XML_Char*) {
        SafeTreeBuilder& builder = self(user_data);
        builder.guarded([&] { builder.end(); });
    }
    static void on_text(void* user_data, const XML_Char* data, int length) {
        SafeTreeBuilder& builder = self(user_data);
        builder.guarded([&] { builder.text(data, length); });
    }
    // The raw-byte scan refuses a DOCTYPE first; this catches one it cannot see (UTF-16 input).
    static void on_doctype(void* user_data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        self(user_data).refuse(DECLARATION_REFUSED);
    }
    static void on_entity_decl(void* user_data, const XML_Char*, int, const XML_Char*, int,
                               const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        self(user_data).refuse(ENTITY_REFUSED);
    }
    static void on_unparsed_entity_decl(void* user_data, const XML_Char*, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
        self(user_data).refuse(ENTITY_REFUSED);
    }
    static int XMLCALL on_external_entity_ref(XML_Parser parser, const XML_Char*, const XML_Char*,
                                              const XML_Char*, const XML_Char*) {
        self(XML_GetUserData(parser)).refuse(ENTITY_REFUSED);
        return XML_STATUS_ERROR;
    }

    XML_Parser _parser;
    std::size_t _max_elements;
    std::size_t _max_depth;
    std::size_t _count = 0;
    std::size_t _depth = 0;
    CostMeter _cost;
    NamespaceScopes _scopes;
    std::vector<XmlElement> _open;
    XmlElement _root;
    std::exception_ptr _failure;
};

struct ParserDeleter {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

[[noreturn]] void throw_malformed(XML_Parser parser) {
    throw XmlMalformedError(fmt::format("XML malformé : {}: line {}, column {}",
                                        XML_ErrorString(XML_GetErrorCode(parser)),
                                        XML_GetCurrentLineNumber(parser),
                                        XML_GetCurrentColumnNumber(parser)));
}

// ---- paths -----------------------------------------------------------------------------------

// Splits a path at the "/" that are not inside a "{namespace}".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> steps;
    std::size_t begin = 0;
    bool in_namespace = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '{') in_namespace = true;
        else if (c == '}') in_namespace = false;
        else if (c == '/' && !in_namespace) {
            steps.push_back(path.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    steps.push_back(path.substr(begin));
    return steps;
}

bool tag_matches(std::string_view pattern, const XmlElement& element) noexcept {
    if (pattern == "*") return true;
    if (pattern.starts_with("{*}")) return element.local_name() == pattern.substr(3);
    if (pattern.starts_with("{}")) return !element.name.has_namespace() && element.local_name() == pattern.substr(2);
    if (pattern.starts_with('{') && pattern.ends_with("}*"))
        return element.name.has_namespace() && element.namespace_uri() == pattern.substr(1, pattern.size() - 3);
    return element.name.is(pattern);
}

void collect_descendants(const XmlElement& element, std::string_view pattern,
                         std::vector<const XmlElement*>& out) {
    for (const XmlElement& child : element.children) {
        if (tag_matches(pattern, child)) out.push_back(&child);
        collect_descendants(child, pattern, out);
    }
}

void keep_first_occurrences(std::vector<const XmlElement*>& nodes) {
    std::unordered_set<const XmlElement*> seen;
    auto last = std::remove_if(nodes.begin(), nodes.end(),
                               [&](const XmlElement* node) { return !seen.insert(node).second; });
    nodes.erase(last, nodes.end());
}

[[noreturn]] void bad_path(std::string_view path, std::string_view why) {
    throw std::invalid_argument(fmt::format("chemin XML non pris en charge ({}) : {}", why, path));
}

}  // namespace

// ---- XmlElement ------------------------------------------------------------------------------

std::string XmlName::clark() const {
    if (!_namespace) return _local;
    std::string out;
    out.reserve(_namespace->size() + _local.size() + 2);
    out += '{';
    out += *_namespace;
    out += '}';
    out += _local;
    return out;
}

bool XmlName::is(std::string_view clark_name) const noexcept {
    const RawName wanted = split_clark(clark_name);
    if (wanted.uri.has_value() != has_namespace()) return false;
    return wanted.local == _local && (!wanted.uri || *wanted.uri == *_namespace);
}

std::size_t XmlName::heap_bytes() const noexcept { return string_heap_bytes(_local); }

std::optional<std::string> XmlElement::get(std::string_view clark_name) const {
    for (const XmlAttribute& attribute : attributes)
        if (attribute.name.is(clark_name)) return attribute.value;
    return std::nullopt;
}

std::vector<const XmlElement*> XmlElement::findall(std::string_view path) const {
    if (path.empty()) bad_path(path, "vide");
    if (path.starts_with('/')) bad_path(path, "absolu");
    std::vector<const XmlElement*> context{this};
    bool descendant = false;
    for (std::string_view step : split_path(path)) {
        if (step.empty()) {
            if (descendant) bad_path(path, "'///'");
            descendant = true;
            continue;
        }
        if (step.find('[') != std::string_view::npos) bad_path(path, "prédicat");
        if (step == "..") bad_path(path, "parent");
        if (step == ".") {
            if (descendant) bad_path(path, "'//.'");
            continue;
        }
        std::vector<const XmlElement*> next;
        for (const XmlElement* node : context) {
            if (descendant) {
                collect_descendants(*node, step, next);
            } else {
                for (const XmlElement& child : node->children)
                    if (tag_matches(step, child)) next.push_back(&child);
            }
        }
        if (descendant && context.size() > 1) keep_first_occurrences(next);
        context = std::move(next);
        descendant = false;
        if (context.empty()) break;
    }
    if (descendant) bad_path(path, "'//' final");
    return context;
}

const XmlElement* XmlElement::find(std::string_view path) const {
    std::vector<const XmlElement*> matches = findall(path);
    return matches.empty() ? nullptr : matches.front();
}

std::optional<std::string> XmlElement::findtext(std::string_view path) const {
    const XmlElement* match = find(path);
    if (match == nullptr) return std::nullopt;
    return match->text;
}

std::vector<const XmlElement*> XmlElement::iter(std::string_view tag_pattern) const {
    std::vector<const XmlElement*> out;
    if (tag_matches(tag_pattern, *this)) out.push_back(this);
    collect_descendants(*this, tag_pattern, out);
    return out;
}

std::string XmlElement::itertext() const {
    std::string out = text;
    for (const XmlElement& child : children) {
        out += child.itertext();
        out += child.tail;
    }
    return out;
}

// ---- parsing ---------------------------------------------------------------------------------

XmlElement safe_xml_fromstring(std::string_view data, std::size_t max_bytes) {
    if (data.size() > max_bytes)
        throw SecurityError(fmt::format("Réponse XML trop volumineuse ({} octets > limite de {})",
                                        data.size(), max_bytes));
    if (has_declaration(data)) throw SecurityError(std::string(DECLARATION_REFUSED));

    ParserHandle parser(XML_ParserCreate(nullptr));
    if (!parser) throw std::bad_alloc();
    SafeTreeBuilder builder(parser.get(), MAX_XML_ELEMENTS, MAX_XML_DEPTH,
                            XML_COST_ALLOWANCE + MAX_XML_COST_FACTOR * data.size());
    builder.install();

    // XML_Parse takes an int length: feed large documents in slices.
    constexpr std::size_t SLICE = 1 << 20;
    std::size_t offset = 0;
    do {
        std::size_t length = std::min(SLICE, data.size() - offset);
        bool last = offset + length == data.size();
        XML_Status status = XML_Parse(parser.get(), data.data() + offset, static_cast<int>(length),
                                      last ? XML_TRUE : XML_FALSE);
        if (builder.failed()) builder.rethrow_failure();
        if (status != XML_STATUS_OK) throw_malformed(parser.get());
        offset += length;
    } while (offset < data.size());
    return builder.take_root();
}

}  // namespace zuvex
