#include "security/safe_xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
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

// Expat reports a namespaced name as "uri}local" (separator '}'); the tree shows "{uri}local".
std::string clark_name(const XML_Char* name) {
    std::string_view view(name);
    if (view.find('}') == std::string_view::npos) return std::string(view);
    std::string out;
    out.reserve(view.size() + 1);
    out += '{';
    out += view;
    return out;
}

// The tree builder handed to expat. Handlers never throw into expat's C frames: a failure is
// recorded, the parser is stopped, and the caller rethrows once XML_Parse has returned.
class SafeTreeBuilder {
public:
    SafeTreeBuilder(XML_Parser parser, std::size_t max_elements, std::size_t max_depth)
        : _parser(parser), _max_elements(max_elements), _max_depth(max_depth) {}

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
        XmlElement element;
        element.tag = clark_name(name);
        for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2)
            element.attrib.insert_or_assign(clark_name(pair[0]), std::string(pair[1]));
        _open.push_back(std::move(element));
    }

    void end() {
        if (_depth > 0) --_depth;
        if (_open.empty()) return;
        XmlElement done = std::move(_open.back());
        _open.pop_back();
        if (_open.empty())
            _root = std::move(done);
        else
            _open.back().children.push_back(std::move(done));
    }

    void text(const XML_Char* data, int length) {
        if (_open.empty() || length <= 0) return;
        XmlElement& parent = _open.back();
        std::string& target = parent.children.empty() ? parent.text : parent.children.back().tail;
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
    if (pattern.starts_with("{}")) return element.tag == pattern.substr(2);
    if (pattern.starts_with('{') && pattern.ends_with("}*")) {
        std::string_view uri = pattern.substr(1, pattern.size() - 3);
        return element.tag.starts_with('{') && element.namespace_uri() == uri;
    }
    return element.tag == pattern;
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

std::string_view XmlElement::local_name() const noexcept {
    std::string_view view(tag);
    if (!view.starts_with('{')) return view;
    std::size_t close = view.find('}');
    return close == std::string_view::npos ? view : view.substr(close + 1);
}

std::string_view XmlElement::namespace_uri() const noexcept {
    std::string_view view(tag);
    if (!view.starts_with('{')) return {};
    std::size_t close = view.find('}');
    return close == std::string_view::npos ? std::string_view{} : view.substr(1, close - 1);
}

std::optional<std::string> XmlElement::get(std::string_view name) const {
    auto found = attrib.find(name);
    if (found == attrib.end()) return std::nullopt;
    return found->second;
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

    ParserHandle parser(XML_ParserCreateNS(nullptr, '}'));
    if (!parser) throw std::bad_alloc();
    SafeTreeBuilder builder(parser.get(), MAX_XML_ELEMENTS, MAX_XML_DEPTH);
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
