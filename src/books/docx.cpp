/*
 * Turns a DOCX package into a Book. Read checks the file size, opens the ZIP, takes
 * word/document.xml and the optional word/styles.xml, and passes their bytes to DocxToBook;
 * afterwards it fills title and author from docProps/core.xml. DocxToBook parses both parts and
 * builds Styles, a styleId table that judges headings through basedOn chains and spots contents
 * styles. It then runs a Walker over w:body. The Walker appends each trimmed, non-empty line with
 * a trailing newline and records a chapter at the offset where each heading's title starts. Both
 * public entry points turn an allocation failure into a refusal.
 */
#include "books/docx.h"

#include "books/doc_support.h"
#include "books/xml_document.h"
#include "books/zip_package.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

namespace books {

namespace {

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// ISO 29500 "strict" documents name the same elements in another namespace.
constexpr std::string_view kStrictWordNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kDcNs = "http://purl.org/dc/elements/1.1/";
// A chain of based-on styles longer than this is a loop.
constexpr int kMaxStyleChain = 32;

// Matches the local name in either the transitional or the strict namespace, so both kinds of
// document walk the same way. An element in any other namespace is not taken as a Word element.
bool IsW(const xmlNode* node, std::string_view local) {
    if (!IsElement(node, local))
        return false;
    const std::string_view ns = NamespaceOf(node);
    return ns == kWordNs || ns == kStrictWordNs;
}

// Returns the first direct child that is a Word element of that name. A null parent gives null, so
// calls can chain, as in WChild(WChild(p, "rPr"), "vanish"), without a check at each step.
xmlNode* WChild(const xmlNode* node, std::string_view local) {
    if (node != nullptr)
        for (xmlNode* child = node->children; child != nullptr; child = child->next)
            if (IsW(child, local))
                return child;
    return nullptr;
}

// Reads w:val in any namespace. Callers treat an empty result as no value, for example a paragraph
// without pStyle.
std::string Val(const xmlNode* node) {
    return Attribute(node, "val", "*");
}

// A property that is on unless w:val says "0", "false" or "off".
bool IsOn(const xmlNode* property) {
    // An absent property is off. A present one is on for any value other than the three words, an
    // empty one included, which covers a bare <w:vanish/>.
    if (property == nullptr)
        return false;
    const std::string value = AsciiLower(Val(property));
    return value != "0" && value != "false" && value != "off";
}

// Outline level 0..8 of w:outlineLvl (9 is body text).
std::optional<int> OutlineLevel(const xmlNode* pPr) {
    // Only a single digit is accepted: "3" gives 3, while "10", "-1" or an empty value give
    // nullopt and leave the decision to the style. Callers treat a level below 9 as a heading.
    const xmlNode* level = WChild(pPr, "outlineLvl");
    if (level == nullptr)
        return std::nullopt;
    const std::string value = Val(level);
    if (value.size() != 1 || value[0] < '0' || value[0] > '9')
        return std::nullopt;
    return value[0] - '0';
}

// "heading 1", "Heading1", "Title": a heading by its name (or, without styles.xml, its id).
bool IsHeadingName(std::string_view name) {
    // Example: " Heading 12" lowers and trims to "heading 12", and the part after the seven
    // letters trims to "12", one or two digits, so it is a heading. "heading" alone, "headings"
    // and "heading 123" are not.
    const std::string lower = AsciiLower(TrimSpace(name));
    if (lower == "title")
        return true;
    if (!lower.starts_with("heading"))
        return false;
    std::string_view rest = std::string_view(lower).substr(7);
    rest = TrimSpace(rest);
    return !rest.empty() && rest.size() <= 2 &&
           rest.find_first_not_of("0123456789") == std::string_view::npos;
}

// One w:style as Styles needs it: its display name, the styleId it is based on, and the outline
// level its own pPr sets, if any.
struct Style {
    std::string name;
    std::string basedOn;
    std::optional<int> outline;
};

// Style table keyed by styleId. Without styles.xml, DocxToBook passes a null root, and an id that
// is not found is judged by the id itself.
class Styles {
public:
    explicit Styles(const xmlNode* root) {
        for (const xmlNode* style : ChildElements(root)) {
            if (!IsW(style, "style"))
                continue;
            Style entry;
            entry.name = Val(WChild(style, "name"));
            entry.basedOn = Val(WChild(style, "basedOn"));
            entry.outline = OutlineLevel(WChild(style, "pPr"));
            // When a styleId repeats, emplace keeps the first definition.
            styles_.emplace(Attribute(style, "styleId", "*"), std::move(entry));
        }
    }

    bool IsHeading(const std::string& id) const {
        std::string current = id;
        // Follows id, then its basedOn, then that style's basedOn, and so on. The first style
        // whose name looks like a heading makes it a heading, and the first style with an outline
        // level decides by that level. The walk ends at an empty basedOn or after kMaxStyleChain
        // steps.
        for (int step = 0; step < kMaxStyleChain && !current.empty(); ++step) {
            const auto found = styles_.find(current);
            // Only the starting id may be judged by its own text ("Heading1" without styles.xml).
            // A basedOn that names a missing style ends as not a heading.
            if (found == styles_.end())
                return step == 0 && IsHeadingName(id);
            if (IsHeadingName(found->second.name))
                return true;
            if (found->second.outline)
                return *found->second.outline < 9;
            current = found->second.basedOn;
        }
        return false;
    }

    // A contents entry's style: "TOC 1", "toc 2" (by name, or by id without styles.xml).
    bool IsContents(const std::string& id) const {
        // A known id is judged by its name and an unknown one by the id. Both "TOC 2" and "toc2"
        // start with "toc" after lowering.
        const auto found = styles_.find(id);
        const std::string name = AsciiLower(found == styles_.end() ? id : found->second.name);
        return name.starts_with("toc");
    }

private:
    std::unordered_map<std::string, Style> styles_;
};

// Walks the body in document order, adding to book_.text and book_.chapters. It holds references,
// so the styles, options and book must outlive it.
class Walker {
public:
    Walker(const Styles& styles, const ReadOptions& options, Book& book)
        : styles_(styles), options_(options), book_(book) {}

    // Checked before each block node, so the text can pass the limit by what the last paragraph
    // added before the walk stops.
    bool TooBig() const { return book_.text.size() > kMaxBookTextBytes; }

    // Block-level content: paragraphs, tables, content controls.
    void Blocks(const xmlNode* parent) {
        for (const xmlNode* node = parent->children; node != nullptr && !TooBig(); node = node->next) {
            if (IsW(node, "p")) {
                Paragraph(node);
            } else if (IsW(node, "tbl")) {
                // Each cell is a block container in its own right, so a table inside a cell is
                // walked through the same recursion.
                for (const xmlNode* row : ChildElements(node))
                    if (IsW(row, "tr"))
                        for (const xmlNode* cell : ChildElements(row))
                            if (IsW(cell, "tc"))
                                Blocks(cell);
            } else if (IsW(node, "sdt")) {
                // With skipContents set, a sdt from the contents gallery is dropped whole. Any
                // other sdt gives the blocks of its sdtContent.
                if (!(options_.skipContents && IsContentsBlock(node)))
                    if (const xmlNode* content = WChild(node, "sdtContent"))
                        Blocks(content);
            } else if (IsW(node, "customXml") || IsW(node, "ins") || IsW(node, "smartTag")) {
                // These wrappers hold blocks directly. w:del is not listed, so deleted blocks are
                // left out.
                Blocks(node);
            }
        }
    }

private:
    static bool IsContentsBlock(const xmlNode* sdt) {
        // The chain yields null at the first missing step (sdtPr, docPartObj, docPartGallery), and
        // then the sdt is not a contents block. The gallery value is matched as a case-blind
        // substring.
        const xmlNode* gallery = WChild(WChild(WChild(sdt, "sdtPr"), "docPartObj"), "docPartGallery");
        return gallery != nullptr && AsciiLower(Val(gallery)).find("table of contents") != std::string::npos;
    }

    void Paragraph(const xmlNode* p) {
        const xmlNode* pPr = WChild(p, "pPr");
        const std::string style = Val(WChild(pPr, "pStyle"));
        // A paragraph styled as a contents entry is dropped before its text is read.
        if (options_.skipContents && !style.empty() && styles_.IsContents(style))
            return;
        // The paragraph's own w:outlineLvl overrides its style. Level 9 turns a heading-styled
        // paragraph into body text, and level 0 makes a plain paragraph a chapter.
        bool heading = !style.empty() && styles_.IsHeading(style);
        if (const std::optional<int> level = OutlineLevel(pPr))
            heading = *level < 9;

        std::string text;
        Inline(p, text);
        // A character reference can put any control character into w:t.
        for (char& c : text)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F)
                c = ' ';
        // A heading becomes one line, with its breaks turned into spaces. Because title is already
        // trimmed and valid, Emit appends it unchanged, and the recorded offset is its first byte.
        // An empty title adds neither a chapter nor text.
        if (heading) {
            for (char& c : text)
                if (c == '\n')
                    c = ' ';
            const std::string title = ToValidUtf8(TrimSpace(text));
            if (!title.empty()) {
                book_.chapters.push_back({title, book_.text.size()});
                Emit(title);
            }
            return;
        }
        // Splits the text at each newline from w:br or w:cr. Example: "a\nb" emits "a" (end 1),
        // then "b" (end 3 after the clamp), and start 4 ends the loop. Text without a newline is a
        // single line.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            Emit(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
    }

    // Run-level content of a paragraph, in order.
    void Inline(const xmlNode* parent, std::string& text) {
        for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
            if (node->type != XML_ELEMENT_NODE)
                continue;
            if (IsW(node, "r")) {
                // A run whose rPr switches vanish on is hidden text and is skipped whole.
                if (IsOn(WChild(WChild(node, "rPr"), "vanish")))
                    continue;
                // Inside a run, newlines come only from br and cr; Paragraph splits on them later.
                for (const xmlNode* item = node->children; item != nullptr; item = item->next) {
                    if (IsW(item, "t"))
                        text += TextContent(item);
                    else if (IsW(item, "tab") || IsW(item, "ptab"))
                        text += ' ';
                    else if (IsW(item, "br") || IsW(item, "cr"))
                        text += '\n';
                    else if (IsW(item, "noBreakHyphen"))
                        text += '-';
                }
            } else if (IsW(node, "hyperlink") || IsW(node, "ins") || IsW(node, "smartTag") ||
                       IsW(node, "fldSimple") || IsW(node, "customXml") || IsW(node, "moveTo") ||
                       IsW(node, "dir") || IsW(node, "bdo")) {
                // These wrappers hold runs, so hyperlink text, inserted text and simple-field
                // results keep their place in reading order.
                Inline(node, text);
            } else if (IsW(node, "sdt")) {
                if (const xmlNode* content = WChild(node, "sdtContent"))
                    Inline(content, text);
            }
            // Everything else is left out: w:del, w:moveFrom, properties, drawings, and the runs'
            // w:instrText, w:delText and note or comment references are never taken above.
        }
    }

    // libxml2 hands out UTF-8; the check only guards what the text is promised to be.
    void Emit(std::string_view line) {
        // Every stored line is trimmed, non-empty and ends with a newline, so empty paragraphs
        // leave no blank lines.
        line = TrimSpace(line);
        if (line.empty())
            return;
        book_.text += ToValidUtf8(line);
        book_.text += '\n';
    }

    const Styles& styles_;
    const ReadOptions& options_;
    Book& book_;
};

// The parser's depth limit becomes TooDeep; any other parse failure is a damaged part.
BookError FromXml(XmlStatus status) {
    return status == XmlStatus::TooDeep ? BookError::TooDeep : BookError::Damaged;
}

// Only a refused inflation becomes Inflated; every other status becomes Damaged.
BookError FromZip(ZipReadStatus status) {
    return status == ZipReadStatus::Inflated ? BookError::Inflated : BookError::Damaged;
}

// A core.xml that fails to parse leaves title and author as they are. Only direct children of the
// root in the Dublin Core namespace are read. A later title or creator fills a field only while it
// is still empty.
void ReadCoreProperties(std::string_view bytes, Book& book) {
    const XmlParse core = XmlDocument::ParseXml(bytes);
    if (core.status != XmlStatus::Ok)
        return;
    for (const xmlNode* node : ChildElements(core.document.Root())) {
        if (NamespaceOf(node) != kDcNs)
            continue;
        if (LocalName(node) == "title" && book.title.empty())
            book.title = ToValidUtf8(CollapseWhitespace(TextContent(node)));
        else if (LocalName(node) == "creator" && book.author.empty())
            book.author = ToValidUtf8(CollapseWhitespace(TextContent(node)));
    }
}

BookResult Read(const std::string& path, const ReadOptions& options) {
    struct stat st {};
    // The size is checked from stat, so an oversized file is refused before the ZIP is opened.
    if (::stat(path.c_str(), &st) != 0)
        return BookResult::Refused(BookError::Unreadable, path + ": " + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBookFileBytes)
        return BookResult::Refused(BookError::TooBig, path);

    ZipOpen open = ZipPackage::Open(path);
    if (open.status != ZipOpenStatus::Ok)
        return BookResult::Refused(OpenRefusal(open.status), path);
    ZipPackage& package = *open.package;
    const ZipRead document = package.Read("word/document.xml");
    if (document.status == ZipReadStatus::Missing)
        return BookResult::Refused(BookError::Damaged, path + ": no word/document.xml");
    if (document.status != ZipReadStatus::Ok)
        return BookResult::Refused(FromZip(document.status), path + ": word/document.xml");
    // styles.xml is optional: Missing is accepted, while any other read failure refuses the book.
    const ZipRead styles = package.Read("word/styles.xml");
    if (styles.status != ZipReadStatus::Ok && styles.status != ZipReadStatus::Missing)
        return BookResult::Refused(FromZip(styles.status), path + ": word/styles.xml");

    BookResult result = DocxToBook(document.bytes, styles.bytes, options);
    // DocxToBook's details name the part but not the file, so the path is put in front here.
    if (!result.book) {
        result.detail = path + ": " + result.detail;
        return result;
    }
    // Metadata is read only for an accepted book. A missing or unreadable core.xml is not a
    // refusal.
    if (const ZipRead core = package.Read("docProps/core.xml"); core.status == ZipReadStatus::Ok)
        ReadCoreProperties(core.bytes, *result.book);
    return result;
}

}  // namespace

BookResult DocxToBook(std::string_view documentXml, std::string_view stylesXml, const ReadOptions& options) {
    try {
        const XmlParse document = XmlDocument::ParseXml(documentXml);
        if (document.status != XmlStatus::Ok)
            return BookResult::Refused(FromXml(document.status), "word/document.xml: " + document.error);
        const xmlNode* root = document.document.Root();
        const xmlNode* body = WChild(root, "body");
        // The root must be w:document, in either namespace, with a w:body child.
        if (!IsW(root, "document") || body == nullptr)
            return BookResult::Refused(BookError::Damaged, "word/document.xml has no w:document/w:body");

        XmlParse styleParse;
        if (!stylesXml.empty()) {
            styleParse = XmlDocument::ParseXml(stylesXml);
            if (styleParse.status != XmlStatus::Ok)
                return BookResult::Refused(FromXml(styleParse.status),
                                           "word/styles.xml: " + styleParse.error);
        }
        // Styles gets a root only from a parse that succeeded.
        const Styles styles(styleParse.status == XmlStatus::Ok ? styleParse.document.Root() : nullptr);

        Book book;
        Walker walker(styles, options, book);
        walker.Blocks(body);
        // Checked again because the walk stops partway once the text is too big. Such a book is
        // refused rather than returned cut short.
        if (walker.TooBig())
            return BookResult::Refused(BookError::TextTooBig);
        if (book.text.empty())
            return BookResult::Refused(BookError::NoText, "no text in word/document.xml");
        return BookResult::Of(std::move(book));
    } catch (const std::bad_alloc&) {
        return BookResult::Refused(BookError::TextTooBig, "out of memory");
    }
}

// Catches an allocation failure outside DocxToBook's own handler, such as while reading the ZIP,
// building a detail or reading core.xml, and reports it as Unreadable.
BookResult ReadDocx(const std::string& path, const ReadOptions& options) {
    try {
        return Read(path, options);
    } catch (const std::bad_alloc&) {
        return BookResult::Refused(BookError::Unreadable, path + ": out of memory");
    }
}

}  // namespace books
