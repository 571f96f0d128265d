/*
 * Turns an XHTML or HTML document into plain text, with anchor offsets, h1 to h3 headings,
 * language, title and author. ParseXhtml tries strict XML first and falls back to the HTML parser
 * on malformed input, after CloseSelfClosedTags has given every non-void "<x/>" a closing tag.
 * DocumentText then runs NoteFinder over the tree to choose the footnote references and note
 * bodies to leave out. Walker then walks the tree in document order without recursion and feeds
 * text and structure to TextBuilder, which collapses whitespace and records offsets as it writes.
 * NoteFinder's set must be complete before Walker starts, and Walker only reads it.
 */
#include "books/xhtml_text.h"

#include "books/doc_support.h"
#include "platform/text_codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>

namespace books {

namespace {

template <std::size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Each of these ends the current line both when it opens and when it closes. An aside is also
// listed in kSkipped, and Enter tests kSkipped first, so an aside is skipped.
constexpr std::array<std::string_view, 44> kBlocks = {
    "address", "article", "aside", "blockquote", "body",  "caption",  "center",     "dd",     "details",
    "dialog",  "dir",     "div",   "dl",         "dt",    "fieldset", "figcaption", "figure", "footer",
    "form",    "h1",      "h2",    "h3",         "h4",    "h5",       "h6",         "header", "hgroup",
    "hr",      "html",    "li",    "main",       "menu",  "nav",      "ol",         "p",      "pre",
    "section", "summary", "table", "tbody",      "thead", "tfoot",    "tr",         "ul"};

// Nothing of these is read: not shown, not text, or ruby's annotations.
constexpr std::array<std::string_view, 22> kSkipped = {
    "head", "title", "script", "style", "noscript", "template", "img",    "image",
    "svg",  "math",  "video",  "audio", "object",   "embed",    "iframe", "canvas",
    "rt",   "rp",    "rtc",    "aside", "button",   "select"};

// These elements never have content, so CloseSelfClosedTags leaves "<br/>" and the like as they
// are instead of adding a closing tag.
constexpr std::array<std::string_view, 16> kVoid = {"area",  "base",  "br",       "col",  "embed", "hr",
                                                    "img",   "input", "link",     "meta", "param", "source",
                                                    "track", "wbr",   "basefont", "frame"};

bool IsNoteRef(const xmlNode* node) {
    return HasToken(EpubType(node), "noteref") || HasToken(Attribute(node, "role"), "doc-noteref");
}

// Any aside counts as a note, whatever its type, as do elements typed or given a role as a
// footnote, endnote or rear note.
bool IsTypedNote(const xmlNode* node) {
    const std::string type = EpubType(node);
    const std::string role = Attribute(node, "role");
    return HasToken(type, "footnote") || HasToken(type, "endnote") || HasToken(type, "rearnote") ||
           HasToken(role, "doc-footnote") || HasToken(role, "doc-endnote") || IsElement(node, "aside");
}

// Prefers a plain id and falls back to xml:id, so both kinds become anchors and link targets.
std::string NodeId(const xmlNode* node) {
    std::string id = Attribute(node, "id");
    if (id.empty())
        id = Attribute(node, "id", "http://www.w3.org/XML/1998/namespace");
    return id;
}

// Whether any text but whitespace lies inside; stops at the first such character.
bool HasText(xmlNode* root) {
    bool found = false;
    const auto visible = [](const xmlNode* node) {
        // Only text and CDATA children count, and a text node of whitespace alone collapses to
        // empty and is ignored.
        if ((node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE) || node->content == nullptr)
            return false;
        return !CollapseWhitespace(reinterpret_cast<const char*>(node->content)).empty();
    };
    ForEachElement(root, [&](xmlNode* element) {
        // The loop also stops on found, so a whitespace node later among the same children cannot
        // reset it to false.
        for (const xmlNode* child = element->children; !found && child != nullptr; child = child->next)
            found = visible(child);
        return !found;
    });
    return found;
}

// sameDocument is true only for an href that begins with '#'. A file name before the fragment
// makes it false.
struct Link {
    bool sameDocument = false;
    std::string fragment;  // decoded; empty: no fragment
};

// Without a '#', both fields keep their defaults, which Reference treats as having no target. For
// example, "ch2.xhtml#n3" gives false and "n3", and "#n%203" gives true and "n 3".
Link ParseHref(std::string_view href) {
    Link link;
    const std::size_t hash = href.find('#');
    if (hash == std::string_view::npos)
        return link;
    link.sameDocument = hash == 0;
    link.fragment = PercentDecode(href.substr(hash + 1));
    return link;
}

// Which elements are footnote references and which are notes, found before the text is made.
class NoteFinder {
public:
    // The first pass indexes every id, so the second pass can resolve a reference to a note that
    // comes before it or after it. In the second pass the tests are tried in order, so a typed
    // note is never also taken as a reference. A sup uses the first link within it, and an a
    // wrapping a single sup is its own link.
    explicit NoteFinder(xmlNode* root) {
        ForEachElement(root, [this](xmlNode* node) {
            const std::string id = NodeId(node);
            if (!id.empty())
                ids_.emplace(id, node);
        });
        ForEachElement(root, [this](xmlNode* node) {
            if (IsTypedNote(node))
                dropped_.insert(node);
            else if (IsNoteRef(node))
                Reference(node, FirstLink(node), true);
            else if (IsElement(node, "sup"))
                Reference(node, FirstLink(node), false);
            else if (IsElement(node, "a") && WrapsOnlySup(node))
                Reference(node, node, false);
        });
    }

    // The set holds references and note scopes together. Walker leaves out each of them along with
    // everything inside it.
    const std::unordered_set<const xmlNode*>& Dropped() const { return dropped_; }

private:
    // Returns null when no element has an href. The callback returns false once an element is
    // found.
    static xmlNode* FirstLink(xmlNode* node) {
        xmlNode* found = nullptr;
        ForEachElement(node, [&found](xmlNode* element) {
            if (HasAttribute(element, "href"))
                found = element;
            return found == nullptr;
        });
        return found;
    }

    // True only for an href link with exactly one element child, a sup, and nothing but whitespace
    // text: <a href="#n1"> <sup>1</sup></a> passes, while two sups, another element or a word
    // fails.
    static bool WrapsOnlySup(const xmlNode* link) {
        if (!HasAttribute(link, "href"))
            return false;
        int sups = 0;
        for (const xmlNode* child = link->children; child != nullptr; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                if (!IsElement(child, "sup"))
                    return false;
                ++sups;
            } else if (child->type == XML_TEXT_NODE && !CollapseWhitespace(TextContent(child)).empty()) {
                return false;
            }
        }
        return sups == 1;
    }

    // The ids a note may link back to: the reference's own and its ancestors'.
    static std::unordered_set<std::string> BackIds(const xmlNode* reference, const xmlNode* link) {
        std::unordered_set<std::string> ids;
        // Walks up from the link to the root element, then up from the reference. When the link
        // lies inside the reference, the second walk finds the same ids again, and the set absorbs
        // them.
        for (const xmlNode* node = link; node != nullptr && node->type == XML_ELEMENT_NODE;
             node = node->parent)
            if (std::string id = NodeId(node); !id.empty())
                ids.insert(std::move(id));
        for (const xmlNode* node = reference; node != nullptr && node->type == XML_ELEMENT_NODE;
             node = node->parent)
            if (std::string id = NodeId(node); !id.empty())
                ids.insert(std::move(id));
        return ids;
    }

    // The element that holds the note: its list item, or for an empty anchor the block around it.
    // Remembered, as are the links inside a note, so many references cost one walk each.
    xmlNode* NoteScope(xmlNode* target) {
        const auto known = scopes_.find(target);
        if (known != scopes_.end())
            return known->second;
        xmlNode* scope = nullptr;
        // An enclosing li wins at any height, so a note written as a list item is dropped whole.
        for (xmlNode* node = target; node != nullptr && node->type == XML_ELEMENT_NODE; node = node->parent)
            if (IsElement(node, "li")) {
                scope = node;
                break;
            }
        // Without an li, climbs from the target until an element holds text, but never onto body.
        // For example, an empty <a id="n1"/> rises to the paragraph that holds the note's words.
        if (scope == nullptr) {
            scope = target;
            while (!HasTextRemembered(scope) && scope->parent != nullptr &&
                   scope->parent->type == XML_ELEMENT_NODE && !IsElement(scope->parent, "body"))
                scope = scope->parent;
        }
        // Cached per target, so every reference to the same note reuses one scope.
        scopes_.emplace(target, scope);
        return scope;
    }

    // HasText walks a whole subtree, and NoteScope's climbs for different notes can ask about the
    // same ancestors, so each answer is kept per node.
    bool HasTextRemembered(xmlNode* node) {
        const auto known = hasText_.find(node);
        if (known != hasText_.end())
            return known->second;
        const bool has = HasText(node);
        hasText_.emplace(node, has);
        return has;
    }

    // True when a same-document link inside the scope points at one of the given ids, which means
    // the note links back to its reference. Links to other files are not collected. Each scope's
    // fragment set is built only on its first use.
    bool LinksBack(xmlNode* scope, const std::unordered_set<std::string>& backIds) {
        auto found = linksInside_.find(scope);
        if (found == linksInside_.end()) {
            std::unordered_set<std::string> fragments;
            ForEachElement(scope, [&fragments](xmlNode* node) {
                Link link = ParseHref(Attribute(node, "href"));
                if (link.sameDocument)
                    fragments.insert(std::move(link.fragment));
            });
            found = linksInside_.emplace(scope, std::move(fragments)).first;
        }
        for (const std::string& id : backIds)
            if (found->second.count(id) != 0)
                return true;
        return false;
    }

    // typed marks a reference given by epub:type or role; such a reference is dropped on every
    // path. An untyped sup or link is dropped only when it points to another document with short
    // text, into a typed note, or at a scope that links back to it; otherwise it stays in the
    // text.
    void Reference(xmlNode* reference, xmlNode* link, bool typed) {
        if (link == nullptr) {
            if (typed)
                dropped_.insert(reference);
            return;
        }
        const Link target = ParseHref(Attribute(link, "href"));
        if (target.fragment.empty()) {
            if (typed)
                dropped_.insert(reference);
            return;
        }
        if (!target.sameDocument) {
            // The note is in another document; a short superscript is a note's number.
            if (typed || CollapseWhitespace(TextContent(reference)).size() <= 12)
                dropped_.insert(reference);
            return;
        }
        const auto found = ids_.find(target.fragment);
        xmlNode* note = found == ids_.end() ? nullptr : found->second;
        bool isNote = false;
        if (note != nullptr) {
            // The note counts when the target itself or any ancestor element is a typed note. The
            // constructor's pass drops such notes itself, so only the reference is added here.
            for (const xmlNode* node = note; node != nullptr && node->type == XML_ELEMENT_NODE;
                 node = node->parent)
                isNote = isNote || IsTypedNote(node);
            xmlNode* scope = NoteScope(note);
            // The scope must not contain the reference, or a reference and its target in one
            // paragraph would drop that paragraph. It must also link back, so a plain internal
            // link to a section keeps the section.
            if (!Contains(scope, reference) && LinksBack(scope, BackIds(reference, link))) {
                dropped_.insert(scope);
                isNote = true;
            }
        }
        if (typed || isNote)
            dropped_.insert(reference);
    }

    // A node counts as inside itself.
    static bool Contains(const xmlNode* outer, const xmlNode* inner) {
        for (const xmlNode* node = inner; node != nullptr; node = node->parent)
            if (node == outer)
                return true;
        return false;
    }

    // When an id repeats, the first node keeps it, because emplace does not overwrite.
    std::unordered_map<std::string, xmlNode*> ids_;
    std::unordered_set<const xmlNode*> dropped_;
    // These three caches are keyed by node, so repeated references cost one subtree walk per
    // scope.
    std::unordered_map<const xmlNode*, xmlNode*> scopes_;
    std::unordered_map<const xmlNode*, bool> hasText_;
    std::unordered_map<const xmlNode*, std::unordered_set<std::string>> linksInside_;
};

// Builds the text a character at a time, so offsets of anchors and headings are known as it goes.
class TextBuilder {
public:
    // Outside pre, any run of ASCII whitespace or no-break spaces (bytes C2 A0) becomes one
    // pending space. Inside pre, spaces, tabs, form feeds and no-break spaces wait in preSpaces_
    // until a visible character comes, CR LF makes one break, and a lone LF or CR makes one each.
    void Text(std::string_view text, bool pre) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool nbsp = c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0';
            if (pre) {
                if (c == '\r') {
                    if (i + 1 < text.size() && text[i + 1] == '\n')
                        continue;
                    Newline();
                } else if (c == '\n') {
                    Newline();
                } else if (c == ' ' || c == '\t' || c == '\f' || nbsp) {
                    // A form feed and a no-break space are both held as a plain space, and the
                    // second byte of C2 A0 is skipped.
                    preSpaces_ += nbsp || c == '\f' ? ' ' : c;
                    i += nbsp ? 1 : 0;
                } else {
                    Visible(c);
                }
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || nbsp) {
                space_ = true;
                i += nbsp ? 1 : 0;
                continue;
            }
            Visible(c);
        }
    }

    // A separator between words (table cells).
    void Space() { space_ = true; }

    // Ends the current line, if anything is on it.
    void EndLine() {
        // newlines_ is zero only after a visible character, so a run of blocks that open and close
        // adds a single break.
        if (newlines_ == 0)
            Newline();
    }

    // A line break: a second one in a row leaves a blank line, a third nothing more.
    void Newline() {
        // Every break discards pending spaces, so no line begins or ends with a collapsed space.
        // Breaks before any text are never written, and no more than two are written in a row.
        space_ = false;
        preSpaces_.clear();
        if (out_.empty() || newlines_ >= 2)
            return;
        out_ += '\n';
        ++newlines_;
    }

    // The offset the next visible character will get is reported to this anchor.
    void Anchor(std::string id) { pendingAnchors_.push_back(std::move(id)); }

    // Index of a heading whose offset is still to come.
    std::size_t BeginHeading(int level) {
        // The offset stays npos until the heading's first visible character. A heading without
        // text keeps npos, and Finish leaves it out.
        headings_.push_back({level, {}, std::string::npos});
        pendingHeadings_.push_back(headings_.size() - 1);
        return headings_.size() - 1;
    }
    void EndHeading(std::size_t index) {
        XhtmlHeading& heading = headings_[index];
        // The title is everything written since that first character, so nested elements count
        // too. Leave calls this before the heading's own EndLine, so no trailing break gets in.
        if (heading.offset != std::string::npos)
            heading.title = CollapseWhitespace(std::string_view(out_).substr(heading.offset));
        // Also removes a heading that never got text, so a later character cannot set its offset.
        std::erase(pendingHeadings_, index);
    }

    // Anchors never followed by text are set to the end, then trailing breaks are trimmed and
    // every offset is clamped. For example, in "ab\n\n" a pending anchor gets 4 and is clamped to
    // 2, so an offset can equal the text's size but never exceed it.
    XhtmlText Finish() {
        for (std::string& id : pendingAnchors_)
            anchors_.emplace(std::move(id), out_.size());
        while (!out_.empty() && out_.back() == '\n')
            out_.pop_back();
        for (auto& [id, offset] : anchors_)
            offset = std::min(offset, out_.size());
        XhtmlText result;
        result.text = std::move(out_);
        result.anchors = std::move(anchors_);
        for (XhtmlHeading& heading : headings_)
            if (heading.offset != std::string::npos && !heading.title.empty())
                result.headings.push_back(std::move(heading));
        return result;
    }

private:
    // The pending space is written only in the middle of a line and never at the very start. After
    // that, every pending anchor and heading takes this character's offset.
    void Visible(char c) {
        if (!preSpaces_.empty())
            out_ += preSpaces_;  // indentation inside <pre> is the author's
        else if (space_ && newlines_ == 0 && !out_.empty())
            out_ += ' ';
        preSpaces_.clear();
        space_ = false;
        // An id seen before keeps its first offset, because emplace does not overwrite.
        for (std::string& id : pendingAnchors_)
            anchors_.emplace(std::move(id), out_.size());
        pendingAnchors_.clear();
        for (std::size_t index : pendingHeadings_)
            headings_[index].offset = out_.size();
        pendingHeadings_.clear();
        out_ += c;
        newlines_ = 0;
    }

    std::string out_;
    // Counts the breaks written since the last visible character: 0, 1 or 2.
    int newlines_ = 0;
    bool space_ = false;
    std::string preSpaces_;
    std::vector<std::string> pendingAnchors_;
    std::unordered_map<std::string, std::size_t> anchors_;
    std::vector<XhtmlHeading> headings_;
    std::vector<std::size_t> pendingHeadings_;
};

class Walker {
public:
    // An iterative pre-order walk: Enter runs on the way down, and Leave runs on the way up for
    // each element that was entered. A node that is not entered gets no Leave and its children are
    // never visited. The climb stops at root, so root's siblings are never reached.
    Walker(xmlNode* root, const std::unordered_set<const xmlNode*>& dropped) : dropped_(dropped) {
        xmlNode* node = root;
        for (;;) {
            const bool entered = Enter(node);
            if (entered && node->children != nullptr) {
                node = node->children;
                continue;
            }
            if (entered)
                Leave(node);
            // Every parent reached by climbing was entered, since the walk only descends into
            // entered nodes, so each Enter keeps its matching Leave.
            while (node != root && node->next == nullptr) {
                node = node->parent;
                Leave(node);
            }
            if (node == root)
                break;
            node = node->next;
        }
    }

    XhtmlText Finish() { return builder_.Finish(); }

private:
    // Returns whether to descend into the node. Text is written at once, and a dropped or skipped
    // element is passed over with its whole subtree. Names are lowercased, so upper-case HTML tags
    // match too.
    bool Enter(xmlNode* node) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr)
                builder_.Text(ValidUtf8(reinterpret_cast<const char*>(node->content)), pre_ > 0);
            return false;
        }
        if (node->type != XML_ELEMENT_NODE || dropped_.count(node) != 0)
            return false;
        const std::string name = AsciiLower(LocalName(node));
        if (OneOf(name, kSkipped))
            return false;
        if (name == "br") {
            // A break and not EndLine, so two br in a row leave a blank line.
            builder_.Newline();
            return false;
        }
        if (OneOf(name, kBlocks))
            builder_.EndLine();
        else if (name == "td" || name == "th")
            builder_.Space();
        if (std::string id = NodeId(node); !id.empty())
            builder_.Anchor(std::move(id));
        if (name == "pre")
            ++pre_;
        if (name == "h1" || name == "h2" || name == "h3")
            headings_.push_back({node, builder_.BeginHeading(name[1] - '0')});
        return true;
    }

    void Leave(xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE)
            return;
        const std::string name = AsciiLower(LocalName(node));
        // Headings are closed in stack order, so a heading nested in another ends first.
        if (!headings_.empty() && headings_.back().first == node) {
            builder_.EndHeading(headings_.back().second);
            headings_.pop_back();
        }
        if (name == "pre")
            --pre_;
        if (OneOf(name, kBlocks))
            builder_.EndLine();
        else if (name == "td" || name == "th")
            builder_.Space();
    }

    // Refers to NoteFinder's set, which must outlive this Walker.
    const std::unordered_set<const xmlNode*>& dropped_;
    TextBuilder builder_;
    int pre_ = 0;
    std::vector<std::pair<const xmlNode*, std::size_t>> headings_;
};

// The encoding an XML declaration names, for reading the same bytes as HTML.
std::string DeclaredEncoding(std::string_view bytes) {
    // A byte-order mark decides first. Otherwise only a declaration at the very start is read:
    // <?xml version="1.0" encoding='GBK'?> gives "GBK". With no declaration, no encoding, or an
    // unclosed or empty quote, the result is UTF-8.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return "UTF-8";
    if (bytes.starts_with("\xFF\xFE"))
        return "UTF-16LE";
    if (bytes.starts_with("\xFE\xFF"))
        return "UTF-16BE";
    if (!bytes.starts_with("<?xml"))
        return "UTF-8";
    // The declaration runs to the first "?>", or to the end of the bytes when there is none.
    const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
    const std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos)
        return "UTF-8";
    const std::size_t quote = declaration.find_first_of("\"'", at);
    if (quote == std::string_view::npos)
        return "UTF-8";
    const std::size_t end = declaration.find(declaration[quote], quote + 1);
    if (end == std::string_view::npos)
        return "UTF-8";
    const std::string name(declaration.substr(quote + 1, end - quote - 1));
    return name.empty() ? "UTF-8" : name;
}

void HeadFacts(xmlNode* root, XhtmlText& text) {
    // The language comes from the root's lang, or else its xml:lang.
    text.language = Attribute(root, "lang");
    if (text.language.empty())
        text.language = Attribute(root, "lang", "http://www.w3.org/XML/1998/namespace");
    ForEachElement(root, [&text](xmlNode* node) {
        const std::string name = AsciiLower(LocalName(node));
        // Only a title whose parent is head counts, so a title inside svg is ignored. The first
        // title, and the first meta whose name is author in any case, wins.
        if (name == "title" && text.title.empty() && node->parent != nullptr &&
            IsElement(node->parent, "head"))
            text.title = CollapseWhitespace(TextContent(node));
        else if (name == "meta" && text.author.empty() && AsciiLower(Attribute(node, "name")) == "author")
            text.author = CollapseWhitespace(Attribute(node, "content"));
    });
}

}  // namespace

// A document without a root gives an empty result. notes stays alive through the walk, because
// Walker keeps a reference to its set.
XhtmlText DocumentText(const XmlDocument& document) {
    xmlNode* root = document.Root();
    if (root == nullptr)
        return {};
    const NoteFinder notes(root);
    XhtmlText text = Walker(root, notes.Dropped()).Finish();
    HeadFacts(root, text);
    return text;
}

XmlParse ParseXhtml(std::string_view bytes, const char* encoding) {
    std::string xmlError;
    // XML is tried only when no encoding or UTF-8 is given. Only a Malformed status falls through
    // to HTML; any other status from the XML parser is returned as it is.
    if (encoding == nullptr || AsciiLower(encoding) == "utf-8") {
        XmlParse xml = XmlDocument::ParseXml(bytes);
        if (xml.status != XmlStatus::Malformed)
            return xml;
        xmlError = std::move(xml.error);
    }
    // The HTML parser gets the caller's encoding, or else the one the bytes declare for
    // themselves.
    const std::string htmlEncoding = encoding != nullptr ? std::string(encoding) : DeclaredEncoding(bytes);
    XmlParse html = XmlDocument::ParseHtml(CloseSelfClosedTags(bytes), htmlEncoding.c_str());
    if (!xmlError.empty())
        html.error = std::move(xmlError);  // why XML failed says more than the forgiving parser
    return html;
}

XhtmlResult XhtmlToText(std::string_view bytes, const char* encoding) {
    XmlParse parse = ParseXhtml(bytes, encoding);
    XhtmlResult result;
    result.status = parse.status;
    result.error = std::move(parse.error);
    // Content is filled only on Ok, while status and error are always copied.
    if (parse.status == XmlStatus::Ok)
        result.content = DocumentText(parse.document);
    return result;
}

// Decodes %XX, with hex digits in either case, into one byte; a '%' without two hex digits after
// it stays literal. For example, "a%2Fb" gives "a/b" and "%zz" stays "%zz".
std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Rewrites "<div class="a" />" as "<div class="a" ></div>", so the HTML parser does not leave a
// self-closed non-void element open. Text, comments, void elements and normally written tags are
// copied unchanged.
std::string CloseSelfClosedTags(std::string_view html) {
    std::string out;
    out.reserve(html.size() + html.size() / 16);
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(html.substr(i));
            break;
        }
        out.append(html.substr(i, lt - i));
        // A comment is copied whole, up to "-->" or to the end when it never closes, so a "/>"
        // inside it is not rewritten.
        if (html.substr(lt).starts_with("<!--")) {
            const std::size_t end = html.find("-->", lt + 4);
            const std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
            out.append(html.substr(lt, stop - lt));
            i = stop;
            continue;
        }
        std::size_t p = lt + 1;
        while (p < html.size() && (std::isalnum(static_cast<unsigned char>(html[p])) || html[p] == ':' ||
                                   html[p] == '-' || html[p] == '_'))
            ++p;
        // A '<' that no name character follows, as in "</p>", "<!DOCTYPE" or "a < b", is copied
        // alone, and scanning resumes just after it.
        if (p == lt + 1) {
            out += '<';
            i = lt + 1;
            continue;
        }
        const std::string name = AsciiLower(html.substr(lt + 1, p - lt - 1));
        // The tag's end, outside quoted attribute values.
        char quote = 0;
        // Looks for '>' only outside quoted values, so <a title='x>y'/> ends at its real closing
        // bracket.
        while (p < html.size() && (quote != 0 || html[p] != '>')) {
            if (quote != 0 && html[p] == quote)
                quote = 0;
            else if (quote == 0 && (html[p] == '"' || html[p] == '\''))
                quote = html[p];
            ++p;
        }
        // A tag that never closes is copied with the rest of the input unchanged.
        if (p >= html.size()) {
            out.append(html.substr(lt));
            break;
        }
        if (html[p - 1] == '/' && !OneOf(name, kVoid)) {
            out.append(html.substr(lt, p - 1 - lt));
            out += "></";
            // The closing tag repeats the name as it was written, in its original case, taken from
            // the input and not from the lowercased copy.
            out.append(html.substr(lt + 1, name.size()));
            out += '>';
        } else {
            out.append(html.substr(lt, p + 1 - lt));
        }
        i = p + 1;
    }
    return out;
}

}  // namespace books
