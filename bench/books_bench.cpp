// How long a book takes to read, from its file to text and chapters (milliseconds, median of 5):
//   - an EPUB of about 2 MB with 120 chapters (made here);
//   - a PDF of 300 pages with a running header and page numbers (made here with Qt's PDF writer);
//   - a 10 MiB TXT novel with chapter headings and a contents list;
// each read alone (the book's reader, or the plain text's read and decode) and on the whole road
// to pieces (copy into the job folder, read, chapters, cut).
// Run: build/bench/books_bench

#include "books/read_book.h"
#include "books/zip_fixture.h"
#include "core/paths.h"
#include "platform/file_ops.h"
#include "speech/job_text.h"
#include "speech/text_loader.h"
#include "support/test_env.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the callable `runs` times, timing each call alone with the steady clock in milliseconds,
// then sorts the times and returns the middle one. With 5 runs that is the third fastest, so one
// slow outlier at either end does not move the figure. `runs` must be at least one.
double MedianMs(int runs, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Sentences of characters drawn from the common range, so that the text compresses like prose.
std::string Prose(std::mt19937& random, std::size_t characters) {
    std::string text;
    // Counts characters, not bytes: each Han character and each mark adds one, and the newlines
    // added below add nothing.
    std::size_t count = 0;
    int sentence = 0;
    while (count < characters) {
        // Each sentence has 8 to 27 characters.
        const int length = 8 + static_cast<int>(random() % 20);
        for (int i = 0; i < length; ++i) {
            // Code points U+4E00 up to U+4E00+2999 all lie in the three-byte UTF-8 range, so the
            // fixed three-byte encoding below is valid for each of them.
            const char32_t c = 0x4E00 + random() % 3000;
            // Hand-made UTF-8. For example, c = 0x4E00 gives 0xE0|4 = E4, then 0x80|(0x138&0x3F) =
            // B8, then 0x80|0 = 80.
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
        // The mark is one character of three bytes, which is the +1 in the count below.
        text += random() % 3 == 0 ? "，" : "。";
        count += static_cast<std::size_t>(length) + 1;
        // A newline after every fifth sentence makes the paragraphs that Epub turns into <p>
        // elements.
        if (++sentence % 5 == 0)
            text += "\n";
    }
    return text;
}

std::string Epub(std::size_t chapters, std::size_t charactersPerChapter) {
    // A fixed seed means every run builds the same book.
    std::mt19937 random(120);
    std::vector<booktest::Entry> entries = {
        {"mimetype", "application/epub+zip", true},
        {"META-INF/container.xml",
         R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
         R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
         R"(</rootfiles></container>)"}};
    std::string manifest, spine, nav;
    // Chapters are numbered from 1, so the ids run c1 to cN. Each chapter adds a manifest item, a
    // spine entry and a contents link, all in the same order.
    for (std::size_t i = 1; i <= chapters; ++i) {
        const std::string id = "c" + std::to_string(i), file = id + ".xhtml";
        manifest += "<item id=\"" + id + "\" href=\"" + file + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        nav += "<li><a href=\"" + file + "\">第" + std::to_string(i) + "章</a></li>";
        std::string body;
        std::string prose = Prose(random, charactersPerChapter);
        // Splits the prose at newlines. When no newline is left, find returns npos and min clamps
        // it to the size. A newline at the very end leaves start equal to the size, so no empty
        // paragraph is made.
        for (std::size_t start = 0; start < prose.size();) {
            const std::size_t end = std::min(prose.find('\n', start), prose.size());
            body += "<p>" + prose.substr(start, end - start) + "</p>\n";
            start = end + 1;
        }
        entries.push_back(
            {"OEBPS/" + file,
             "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
             "<head><title>t</title></head><body><h1>第" +
                 std::to_string(i) + "章</h1>" + body + "</body></html>"});
    }
    entries.push_back(
        {"OEBPS/nav.xhtml",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
         "xmlns:epub=\"http://www.idpf.org/2007/ops\"><body><nav epub:type=\"toc\"><ol>" +
             nav + "</ol></nav></body></html>"});
    // The package file is added last. Its manifest lists the nav document and then the chapters,
    // and its spine gives the reading order c1 to cN.
    entries.push_back(
        {"OEBPS/content.opf",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
         "version=\"3.0\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>长篇"
         "</dc:title><dc:creator>作者</dc:creator><dc:language>zh</dc:language></metadata><manifest>"
         "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>" +
             manifest + "</manifest><spine>" + spine + "</spine></package>"});
    return booktest::MakeZip(entries);
}

void WritePdf(const std::string& path, int pages) {
    QPdfWriter writer(QString::fromStdString(path));
    writer.setPageSize(QPageSize(QPageSize::A5));
    // At 72 dots per inch one unit is one point, so the coordinates below are in points on an A5
    // page.
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 11));
    std::mt19937 random(300);
    for (int page = 1; page <= pages; ++page) {
        if (page > 1)
            writer.newPage();
        painter.drawText(40, 30, QStringLiteral("长篇小说 · 作者"));
        // 28 × 20 characters is about one page. Lines start at y 60 and step by 18 while y < 560,
        // which gives 28 lines (60 to 546) of about twenty characters each.
        const std::string prose = Prose(random, 28 * 20);
        int y = 60;
        for (std::size_t start = 0; start < prose.size() && y < 560; y += 18) {
            // About twenty characters a line.
            std::size_t end = start;
            // Steps one character at a time: a Han character or mark is 3 bytes and a newline is
            // 1. A line that takes in a newline therefore shows only 19 characters once the
            // newline is removed below.
            for (int c = 0; c < 20 && end < prose.size(); ++c)
                end += prose[end] == '\n' ? 1 : 3;
            QString line = QString::fromUtf8(prose.substr(start, end - start)).remove('\n');
            painter.drawText(40, y, line);
            start = end;
        }
        // Together with the title line drawn at the top, this page number on every page gives the
        // running header and page numbers the parsers must cope with.
        painter.drawText(180, 580, QString::number(page));
    }
}

// `bytes` must exceed 40000. Chapters are added while the total is below bytes − 40000, so the
// result ends within one chapter (about 9 KB) past that mark. For 10 MiB − 4096 the mark is
// 10,441,664 bytes.
std::string Txt(std::size_t bytes) {
    std::mt19937 random(10);
    std::string contents = "长篇小说\n\n目录\n", body;
    int chapter = 0;
    while (contents.size() + body.size() < bytes - 40000) {
        const std::string heading = "第" + std::to_string(++chapter) + "章 标题";
        body += heading + "\n" + Prose(random, 3000);
        contents += heading + "\n";
    }
    // The contents list comes before the body, so every heading appears twice: first in the list,
    // then above its chapter.
    return contents + body;
}

void Report(const char* name, const std::string& path) {
    // Assigned on every timed run, so it holds the last run's result. It is used below only to
    // report a refusal.
    books::BookResult first;
    // Non-text formats go through the book reader. Plain text is timed as a raw file read followed
    // by the decode to UTF-8.
    const bool book = books::FormatOf(path) != books::Format::Text;
    const double read = MedianMs(5, [&] {
        if (book) {
            first = books::ReadBook(path);
        } else {
            std::string text;
            PubUtils::GetFileContext(path, text);
            PubUtils::ToUtf8Text(text);
        }
    });
    std::size_t pieces = 0, chapters = 0, textBytes = 0;
    const double whole = MedianMs(5, [&] {
        const std::optional<JobText> job = PrepareJobText(path);
        pieces = job ? job->pieces.size() : 0;
        chapters = job ? job->chapters.size() : 0;
        // Reset on every run so that the sum covers one job, not all five.
        textBytes = 0;
        if (job)
            for (const std::string& piece : job->pieces)
                textBytes += piece.size();
    });
    if (book && !first.book)
        std::printf("%-24s refused: %s %s\n", name, books::BookErrorText(first.error), first.detail.c_str());
    // The file is read again outside the timing to print its size. Megabytes here are 10^6 bytes.
    std::printf(
        "%-24s file %7.2f MB  text %6.2f MB  %4zu chapters %5zu pieces  read %8.1f ms  to pieces %8.1f ms\n",
        name, static_cast<double>(platform::ReadWholeFile(path)->size()) / 1e6,
        static_cast<double>(textBytes) / 1e6, chapters, pieces, read, whole);
}

}  // namespace

int main(int argc, char** argv) {
    testenv::ScopedEnvironment env;
    // The offscreen platform lets QGuiApplication start without a display. QPdfWriter and QPainter
    // need that application before the PDF is drawn.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string epub = env.Root() + "/book.epub", pdf = env.Root() + "/book.pdf",
                      txt = env.Root() + "/novel.txt";
    platform::WriteFileAtomic(epub, Epub(120, 8500), 0644);
    WritePdf(pdf, 300);
    platform::WriteFileAtomic(txt, Txt(10 * 1024 * 1024 - 4096), 0644);
    std::printf("median of 5 runs\n");
    Report("EPUB, 120 chapters", epub);
    Report("PDF, 300 pages", pdf);
    Report("TXT, 10 MiB", txt);
    return 0;
}
