#pragma once
// EPUB 2 and 3 books. The reading order is the spine's (items marked linear="no" left out), each
// document made text by XHTML rules (xhtml_text.h) and joined to the next with a blank line.
// Chapters come from the book's contents: the EPUB 3 navigation document's toc nav, else the NCX.
// Entries are taken in document order, nested ones flattened; an entry maps to its document's
// start or to the element its #fragment names (the document's start when there is none such);
// entries outside the reading order, without a title, or not past the previous entry's offset
// are dropped. The contents are trusted when the documents their entries point into hold at
// least a quarter of the book's text; otherwise (a contents list of the front matter only, or
// none at all) the chapters are the documents' h1-h3 headings. A navigation document in the
// spine is the book's contents list: left out with ReadOptions::skipContents, else a chapter of
// its own titled kContentsTitle.
// Refusals: the zip layer's (NotZip, Damaged, Inflated), Drm when META-INF/encryption.xml encrypts
// anything but fonts (obfuscated fonts are legitimate) or rights.xml comes with encryption,
// NoPackage without container or package document, TooDeep, TextTooBig, and NoText.
// The parsing functions below take any bytes (the fuzz targets call them). Re-entrant.

#include "books/book.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace books {

BookResult ReadEpub(const std::string& path, const ReadOptions& options);

// A place in the archive: an entry's name and an optional fragment (decoded).
struct EpubTarget {
    std::string path;
    std::string fragment;
};

// An href from the document at documentPath, as an archive path: relative to that document's
// folder, percent-decoded, "." and ".." resolved. None for a URL with a scheme, or a path that
// climbs out of the archive. An empty path part ("#id") is the document itself.
std::optional<EpubTarget> ResolveHref(std::string_view documentPath, std::string_view href);

struct EpubManifestItem {
    std::string id;
    std::string path;  // resolved
    std::string mediaType;
    std::string properties;
};

struct EpubPackage {
    std::string title;
    std::string author;
    std::string language;
    std::vector<EpubManifestItem> manifest;
    std::vector<std::string> readingOrder;  // manifest ids of the linear spine items, in order
    std::string tocId;                      // the spine's toc attribute (the NCX)
    std::string coverId;                    // EPUB 2's <meta name="cover">

    const EpubManifestItem* Item(std::string_view id) const;
    // properties "nav"
    const EpubManifestItem* Nav() const;
    // The spine's toc, else the first item of the NCX media type.
    const EpubManifestItem* Ncx() const;
    // properties "cover-image", else the EPUB 2 cover meta's item.
    const EpubManifestItem* Cover() const;
};

enum class EpubParseStatus { Ok, Damaged, TooDeep };

struct EpubPackageParse {
    EpubParseStatus status = EpubParseStatus::Damaged;
    EpubPackage package;
    std::string error;
};

// The package document (OPF) at packagePath.
EpubPackageParse ParsePackageDocument(std::string_view bytes, std::string_view packagePath);

struct EpubTocEntry {
    std::string title;  // trimmed, whitespace collapsed, never empty
    EpubTarget target;
};

// The entries of the toc nav of the navigation document at navPath; none when it is unreadable.
std::vector<EpubTocEntry> ParseNavDocument(std::string_view bytes, std::string_view navPath);
// The navPoints of the NCX at ncxPath, nested ones flattened, in document order.
std::vector<EpubTocEntry> ParseNcx(std::string_view bytes, std::string_view ncxPath);

// The first rootfile's full-path in META-INF/container.xml; "" when there is none.
std::string ParseContainer(std::string_view bytes, EpubParseStatus& status);

}  // namespace books
