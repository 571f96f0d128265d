/*
 * Tests ZipPackage, which is opened from a file path or from bytes held in memory. Every read is
 * counted against an inflation limit for each entry and for the package as a whole. Opening gives
 * a ZipOpen with a status and a package. Read gives a ZipRead with a status and the bytes. The
 * tests check the order of names, exact-match lookup, and the NotZip, Damaged and Unreadable
 * refusals at open time. They also check damaged entries that leave the others readable, and the
 * inflation limits that stop bombs and headers that under-report sizes.
 */
#include "books/zip_package.h"

#include "support/test_env.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using books::ZipLimits;
using books::ZipOpenStatus;
using books::ZipPackage;
using books::ZipReadStatus;

// Reads a little-endian 32-bit value starting at the given offset. The loop takes the highest byte
// first, so the bytes 01 02 03 04 give 0x04030201.
std::uint32_t Le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Writes a value in the same little-endian order that Le32 reads.
void PutLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The uncompressed size in every local and central header, as a lying packer would write it.
void ClaimSize(std::string& zip, std::uint32_t size) {
    // Scans every offset for a local header signature, whose uncompressed size field is at +22,
    // and a central header signature, whose field is at +24. The at + 46 bound keeps the scan
    // inside the string, because 46 bytes is the fixed size of a central header.
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        const std::uint32_t signature = Le32(zip, at);
        if (signature == 0x04034b50)
            PutLe32(zip, at + 22, size);
        else if (signature == 0x02014b50)
            PutLe32(zip, at + 24, size);
    }
}

// The fixture supplies env.Root(), a temporary folder for the archives written to disk.
class BooksZipPackage : public testenv::TempEnvTest {};

TEST_F(BooksZipPackage, ReadsEntriesByNameFromFileAndMemory) {
    const std::string zip = booktest::MakeZip(
        {{"mimetype", "application/epub+zip", true}, {"OEBPS/第一章.xhtml", "<p>正文</p>"}, {"empty", ""}});
    const std::string path = env.Root() + "/book.epub";
    booktest::WriteBytes(path, zip);
    // The same checks run on the file-backed package and the memory-backed package, so the two
    // must behave alike.
    for (const bool fromFile : {true, false}) {
        books::ZipOpen open = fromFile ? ZipPackage::Open(path) : ZipPackage::FromBytes(zip);
        ASSERT_EQ(open.status, ZipOpenStatus::Ok);
        ZipPackage& package = *open.package;
        // Names come back in archive order, and the zero-length entry is included.
        EXPECT_EQ(package.Names(), (std::vector<std::string>{"mimetype", "OEBPS/第一章.xhtml", "empty"}));
        EXPECT_TRUE(package.Contains("OEBPS/第一章.xhtml"));
        // Lookup is exact, so a change in letter case finds nothing.
        EXPECT_FALSE(package.Contains("oebps/第一章.xhtml"));
        EXPECT_EQ(package.Read("mimetype").bytes, "application/epub+zip");
        EXPECT_EQ(package.Read("OEBPS/第一章.xhtml").bytes, "<p>正文</p>");
        const books::ZipRead empty = package.Read("empty");
        EXPECT_EQ(empty.status, ZipReadStatus::Ok);
        EXPECT_EQ(empty.bytes, "");
        EXPECT_EQ(package.Read("nothing").status, ZipReadStatus::Missing);
    }
}

TEST_F(BooksZipPackage, MovedPackageKeepsReading) {
    books::ZipOpen open = ZipPackage::FromBytes(booktest::MakeZip({{"a", "alpha"}}));
    ASSERT_TRUE(open.package);
    // The package is moved out and the original holder is destroyed. Reading afterwards shows the
    // moved package depends on nothing the old object owned.
    ZipPackage moved = std::move(*open.package);
    open.package.reset();
    EXPECT_EQ(moved.Read("a").bytes, "alpha");
}

TEST_F(BooksZipPackage, RefusesWhatIsNoZipOrDamaged) {
    // The 5000-byte first entry makes the archive long enough that cutting it in half removes the
    // central directory. A cut that removes only the last 10 bytes damages just the end record.
    const std::string zip = booktest::MakeZip({{"a", std::string(5000, 'a')}, {"b", "bravo"}});
    const std::string missing = env.Root() + "/missing.epub";
    EXPECT_EQ(ZipPackage::Open(missing).status, ZipOpenStatus::Unreadable);
    const struct {
        const char* what;
        std::string bytes;
        ZipOpenStatus status;
    } cases[] = {
        {"text", "Just some words, not an archive at all.", ZipOpenStatus::NotZip},
        {"empty file", "", ZipOpenStatus::NotZip},
        {"PDF", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj", ZipOpenStatus::NotZip},
        {"cut before its directory", zip.substr(0, zip.size() / 2), ZipOpenStatus::Damaged},
        {"directory cut short", zip.substr(0, zip.size() - 10), ZipOpenStatus::Damaged},
    };
    // Every case is opened both from a file and from bytes, and both must give the same status.
    for (const auto& c : cases) {
        const std::string path = env.Root() + "/case.epub";
        booktest::WriteBytes(path, c.bytes);
        EXPECT_EQ(ZipPackage::Open(path).status, c.status) << c.what;
        EXPECT_EQ(ZipPackage::FromBytes(c.bytes).status, c.status) << c.what;
    }
}

TEST_F(BooksZipPackage, DamagedEntryReadsAsDamagedOthersStillRead) {
    // A stored entry appears verbatim in the archive, so find() locates its data and the changed
    // byte breaks only that entry's CRC.
    const std::string stored(200, 'x');
    std::string zip =
        booktest::MakeZip({{"stored", stored, true}, {"deflated", std::string(4000, 'y')}, {"ok", "fine"}});
    // A flipped byte in the stored data: the CRC no longer matches.
    zip[zip.find(stored) + 10] = 'z';
    // Garbage in the middle of the deflate stream.
    const std::size_t deflated = zip.find("deflated") + std::strlen("deflated");
    zip.replace(deflated + 2, 6, "\xFF\xFF\xFF\xFF\xFF\xFF");
    books::ZipOpen open = ZipPackage::FromBytes(zip);
    ASSERT_TRUE(open.package);
    EXPECT_EQ(open.package->Read("stored").status, ZipReadStatus::Damaged);
    EXPECT_EQ(open.package->Read("deflated").status, ZipReadStatus::Damaged);
    // Entries after the damaged ones still read correctly, so damage is contained to the entry it
    // affects.
    EXPECT_EQ(open.package->Read("ok").bytes, "fine");
}

TEST_F(BooksZipPackage, BombEntryIsRefusedWhileInflating) {
    // 70 MiB of zeros deflates to under 200000 bytes, which the assert confirms, so the archive
    // itself is small.
    const std::string zip = booktest::MakeZip({{"bomb", std::string(70u << 20, '\0')}, {"small", "ok"}});
    ASSERT_LT(zip.size(), 200000u);
    books::ZipOpen open = ZipPackage::FromBytes(zip);
    ASSERT_TRUE(open.package);
    const books::ZipRead bomb = open.package->Read("bomb");
    // Inflated is the status for an entry refused for inflating past its limit. No bytes are
    // returned, not even a truncated prefix.
    EXPECT_EQ(bomb.status, ZipReadStatus::Inflated);
    EXPECT_TRUE(bomb.bytes.empty());
    // Stopped just past the entry limit, not at the end of the stream.
    EXPECT_LE(open.package->InflatedTotal(), books::kMaxEntryInflated + (1u << 20));
    EXPECT_EQ(open.package->Read("small").bytes, "ok");
}

TEST_F(BooksZipPackage, HeadersClaimingLessAreNotBelieved) {
    std::string zip = booktest::MakeZip({{"liar", std::string(4u << 20, '\0')}});
    ClaimSize(zip, 100);
    // This test and the next show that the first ZipLimits value acts per entry and the second on
    // the package total. Here the values are 1 MiB per entry and 8 MiB in all, against a 4 MiB
    // entry that claims to be 100 bytes.
    books::ZipOpen open = ZipPackage::FromBytes(zip, ZipLimits{1u << 20, 8u << 20});
    ASSERT_TRUE(open.package);
    const books::ZipRead liar = open.package->Read("liar");
    // libzip inflates the whole stream whatever the headers say; only counting stops it.
    EXPECT_EQ(liar.status, ZipReadStatus::Inflated);
    EXPECT_TRUE(liar.bytes.empty());
    // The total may pass the 1 MiB limit by at most 64 KiB, which bounds how far inflation runs
    // past the limit before it stops.
    EXPECT_LE(open.package->InflatedTotal(), (1u << 20) + (64u << 10));
}

TEST_F(BooksZipPackage, PackageTotalCountsEveryRead) {
    std::vector<booktest::Entry> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back({"chunk" + std::to_string(i), std::string(1u << 20, static_cast<char>('a' + i))});
    // Eight 1 MiB chunks are read against a 5 MiB package limit.
    books::ZipOpen open = ZipPackage::FromBytes(booktest::MakeZip(entries), ZipLimits{2u << 20, 5u << 20});
    ASSERT_TRUE(open.package);
    // Five reads inflate exactly 5 MiB and are allowed. A sixth would reach 6 MiB, so it is
    // refused.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(open.package->Read("chunk" + std::to_string(i)).status, ZipReadStatus::Ok) << i;
    EXPECT_EQ(open.package->Read("chunk5").status, ZipReadStatus::Inflated);
    // Reading one entry again counts again: the limit is on work done, not on distinct entries.
    EXPECT_EQ(open.package->Read("chunk0").status, ZipReadStatus::Inflated);
}

}  // namespace
