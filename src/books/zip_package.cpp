/*
 * Opens a ZIP archive with libzip, from a path or from a private copy of bytes, and reads its
 * entries by name within size limits. The constructor records each entry name once; Finish turns
 * libzip's open result into a ZipOpen that tells unreadable files, damaged archives and non-ZIP
 * data apart. Read inflates one entry in chunks and counts the bytes both against a per-entry
 * limit and against a total that accumulates over every read of the package. The package owns the
 * archive handle, discards it when destroyed, and hands it over on a move.
 */
#include "books/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace books {

namespace {

// Size of each zip_fread call; the buffer lives on Read's stack.
constexpr std::size_t kChunk = 64 * 1024;

// Only the first four bytes are checked; a head shorter than four bytes is never taken for a ZIP.
bool LooksLikeZip(std::string_view head) {
    // Local file header, or the end record of an empty archive.
    return head.starts_with(std::string_view("PK\3\4", 4)) || head.starts_with(std::string_view("PK\5\6", 4));
}

// Reads up to four bytes: a file that cannot be opened gives "", and a shorter file gives a
// shorter head.
std::string FileHead(const std::string& path) {
    std::string head(4, '\0');
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return {};
    head.resize(std::fread(head.data(), 1, head.size(), file));
    std::fclose(file);
    return head;
}

}  // namespace

// names_ keeps index order; entries without a name are skipped, so names_ can hold fewer than
// count names.
ZipPackage::ZipPackage(zip* archive, ZipLimits limits) : archive_(archive), limits_(limits) {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr)
            continue;
        names_.emplace_back(name);
        indexes_.emplace(name, static_cast<std::uint64_t>(i));  // the first of duplicate names wins
    }
}

// The source is left with a null archive, so its destructor discards nothing.
ZipPackage::ZipPackage(ZipPackage&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      limits_(other.limits_),
      total_(other.total_),
      names_(std::move(other.names_)),
      indexes_(std::move(other.indexes_)) {}

// Self-move is a no-op; otherwise the current archive is discarded before the other's is taken.
ZipPackage& ZipPackage::operator=(ZipPackage&& other) noexcept {
    if (this != &other) {
        if (archive_ != nullptr)
            zip_discard(archive_);
        archive_ = std::exchange(other.archive_, nullptr);
        limits_ = other.limits_;
        total_ = other.total_;
        names_ = std::move(other.names_);
        indexes_ = std::move(other.indexes_);
    }
    return *this;
}

ZipPackage::~ZipPackage() {
    if (archive_ != nullptr)
        zip_discard(archive_);
}

ZipOpen ZipPackage::Finish(zip* archive, int error, std::string_view head, ZipLimits limits) {
    ZipOpen result;
    if (archive != nullptr) {
        result.package.emplace(ZipPackage(archive, limits));
        return result;
    }
    // Open, read, missing-file and memory errors mean the bytes could not be got at all. Any other
    // failure is judged by the head: a truncated file starting "PK\3\4" is Damaged, while a text
    // file is NotZip.
    if (error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_NOENT || error == ZIP_ER_MEMORY)
        result.status = ZipOpenStatus::Unreadable;
    else
        result.status = LooksLikeZip(head) ? ZipOpenStatus::Damaged : ZipOpenStatus::NotZip;
    return result;
}

ZipOpen ZipPackage::Open(const std::string& path, ZipLimits limits) {
    int error = 0;
    zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    // The head is read only when libzip failed.
    return Finish(archive, error, archive == nullptr ? FileHead(path) : std::string(), limits);
}

ZipOpen ZipPackage::FromBytes(std::string_view bytes, ZipLimits limits) {
    if (bytes.empty())
        return Finish(nullptr, ZIP_ER_NOZIP, bytes, limits);  // libzip would take it for a new archive
    zip_error_t error;
    zip_error_init(&error);
    // libzip owns (and frees) its own copy, so the caller's bytes need not outlive the package.
    void* copy = std::malloc(std::max<std::size_t>(bytes.size(), 1));
    zip* archive = nullptr;
    if (copy != nullptr) {
        std::memcpy(copy, bytes.data(), bytes.size());
        zip_source_t* source = zip_source_buffer_create(copy, bytes.size(), 1, &error);
        if (source == nullptr) {
            std::free(copy);
        } else {
            archive = zip_open_from_source(source, ZIP_RDONLY, &error);
            // When the open fails, the source still belongs to this code and is freed here.
            if (archive == nullptr)
                zip_source_free(source);
        }
    }
    int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    if (copy == nullptr)
        code = ZIP_ER_MEMORY;
    // A failure that reports no error code counts as NOZIP, so the head decides the status.
    return Finish(archive, archive == nullptr && code == 0 ? ZIP_ER_NOZIP : code, bytes.substr(0, 4), limits);
}

// Exact byte comparison of names; no case folding or path normalisation.
bool ZipPackage::Contains(std::string_view name) const {
    return indexes_.find(std::string(name)) != indexes_.end();
}

ZipRead ZipPackage::Read(std::string_view name) {
    ZipRead result;
    const auto found = indexes_.find(std::string(name));
    if (found == indexes_.end()) {
        result.status = ZipReadStatus::Missing;
        return result;
    }
    // The index comes from the name map, so for duplicate names the first entry is read.
    zip_file_t* file = zip_fopen_index(archive_, found->second, 0);
    if (file == nullptr) {
        result.status = ZipReadStatus::Damaged;
        return result;
    }
    std::uint64_t entry = 0;
    char chunk[kChunk];
    for (;;) {
        const zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
        if (n < 0) {
            result.status = ZipReadStatus::Damaged;
            break;
        }
        if (n == 0)
            break;
        entry += static_cast<std::uint64_t>(n);
        total_ += static_cast<std::uint64_t>(n);
        // The limits are checked after counting. total_ keeps the bytes of failed reads too: with
        // a 10 MB total, a second 6 MB entry stops as Inflated at the chunk that passes 10 MB.
        if (entry > limits_.entry || total_ > limits_.total) {
            result.status = ZipReadStatus::Inflated;
            break;
        }
        result.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    // A failed read returns no partial bytes.
    if (result.status != ZipReadStatus::Ok)
        result.bytes.clear();
    return result;
}

// Damaged and the unexpected Ok both fall through to BookError::Damaged.
BookError OpenRefusal(ZipOpenStatus status) {
    switch (status) {
        case ZipOpenStatus::Unreadable:
            return BookError::Unreadable;
        case ZipOpenStatus::NotZip:
            return BookError::NotZip;
        case ZipOpenStatus::Ok:
        case ZipOpenStatus::Damaged:
            break;
    }
    return BookError::Damaged;
}

}  // namespace books
