// The readers are re-entrant: books read on two threads at once give what one thread gives.

#include "books/read_book.h"
#include "books/zip_fixture.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string Summary(const books::BookResult& result) {
    if (!result.book)
        return std::string("refused: ") + books::BookErrorText(result.error);
    std::string summary = result.book->title + "|" + result.book->author + "|" + result.book->text;
    for (const auto& chapter : result.book->chapters)
        summary += "|" + chapter.title + "@" + std::to_string(chapter.offset);
    return summary;
}

TEST(BooksConcurrency, BooksReadOnTwoThreadsGiveWhatOneThreadGives) {
    testenv::ScopedEnvironment env;
    const std::string xhtml =
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><h1>第一章</h1><p>正文&nbsp;一。</p>"
        "<h1>第二章</h1><p>正文二。<br/>换行。</p></body></html>";
    const std::string epub = env.Root() + "/a.epub", docx = env.Root() + "/b.docx",
                      markdown = env.Root() + "/c.md", html = env.Root() + "/d.html",
                      broken = env.Root() + "/e.epub";
    booktest::WriteBytes(
        epub,
        booktest::MakeEpub(
            {{"META-INF/container.xml",
              "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
              "<rootfile full-path=\"b.opf\"/></rootfiles></container>"},
             {"b.opf",
              "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\"><metadata "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>书</dc:title></metadata><manifest>"
              "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
              "<spine><itemref idref=\"a\"/></spine></package>"},
             {"a.xhtml", xhtml}}));
    booktest::WriteBytes(
        docx, booktest::MakeZip(
                  {{"word/document.xml",
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                    "main\"><w:body><w:p><w:r><w:t>文档。</w:t></w:r></w:p></w:body></w:document>"}}));
    booktest::WriteBytes(markdown, "# 第一章\n\n*正文*一。\n\n# 第二章\n\n[正文](x)二。\n");
    booktest::WriteBytes(html, xhtml);
    booktest::WriteBytes(broken, "PK\x03\x04 broken <a><b></a>");
    const std::vector<std::string> paths = {epub, docx, markdown, html, broken};

    std::vector<std::string> alone;
    for (const std::string& path : paths)
        alone.push_back(Summary(books::ReadBook(path)));
    EXPECT_EQ(alone.back(), "refused: the file is damaged");

    std::vector<std::string> seen[2];
    const auto read = [&](int thread) {
        for (int round = 0; round < 20; ++round)
            for (std::size_t i = 0; i < paths.size(); ++i)
                seen[thread].push_back(
                    Summary(books::ReadBook(paths[(i + static_cast<std::size_t>(thread)) % paths.size()])));
    };
    std::thread other(read, 1);
    read(0);
    other.join();
    for (int thread = 0; thread < 2; ++thread)
        for (std::size_t i = 0; i < seen[thread].size(); ++i)
            ASSERT_EQ(seen[thread][i], alone[(i + static_cast<std::size_t>(thread)) % paths.size()])
                << thread;
}

}  // namespace
