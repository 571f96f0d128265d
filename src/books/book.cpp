/*
 * Maps a file name's extension to a book format and gives each BookError a reason in English and
 * in Chinese. One table of nine extensions drives FormatOf, IsSupportedFileName and
 * SupportedExtensions, so an entry added there is recognised, accepted and listed together.
 * ExtensionOf normalises the name first: only the part after the last '/' counts, and the
 * extension is lower-cased before any comparison.
 */
#include "books/book.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace books {

namespace {

// Several extensions can map to one format. txt is listed so that IsSupportedFileName accepts it,
// though FormatOf would return Text for it anyway.
constexpr std::array<std::pair<std::string_view, Format>, 9> kExtensions = {{
    {"txt", Format::Text},
    {"epub", Format::Epub},
    {"docx", Format::Docx},
    {"pdf", Format::Pdf},
    {"html", Format::Html},
    {"htm", Format::Html},
    {"xhtml", Format::Html},
    {"md", Format::Markdown},
    {"markdown", Format::Markdown},
}};

// The name's extension in lower case; "" when it has none.
std::string ExtensionOf(std::string_view path) {
    // Only '/' separates folders here. Without this step, "v1.2/readme" would give the extension
    // "2/readme"; with it, the name is "readme" and there is no extension.
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A dot at the start of the name does not begin an extension: ".epub" gives "", which FormatOf
    // reads as Text and IsSupportedFileName refuses.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    std::string extension(name.substr(dot + 1));
    // The character passes through unsigned char because std::tolower is undefined for negative
    // values other than EOF, and bytes of UTF-8 names are negative as char. "Book.EPUB" gives
    // "epub".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace

Format FormatOf(std::string_view path) {
    const std::string extension = ExtensionOf(path);
    for (const auto& [known, format] : kExtensions)
        if (extension == known)
            return format;
    // Unknown and missing extensions read as plain text, so FormatOf("notes.rtf") is Text even
    // though IsSupportedFileName refuses that name.
    return Format::Text;
}

bool IsSupportedFileName(std::string_view path) {
    const std::string extension = ExtensionOf(path);
    return std::any_of(kExtensions.begin(), kExtensions.end(),
                       [&extension](const auto& known) { return known.first == extension; });
}

const std::vector<std::string_view>& SupportedExtensions() {
    // Built once, on the first call. The views point into the table's string literals, which last
    // for the whole run.
    static const std::vector<std::string_view> extensions = [] {
        std::vector<std::string_view> all;
        for (const auto& known : kExtensions)
            all.push_back(known.first);
        return all;
    }();
    return extensions;
}

// Each of the thirteen enumerators has a case; the return after the switch covers a value cast
// from outside the enum.
const char* BookErrorText(BookError error) {
    switch (error) {
        case BookError::None:
            return "no error";
        case BookError::Unreadable:
            return "cannot read the file";
        case BookError::TooBig:
            return "the book file is larger than 300 MiB";
        case BookError::TextTooBig:
            return "the book's text is larger than 10 MiB";
        case BookError::NotZip:
            return "not a ZIP package";
        case BookError::Damaged:
            return "the file is damaged";
        case BookError::NoPackage:
            return "the EPUB has no package document";
        case BookError::Drm:
            return "the book is protected by DRM";
        case BookError::Inflated:
            return "the book inflates past 64 MiB per entry or 512 MiB in all";
        case BookError::TooDeep:
            return "the book nests elements deeper than 256";
        case BookError::NoText:
            return "the book has no text to read";
        case BookError::NoTextLayer:
            return "the PDF has no text layer (a scan?)";
        case BookError::Password:
            return "the PDF is password-protected";
    }
    // Reached only for a value that is not one of the enumerators.
    return "";
}

const wchar_t* BookErrorTextZh(BookError error) {
    switch (error) {
        case BookError::None:
            // None gives an empty text here, whereas the English version returns "no error".
            return L"";
        case BookError::Unreadable:
            return L"无法读取文件";
        case BookError::TooBig:
            return L"电子书文件超过 300 MiB";
        case BookError::TextTooBig:
            return L"书中的文字超过 10 MiB";
        case BookError::NotZip:
            return L"文件不是有效的压缩包，可能已损坏或不是这种格式";
        case BookError::Damaged:
            return L"文件已损坏，无法读取";
        case BookError::NoPackage:
            return L"电子书缺少内容清单（package document），无法读取";
        case BookError::Drm:
            return L"受 DRM 保护的电子书无法朗读";
        case BookError::Inflated:
            return L"电子书解压后过大（单个条目超过 64 MiB 或合计超过 512 MiB），可能是恶意文件";
        case BookError::TooDeep:
            return L"文件的嵌套层次超过 256 层，无法读取";
        case BookError::NoText:
            return L"书中没有可朗读的文字";
        case BookError::NoTextLayer:
            return L"这个 PDF 没有文字层（可能是扫描件），无法朗读";
        case BookError::Password:
            return L"PDF 有密码保护";
    }
    return L"";
}

}  // namespace books
