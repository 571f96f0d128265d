#pragma once
// A ZIP archive opened for reading (EPUB and DOCX are ZIP packages). Inflation is counted while the
// bytes come out, in chunks: an entry that inflates past ZipLimits::entry, or a package whose reads
// together pass ZipLimits::total, is refused as Inflated however small its headers claim it is.
// CRC mismatches, broken deflate streams and encrypted entries read as Damaged. Entry names are
// UTF-8 (CP437 names are converted by libzip). Move-only; one package is used by one thread at a
// time (reads move the running total), different packages are independent.

#include "books/book.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct zip;

namespace books {

struct ZipLimits {
    std::uint64_t entry = kMaxEntryInflated;
    std::uint64_t total = kMaxBookInflated;
};

class ZipPackage;

enum class ZipOpenStatus {
    Ok,
    Unreadable,  // the file cannot be opened
    NotZip,      // no ZIP signature at the start: some other kind of file
    Damaged,     // starts like a ZIP but its directory cannot be read
};

struct ZipOpen;

// A book's refusal for a package that did not open (not for Ok).
BookError OpenRefusal(ZipOpenStatus status);

enum class ZipReadStatus {
    Ok,
    Missing,   // no entry of that name
    Damaged,   // CRC error, broken stream, unsupported compression or encryption
    Inflated,  // the entry or the package's running total passed the limits
};

struct ZipRead {
    ZipReadStatus status = ZipReadStatus::Ok;
    std::string bytes;  // empty unless Ok
};

class ZipPackage {
public:
    static ZipOpen Open(const std::string& path, ZipLimits limits = {});
    // The archive from bytes in memory (copied).
    static ZipOpen FromBytes(std::string_view bytes, ZipLimits limits = {});

    ZipPackage(ZipPackage&& other) noexcept;
    ZipPackage& operator=(ZipPackage&& other) noexcept;
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;
    ~ZipPackage();

    // The whole entry, exact name match (ZIP names are case-sensitive).
    ZipRead Read(std::string_view name);
    // Entry names in archive order.
    const std::vector<std::string>& Names() const { return names_; }
    bool Contains(std::string_view name) const;
    // Bytes inflated by all reads so far.
    std::uint64_t InflatedTotal() const { return total_; }

private:
    ZipPackage(zip* archive, ZipLimits limits);
    static ZipOpen Finish(zip* archive, int error, std::string_view head, ZipLimits limits);

    zip* archive_ = nullptr;
    ZipLimits limits_;
    std::uint64_t total_ = 0;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint64_t> indexes_;
};

struct ZipOpen {
    std::optional<ZipPackage> package;
    ZipOpenStatus status = ZipOpenStatus::Ok;
};

}  // namespace books
