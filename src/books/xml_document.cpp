/*
 * Parses XML or HTML bytes into an owned libxml2 tree, and provides the small tree helpers the
 * readers share. Each parse keeps a ParseState on the stack and installs an ErrorScope, which
 * sends libxml2's structured errors to that state and silences generic ones. The SAX element
 * callbacks pass through Deeper and Shallower, so nesting is counted before each element is built.
 * For XML, entity lookup goes through GetEntity, which builds HTML named entities in a side
 * document owned by the state. After the parse, the tree is taken from the context into an
 * XmlDocument, and the status is chosen from the depth flag, the return code and well-formedness.
 */
#include "books/xml_document.h"

#include "books/book.h"
#include "platform/text_codec.h"

#include <libxml/HTMLparser.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

namespace books {

namespace {

// Belongs to one ParseXml or ParseHtml call; both the context's _private and the error handler's
// data point at it, so it is declared before the context and outlives it. depth counts the
// elements open as the SAX callbacks see them.
struct ParseState {
    int depth = 0;
    bool tooDeep = false;
    std::string firstError;
    // HTML entities an XHTML document uses without declaring them, made on first use.
    xmlDoc* entities = nullptr;

    // Every entity GetEntity returned lives in this document, so it stays alive until the parse
    // that used them is over.
    ~ParseState() {
        if (entities != nullptr)
            xmlFreeDoc(entities);
    }
};

// ctx is the parser context that libxml2 hands to SAX callbacks; a null context or an unset
// _private gives null, and callers then fall back to plain behaviour.
ParseState* StateOf(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return ctxt == nullptr ? nullptr : static_cast<ParseState*>(ctxt->_private);
}

void RecordError(void* data, const xmlError* error) {
    auto* state = static_cast<ParseState*>(data);
    if (state == nullptr || error == nullptr || !state->firstError.empty() || error->level < XML_ERR_ERROR)
        return;
    state->firstError = error->message != nullptr ? error->message : "error";
    while (!state->firstError.empty() &&
           (state->firstError.back() == '\n' || state->firstError.back() == ' '))
        state->firstError.pop_back();
    state->firstError += " (line " + std::to_string(error->line) + ")";
}

// libxml2 changed the constness of the handler's error argument between versions.
template <typename Function>
struct ErrorHandler;
// Error is deduced from xmlStructuredErrorFunc's own type, so Call matches either declaration, and
// RecordError's const parameter accepts both.
template <typename Error>
struct ErrorHandler<void (*)(void*, Error*)> {
    static void Call(void* data, Error* error) { RecordError(data, error); }
};

void Silent(void*, const char*, ...) {}

// libxml2 keeps these handlers per thread; the previous ones come back when the parse ends.
class ErrorScope {
public:
    // Saves this thread's current handlers and their contexts before installing the per-parse
    // ones.
    explicit ErrorScope(ParseState* state)
        : structured_(xmlStructuredError),
          structuredContext_(xmlStructuredErrorContext),
          generic_(xmlGenericError),
          genericContext_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(state, &ErrorHandler<xmlStructuredErrorFunc>::Call);
        xmlSetGenericErrorFunc(nullptr, &Silent);
    }
    // Restores the saved handlers on every exit, early returns included, so a caller's handlers on
    // this thread are back once the parse ends.
    ~ErrorScope() {
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
        xmlSetGenericErrorFunc(genericContext_, generic_);
    }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

private:
    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
    xmlGenericErrorFunc generic_;
    void* genericContext_;
};

// Counts depth before libxml2 builds the element, so a deep document stops early.
bool Deeper(void* ctx) {
    // Without a state the element is built unchecked. The element that pushes depth past
    // kMaxXmlDepth sets tooDeep, halts the parser and is itself not built.
    ParseState* state = StateOf(ctx);
    if (state == nullptr)
        return true;
    if (++state->depth > kMaxXmlDepth) {
        state->tooDeep = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
        return false;
    }
    return true;
}

void Shallower(void* ctx) {
    if (ParseState* state = StateOf(ctx))
        --state->depth;
}

// The default SAX2 builder runs only when Deeper allows the element.
void StartElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes) {
    if (Deeper(ctx))
        xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                              nbDefaulted, attributes);
}

// Decrements before the default handler closes the element, so depth tracks the elements still
// open.
void EndElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    Shallower(ctx);
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

// SAX1-style forms of the same pair, which ParseHtml installs.
void StartElement(void* ctx, const xmlChar* name, const xmlChar** attributes) {
    if (Deeper(ctx))
        xmlSAX2StartElement(ctx, name, attributes);
}

void EndElement(void* ctx, const xmlChar* name) {
    Shallower(ctx);
    xmlSAX2EndElement(ctx, name);
}

// Declared entities stay as declared (and unexpanded); HTML's named ones are inlined like the
// predefined five. No-break space becomes a plain space: it separates words like one.
xmlEntityPtr GetEntity(void* ctx, const xmlChar* name) {
    // A name the document declares is returned as declared, so document declarations shadow HTML
    // names of the same spelling.
    if (xmlEntityPtr declared = xmlSAX2GetEntity(ctx, name))
        return declared;
    ParseState* state = StateOf(ctx);
    // Names htmlEntityLookup does not know, or a call without state, get null and are left to the
    // parser.
    const htmlEntityDesc* known = htmlEntityLookup(name);
    if (state == nullptr || known == nullptr)
        return nullptr;
    // The holder document and its internal subset are made only on the first HTML entity used;
    // xmlAddDocEntity needs that subset.
    if (state->entities == nullptr) {
        state->entities = xmlNewDoc(BAD_CAST "1.0");
        if (state->entities == nullptr ||
            xmlCreateIntSubset(state->entities, BAD_CAST "html", nullptr, nullptr) == nullptr)
            return nullptr;
    }
    // Each name is built once; later references return the same entity.
    if (xmlEntityPtr made = xmlGetDocEntity(state->entities, name))
        return made;
    std::string content;
    // Other code points are encoded as UTF-8: &mdash; (0x2014) becomes E2 80 94.
    if (known->value == 0xA0)
        content = " ";
    else
        platform::AppendUtf8(content, static_cast<char32_t>(known->value));
    xmlEntityPtr made = xmlAddDocEntity(state->entities, name, XML_INTERNAL_GENERAL_ENTITY, nullptr, nullptr,
                                        BAD_CAST content.c_str());
    // Retyped as predefined so its content is substituted inline, as with &amp;.
    if (made != nullptr)
        made->etype = XML_INTERNAL_PREDEFINED_ENTITY;
    return made;
}

// Every external entity gets no input, so nothing is read from disk or network.
xmlParserInputPtr NoExternalEntity(void*, const xmlChar*, const xmlChar*) {
    return nullptr;
}
// The external subset named in a DOCTYPE is never loaded.
void NoExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// Deepest element nesting under root, counting root as 1: <html><body><p>x</p></body></html> gives
// 3, and text nodes add nothing. The walk is iterative, so a very deep tree cannot overflow the
// stack.
int TreeDepth(const xmlNode* root) {
    int depth = 0;
    int deepest = 0;
    const xmlNode* node = root;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE)
            deepest = std::max(deepest, depth + 1);
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            ++depth;
            continue;
        }
        // Climbs through parents until a node has a next sibling; reaching root ends the walk, so
        // root's own siblings are never counted.
        while (node != nullptr && node != root && node->next == nullptr) {
            node = node->parent;
            --depth;
        }
        if (node == nullptr || node == root)
            break;
        node = node->next;
    }
    return deepest;
}

}  // namespace

// call_once makes xmlInitParser run exactly once, even when the first parses start on several
// threads at the same moment.
void EnsureXmlInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

xmlNode* XmlDocument::Root() const {
    return doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr;
}

XmlParse XmlDocument::ParseXml(std::string_view bytes) {
    EnsureXmlInitialized();
    XmlParse result;
    // libxml2's memory API takes an int length, so larger input is refused beforehand; the status
    // stays Malformed.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        result.error = bytes.empty() ? "empty document" : "document too large";
        return result;
    }
    ParseState state;
    ErrorScope scope(&state);
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    // A context that cannot be made leaves Malformed with an empty error.
    if (ctxt == nullptr)
        return result;
    // XML_PARSE_NOENT is not set, so declared entities stay reference nodes; NOCDATA merges CDATA
    // sections into text nodes.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    ctxt->_private = &state;
    // These slots route element starts and ends through the depth counter, entity lookups through
    // GetEntity, and external entities and subsets to no-ops.
    ctxt->sax->startElementNs = &StartElementNs;
    ctxt->sax->endElementNs = &EndElementNs;
    ctxt->sax->getEntity = &GetEntity;
    ctxt->sax->resolveEntity = &NoExternalEntity;
    ctxt->sax->externalSubset = &NoExternalSubset;
    const int rc = xmlParseDocument(ctxt);
    // The tree moves into an XmlDocument, which frees it on every path, including the failing
    // ones.
    xmlDoc* doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    // Read before the context is freed.
    const bool wellFormed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);
    XmlDocument document(doc);
    result.error = state.firstError;
    // TooDeep takes precedence; Ok needs a zero return, well-formedness and a root. A non-Ok tree
    // is freed here, while the error message is kept either way.
    if (state.tooDeep)
        result.status = XmlStatus::TooDeep;
    else if (rc == 0 && wellFormed && document.Root() != nullptr)
        result.status = XmlStatus::Ok;
    if (result.status == XmlStatus::Ok)
        result.document = std::move(document);
    return result;
}

XmlParse XmlDocument::ParseHtml(std::string_view bytes, const char* encoding) {
    EnsureXmlInitialized();
    XmlParse result;
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        result.error = bytes.empty() ? "empty document" : "document too large";
        return result;
    }
    ParseState state;
    ErrorScope scope(&state);
    htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    if (ctxt == nullptr)
        return result;
    // The encoding name must be known to libxml2; an unknown name frees the context and returns
    // Malformed with "unknown encoding " followed by the name.
    if (encoding != nullptr) {
        xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding);
        if (handler == nullptr) {
            htmlFreeParserCtxt(ctxt);
            result.error = std::string("unknown encoding ") + encoding;
            return result;
        }
        xmlSwitchToEncoding(ctxt, handler);
        // A <meta charset> in the document must not switch it again.
        if (ctxt->input->encoding != nullptr)
            xmlFree(const_cast<xmlChar*>(ctxt->input->encoding));
        ctxt->input->encoding = xmlStrdup(BAD_CAST encoding);
    }
    htmlCtxtUseOptions(ctxt, HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    ctxt->_private = &state;
    // Only the SAX1 start and end slots are replaced; entity handling stays HTML's own.
    ctxt->sax->startElement = &StartElement;
    ctxt->sax->endElement = &EndElement;
    // The return value is ignored: the HTML parser recovers from errors, so only depth and the
    // presence of a root decide the status.
    htmlParseDocument(ctxt);
    xmlDoc* doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    htmlFreeParserCtxt(ctxt);
    XmlDocument document(doc);
    result.error = state.firstError;
    // A finished tree deeper than kMaxXmlDepth is TooDeep even when the callback count never
    // passed the limit.
    if (state.tooDeep || TreeDepth(document.Root()) > kMaxXmlDepth)
        result.status = XmlStatus::TooDeep;
    else if (document.Root() != nullptr)
        result.status = XmlStatus::Ok;
    if (result.status == XmlStatus::Ok)
        result.document = std::move(document);
    return result;
}

// The view points into the node's own name, so it is valid only while the document lives.
std::string_view LocalName(const xmlNode* node) {
    if (node == nullptr || node->name == nullptr)
        return {};
    return reinterpret_cast<const char*>(node->name);
}

std::string_view NamespaceOf(const xmlNode* node) {
    if (node == nullptr || node->ns == nullptr || node->ns->href == nullptr)
        return {};
    return reinterpret_cast<const char*>(node->ns->href);
}

bool IsElement(const xmlNode* node, std::string_view local) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && LocalName(node) == local;
}

// ns "" matches an element with no namespace, because NamespaceOf returns empty in that case.
bool IsElement(const xmlNode* node, std::string_view ns, std::string_view local) {
    return IsElement(node, local) && NamespaceOf(node) == ns;
}

namespace {

// Returns the first attribute, in order, whose local name matches. In XML, epub:type carries
// kOpsNs, so (node, "type", kOpsNs) finds it but (node, "type") does not.
const xmlAttr* FindAttribute(const xmlNode* node, std::string_view local, const char* ns) {
    if (node == nullptr || node->type != XML_ELEMENT_NODE)
        return nullptr;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        if (attr->name == nullptr || reinterpret_cast<const char*>(attr->name) != local)
            continue;
        const char* href = attr->ns != nullptr ? reinterpret_cast<const char*>(attr->ns->href) : nullptr;
        if (ns == nullptr ? href == nullptr
                          : std::strcmp(ns, "*") == 0 || (href != nullptr && std::strcmp(ns, href) == 0))
            return attr;
    }
    return nullptr;
}

}  // namespace

// Only the attribute's text children are joined, so entity references are skipped; a missing
// attribute gives "".
std::string Attribute(const xmlNode* node, std::string_view local, const char* ns) {
    std::string value;
    if (const xmlAttr* attr = FindAttribute(node, local, ns))
        for (const xmlNode* child = attr->children; child != nullptr; child = child->next)
            if (child->type == XML_TEXT_NODE && child->content != nullptr)
                value += reinterpret_cast<const char*>(child->content);
    return ValidUtf8(value);
}

bool HasAttribute(const xmlNode* node, std::string_view local, const char* ns) {
    return FindAttribute(node, local, ns) != nullptr;
}

std::vector<xmlNode*> ChildElements(const xmlNode* node) {
    std::vector<xmlNode*> children;
    if (node != nullptr)
        for (xmlNode* child = node->children; child != nullptr; child = child->next)
            if (child->type == XML_ELEMENT_NODE)
                children.push_back(child);
    return children;
}

xmlNode* FirstChildElement(const xmlNode* node, std::string_view local) {
    if (node != nullptr)
        for (xmlNode* child = node->children; child != nullptr; child = child->next)
            if (IsElement(child, local))
                return child;
    return nullptr;
}

// Collects text and CDATA in document order. It descends into elements, and into root whatever its
// type, but never into entity references. Climbing stops at root, so root's siblings are left out.
std::string TextContent(const xmlNode* root) {
    std::string text;
    if (root == nullptr)
        return text;
    const xmlNode* node = root;
    for (;;) {
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr)
            text += reinterpret_cast<const char*>(node->content);
        // Entity references are not followed: that is where an entity bomb would expand.
        if (node->type == XML_ELEMENT_NODE || node == root) {
            if (node->type != XML_ENTITY_REF_NODE && node->children != nullptr) {
                node = node->children;
                continue;
            }
        }
        while (node != root && node->next == nullptr)
            node = node->parent;
        if (node == root)
            break;
        node = node->next;
    }
    return ValidUtf8(text);
}

// Case-sensitive whole-token match: "noteref  footnote" holds "footnote" but not "note". An empty
// token never matches, because only non-empty tokens are compared.
bool HasToken(std::string_view list, std::string_view token) {
    std::size_t start = 0;
    while (start < list.size()) {
        while (start < list.size() && std::isspace(static_cast<unsigned char>(list[start])))
            ++start;
        std::size_t end = start;
        while (end < list.size() && !std::isspace(static_cast<unsigned char>(list[end])))
            ++end;
        if (end > start && list.substr(start, end - start) == token)
            return true;
        start = end;
    }
    return false;
}

// Tries the OPS-namespaced attribute first, then an unnamespaced attribute literally named
// "epub:type".
std::string EpubType(const xmlNode* node) {
    std::string type = Attribute(node, "type", kOpsNs);
    if (type.empty())
        type = Attribute(node, "epub:type");
    return type;
}

// Valid input is returned unchanged. Otherwise each byte where no sequence starts becomes EF BF BD
// and the scan moves on by one byte; the 16 extra reserved bytes allow for a few replacements.
std::string ValidUtf8(std::string_view text) {
    if (platform::IsValidUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = platform::Utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// A run is emitted as one space only before the next non-space character and only once output
// exists, so leading and trailing runs vanish: "  a" C2 A0 "\n b " becomes "a b". A C2 byte not
// followed by A0 is copied as it is.
std::string CollapseWhitespace(std::string_view text) {
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool nbsp = c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || nbsp) {
            space = true;
            i += nbsp ? 1 : 0;
            continue;
        }
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

}  // namespace books
