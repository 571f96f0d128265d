#include "books/epub.h"

#include "support/test_env.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using books::BookError;
using booktest::Entry;

std::string Container(const std::string& opf = "OEBPS/content.opf") {
    return R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
           R"(<rootfiles><rootfile full-path=")" +
           opf + R"(" media-type="application/oebps-package+xml"/></rootfiles></container>)";
}

std::string Opf(const std::string& metadata, const std::string& manifest, const std::string& spine,
                const std::string& spineAttributes = "") {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">)"
           R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">)" +
           metadata + "</metadata><manifest>" + manifest + "</manifest><spine" + spineAttributes + ">" +
           spine + "</spine></package>";
}

std::string Item(const std::string& id, const std::string& href, const std::string& extra = "",
                 const std::string& type = "application/xhtml+xml") {
    return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\" " + extra + "/>";
}

std::string Xhtml(const std::string& body) {
    return R"(<?xml version="1.0" encoding="utf-8"?>)"
           R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">)"
           R"(<head><title>页</title></head><body>)" +
           body + "</body></html>";
}

std::string Nav(const std::string& items) {
    return Xhtml(R"(<nav epub:type="landmarks"><ol><li><a href="c1.xhtml">地标</a></li></ol></nav>)"
                 R"(<nav epub:type="toc"><h1>目录</h1><ol>)" +
                 items + "</ol></nav>");
}

// The files of a small EPUB 3 book in OEBPS/: three chapters, a nav outside the spine.
std::vector<Entry> Epub3(const std::string& navItems, const std::string& extraManifest = "",
                         const std::string& extraSpine = "") {
    return {
        {"META-INF/container.xml", Container()},
        {"OEBPS/content.opf",
         Opf("<dc:title>春天的故事</dc:title><dc:creator>王小明</dc:creator><dc:language>zh-CN</dc:language>",
             Item("nav", "nav.xhtml", "properties=\"nav\"") + Item("c1", "c1.xhtml") +
                 Item("c2", "c2.xhtml") + extraManifest,
             "<itemref idref=\"c1\"/><itemref idref=\"c2\"/>" + extraSpine)},
        {"OEBPS/nav.xhtml", Nav(navItems)},
        {"OEBPS/c1.xhtml", Xhtml("<h1>第一章</h1><p>春天来了。</p>")},
        {"OEBPS/c2.xhtml", Xhtml("<h1>第二章</h1><p>夏天到了。</p>")},
    };
}

class BooksEpub : public testenv::TempEnvTest {
protected:
    books::BookResult Read(const std::vector<Entry>& entries, books::ReadOptions options = {}) {
        return ReadBytes(booktest::MakeEpub(entries), options);
    }
    books::BookResult ReadBytes(const std::string& bytes, books::ReadOptions options = {}) {
        const std::string path = env.Root() + "/book.epub";
        booktest::WriteBytes(path, bytes);
        return books::ReadEpub(path, options);
    }
};

void ExpectChapters(const books::Book& book,
                    const std::vector<std::pair<std::string, std::string>>& expected) {
    ASSERT_EQ(book.chapters.size(), expected.size()) << book.text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(book.chapters[i].title, expected[i].first) << i;
        // Each chapter starts where its first line is.
        EXPECT_EQ(book.chapters[i].offset, book.text.find(expected[i].second)) << expected[i].first;
    }
}

TEST_F(BooksEpub, Epub2WithNcx) {
    const std::string ncx =
        R"(<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><navMap>)"
        R"(<navPoint id="n1"><navLabel><text> 第一章
             春 </text></navLabel><content src="Text/ch1.html"/>)"
        R"(<navPoint id="n11"><navLabel><text>第一节</text></navLabel><content src="Text/ch1.html#s1"/></navPoint>)"
        R"(</navPoint><navPoint id="n2"><navLabel><text>第二章</text></navLabel><content src="Text/ch2.html"/></navPoint>)"
        R"(<navPoint id="x"><navLabel><text>不在书里</text></navLabel><content src="Text/missing.html"/></navPoint>)"
        R"(</navMap></ncx>)";
    const std::string opf =
        R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="2.0"><metadata )"
        R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">)"
        R"(<dc:title>  老 人 与 海 </dc:title><dc:title>副标题</dc:title><dc:creator opf:role="trl">译者</dc:creator>)"
        R"(<dc:creator opf:role="aut">海明威</dc:creator><dc:language>zh</dc:language><meta name="cover" content="img"/>)"
        R"(</metadata><manifest><item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)"
        R"(<item id="ch1" href="Text/ch1.html" media-type="application/xhtml+xml"/>)"
        R"(<item id="ch2" href="Text/ch2.html" media-type="application/xhtml+xml"/>)"
        R"(<item id="img" href="Images/cover.jpg" media-type="image/jpeg"/></manifest>)"
        R"(<spine toc="ncx"><itemref idref="ch1"/><itemref idref="ch2"/></spine></package>)";
    const books::BookResult result = Read({
        {"META-INF/container.xml", Container("OPS/book.opf")},
        {"OPS/book.opf", opf},
        {"OPS/toc.ncx", ncx},
        {"OPS/Text/ch1.html", Xhtml("<h2>第一章 春</h2><p>老人独自在海上打鱼。</p><h3 "
                                    "id=\"s1\">第一节</h3><p>他八十四天没捉到鱼。</p>")},
        {"OPS/Text/ch2.html", Xhtml("<h2>第二章</h2><p>大鱼上钩了。</p>")},
        {"OPS/Images/cover.jpg", "\xFF\xD8\xFF\xE0jpeg"},
    });
    ASSERT_TRUE(result.book) << result.detail;
    const books::Book& book = *result.book;
    EXPECT_EQ(book.text,
              "第一章 春\n老人独自在海上打鱼。\n第一节\n他八十四天没捉到鱼。\n\n第二章\n大鱼上钩了。");
    ExpectChapters(book, {{"第一章 春", "第一章"}, {"第一节", "第一节"}, {"第二章", "第二章"}});
    EXPECT_EQ(book.title, "老 人 与 海");
    EXPECT_EQ(book.author, "海明威");
    EXPECT_EQ(book.language, "zh");
    EXPECT_EQ(book.cover, "\xFF\xD8\xFF\xE0jpeg");
    EXPECT_EQ(book.coverType, "image/jpeg");
}

TEST_F(BooksEpub, Epub3NavFollowsTheSpineNotTheManifest) {
    // Percent-encoded names, folders and "..": the paths must meet in the archive.
    const std::string nav = Xhtml(
        R"(<nav epub:type="toc"><ol><li><a href="../text/%E4%B8%8B.xhtml">  下 篇 </a></li>)"
        R"(<li><span>上</span><ol><li><a href="../text/%E4%B8%8A.xhtml">上篇</a></li></ol></li></ol></nav>)");
    const books::BookResult result = Read({
        {"META-INF/container.xml", Container("OPS/package.opf")},
        {"OPS/package.opf",
         Opf("<dc:title>两篇</dc:title><dc:creator id=\"a1\">编者</dc:creator><dc:creator "
             "id=\"a2\">作者甲</dc:creator>"
             "<meta refines=\"#a2\" property=\"role\" scheme=\"marc:relators\">aut</meta>",
             Item("down", "text/%E4%B8%8B.xhtml") +
                 Item("cover", "img/c.png", "properties=\"cover-image\"", "image/png") +
                 Item("up", "text/%E4%B8%8A.xhtml") + Item("toc", "nav/toc.xhtml", "properties=\"nav\""),
             "<itemref idref=\"up\"/><itemref idref=\"down\"/>")},
        {"OPS/nav/toc.xhtml", nav},
        {"OPS/text/上.xhtml", Xhtml("<p>上篇的文字。</p>")},
        {"OPS/text/下.xhtml", Xhtml("<p>下篇的文字。</p>")},
        {"OPS/img/c.png", "\x89PNG"},
    });
    ASSERT_TRUE(result.book) << result.detail;
    const books::Book& book = *result.book;
    EXPECT_EQ(book.text, "上篇的文字。\n\n下篇的文字。");
    // The contents list "下 篇" first, but it comes second in the text: the entry going backwards is dropped.
    ExpectChapters(book, {{"下 篇", "下篇"}});
    EXPECT_EQ(book.author, "作者甲");
    EXPECT_EQ(book.cover, "\x89PNG");
    EXPECT_EQ(book.coverType, "image/png");
}

TEST_F(BooksEpub, ChaptersByAnchorsInOneDocument) {
    std::vector<Entry> files = Epub3(
        R"(<li><a href="c1.xhtml#c1">第一回 <span>桃园</span></a><ol><li><a href="c1.xhtml#c2">第二回</a></li>)"
        R"(<li><a href="c1.xhtml#c2">又是第二回</a></li></ol></li><li><a href="c1.xhtml#c3">第三回</a></li>)"
        R"(<li><a href="elsewhere.xhtml">不在书中</a></li><li><a href="c1.xhtml#nosuch">没有的锚</a></li>)");
    files[3].bytes = Xhtml(
        "<h2 id=\"c1\">第一回</h2><p>宴桃园豪杰三结义<a epub:type=\"noteref\" href=\"#n1\">1</a>。</p>"
        "<aside epub:type=\"footnote\" id=\"n1\"><p>注：桃园在涿郡。</p></aside>"
        "<p><a id=\"c2\"/>第二回&nbsp;张翼德怒鞭督邮</p>"
        "<div id=\"c3\"><p><ruby>三<rt>sān</rt></ruby>回</p><p>文<sup><a id=\"r1\" "
        "href=\"#e1\">[1]</a></sup>。</p></div>"
        "<ol class=\"notes\"><li id=\"e1\"><a href=\"#r1\">[1]</a> 尾注。</li></ol>");
    const books::BookResult result = Read(files);
    ASSERT_TRUE(result.book) << result.detail;
    const books::Book& book = *result.book;
    EXPECT_EQ(book.text,
              "第一回\n宴桃园豪杰三结义。\n第二回 张翼德怒鞭督邮\n三回\n文。\n\n第二章\n夏天到了。");
    // "没有的锚" names no element: it maps to its document's start, which is taken already.
    ExpectChapters(book, {{"第一回 桃园", "第一回"}, {"第二回", "第二回"}, {"第三回", "三回"}});
}

TEST_F(BooksEpub, ContentsInTheSpine) {
    const std::string items =
        R"(<li><a href="c1.xhtml">第一章</a></li><li><a href="c2.xhtml">第二章</a></li>)";
    std::vector<Entry> files = Epub3(items);
    files[1].bytes =
        Opf("<dc:title>书</dc:title>",
            Item("nav", "nav.xhtml", "properties=\"nav\"") + Item("c1", "c1.xhtml") + Item("c2", "c2.xhtml"),
            R"(<itemref idref="nav"/><itemref idref="c1"/><itemref idref="c2"/>)");
    const books::BookResult skipped = Read(files);
    ASSERT_TRUE(skipped.book) << skipped.detail;
    EXPECT_EQ(skipped.book->text, "第一章\n春天来了。\n\n第二章\n夏天到了。");
    ExpectChapters(*skipped.book, {{"第一章", "第一章"}, {"第二章", "第二章\n夏"}});

    const books::BookResult kept = Read(files, books::ReadOptions{.skipContents = false});
    ASSERT_TRUE(kept.book) << kept.detail;
    EXPECT_EQ(kept.book->text, "地标\n目录\n第一章\n第二章\n\n第一章\n春天来了。\n\n第二章\n夏天到了。");
    ASSERT_EQ(kept.book->chapters.size(), 3u);
    EXPECT_EQ(kept.book->chapters[0].title, books::kContentsTitle);
    EXPECT_EQ(kept.book->chapters[0].offset, 0u);
    EXPECT_EQ(kept.book->chapters[1].offset, kept.book->text.find("第一章\n春"));
    EXPECT_EQ(kept.book->chapters[2].offset, kept.book->text.find("第二章\n夏"));
}

TEST_F(BooksEpub, NonLinearItemsAndBrokenDocuments) {
    std::vector<Entry> files =
        Epub3(R"(<li><a href="c1.xhtml">第一章</a></li><li><a href="c2.xhtml">第二章</a></li>)",
              Item("notes", "notes.xhtml") + Item("bad", "bad.xhtml") + Item("gone", "gone.xhtml"),
              R"(<itemref idref="notes" linear="no"/><itemref idref="bad"/><itemref idref="gone"/>)");
    files.push_back({"OEBPS/notes.xhtml", Xhtml("<p>不读的注释页。</p>")});
    // Not well-formed: unclosed elements and an undeclared entity; the HTML parser reads it.
    files.push_back({"OEBPS/bad.xhtml", "<html><body><p>残缺的&copy;页<br><p>第二段<a id=\"x\"/>尾"});
    const books::BookResult result = Read(files);
    ASSERT_TRUE(result.book) << result.detail;
    EXPECT_EQ(result.book->text, "第一章\n春天来了。\n\n第二章\n夏天到了。\n\n残缺的©页\n第二段尾");
}

TEST_F(BooksEpub, FallsBackToHeadingsWhenTheContentsCoverLittle) {
    const std::string longText(3000, 'x');
    std::vector<Entry> files =
        Epub3(R"(<li><a href="front.xhtml">版权</a></li>)", Item("front", "front.xhtml"));
    files[1].bytes = Opf("",
                         Item("nav", "nav.xhtml", "properties=\"nav\"") + Item("front", "front.xhtml") +
                             Item("c1", "c1.xhtml") + Item("c2", "c2.xhtml"),
                         R"(<itemref idref="front"/><itemref idref="c1"/><itemref idref="c2"/>)");
    files[3].bytes = Xhtml("<h1>第一章</h1><p>" + longText + "</p><h2>第一节</h2><p>" + longText + "</p>");
    files.push_back({"OEBPS/front.xhtml", Xhtml("<p>版权所有。</p>")});
    const books::BookResult result = Read(files);
    ASSERT_TRUE(result.book) << result.detail;
    ExpectChapters(*result.book, {{"第一章", "第一章"}, {"第一节", "第一节"}, {"第二章", "第二章"}});

    // No contents at all: the headings too.
    files[2].bytes = Xhtml("<p>没有目录</p>");
    const books::BookResult none = Read(files);
    ASSERT_TRUE(none.book) << none.detail;
    EXPECT_EQ(none.book->chapters.size(), 3u);
}

TEST_F(BooksEpub, ProtectionAndFonts) {
    const auto encryption = [](const std::string& algorithm, const std::string& uri) {
        return R"(<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" )"
               R"(xmlns:enc="http://www.w3.org/2001/04/xmlenc#"><enc:EncryptedData><enc:EncryptionMethod Algorithm=")" +
               algorithm + R"("/><enc:CipherData><enc:CipherReference URI=")" + uri +
               R"("/></enc:CipherData></enc:EncryptedData></encryption>)";
    };
    const std::string aes = "http://www.w3.org/2001/04/xmlenc#aes128-cbc";
    const struct {
        const char* what;
        std::vector<Entry> extra;
        BookError error;
    } cases[] = {
        {"an encrypted chapter",
         {{"META-INF/encryption.xml", encryption(aes, "OEBPS/c1.xhtml")}},
         BookError::Drm},
        {"obfuscated font",
         {{"META-INF/encryption.xml", encryption("http://www.idpf.org/2008/embedding", "OEBPS/f.ttf")}},
         BookError::None},
        {"Adobe's font obfuscation",
         {{"META-INF/encryption.xml", encryption("http://ns.adobe.com/pdf/enc#RC", "OEBPS/fonts/a.bin")}},
         BookError::None},
        {"font encrypted, known by its name",
         {{"META-INF/encryption.xml", encryption(aes, "OEBPS/fonts/a.WOFF2")}},
         BookError::None},
        {"font encrypted, known by its media type",
         {{"META-INF/encryption.xml", encryption(aes, "OEBPS/font")}},
         BookError::None},
        {"rights with encryption",
         {{"META-INF/encryption.xml", encryption("http://www.idpf.org/2008/embedding", "OEBPS/f.ttf")},
          {"META-INF/rights.xml", "<rights/>"}},
         BookError::Drm},
        {"rights alone", {{"META-INF/rights.xml", "<rights/>"}}, BookError::None},
    };
    for (const auto& c : cases) {
        std::vector<Entry> files = Epub3(R"(<li><a href="c1.xhtml">第一章</a></li>)",
                                         Item("font", "font", "", "application/vnd.ms-opentype"));
        files.insert(files.end(), c.extra.begin(), c.extra.end());
        const books::BookResult result = Read(files);
        EXPECT_EQ(result.error, c.error) << c.what << ": " << result.detail;
        if (c.error == BookError::None && result.book) {
            EXPECT_EQ(result.book->text, "第一章\n春天来了。\n\n第二章\n夏天到了。") << c.what;
        }
    }
}

TEST_F(BooksEpub, Refusals) {
    const std::vector<Entry> good = Epub3(R"(<li><a href="c1.xhtml">第一章</a></li>)");
    const auto with = [&good](std::size_t index, std::string bytes) {
        std::vector<Entry> files = good;
        files[index].bytes = std::move(bytes);
        return files;
    };
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<div>";
    std::string big;
    while (big.size() <= books::kMaxBookTextBytes * 5 / 4)
        big += "<p>很长的一段文字，一遍又一遍。</p>";
    const struct {
        const char* what;
        std::vector<Entry> files;
        BookError error;
    } cases[] = {
        {"no container", {good.begin() + 1, good.end()}, BookError::NoPackage},
        {"container without rootfile", with(0, "<container><rootfiles/></container>"), BookError::NoPackage},
        {"rootfile outside the archive", with(0, Container("../content.opf")), BookError::NoPackage},
        {"package document missing", with(0, Container("OEBPS/other.opf")), BookError::NoPackage},
        {"package document broken", with(1, "<package><metadata>"), BookError::Damaged},
        {"package too deep", with(1, deep), BookError::TooDeep},
        {"chapter too deep", with(3, Xhtml(deep)), BookError::TooDeep},
        {"text past the limit", with(3, Xhtml(big)), BookError::TextTooBig},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(c.files).error, c.error) << c.what;

    std::vector<Entry> images = with(3, Xhtml("<p><img src=\"a.jpg\"/></p>"));
    images[4].bytes = Xhtml("<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"b.jpg\"/></svg>");
    EXPECT_EQ(Read(images).error, BookError::NoText);

    EXPECT_EQ(ReadBytes("这不是压缩包。").error, BookError::NotZip);
    const std::string zip = booktest::MakeEpub(good);
    EXPECT_EQ(ReadBytes(zip.substr(0, zip.size() - 30)).error, BookError::Damaged);
    EXPECT_EQ(books::ReadEpub(env.Root() + "/missing.epub", {}).error, BookError::Unreadable);
}

TEST_F(BooksEpub, BombsAndEntityExpansion) {
    std::vector<Entry> bomb = Epub3(R"(<li><a href="c1.xhtml">第一章</a></li>)");
    bomb[3].bytes = std::string(70u << 20, ' ');
    EXPECT_EQ(Read(bomb).error, BookError::Inflated);

    std::vector<Entry> laughs = Epub3(R"(<li><a href="c1.xhtml">第一章</a></li>)");
    std::string entities = "<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        entities += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            entities += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        entities += "\">";
    }
    std::string opf = laughs[1].bytes;
    opf.insert(opf.find("<package"), "<!DOCTYPE package [" + entities + "]>");
    opf.replace(opf.find("春天的故事"), std::string("春天的故事").size(), "&lol9;");
    laughs[1].bytes = opf;
    const auto start = std::chrono::steady_clock::now();
    const books::BookResult result = Read(laughs);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (result.book) {
        EXPECT_LT(result.book->title.size(), 100u);
    } else {
        EXPECT_EQ(result.error, BookError::Damaged);
    }
}

TEST_F(BooksEpub, MissingCoverIsNoCover) {
    std::vector<Entry> files = Epub3(R"(<li><a href="c1.xhtml">第一章</a></li>)",
                                     Item("cv", "cover.jpg", "properties=\"cover-image\"", "image/jpeg"));
    const books::BookResult result = Read(files);
    ASSERT_TRUE(result.book) << result.detail;
    EXPECT_EQ(result.book->cover, "");
    EXPECT_EQ(result.book->coverType, "");
    EXPECT_EQ(result.book->title, "春天的故事");
}

TEST(BooksEpubPaths, ResolveHref) {
    const struct {
        const char* document;
        const char* href;
        const char* path;  // null: refused
        const char* fragment;
    } cases[] = {
        {"OEBPS/content.opf", "Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", ""},
        {"OEBPS/nav/toc.xhtml", "../Text/ch1.xhtml#p%201", "OEBPS/Text/ch1.xhtml", "p 1"},
        {"OEBPS/nav/toc.xhtml", "./a/./b/../c.xhtml", "OEBPS/nav/a/c.xhtml", ""},
        {"OEBPS/nav/toc.xhtml", "#here", "OEBPS/nav/toc.xhtml", "here"},
        {"OEBPS/content.opf", "%E7%AC%AC%E4%B8%80.xhtml", "OEBPS/第一.xhtml", ""},
        {"OEBPS/content.opf", "Text\\ch1.xhtml", "OEBPS/Text/ch1.xhtml", ""},
        {"OEBPS/content.opf", "/root.xhtml", "root.xhtml", ""},
        {"content.opf", "ch.xhtml?x=1", "ch.xhtml", ""},
        {"OEBPS/content.opf", "../../etc/passwd", nullptr, ""},
        {"OEBPS/content.opf", "%2E%2E/%2E%2E/x", nullptr, ""},
        {"OEBPS/content.opf", "http://example.com/a.xhtml", nullptr, ""},
        {"OEBPS/content.opf", "..", nullptr, ""},
    };
    for (const auto& c : cases) {
        const std::optional<books::EpubTarget> target = books::ResolveHref(c.document, c.href);
        if (c.path == nullptr) {
            EXPECT_FALSE(target) << c.href;
            continue;
        }
        ASSERT_TRUE(target) << c.href;
        EXPECT_EQ(target->path, c.path) << c.href;
        EXPECT_EQ(target->fragment, c.fragment) << c.href;
    }
}

}  // namespace
