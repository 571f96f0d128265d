#pragma once
// Safe parsing with libxml2, and the few tree helpers the book readers share.
// XML: only the predefined and character entities are substituted, plus HTML's named entities
// (&nbsp;, &mdash;...), which XHTML books use without a DTD; entities the document declares stay
// unexpanded reference nodes, which every helper here skips, so a billion-laughs document gives no
// expansion. Nothing external is loaded (no DTD, no external entity, no network), and elements
// nested deeper than kMaxXmlDepth stop the parse as TooDeep. HTML: libxml2's forgiving parser with
// the caller's encoding and the same depth limit, checked on the tree. Parse errors never reach
// stderr: they are collected per parse (libxml2 keeps its error handlers per thread), so parses on
// several threads do not interfere. A document is used by one thread at a time.

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace books {

enum class XmlStatus {
    Ok,
    Malformed,  // not well-formed XML (or no document at all)
    TooDeep,    // elements nested past kMaxXmlDepth
};

struct XmlParse;

// Owns one parsed xmlDoc.
class XmlDocument {
public:
    static XmlParse ParseXml(std::string_view bytes);
    // encoding: a name iconv knows ("UTF-8", "GB18030"); it overrides any <meta charset>.
    static XmlParse ParseHtml(std::string_view bytes, const char* encoding);

    XmlDocument() = default;
    explicit operator bool() const { return doc_ != nullptr; }
    xmlDoc* Doc() const { return doc_.get(); }
    // The root element, or null.
    xmlNode* Root() const;

private:
    struct Free {
        void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
    };
    explicit XmlDocument(xmlDoc* doc) : doc_(doc) {}
    std::unique_ptr<xmlDoc, Free> doc_;
};

struct XmlParse {
    XmlStatus status = XmlStatus::Malformed;
    XmlDocument document;  // set only when Ok
    std::string error;     // libxml2's first error message, for the log
};

// libxml2's one-time set-up, done before anything else of it is used on any thread.
void EnsureXmlInitialized();

// Namespace names the readers look for.
inline constexpr char kXhtmlNs[] = "http://www.w3.org/1999/xhtml";
inline constexpr char kOpsNs[] = "http://www.idpf.org/2007/ops";

// The element's name without prefix (the HTML parser gives lower case names).
std::string_view LocalName(const xmlNode* node);
// The element's namespace name, "" when none.
std::string_view NamespaceOf(const xmlNode* node);
bool IsElement(const xmlNode* node, std::string_view local);
bool IsElement(const xmlNode* node, std::string_view ns, std::string_view local);
// An attribute's value by local name; ns null: the attribute has no namespace; "*": any namespace.
// Only literal text: entity references the document declared are left out. Valid UTF-8.
std::string Attribute(const xmlNode* node, std::string_view local, const char* ns = nullptr);
bool HasAttribute(const xmlNode* node, std::string_view local, const char* ns = nullptr);
// Element children in order.
std::vector<xmlNode*> ChildElements(const xmlNode* node);
xmlNode* FirstChildElement(const xmlNode* node, std::string_view local);
// Calls visit(element) for root (when an element) and each descendant element, in document order;
// iterative, so any depth is safe. A visit that returns bool stops the walk by returning false.
template <typename Visit>
void ForEachElement(xmlNode* root, Visit&& visit) {
    if (root == nullptr)
        return;
    xmlNode* node = root;
    for (;;) {
        if (node->type == XML_ELEMENT_NODE) {
            if constexpr (std::is_same_v<decltype(visit(node)), bool>) {
                if (!visit(node))
                    return;
            } else {
                visit(node);
            }
        }
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != root && node->next == nullptr)
            node = node->parent;
        if (node == root)
            break;
        node = node->next;
    }
}

// The text of the node and its descendants, in order, valid UTF-8; declared entities are left out.
std::string TextContent(const xmlNode* node);
// The text with every byte that starts no well-formed UTF-8 sequence made U+FFFD: the HTML parser
// passes such bytes through when told a document is UTF-8 and it is not.
std::string ValidUtf8(std::string_view text);
// Whether a whitespace-separated list (epub:type, role, properties) holds the token.
bool HasToken(std::string_view list, std::string_view token);
// epub:type: in XML in the OPS namespace; the HTML parser keeps "epub:" in the attribute's name.
std::string EpubType(const xmlNode* node);
// Runs of whitespace (ASCII and U+00A0) made one space, ends trimmed.
std::string CollapseWhitespace(std::string_view text);

}  // namespace books
