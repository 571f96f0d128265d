// PDF books made here: Qt writes the pages and their text layer, an incremental update appended by
// hand adds what Qt cannot write (an outline, an author), and a hand-written file carries a password.

#include "books/pdf.h"
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QString>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One line to draw: its baseline y, in points at the writer's 72 dpi, and its UTF-8 text.
struct Drawn {
    int y;
    const char* text;
};
using DrawnPage = std::vector<Drawn>;

// Draws each page's lines at x 40 on A5 pages and sets a title for Qt to write. extra draws on the
// last page, after the text. The inner block destroys the painter, writer and buffer before the
// bytes are returned, and ending the painter is what finishes the PDF.
QByteArray WritePdf(const std::vector<DrawnPage>& pages, const std::function<void(QPainter&)>& extra = {}) {
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A5));
        writer.setResolution(72);
        writer.setTitle(QStringLiteral("Qt's own title"));
        QPainter painter(&writer);
        painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 12));
        for (std::size_t p = 0; p < pages.size(); ++p) {
            // The writer starts out on its first page, so newPage is called only between pages.
            if (p > 0)
                writer.newPage();
            for (const Drawn& line : pages[p])
                painter.drawText(40, line.y, QString::fromUtf8(line.text));
        }
        if (extra)
            extra(painter);
    }
    return bytes;
}

// An outline node to append: its title, a zero-based index into the document's page list, and its
// nested entries.
struct OutlineEntry {
    const char* title;
    int page;
    std::vector<OutlineEntry> children;
};

// Encodes text as a PDF hex string in UTF-16BE with a FEFF byte-order mark: "A" becomes
// <FEFF0041>. Each QChar is one UTF-16 code unit, so a character outside the BMP comes out as its
// surrogate pair.
QByteArray Utf16Hex(const char* text) {
    const QString string = QString::fromUtf8(text);
    QByteArray utf16;
    for (const QChar c : string) {
        utf16.append(static_cast<char>(c.unicode() >> 8));
        utf16.append(static_cast<char>(c.unicode() & 0xFF));
    }
    return "<FEFF" + utf16.toHex().toUpper() + ">";
}

// Returns a capture group of the first match in the PDF, read as Latin-1, converted to an int. A
// missing match is a non-fatal failure, and the empty capture then converts to 0.
int Captured(const QByteArray& pdf, const QString& pattern, int group = 1) {
    const QRegularExpressionMatch match =
        QRegularExpression(pattern).match(QString::fromLatin1(pdf), 0, QRegularExpression::NormalMatch);
    EXPECT_TRUE(match.hasMatch()) << pattern.toStdString();
    return match.captured(group).toInt();
}

// Appends an update with a new catalog that has the outline and a new information dictionary.
QByteArray WithOutline(QByteArray pdf, const std::vector<OutlineEntry>& outline, const char* title,
                       const char* author) {
    // Reads four things from Qt's output: the catalog's object number, the page tree it points to,
    // the trailer's /Size, which is the first free object number, and the offset of the last
    // cross-reference table, which the update chains back to with /Prev.
    const int catalog = Captured(pdf, QStringLiteral("(\\d+) 0 obj\\s*<<\\s*/Type /Catalog"));
    const int pagesObject = Captured(pdf, QStringLiteral("/Type /Catalog\\s*/Pages (\\d+) 0 R"));
    const int size = Captured(pdf, QStringLiteral("/Size (\\d+)"));
    // Anchored at the end of the file, so only the final startxref is matched.
    const int previous = Captured(pdf, QStringLiteral("startxref\\s*(\\d+)\\s*%%EOF\\s*$"));
    // Page objects in the order of the first /Kids array in the file, so that an entry's page
    // index can be turned into an object number.
    const QString kids = QRegularExpression(QStringLiteral("/Kids\\s*\\[([^\\]]*)\\]"))
                             .match(QString::fromLatin1(pdf))
                             .captured(1);
    std::vector<int> pageObjects;
    auto refs = QRegularExpression(QStringLiteral("(\\d+) 0 R")).globalMatch(kids);
    while (refs.hasNext())
        pageObjects.push_back(refs.next().captured(1).toInt());

    // New objects are numbered upward from the old /Size: the outline root first, then the
    // entries, then the information dictionary.
    int next = size;
    std::vector<std::pair<int, QByteArray>> objects;  // number, body
    const int outlinesObject = next++;
    // Numbers first, so that siblings can name each other.
    struct Placed {
        const OutlineEntry* entry;
        int number;
        int parent;
    };
    // Each call numbers every entry of one level before recursing, so each sibling's number is
    // known when /Prev and /Next are written. For the book's outline with /Size S: root S, the two
    // chapters S+1 and S+2, the section S+3, and the information dictionary S+4.
    std::function<std::vector<Placed>(const std::vector<OutlineEntry>&, int)> place =
        [&](const std::vector<OutlineEntry>& entries, int parent) {
            std::vector<Placed> placed;
            for (const OutlineEntry& entry : entries)
                placed.push_back({&entry, next++, parent});
            for (std::size_t i = 0; i < placed.size(); ++i) {
                const std::vector<Placed> children = place(placed[i].entry->children, placed[i].number);
                // Each entry names its parent and its page object, opened at top 595 (the A5
                // height in points) with the zoom left unchanged. pageObjects.at throws for a page
                // index past the last page.
                QByteArray body =
                    "<< /Title " + Utf16Hex(placed[i].entry->title) + " /Parent " +
                    QByteArray::number(parent) + " 0 R /Dest [" +
                    QByteArray::number(pageObjects.at(static_cast<std::size_t>(placed[i].entry->page))) +
                    " 0 R /XYZ 0 595 0]";
                if (i > 0)
                    body += " /Prev " + QByteArray::number(placed[i - 1].number) + " 0 R";
                if (i + 1 < placed.size())
                    body += " /Next " + QByteArray::number(placed[i + 1].number) + " 0 R";
                // Children are written before their parent, so their first and last numbers and
                // their count are known here.
                if (!children.empty())
                    body += " /First " + QByteArray::number(children.front().number) + " 0 R /Last " +
                            QByteArray::number(children.back().number) + " 0 R /Count " +
                            QByteArray::number(static_cast<int>(children.size()));
                objects.emplace_back(placed[i].number, body + " >>");
            }
            return placed;
        };
    const std::vector<Placed> top = place(outline, outlinesObject);
    // Needs at least one top-level entry, because top.front() and top.back() are read without a
    // check.
    objects.emplace_back(outlinesObject, "<< /Type /Outlines /First " +
                                             QByteArray::number(top.front().number) + " 0 R /Last " +
                                             QByteArray::number(top.back().number) + " 0 R /Count " +
                                             QByteArray::number(static_cast<int>(top.size())) + " >>");
    const int info = next++;
    objects.emplace_back(info, "<< /Title " + Utf16Hex(title) + " /Author " + Utf16Hex(author) + " >>");
    // The catalog is rewritten under its old number, so in the updated file it replaces Qt's
    // catalog. /PageMode /UseOutlines asks a viewer to show the outline on opening.
    objects.emplace_back(catalog, "<< /Type /Catalog /Pages " + QByteArray::number(pagesObject) +
                                      " 0 R /Outlines " + QByteArray::number(outlinesObject) +
                                      " 0 R /PageMode /UseOutlines >>");

    // Each appended object must start on a line of its own.
    if (!pdf.endsWith('\n'))
        pdf += '\n';
    // A sorted map, so the cross-reference subsections below come out in ascending order whatever
    // order the objects were built in.
    std::map<int, long long> offsets;
    for (const auto& [number, body] : objects) {
        offsets[number] = pdf.size();
        pdf += QByteArray::number(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    const long long xref = pdf.size();
    pdf += "xref\n";
    // One subsection per run of consecutive numbers.
    for (auto it = offsets.begin(); it != offsets.end();) {
        auto end = it;
        int count = 0;
        while (end != offsets.end() && end->first == it->first + count) {
            ++end;
            ++count;
        }
        pdf += QByteArray::number(it->first) + " " + QByteArray::number(count) + "\n";
        for (; it != end; ++it) {
            char entry[32];
            // Each entry is exactly 20 bytes: a ten-digit offset, generation 00000, n, then a
            // space and a newline.
            std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", it->second);
            pdf += entry;
        }
    }
    // /Size is one past the highest number now used. /Prev links to Qt's table so readers still
    // find the unchanged objects, and startxref points at the new table.
    pdf += "trailer\n<< /Size " + QByteArray::number(next) + " /Root " + QByteArray::number(catalog) +
           " 0 R /Info " + QByteArray::number(info) + " 0 R /Prev " + QByteArray::number(previous) +
           " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// A one-page PDF under the standard security handler (revision 2, RC4 with 40 bits), whose user
// password is "secret": poppler opens it only with that password.
QByteArray Rc4(const QByteArray& key, const QByteArray& data) {
    // Key schedule: the identity permutation is shuffled by the key bytes, with the key repeated
    // as often as needed. The same call both encrypts and decrypts.
    std::array<unsigned char, 256> s{};
    for (int i = 0; i < 256; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[static_cast<std::size_t>(i)] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
        std::swap(s[static_cast<std::size_t>(i)], s[static_cast<std::size_t>(j)]);
    }
    QByteArray out = data;
    // Each data byte is XORed with the next keystream byte, so the output has the same length as
    // the input.
    for (int n = 0, i = 0, j = 0; n < out.size(); ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[static_cast<std::size_t>(i)]) & 0xFF;
        std::swap(s[static_cast<std::size_t>(i)], s[static_cast<std::size_t>(j)]);
        out[n] = static_cast<char>(
            out[n] ^ s[(s[static_cast<std::size_t>(i)] + s[static_cast<std::size_t>(j)]) & 0xFF]);
    }
    return out;
}

// Returns the raw 16-byte digest, not its hex form.
QByteArray Md5(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// Builds an encrypted PDF by hand. It computes /O, then the file key, then /U, encrypts the one
// content stream with that stream's own key, and closes with a classic cross-reference table.
QByteArray PasswordProtectedPdf() {
    static const unsigned char kPadding[32] = {
        0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
        0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    const QByteArray padding(reinterpret_cast<const char*>(kPadding), 32);
    // Appends kPadding and keeps the first 32 bytes: "secret" keeps its 6 bytes, followed by the
    // first 26 of kPadding.
    auto padded = [&](const QByteArray& password) { return (password + padding).left(32); };
    const QByteArray id = QByteArray::fromHex("0123456789abcdef0123456789abcdef");
    // Written into the key input as four bytes, low byte first, which is the two's-complement form
    // of -44.
    const int permissions = -44;
    // /O is the padded user password, encrypted with the first 5 bytes of the MD5 of the padded
    // owner password.
    const QByteArray owner = Rc4(Md5(padded("owner")).left(5), padded("secret"));
    QByteArray p(4, '\0');
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((static_cast<unsigned>(permissions) >> (8 * i)) & 0xFF);
    // The 40-bit file key is the first 5 bytes of an MD5 over the padded user password, /O, the
    // permission bytes and the ID.
    const QByteArray key = Md5(padded("secret") + owner + p + id).left(5);
    // /U is kPadding encrypted with the file key. A reader that derives the same key from "secret"
    // decrypts /U back to kPadding and accepts the password.
    const QByteArray user = Rc4(key, padding);
    // Object 4's key: the file key, its number and generation.
    const QByteArray objectKey = Md5(key + QByteArray("\x04\x00\x00\x00\x00", 5)).left(10);
    const QByteArray content = Rc4(objectKey, "BT /F1 12 Tf 20 100 Td (Secret text) Tj ET");

    // Objects are numbered 1 to 6 in list order, which the fixed references rely on. The stream's
    // /Length is the encrypted length, which equals the plain length because RC4 keeps the size.
    std::vector<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Filter /Standard /V 1 /R 2 /O <" + owner.toHex() + "> /U <" + user.toHex() + "> /P " +
            QByteArray::number(permissions) + " >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    std::vector<long long> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(static_cast<int>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const long long xref = pdf.size();
    // Subsection 0 has 7 entries: the free entry for object 0, then objects 1 to 6.
    pdf += "xref\n0 " + QByteArray::number(static_cast<int>(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (const long long offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", offset);
        pdf += entry;
    }
    // /ID repeats the 16 bytes that went into the file key, and /Encrypt names object 6.
    pdf += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(objects.size() + 1)) +
           " /Root 1 0 R /Encrypt 6 0 R /ID [<" + id.toHex() + "> <" + id.toHex() + ">] >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

class BooksPdf : public testenv::TempEnvTest {
protected:
    // Writes the bytes under the test's temporary root and returns the path, since ReadPdf reads
    // from a path.
    std::string Save(const QByteArray& bytes, const char* name = "book.pdf") {
        const std::string path = env.Root() + "/" + name;
        testenv::WriteFile(path, bytes.toStdString());
        return path;
    }
};

// Two pages of a Chinese book: a running title on top, page numbers below, a chapter on each page,
// a section inside the second, and a paragraph that runs on from the first page to the second.
const std::vector<DrawnPage> kBook = {
    {{40, "山中岁月"},
     {90, "第一章 出发"},
     {130, "他们在清晨出发了，路上没有一个人，只有风"},
     {150, "吹过树林的声音。他们走了很久很久，一直走"},
     {170, "到中午才停下来休息。"},
     {190, "第二天他们又上路了，这一次走得比昨天更远"},
     {210, "也更快，很快就看见了远处的山，山上有一条"},
     {560, "- 1 -"}},
    {{40, "山中岁月"},
     {90, "小路一直通到山顶。"},
     {130, "第二章 山里"},
     {170, "山里的人都很热情，他们被请到一户人家里住"},
     {190, "了下来。"},
     {230, "山里的夜晚"},
     {270, "夜里很安静，只听得见远处的水声和风声，他"},
     {290, "们很快就睡着了。"},
     {560, "- 2 -"}},
};

TEST_F(BooksPdf, ReadsTextChaptersTitleAndAuthor) {
    // Chapter one points at page 0; chapter two points at page 1, with the section nested under
    // it.
    const QByteArray pdf =
        WithOutline(WritePdf(kBook), {{"第一章 出发", 0, {}}, {"第二章 山里", 1, {{"山里的夜晚", 1, {}}}}},
                    "山中岁月", "李明");
    const books::BookResult result = books::ReadPdf(Save(pdf), {});
    ASSERT_TRUE(result.book) << result.detail;
    const books::Book& book = *result.book;
    // The expected text drops the running title and the page numbers, joins each paragraph across
    // lines and pages, and puts each heading on a line of its own. Offsets are byte lengths of the
    // UTF-8 text before each heading.
    const std::string first = "第一章 出发\n";
    const std::string firstBody =
        "他们在清晨出发了，路上没有一个人，只有风吹过树林的声音。他们走了很久很久，一直走到中午才停下来休息。"
        "\n"
        "第二天他们又上路了，这一次走得比昨天更远也更快，很快就看见了远处的山，山上有一条小路一直通到山顶。"
        "\n";
    const std::string second = "第二章 山里\n";
    const std::string secondBody = "山里的人都很热情，他们被请到一户人家里住了下来。\n";
    const std::string night = "山里的夜晚\n";
    const std::string nightBody = "夜里很安静，只听得见远处的水声和风声，他们很快就睡着了。\n";
    EXPECT_EQ(book.text, first + firstBody + second + secondBody + night + nightBody);
    ASSERT_EQ(book.chapters.size(), 3u);
    EXPECT_EQ(book.chapters[0].title, "第一章 出发");
    EXPECT_EQ(book.chapters[0].offset, 0u);
    EXPECT_EQ(book.chapters[1].title, "第二章 山里");
    EXPECT_EQ(book.chapters[1].offset, (first + firstBody).size());
    EXPECT_EQ(book.chapters[2].title, "山里的夜晚");
    EXPECT_EQ(book.chapters[2].offset, (first + firstBody + second + secondBody).size());
    EXPECT_EQ(book.title, "山中岁月");
    EXPECT_EQ(book.author, "李明");
}

TEST_F(BooksPdf, WithoutOutlineLeavesChaptersToTheTextRules) {
    // Without an outline, the title falls back to the one Qt wrote and the author is empty; the
    // text still begins at the first heading, with the running title dropped.
    const books::BookResult result = books::ReadPdf(Save(WritePdf(kBook)), {});
    ASSERT_TRUE(result.book) << result.detail;
    EXPECT_TRUE(result.book->chapters.empty());
    EXPECT_TRUE(result.book->text.starts_with("第一章 出发\n他们在清晨出发了"));
    EXPECT_EQ(result.book->title, "Qt's own title");
    EXPECT_EQ(result.book->author, "");
}

// An outline entry for a title that appears in a contents list first: the heading alone on its
// line wins over the contents line that starts with it; a section number before a heading does not
// count; an entry found nowhere is left out.
TEST_F(BooksPdf, OutlineTitlesSkipAContentsPageAndMissingEntries) {
    const std::vector<DrawnPage> pages = {
        {{90, "目录"}, {130, "第一章 出发 ........ 2"}, {150, "第二章 山里 ........ 2"}},
        {{90, "第一章 出发"},
         {130, "天亮了。"},
         {170, "第二章 山里"},
         {210, "天黑了。"},
         {250, "2.1 夜里"},
         {290, "很安静。"}},
    };
    // The entry "附录" appears on no page, and the section's title appears only after a number.
    const QByteArray pdf = WithOutline(
        WritePdf(pages), {{"第一章 出发", 1, {}}, {"附录", 1, {}}, {"第二章 山里", 1, {{"夜里", 1, {}}}}},
        "书", "人");
    const books::BookResult result = books::ReadPdf(Save(pdf), {});
    ASSERT_TRUE(result.book) << result.detail;
    const std::string contents = "目录\n第一章 出发 ........ 2\n第二章 山里 ........ 2\n";
    const std::string first = "第一章 出发\n天亮了。\n";
    const std::string second = "第二章 山里\n天黑了。\n";
    EXPECT_EQ(result.book->text, contents + first + second + "2.1 夜里\n很安静。\n");
    // The section's offset is where its "2.1" line begins, and the unmatched entry gives no
    // chapter, so three chapters remain.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"第一章 出发", contents.size()},
        {"第二章 山里", (contents + first).size()},
        {"夜里", (contents + first + second).size()},
    };
    std::vector<std::pair<std::string, std::size_t>> chapters;
    for (const books::BookChapter& chapter : result.book->chapters)
        chapters.emplace_back(chapter.title, chapter.offset);
    EXPECT_EQ(chapters, expected);
}

TEST_F(BooksPdf, PasswordFixtureOpensWithItsPassword) {
    // Checks the hand-built fixture directly with poppler and its user password, apart from
    // ReadPdf, so that the password refusal below is not a fault in the fixture.
    const QByteArray pdf = PasswordProtectedPdf();
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), static_cast<int>(pdf.size()), "", "secret"));
    ASSERT_TRUE(document);
    ASSERT_FALSE(document->is_locked());
    std::unique_ptr<poppler::page> page(document->create_page(0));
    ASSERT_TRUE(page);
    const poppler::byte_array text = page->text().to_utf8();
    EXPECT_NE(std::string(text.begin(), text.end()).find("Secret text"), std::string::npos);
}

TEST_F(BooksPdf, Refusals) {
    // A plain grey image on an otherwise empty page gives a PDF with no text layer.
    QImage scan(300, 400, QImage::Format_RGB32);
    scan.fill(Qt::gray);
    const struct {
        const char* name;
        QByteArray bytes;
        books::BookError error;
    } cases[] = {
        {"password", PasswordProtectedPdf(), books::BookError::Password},
        {"image only", WritePdf({{}}, [&](QPainter& painter) { painter.drawImage(20, 20, scan); }),
         books::BookError::NoTextLayer},
        {"only a page number", WritePdf({{{560, "- 1 -"}}}), books::BookError::NoText},
        {"not a PDF", "%PDF-1.4\nnothing here\n", books::BookError::Damaged},
    };
    for (const auto& c : cases) {
        const books::BookResult result = books::ReadPdf(Save(c.bytes), {});
        EXPECT_FALSE(result.book) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name << ": " << result.detail;
    }
    // A path where no file exists.
    EXPECT_EQ(books::ReadPdf(env.Root() + "/missing.pdf", {}).error, books::BookError::Unreadable);
}

}  // namespace
