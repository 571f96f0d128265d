/*
 * Reads an EPUB into a Book. ReadEpub opens the ZIP through Archive, which retries names without
 * regard to letter case, and refuses protected books found through META-INF/encryption.xml and
 * rights.xml. It follows container.xml to the package document, and ParsePackageDocument collects
 * the metadata, the manifest and the linear spine. Each spine document is converted by XhtmlToText
 * and appended to one text, after a blank line, with a Span in Joined recording its offset, size
 * and anchors. Chapters come from the nav document or else the NCX, resolved through ResolveHref
 * and Joined::Offset; when those entries cover under a quarter of the text, the documents' own
 * headings replace them, and Rising puts everything in strict order.
 */
#include "books/epub.h"

#include "books/doc_support.h"
#include "books/xhtml_text.h"
#include "books/xml_document.h"
#include "books/zip_package.h"
#include "core/logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace books {

namespace {

constexpr char kDcNs[] = "http://purl.org/dc/elements/1.1/";
constexpr char kNcxType[] = "application/x-dtbncx+xml";

// Drops only ASCII space, tab, CR and LF, unlike TrimSpace, and returns an owned string. Text that
// is all whitespace gives an empty string.
std::string Trim(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return {};
    return std::string(text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1));
}

// Dublin Core elements; a package that forgot to declare the prefix still names them "dc:...".
bool IsDc(const xmlNode* node, std::string_view local) {
    // The fallback matches an element with no namespace whose name carries the prefix: "dc:title"
    // is compared as "title" after its first three characters.
    return IsElement(node, kDcNs, local) ||
           (node != nullptr && node->type == XML_ELEMENT_NODE && LocalName(node).starts_with("dc:") &&
            LocalName(node).substr(3) == local);
}

EpubParseStatus StatusOf(XmlStatus status) {
    // Malformed, and any value not listed, ends as Damaged.
    switch (status) {
        case XmlStatus::Ok:
            return EpubParseStatus::Ok;
        case XmlStatus::TooDeep:
            return EpubParseStatus::TooDeep;
        case XmlStatus::Malformed:
            break;
    }
    return EpubParseStatus::Damaged;
}

// Searches in ForEachElement's order for an element with this local name in any namespace. The
// callback answers false once a match is held.
xmlNode* FirstElement(xmlNode* root, std::string_view local) {
    xmlNode* found = nullptr;
    ForEachElement(root, [&](xmlNode* node) {
        if (IsElement(node, local))
            found = node;
        return found == nullptr;
    });
    return found;
}

}  // namespace

std::optional<EpubTarget> ResolveHref(std::string_view documentPath, std::string_view href) {
    // Backslashes are treated as slashes.
    std::string value = Trim(href);
    std::replace(value.begin(), value.end(), '\\', '/');
    EpubTarget target;
    // The fragment is split off and percent-decoded on its own. Any query is then dropped, because
    // targets are matched by path and fragment only.
    const std::size_t hash = value.find('#');
    if (hash != std::string::npos) {
        target.fragment = PercentDecode(std::string_view(value).substr(hash + 1));
        value.resize(hash);
    }
    if (const std::size_t query = value.find('?'); query != std::string::npos)
        value.resize(query);
    // A colon before any slash marks a URI scheme. "mailto:x" has no slash and is refused, while
    // "a/b:c" has its colon after a slash and stays a path.
    const std::size_t colon = value.find(':');
    if (colon != std::string::npos && value.find('/') > colon)
        return std::nullopt;  // http:, mailto:, data: ...
    const std::string decoded = PercentDecode(value);
    std::string combined;
    // An empty path ("#note") targets the document itself. A relative path is joined to the
    // document's directory, and one with a leading slash starts at the archive root.
    if (decoded.empty()) {
        combined = std::string(documentPath);  // the document itself
    } else if (decoded.front() != '/') {
        const std::size_t slash = documentPath.rfind('/');
        if (slash != std::string_view::npos)
            combined = std::string(documentPath.substr(0, slash + 1));
    }
    combined += decoded;
    // Normalises the segments. Example: "OEBPS/text/ch1.xhtml" with "../img/a.png" gives segments
    // OEBPS, text, then a pop, then img and a.png, so OEBPS/img/a.png. A ".." past the root, or
    // nothing left at all, gives nullopt.
    std::vector<std::string> segments;
    std::size_t start = 0;
    // start ends one past the last byte, so the final segment is read. Empty segments from "//" or
    // a trailing slash are skipped.
    while (start <= combined.size()) {
        const std::size_t end = std::min(combined.find('/', start), combined.size());
        const std::string segment = combined.substr(start, end - start);
        if (segment == "..") {
            if (segments.empty())
                return std::nullopt;  // out of the archive
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    if (segments.empty())
        return std::nullopt;
    for (const std::string& segment : segments)
        target.path += (target.path.empty() ? "" : "/") + segment;
    return target;
}

const EpubManifestItem* EpubPackage::Item(std::string_view id) const {
    const auto found = byId.find(std::string(id));
    // The stored index is checked against manifest's size before it is used.
    return found == byId.end() || found->second >= manifest.size() ? nullptr : &manifest[found->second];
}

const EpubManifestItem* EpubPackage::Nav() const {
    // The first manifest item whose properties hold the nav token.
    for (const EpubManifestItem& item : manifest)
        if (HasToken(item.properties, "nav"))
            return &item;
    return nullptr;
}

const EpubManifestItem* EpubPackage::Ncx() const {
    // The spine's toc id wins. When it is empty or names no manifest item, the first item with the
    // NCX media type, in any letter case, is used.
    if (const EpubManifestItem* toc = tocId.empty() ? nullptr : Item(tocId))
        return toc;
    for (const EpubManifestItem& item : manifest)
        if (AsciiLower(item.mediaType) == kNcxType)
            return &item;
    return nullptr;
}

const EpubManifestItem* EpubPackage::Cover() const {
    // An item with the cover-image property wins over the item named by meta name="cover".
    for (const EpubManifestItem& item : manifest)
        if (HasToken(item.properties, "cover-image"))
            return &item;
    return coverId.empty() ? nullptr : Item(coverId);
}

// status reports the parse. A well-formed container without a rootfile full-path returns an empty
// path with Ok, and ReadEpub then turns that into NoPackage, because ResolveHref("", "") is
// nullopt.
std::string ParseContainer(std::string_view bytes, EpubParseStatus& status) {
    const XmlParse xml = XmlDocument::ParseXml(bytes);
    status = StatusOf(xml.status);
    if (xml.status != XmlStatus::Ok)
        return {};
    return Trim(Attribute(FirstElement(xml.document.Root(), "rootfile"), "full-path"));
}

EpubPackageParse ParsePackageDocument(std::string_view bytes, std::string_view packagePath) {
    EpubPackageParse result;
    const XmlParse xml = XmlDocument::ParseXml(bytes);
    result.status = StatusOf(xml.status);
    result.error = xml.error;
    if (xml.status != XmlStatus::Ok)
        return result;
    EpubPackage& package = result.package;
    xmlNode* root = xml.document.Root();

    struct Creator {
        std::string name;
        std::string role;
        std::string id;
    };
    // Creators are held until all the metadata is seen, because a role can arrive later in a meta
    // that refines the creator's id.
    std::vector<Creator> creators;
    std::unordered_map<std::string, std::string> roles;  // EPUB 3: <meta refines="#id" property="role">
    ForEachElement(FirstElement(root, "metadata"), [&](xmlNode* node) {
        // Title and language keep the first value that is not empty after collapsing whitespace.
        if (IsDc(node, "title") && package.title.empty()) {
            package.title = CollapseWhitespace(TextContent(node));
        } else if (IsDc(node, "creator")) {
            Creator creator{CollapseWhitespace(TextContent(node)), Trim(Attribute(node, "role", "*")),
                            Trim(Attribute(node, "id"))};
            if (!creator.name.empty())
                creators.push_back(std::move(creator));
        } else if (IsDc(node, "language") && package.language.empty()) {
            package.language = CollapseWhitespace(TextContent(node));
        } else if (IsElement(node, "meta")) {
            // A later meta name="cover" overwrites an earlier one.
            if (Attribute(node, "name") == "cover")
                package.coverId = Trim(Attribute(node, "content"));
            const std::string refines = Trim(Attribute(node, "refines"));
            if (refines.starts_with("#") && Attribute(node, "property") == "role")
                roles[refines.substr(1)] = CollapseWhitespace(TextContent(node));
        }
    });
    // A role attribute on the creator beats a refining meta. The author is the first creator with
    // role "aut", and failing that the first creator of any role.
    for (Creator& creator : creators)
        if (creator.role.empty() && !creator.id.empty() && roles.count(creator.id) != 0)
            creator.role = roles[creator.id];
    const auto author =
        std::find_if(creators.begin(), creators.end(), [](const Creator& c) { return c.role == "aut"; });
    if (author != creators.end())
        package.author = author->name;
    else if (!creators.empty())
        package.author = creators.front().name;

    // An item is dropped when it has no id, when its href does not resolve inside the archive, or
    // when it points at the package document itself. For a repeated id, byId keeps the first
    // index, while manifest keeps both items.
    ForEachElement(FirstElement(root, "manifest"), [&](xmlNode* node) {
        if (!IsElement(node, "item"))
            return;
        const std::optional<EpubTarget> target = ResolveHref(packagePath, Attribute(node, "href"));
        const std::string id = Trim(Attribute(node, "id"));
        if (!target || id.empty() || target->path == packagePath)
            return;
        package.byId.emplace(id, package.manifest.size());
        package.manifest.push_back(
            {id, target->path, Trim(Attribute(node, "media-type")), Attribute(node, "properties")});
    });
    xmlNode* spine = FirstElement(root, "spine");
    package.tocId = Trim(Attribute(spine, "toc"));
    // Entries with linear="no" stay out of readingOrder. idrefs are kept unresolved, and ReadEpub
    // skips any that has no manifest item.
    for (xmlNode* itemref : ChildElements(spine))
        if (IsElement(itemref, "itemref") && Trim(Attribute(itemref, "linear")) != "no")
            if (std::string idref = Trim(Attribute(itemref, "idref")); !idref.empty())
                package.readingOrder.push_back(std::move(idref));
    return result;
}

std::vector<EpubTocEntry> ParseNavDocument(std::string_view bytes, std::string_view navPath) {
    std::vector<EpubTocEntry> entries;
    // Parsed as XHTML with ParseXhtml, unlike the package files. Unparseable bytes give no
    // entries.
    const XmlParse parse = ParseXhtml(bytes);
    if (parse.status != XmlStatus::Ok)
        return entries;
    xmlNode* toc = nullptr;
    ForEachElement(parse.document.Root(), [&](xmlNode* node) {
        // The toc == nullptr guard keeps the first nav marked as a table of contents by epub:type
        // or by role doc-toc.
        if (toc == nullptr && IsElement(node, "nav") &&
            (HasToken(EpubType(node), "toc") || HasToken(Attribute(node, "role"), "doc-toc")))
            toc = node;
    });
    // Every a with an href at any depth inside that nav gives one entry, in document order. It is
    // titled by its text, or else by its title attribute, and an entry without a title or without
    // a resolvable target is dropped.
    ForEachElement(toc, [&](xmlNode* node) {
        if (!IsElement(node, "a") || !HasAttribute(node, "href"))
            return;
        std::string title = CollapseWhitespace(TextContent(node));
        if (title.empty())
            title = CollapseWhitespace(Attribute(node, "title"));
        std::optional<EpubTarget> target = ResolveHref(navPath, Attribute(node, "href"));
        if (target && !title.empty())
            entries.push_back({std::move(title), std::move(*target)});
    });
    return entries;
}

std::vector<EpubTocEntry> ParseNcx(std::string_view bytes, std::string_view ncxPath) {
    std::vector<EpubTocEntry> entries;
    const XmlParse parse = XmlDocument::ParseXml(bytes);
    if (parse.status != XmlStatus::Ok)
        return entries;
    // Every navPoint at any depth under navMap, nested ones included, in document order. The label
    // comes from navLabel/text and the target from content's src, resolved against the NCX's own
    // path.
    ForEachElement(FirstElement(parse.document.Root(), "navMap"), [&](xmlNode* node) {
        if (!IsElement(node, "navPoint"))
            return;
        std::string title =
            CollapseWhitespace(TextContent(FirstChildElement(FirstChildElement(node, "navLabel"), "text")));
        std::optional<EpubTarget> target =
            ResolveHref(ncxPath, Attribute(FirstChildElement(node, "content"), "src"));
        if (target && !title.empty())
            entries.push_back({std::move(title), std::move(*target)});
    });
    return entries;
}

namespace {

// The archive as the reader uses it: refusals kept, names matched without letter case when an
// href's case differs from the entry's, as packers on case-blind systems leave them.
class Archive {
public:
    explicit Archive(ZipPackage& zip) : zip_(zip) {}

    ZipRead Read(const std::string& name) {
        // The exact name is tried first. Only on Missing is an index of lower-cased names built,
        // once, on first need; for names that collide when lowered, emplace keeps the first. With
        // no case-blind match, the original Missing result is returned.
        ZipRead read = zip_.Read(name);
        if (read.status != ZipReadStatus::Missing)
            return read;
        if (lowerNames_.empty())
            for (const std::string& entry : zip_.Names())
                lowerNames_.emplace(AsciiLower(entry), entry);
        const auto found = lowerNames_.find(AsciiLower(name));
        return found == lowerNames_.end() ? read : zip_.Read(found->second);
    }
    // Contains matches the exact name only; it uses no case-blind fallback.
    bool Contains(const std::string& name) const { return zip_.Contains(name); }

private:
    ZipPackage& zip_;
    std::unordered_map<std::string, std::string> lowerNames_;
};

BookError ErrorOf(ZipReadStatus status) {
    // Missing becomes NoPackage and Inflated stays Inflated. Damaged and Ok both end as Damaged.
    switch (status) {
        case ZipReadStatus::Inflated:
            return BookError::Inflated;
        case ZipReadStatus::Missing:
            return BookError::NoPackage;
        case ZipReadStatus::Damaged:
        case ZipReadStatus::Ok:
            break;
    }
    return BookError::Damaged;
}

BookError ErrorOf(EpubParseStatus status) {
    return status == EpubParseStatus::TooDeep ? BookError::TooDeep : BookError::Damaged;
}

bool IsFontPath(std::string_view path) {
    // Judged by the file extension alone, in any letter case.
    const std::string lower = AsciiLower(path);
    for (const char* extension : {".ttf", ".otf", ".woff", ".woff2"})
        if (lower.ends_with(extension))
            return true;
    return false;
}

struct Encryption {
    bool any = false;                // some EncryptedData at all
    std::vector<std::string> paths;  // encrypted with a real cipher, not (by name) a font
};

// What META-INF/encryption.xml encrypts beyond obfuscated fonts.
std::optional<Encryption> ReadEncryption(std::string_view bytes) {
    const XmlParse xml = XmlDocument::ParseXml(bytes);
    if (xml.status != XmlStatus::Ok)
        return std::nullopt;
    Encryption encryption;
    ForEachElement(xml.document.Root(), [&](xmlNode* node) {
        if (!IsElement(node, "EncryptedData"))
            return;
        encryption.any = true;
        const std::string algorithm = Trim(Attribute(FirstElement(node, "EncryptionMethod"), "Algorithm"));
        const std::string uri = Attribute(FirstElement(node, "CipherReference"), "URI");
        if (algorithm == "http://www.idpf.org/2008/embedding" ||
            algorithm == "http://ns.adobe.com/pdf/enc#RC")
            return;
        const std::optional<EpubTarget> target = ResolveHref("", uri);
        const std::string path = target ? target->path : uri;
        if (!IsFontPath(path))
            encryption.paths.push_back(path);
    });
    return encryption;
}

bool IsDocumentType(std::string_view mediaType) {
    // A missing media type counts as a document, so such a spine item is still read.
    const std::string type = AsciiLower(mediaType);
    return type == "application/xhtml+xml" || type == "text/html" || type == "application/xml" ||
           type.empty();
}

// One spine document's place in the joined text.
struct Span {
    std::string path;
    std::size_t start = std::string::npos;  // npos: the document gave no text
    std::size_t size = 0;
    std::unordered_map<std::string, std::size_t> anchors;  // local offsets
    bool contents = false;
};

// The joined spine text. Each document has a Span, found through byPath, and headings holds each
// document's headings shifted to offsets in the joined text.
class Joined {
public:
    // Offset of the start of span i's text, or where the text goes on after it when it has none.
    std::size_t Start(std::size_t i) const {
        // Example: if span 2 gave no text, Start(2) is span 3's start, or the text's size when no
        // later span has text.
        for (; i < spans.size(); ++i)
            if (spans[i].start != std::string::npos)
                return spans[i].start;
        return text.size();
    }
    // A path outside the spine gives nullopt. A known anchor inside the span's text maps to start
    // plus its local offset: start 500 with an anchor at 120 in 300 bytes gives 620. An anchor at
    // or past the end maps to the next document's text, and an unknown or empty fragment maps to
    // the document's start.
    std::optional<std::size_t> Offset(const EpubTarget& target) const {
        const auto found = byPath.find(target.path);
        if (found == byPath.end())
            return std::nullopt;
        const std::size_t i = found->second;
        const Span& span = spans[i];
        if (!target.fragment.empty()) {
            const auto anchor = span.anchors.find(target.fragment);
            if (anchor != span.anchors.end() && span.start != std::string::npos && anchor->second < span.size)
                return span.start + anchor->second;
            if (anchor != span.anchors.end())
                return Start(i + 1);  // nothing follows the element in its document
        }
        return Start(i);
    }

    std::string text;
    std::vector<Span> spans;
    std::unordered_map<std::string, std::size_t> byPath;
    std::vector<BookChapter> headings;
};

// Chapters in text order, each past the one before and inside the text.
std::vector<BookChapter> Rising(std::vector<BookChapter> chapters, std::size_t textSize) {
    // The stable sort keeps the earlier entry first among equal offsets, and only that one
    // survives. Offsets 30, 10, 30 and 900 with a text size of 500 give 10 and 30.
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const BookChapter& a, const BookChapter& b) { return a.offset < b.offset; });
    std::vector<BookChapter> rising;
    for (BookChapter& chapter : chapters)
        if (chapter.offset < textSize && (rising.empty() || chapter.offset > rising.back().offset))
            rising.push_back(std::move(chapter));
    return rising;
}

}  // namespace

BookResult ReadEpub(const std::string& path, const ReadOptions& options) {
    struct stat info {};
    // The size is checked from stat before the ZIP is opened.
    if (stat(path.c_str(), &info) != 0)
        return BookResult::Refused(BookError::Unreadable, path);
    if (static_cast<std::uint64_t>(info.st_size) > kMaxBookFileBytes)
        return BookResult::Refused(BookError::TooBig, path);
    ZipOpen open = ZipPackage::Open(path);
    if (open.status != ZipOpenStatus::Ok)
        return BookResult::Refused(OpenRefusal(open.status), path);
    Archive archive(*open.package);

    // Protection first: a protected book's documents would read as noise.
    Encryption encryption;
    if (archive.Contains("META-INF/encryption.xml")) {
        const ZipRead read = archive.Read("META-INF/encryption.xml");
        if (read.status != ZipReadStatus::Ok)
            return BookResult::Refused(ErrorOf(read.status), "META-INF/encryption.xml");
        std::optional<Encryption> listed = ReadEncryption(read.bytes);
        if (!listed)
            return BookResult::Refused(BookError::Damaged, "META-INF/encryption.xml is not well-formed");
        encryption = std::move(*listed);
        // With rights.xml present, any EncryptedData refuses the book, even one the algorithm
        // check skipped.
        if (encryption.any && archive.Contains("META-INF/rights.xml"))
            return BookResult::Refused(BookError::Drm, "rights.xml with encrypted content");
    }

    const ZipRead container = archive.Read("META-INF/container.xml");
    if (container.status != ZipReadStatus::Ok) {
        // A book that lists encrypted non-font paths is reported as Drm in preference to the
        // container's read error.
        if (!encryption.paths.empty())
            return BookResult::Refused(BookError::Drm, encryption.paths.front());
        return BookResult::Refused(ErrorOf(container.status), "META-INF/container.xml");
    }
    EpubParseStatus status = EpubParseStatus::Ok;
    const std::string packagePath = ParseContainer(container.bytes, status);
    if (status != EpubParseStatus::Ok)
        return BookResult::Refused(ErrorOf(status), "META-INF/container.xml");
    // The rootfile path is resolved from the archive root. An empty path, or one that escapes the
    // archive, gives NoPackage.
    const std::optional<EpubTarget> packageTarget = ResolveHref("", packagePath);
    if (!packageTarget)
        return BookResult::Refused(BookError::NoPackage, "no rootfile in META-INF/container.xml");
    const ZipRead opf = archive.Read(packageTarget->path);
    if (opf.status != ZipReadStatus::Ok)
        return BookResult::Refused(ErrorOf(opf.status), packageTarget->path);
    EpubPackageParse parsed = ParsePackageDocument(opf.bytes, packageTarget->path);
    if (parsed.status != EpubParseStatus::Ok)
        return BookResult::Refused(ErrorOf(parsed.status), packageTarget->path + ": " + parsed.error);
    const EpubPackage& package = parsed.package;

    std::unordered_map<std::string, const EpubManifestItem*> byPath;
    for (const EpubManifestItem& item : package.manifest)
        byPath.emplace(item.path, &item);
    // An encrypted path passes only when its manifest media type contains "font" or "opentype". A
    // path that is not in the manifest has no type and refuses the book.
    for (const std::string& encrypted : encryption.paths) {
        const auto item = byPath.find(encrypted);
        const std::string type = item == byPath.end() ? std::string() : AsciiLower(item->second->mediaType);
        if (type.find("font") == std::string::npos && type.find("opentype") == std::string::npos)
            return BookResult::Refused(BookError::Drm, encrypted);
    }

    const EpubManifestItem* nav = package.Nav();
    Joined joined;
    for (const std::string& id : package.readingOrder) {
        const EpubManifestItem* item = package.Item(id);
        // Skips ids with no manifest item, non-document types, and a path already read because the
        // spine lists it twice, so each path gets one Span.
        if (item == nullptr || !IsDocumentType(item->mediaType) || joined.byPath.count(item->path) != 0)
            continue;
        // The nav read as part of the spine is marked so that it becomes a Contents chapter later.
        // With skipContents it is left out altogether.
        const bool contents = item == nav;
        if (contents && options.skipContents)
            continue;
        const ZipRead read = archive.Read(item->path);
        // A missing or unparseable document is logged and skipped. TooDeep, and any read failure
        // other than Missing, refuses the whole book.
        if (read.status == ZipReadStatus::Missing) {
            Log(Warning, "Epub", "spine document %s is missing", item->path.c_str());
            continue;
        }
        if (read.status != ZipReadStatus::Ok)
            return BookResult::Refused(ErrorOf(read.status), item->path);
        XhtmlResult document = XhtmlToText(read.bytes);
        if (document.status == XmlStatus::TooDeep)
            return BookResult::Refused(BookError::TooDeep, item->path);
        if (document.status != XmlStatus::Ok) {
            Log(Warning, "Epub", "spine document %s unreadable: %s", item->path.c_str(),
                document.error.c_str());
            continue;
        }
        // A document without text still gets a Span, with start npos, so a toc entry pointing at
        // it resolves to the next text through Joined::Start.
        Span span;
        span.path = item->path;
        span.contents = contents;
        span.size = document.content.text.size();
        span.anchors = std::move(document.content.anchors);
        if (span.size > 0) {
            // start is taken after the blank-line separator, so it points at the document's first
            // byte.
            if (!joined.text.empty())
                joined.text += "\n\n";
            span.start = joined.text.size();
            joined.text += document.content.text;
            // Checked after each append, so an oversized book is refused rather than cut short.
            if (joined.text.size() > kMaxBookTextBytes)
                return BookResult::Refused(BookError::TextTooBig);
            for (XhtmlHeading& heading : document.content.headings)
                joined.headings.push_back({std::move(heading.title), span.start + heading.offset});
        }
        joined.byPath.emplace(span.path, joined.spans.size());
        joined.spans.push_back(std::move(span));
    }
    if (joined.text.empty())
        return BookResult::Refused(BookError::NoText);

    std::vector<EpubTocEntry> toc;
    if (nav != nullptr) {
        const ZipRead read = archive.Read(nav->path);
        if (read.status == ZipReadStatus::Ok)
            toc = ParseNavDocument(read.bytes, nav->path);
    }
    // The NCX is read only when the nav gave no entries or there is no nav. A toc file that cannot
    // be read just leaves no entries.
    if (const EpubManifestItem* ncx = package.Ncx(); toc.empty() && ncx != nullptr) {
        const ZipRead read = archive.Read(ncx->path);
        if (read.status == ZipReadStatus::Ok)
            toc = ParseNcx(read.bytes, ncx->path);
    }
    std::vector<BookChapter> chapters;
    std::unordered_set<std::string> pointed;
    for (EpubTocEntry& entry : toc) {
        const std::optional<std::size_t> offset = joined.Offset(entry.target);
        // Entries are taken in toc order. One is dropped when it is outside the spine, lands at or
        // past the end of the text, or does not move past the previous chapter, so the chapters
        // rise.
        if (!offset || *offset >= joined.text.size() ||
            (!chapters.empty() && *offset <= chapters.back().offset))
            continue;
        pointed.insert(entry.target.path);
        chapters.push_back({std::move(entry.title), *offset});
    }
    std::size_t pointedBytes = 0;
    // Counts each document reached by an accepted entry once. Example: documents of 100 and 200
    // bytes in a 2000-byte text give 300, and 300 * 4 = 1200 is below 2000, so the documents'
    // headings replace the toc.
    for (const std::string& document : pointed)
        pointedBytes += joined.spans[joined.byPath.at(document)].size;
    if (pointedBytes * 4 < joined.text.size())
        chapters = std::move(joined.headings);
    // Each nav that gave text gets a Contents chapter at its start, whichever source the other
    // chapters came from. Because these are appended last, the stable sort in Rising lets an
    // earlier chapter at the same offset win.
    for (std::size_t i = 0; i < joined.spans.size(); ++i)
        if (joined.spans[i].contents && joined.spans[i].start != std::string::npos)
            chapters.push_back({kContentsTitle, joined.spans[i].start});

    Book book;
    book.chapters = Rising(std::move(chapters), joined.text.size());
    book.text = std::move(joined.text);
    book.title = package.title;
    book.author = package.author;
    book.language = package.language;
    // The cover is optional. An unreadable or empty image is logged, and the book is still
    // returned without it.
    if (const EpubManifestItem* cover = package.Cover()) {
        ZipRead read = archive.Read(cover->path);
        if (read.status == ZipReadStatus::Ok && !read.bytes.empty()) {
            book.cover = std::move(read.bytes);
            book.coverType = cover->mediaType;
        } else {
            Log(Warning, "Epub", "cover %s unreadable (%d)", cover->path.c_str(),
                static_cast<int>(read.status));
        }
    }
    return BookResult::Of(std::move(book));
}

}  // namespace books
