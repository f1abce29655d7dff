/*
 * Feeds documents to safe_xml_fromstring and checks the three possible outcomes: a tree, a
 * SecurityError for forbidden or excessive input, or an XmlMalformedError for bad syntax. Small
 * builders produce documents of an exact depth, element count, size or encoding, so that the
 * limits are probed on both sides. Other tests search the resulting XmlElement tree by path and
 * compare names, text and attributes. The last part measures peak heap use against the size of the
 * document and runs the parser on several threads.
 */
#include "security/safe_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "security/errors.h"
#include "support/heap_peak.h"

namespace zuvex {
namespace {

// The same text is expected whether the raw-byte scan or the parser's handlers meet the
// declaration, so callers see one refusal for both.
const std::string DECLARATION_REFUSED =
    "Déclaration XML DOCTYPE / ENTITY interdite (protection Anti-XXE / XML Bomb)";

// Turns the outcome into a string so that tests can compare it directly. Only SecurityError is
// caught: a syntax error passes through and fails the calling test, so it cannot be mistaken for a
// refusal.
std::string security_message(std::string_view document) {
    try {
        safe_xml_fromstring(document);
    } catch (const SecurityError& error) {
        return error.what();
    }
    return "<accepted>";
}

// The root counts as level 1: nested(2) is "<e><e></e></e>", and nested(64) holds 64 elements with
// the innermost at depth 64.
std::string nested(std::size_t depth) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += "<e>";
    for (std::size_t i = 0; i < depth; ++i) doc += "</e>";
    return doc;
}

// A root and `elements` - 1 children, each with a little text as real listings have (a document
// of bare "<c/>" costs far more memory than its size and is refused for that alone).
std::string flat(std::size_t elements) {
    std::string doc = "<r>";
    // Starts at 1 because the root is already one element: flat(3) has two children.
    for (std::size_t i = 1; i < elements; ++i) doc += "<c>0123456789</c>";
    return doc + "</r>";
}

// UTF-16LE with a byte-order mark: the raw-byte scan cannot see "<!DOCTYPE" in it, so these
// documents exercise the parser's own handlers.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        // Low byte first, then a zero high byte: "<r" becomes 3C 00 72 00. This is right for ASCII
        // input only.
        out += c;
        out += '\0';
    }
    return out;
}

// Each level refers ten times to the one before, so lol9 would expand to 10^9 copies of "lol",
// about 3 GB of text from under a kilobyte of markup.
const char* const BILLION_LAUGHS = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<lolz>&lol9;</lolz>)";

// A parser that resolved this SYSTEM entity would read a local file and place its content in the
// text of foo.
const char* const EXTERNAL_ENTITY = R"(<?xml version="1.0"?>
<!DOCTYPE foo [ <!ENTITY xxe SYSTEM "file:///etc/passwd"> ]>
<foo>&xxe;</foo>)";

struct RefusedCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* label;
    std::string document;
    std::string message;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, RaisesSecurityErrorWithExactMessage) {
    EXPECT_EQ(security_message(GetParam().document), GetParam().message);
}

// The plain rows show that a declaration is refused wherever its bytes stand: in any letter case,
// with blanks after "<!", inside a comment where XML itself would ignore it, or cut off at the end
// of the document. The last two rows lie just past the limits of 64 levels and 100000 elements.
INSTANTIATE_TEST_SUITE_P(
    SafeXml, Refused,
    ::testing::Values(
        RefusedCase{"billion_laughs", BILLION_LAUGHS, DECLARATION_REFUSED},
        RefusedCase{"external_entity", EXTERNAL_ENTITY, DECLARATION_REFUSED},
        RefusedCase{"doctype_without_entities", "<!DOCTYPE html><html/>", DECLARATION_REFUSED},
        RefusedCase{"doctype_lower_case", "<!doctype x><x/>", DECLARATION_REFUSED},
        RefusedCase{"blanks_after_bang", "<r><!-- <!  \n Entity x --></r>", DECLARATION_REFUSED},
        RefusedCase{"entity_in_character_data", "<r>see &lt;<!ENTITY in text</r>", DECLARATION_REFUSED},
        RefusedCase{"entity_inside_comment", "<r><!-- <!ENTITY a 'b'> --></r>", DECLARATION_REFUSED},
        RefusedCase{"doctype_at_very_end", "<r/><!DOCTYPE", DECLARATION_REFUSED},
        RefusedCase{"utf16_billion_laughs",
                    utf16le("<!DOCTYPE z [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><z>&b;</z>"),
                    DECLARATION_REFUSED},
        RefusedCase{"utf16_external_entity",
                    utf16le("<!DOCTYPE f [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><f>&x;</f>"),
                    DECLARATION_REFUSED},
        RefusedCase{"utf16_doctype_only", utf16le("<!DOCTYPE f><f/>"), DECLARATION_REFUSED},
        RefusedCase{"depth_65", nested(65), "Profondeur XML excessive (> 64 niveaux)"},
        RefusedCase{"elements_100001", flat(100001), "Réponse XML trop complexe (> 100000 éléments)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SafeXml, DepthAndCountLimitsAreInclusive) {
    EXPECT_NO_THROW(safe_xml_fromstring(nested(64)));
    XmlElement root = safe_xml_fromstring(flat(100000));
    // One less than 100000, as the root is counted too.
    EXPECT_EQ(root.children.size(), 99999u);
}

TEST(SafeXml, ElementLimitTakesPrecedenceOverDepth) {
    // The 100,001st element is also the first at depth 65: the count is checked first.
    std::string doc = "<r>";
    // The root and these children make 99937 elements, so the 64th element of nested(64) is number
    // 100001. It sits one level deeper than in nested() alone because of the root: 1 + 64 = 65.
    for (int i = 0; i < 99936; ++i) doc += "<c>0123456789</c>";
    doc += nested(64);
    doc += "</r>";
    EXPECT_EQ(security_message(doc), "Réponse XML trop complexe (> 100000 éléments)");
}

TEST(SafeXml, SizeLimitIsInclusiveAndCheckedBeforeParsing) {
    // The 7 bytes taken off are "<r>" and "</r>", which brings the whole document to exactly the
    // limit.
    std::string doc = "<r>" + std::string(MAX_XML_BYTES - 7, 'x') + "</r>";
    ASSERT_EQ(doc.size(), MAX_XML_BYTES);
    EXPECT_EQ(safe_xml_fromstring(doc).text.size(), MAX_XML_BYTES - 7);

    // One byte more, and not even well-formed: refused on size alone.
    std::string over = doc + "<";
    EXPECT_EQ(security_message(over), "Réponse XML trop volumineuse (10485761 octets > limite de 10485760)");
}

TEST(SafeXml, SizeIsCountedInUtf8Bytes) {
    // 6 characters, 10 bytes of UTF-8.
    std::string doc = "<r>\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9</r>";
    // The tags take 7 bytes and the four two-byte characters 8, which makes 15: a limit of 15
    // accepts the document and 14 refuses it. Counted in characters it would be 11 and pass under
    // both.
    EXPECT_EQ(safe_xml_fromstring(doc, 15).text, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    try {
        safe_xml_fromstring(doc, 14);
        FAIL() << "accepted";
    } catch (const SecurityError& error) {
        EXPECT_STREQ(error.what(), "Réponse XML trop volumineuse (15 octets > limite de 14)");
    }
}

TEST(SafeXml, MalformedDocumentsAreValueErrorsNotSecurityErrors) {
    struct Case {
        std::string document;
        std::string message;
    };
    // Lines count from 1 and columns from 0. In "<r><a></r>" column 8 is the name inside the
    // closing tag, just after "</"; for a document that stops too early, the column is where the
    // input ends.
    const std::vector<Case> cases = {
        {"<r><a></r>", "XML malformé : mismatched tag: line 1, column 8"},
        {"<r>", "XML malformé : no element found: line 1, column 3"},
        {"", "XML malformé : no element found: line 1, column 0"},
        {"<r>&undefined;</r>", "XML malformé : undefined entity: line 1, column 3"},
        {"<r/>\n<s/>", "XML malformé : junk after document element: line 2, column 0"},
    };
    for (const Case& c : cases) {
        try {
            safe_xml_fromstring(c.document);
            ADD_FAILURE() << "accepted: " << c.document;
        } catch (const SecurityError&) {
            // Caught separately, so that a syntax error reported as a refusal fails here and names
            // its document.
            ADD_FAILURE() << "security error for: " << c.document;
        } catch (const XmlMalformedError& error) {
            EXPECT_EQ(error.what(), c.message);
            // Checked by the compiler: this binds only while XmlMalformedError derives publicly
            // from std::invalid_argument, which lets callers catch it as such.
            const std::invalid_argument& as_value_error = error;
            (void)as_value_error;
        }
    }
}

TEST(SafeXml, BuildsTreeWithNamespacesAttributesTextAndTails) {
    XmlElement root = safe_xml_fromstring(
        R"(<d:multistatus xmlns:d="DAV:" xmlns:x="urn:x"><d:response x:k="v" plain="p">)"
        R"(<d:href>/a%20b/</d:href>tail1<other>o</other>tail2</d:response></d:multistatus>)");
    // A name in a namespace is written "{uri}local", whatever prefix the document used; attribute
    // keys follow the same form.
    EXPECT_EQ(root.tag(), "{DAV:}multistatus");
    EXPECT_EQ(root.local_name(), "multistatus");
    EXPECT_EQ(root.namespace_uri(), "DAV:");
    ASSERT_EQ(root.children.size(), 1u);
    const XmlElement& response = root.children[0];
    EXPECT_EQ(response.get("{urn:x}k"), "v");
    EXPECT_EQ(response.get("plain"), "p");
    // The attribute was written x:k, so its bare local name must not find it.
    EXPECT_EQ(response.get("k"), std::nullopt);
    ASSERT_EQ(response.children.size(), 2u);
    EXPECT_EQ(response.children[0].text, "/a%20b/");
    // A tail is the text between an element's end tag and the next tag, and it is stored on the
    // element it follows, not on the parent.
    EXPECT_EQ(response.children[0].tail, "tail1");
    EXPECT_EQ(response.children[1].tag(), "other");
    EXPECT_EQ(response.children[1].namespace_uri(), "");
    EXPECT_EQ(response.children[1].tail, "tail2");
    // Document order, each child's text followed by its tail: "/a%20b/", "tail1", "o", "tail2".
    // The %20 stays, as URL decoding is no part of XML.
    EXPECT_EQ(response.itertext(), "/a%20b/tail1otail2");
}

TEST(SafeXml, NamespacesFollowTheirScopes) {
    // The root binds the default namespace to urn:a and p to "urn:p}x". On d, xmlns='' clears the
    // default, so d and its child e have no namespace. On f, p is bound anew for g alone; f itself
    // keeps urn:a, and h, placed after f, sees the outer p again.
    const XmlElement root = safe_xml_fromstring(
        "<r xmlns='urn:a' xmlns:p='urn:p}x'><c/><p:c p:k='1' k='2' xml:lang='fr'/>"
        "<d xmlns=''><e/></d><f xmlns:p='urn:q'><p:g/></f><p:h/></r>");
    std::vector<std::string> tags;
    for (const XmlElement* element : root.iter()) tags.push_back(element->tag());
    EXPECT_EQ(tags, (std::vector<std::string>{"{urn:a}r", "{urn:a}c", "{urn:p}x}c", "d", "e", "{urn:a}f",
                                              "{urn:q}g", "{urn:p}x}h"}));
    const XmlElement& prefixed = root.children[1];
    // Cutting "{urn:p}x}c" at its first '}' would give "x}c" here, so the split must not rely on
    // that.
    EXPECT_EQ(prefixed.local_name(), "c");
    EXPECT_EQ(prefixed.namespace_uri(), "urn:p}x");  // a URI may hold '}'
    EXPECT_EQ(prefixed.get("{urn:p}x}k"), "1");
    EXPECT_EQ(prefixed.get("k"), "2");  // an unprefixed attribute is in no namespace
    // The xml prefix is bound by the standard and needs no declaration.
    EXPECT_EQ(prefixed.get("{http://www.w3.org/XML/1998/namespace}lang"), "fr");
    EXPECT_EQ(prefixed.attributes.size(), 3u);  // declarations are not attributes
    EXPECT_EQ(root.get("xmlns"), std::nullopt);
}

TEST(SafeXml, UndeclaredPrefixesAndInvalidQualifiedNamesAreMalformed) {
    // These names are legal in plain XML 1.0, where a colon is an ordinary name character, so the
    // errors come from resolving namespaces. Binding a prefix to an empty URI is not allowed
    // either, and is reported as an unbound prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"<p:r/>", "unbound prefix 'p'"},
        {"<r><a q:k='1'/></r>", "unbound prefix 'q'"},
        {"<r xmlns:p=''/>", "unbound prefix 'p'"},
        {"<r><:/></r>", "invalid qualified name ':'"},
        {"<r><a:/></r>", "invalid qualified name 'a:'"},
        {"<r xmlns:a='u'><a:b:c/></r>", "invalid qualified name 'a:b:c'"},
        {"<r :k='1'/>", "invalid qualified name ':k'"},
        {"<r xmlns:='u'/>", "invalid qualified name 'xmlns:'"},
    };
    for (const auto& [document, why] : cases) {
        try {
            safe_xml_fromstring(document);
            ADD_FAILURE() << "accepted " << document;
        } catch (const XmlMalformedError& error) {
            // Compared up to the line number only, which leaves the column open.
            EXPECT_TRUE(std::string(error.what()).starts_with(std::string("XML malformé : ") + why + ": line 1"))
                << error.what();
        }
    }
}

TEST(SafeXml, CharacterReferencesAndCdataAreDecoded) {
    XmlElement root = safe_xml_fromstring("<r a='&lt;&#233;'>x &amp; y<![CDATA[<z>]]></r>");
    // The CDATA section joins the text around it, so "<z>" is plain characters and not a child
    // element.
    EXPECT_EQ(root.text, "x & y<z>");
    EXPECT_EQ(root.get("a"), "<\xC3\xA9");
}

TEST(SafeXml, Utf16DocumentsWithoutDeclarationsParse) {
    // Shows that the UTF-16 rows above are refused for their declarations and not for their
    // encoding; the text comes back in UTF-8.
    XmlElement root = safe_xml_fromstring(utf16le("<r><k>v</k></r>"));
    EXPECT_EQ(root.findtext("k"), "v");
}

// Holds 12 elements, 6 of them direct children of the root; the counts in the next test rest on
// this.
const char* const S3_LISTING = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bucket</Name><Prefix>dir/</Prefix><IsTruncated>false</IsTruncated>
  <Contents><Key>dir/a.txt</Key><Size>10</Size></Contents>
  <Contents><Key>dir/b.txt</Key><Size>20</Size></Contents>
  <CommonPrefixes><Prefix>dir/sub/</Prefix></CommonPrefixes>
</ListBucketResult>)";

TEST(SafeXml, PathsFindElementsTheWayListingParsersNeed) {
    XmlElement root = safe_xml_fromstring(S3_LISTING);
    const std::string ns = "{http://s3.amazonaws.com/doc/2006-03-01/}";
    EXPECT_EQ(root.findtext(ns + "Name"), "bucket");
    // "{*}" accepts any namespace, whereas "{}" asks for names in none and so finds nothing here.
    EXPECT_EQ(root.findtext("{*}IsTruncated"), "false");
    EXPECT_EQ(root.findtext("Name"), std::nullopt);  // namespaced: a bare name does not match
    EXPECT_EQ(root.findtext("{}Name"), std::nullopt);

    std::vector<std::string> keys;
    // The results point into root, so they are valid only while that tree lives.
    for (const XmlElement* contents : root.findall(ns + "Contents")) keys.push_back(*contents->findtext(ns + "Key"));
    EXPECT_EQ(keys, (std::vector<std::string>{"dir/a.txt", "dir/b.txt"}));

    EXPECT_EQ(root.findall("{*}Contents/{*}Size").size(), 2u);
    // One Prefix stands directly under the root and one inside CommonPrefixes.
    EXPECT_EQ(root.findall(".//{*}Prefix").size(), 2u);             // any depth, document order
    EXPECT_EQ(root.findtext("{*}CommonPrefixes/{*}Prefix"), "dir/sub/");
    // A lone "*" matches in any namespace, unlike a bare name.
    EXPECT_EQ(root.findall("*").size(), 6u);
    EXPECT_EQ(root.findall("./{*}Contents").size(), 2u);
    EXPECT_EQ(root.find("."), &root);
    // A missing element gives a null pointer, so callers must test it before use.
    EXPECT_EQ(root.find("{*}Missing"), nullptr);
    EXPECT_EQ(root.findall("{http://s3.amazonaws.com/doc/2006-03-01/}*").size(), 6u);

    EXPECT_EQ(root.iter("{*}Prefix").size(), 2u);
    EXPECT_EQ(root.iter().size(), 12u);  // root included
    EXPECT_EQ(root.iter().front(), &root);
}

// ---- memory -------------------------------------------------------------------------------

using testing_support::HeapPeak;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    // One allocation for the whole string instead of repeated growth.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// It is 4100 bytes long: copied into each of the 20000 elements below it would take 82 MB, while
// the document is about 0.6 MB and its bound about 22 MB. A copy per tag would therefore fail the
// test.
const std::string LONG_URI = "urn:" + std::string(4096, 'n');

// What a document may cost: a small multiple of its size, plus the parser's own buffers.
std::size_t memory_bound(std::size_t document_size) { return 32 * document_size + 2 * 1048576; }

struct CostCase {
    const char* label;
    std::string document;
    bool accepted;
};

class MemoryCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(MemoryCost, StaysWithinASmallMultipleOfTheDocument) {
    // Skipped where the peak cannot be measured, as the bound would then prove nothing.
    if (!HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator";
    const CostCase& c = GetParam();
    bool accepted = false;
    std::string refusal;
    const std::size_t peak = HeapPeak::during([&] {
        try {
            const XmlElement root = safe_xml_fromstring(c.document);
            // Reached only if parsing returned. The tree is still alive here, so the measured peak
            // includes it.
            accepted = true;
        } catch (const SecurityError& error) {
            refusal = error.what();
        }
    });
    // Holds for refused documents too: the refusal has to come before the memory has been spent.
    EXPECT_LE(peak, memory_bound(c.document.size())) << c.document.size() << " bytes of XML";
    EXPECT_EQ(accepted, c.accepted) << refusal;
    if (!c.accepted) {
        // Only the start is compared; the amount that follows is left open. It also shows that the
        // cost was the reason, not another limit.
        EXPECT_TRUE(refusal.starts_with("Réponse XML trop coûteuse à analyser (plus de ")) << refusal;
    }
}

// The row of empty elements has 99998 children and a root, 99999 in all, so it stays under the
// element limit and can be refused for cost alone. The two attribute rows have few elements and
// must be accepted.
INSTANTIATE_TEST_SUITE_P(
    SafeXml, MemoryCost,
    ::testing::Values(
        // One long namespace URI and many elements in it: the URI is kept once, not per tag.
        CostCase{"namespace_per_element",
                 "<r xmlns='" + LONG_URI + "'>" + repeated("<item>a little more text</item>", 20000) + "</r>", true},
        // The same through the names of attributes.
        CostCase{"namespace_per_attribute",
                 "<r xmlns:p='" + LONG_URI + "'><a " +
                     [] {
                         std::string attributes;
                         // Numbered names, because XML forbids the same attribute twice on one
                         // element: "p:a0='' p:a1='' " and so on.
                         for (int i = 0; i < 20000; ++i) attributes += "p:a" + std::to_string(i) + "='' ";
                         return attributes;
                     }() + "/></r>",
                 true},
        // Bare empty elements cost ~40 times their markup: refused rather than built.
        CostCase{"empty_elements", "<r>" + repeated("<c/>", 99998) + "</r>", false},
        // Attributes are bounded by the document's size alone: each must stay cheap.
        CostCase{"many_attributes", "<r " + [] {
                                         std::string attributes;
                                         for (int i = 0; i < 300000; ++i) attributes += "a" + std::to_string(i) + "='' ";
                                         return attributes;
                                     }() + "/>",
                 true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SafeXml, AListingCostsAFewTimesItsSize) {
    if (!HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator";
    std::string listing = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                          "\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Six elements per entry give 30001 with the root, well below the element limit, so the
    // listing is accepted.
    for (int i = 0; i < 5000; ++i) {
        listing += "<Contents><Key>photos/2024/IMG_" + std::to_string(i) + ".jpg</Key>"
                   "<LastModified>2024-10-12T17:50:30.000Z</LastModified>"
                   "<ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>434234</Size>"
                   "<StorageClass>STANDARD</StorageClass></Contents>";
    }
    listing += "</ListBucketResult>";
    std::size_t contents = 0;
    // The tree is a temporary that dies at the end of the statement, so the number of matches is
    // taken there and no pointer is kept.
    const std::size_t peak = HeapPeak::during([&] { contents = safe_xml_fromstring(listing).findall("{*}Contents").size(); });
    EXPECT_EQ(contents, 5000u);
    // Tighter than memory_bound: half the factor and no fixed allowance.
    EXPECT_LE(peak, 16 * listing.size()) << peak << " bytes for " << listing.size();
}

TEST(SafeXml, ParsesOnManyThreadsAtOnce) {
    std::vector<std::jthread> threads;
    // Sized before the threads start, with one slot for each: no thread touches another's slot and
    // the vector never moves, so no lock is needed.
    std::vector<int> good(4, 0);
    for (std::size_t t = 0; t < good.size(); ++t) {
        threads.emplace_back([&good, t] {
            for (int round = 0; round < 50; ++round) {
                XmlElement root = safe_xml_fromstring(S3_LISTING);
                // Adds 1 when the count is right and 0 otherwise. With the refusal below, a round
                // is worth 2, so 50 rounds give the 100 expected at the end.
                good[t] += root.findall("{*}Contents").size() == 2;
                try {
                    safe_xml_fromstring(BILLION_LAUGHS);
                } catch (const SecurityError&) {
                    ++good[t];
                }
            }
        });
    }
    // The slots may be read only after this, once every thread has finished writing.
    threads.clear();  // joins
    EXPECT_EQ(good, std::vector<int>(4, 100));
}

TEST(SafeXml, DescendantPathsDoNotRepeatNestedMatches) {
    XmlElement root = safe_xml_fromstring("<r><a><a><b>1</b></a><b>2</b></a></r>");
    std::vector<std::string> texts;
    // Both a elements match ".//a", and the b holding "1" lies below each of them. Collecting
    // matches per a would return it twice; it must appear once, in document order.
    for (const XmlElement* b : root.findall(".//a//b")) texts.push_back(b->text);
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "2"}));
    // Without the leading ".//" the search starts from the outer a alone, and "//" still reaches
    // both b elements beneath it.
    EXPECT_EQ(root.findall("a//b").size(), 2u);
}

TEST(SafeXml, UnsupportedPathsAreRefused) {
    XmlElement root = safe_xml_fromstring("<r><a/></r>");
    // Empty, absolute, unfinished, predicate and parent paths all throw. An empty result instead
    // would look like an element that is simply absent.
    for (std::string_view path : {"", "/a", "//a", "a/", "a[1]", "..", "a///b"})
        EXPECT_THROW(root.findall(path), std::invalid_argument) << path;
}

}  // namespace
}  // namespace zuvex
