/*
 * Builds ZIP and EPUB archives in memory with libzip, and writes bytes to disk for the tests that
 * open archives by path. MakeZip adds each entry to an archive backed by an empty buffer source,
 * then reads the finished bytes back out of that source. MakeEpub puts a stored "mimetype" ahead
 * of the given entries. Failures in opening, adding or closing throw std::runtime_error.
 */
#pragma once
// ZIP archives made in memory for the book tests, with libzip.

#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace booktest {

struct Entry {
    std::string name;
    std::string bytes;
    bool stored = false;  // no compression (an EPUB's mimetype)
};

// The archive's bytes, entries in the given order.
inline std::string MakeZip(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    // The empty buffer source is the archive's target. The finished archive is read back from it
    // after zip_close.
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close frees the archive's reference to target. This extra reference keeps target alive
    // for the read-back and is released by the zip_source_free below.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        throw std::runtime_error("zip_open_from_source");
    for (const Entry& entry : entries) {
        // libzip does not copy buffer data given this way, so each entry's bytes must live until
        // zip_close. The caller's vector outlives the call, which keeps them alive.
        zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            throw std::runtime_error("zip_file_add " + entry.name);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // Compression and writing happen here, so errors in any entry surface at this point.
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close");
    std::string bytes;
    zip_source_open(target);
    // Seeking to the end and taking tell gives the archive's size before the whole buffer is read.
    zip_source_seek(target, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(zip_source_tell(target)));
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, bytes.data(), bytes.size());
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

// An EPUB: "mimetype" first and stored, then the entries.
inline std::string MakeEpub(const std::vector<Entry>& entries) {
    std::vector<Entry> all{{"mimetype", "application/epub+zip", true}};
    all.insert(all.end(), entries.begin(), entries.end());
    return MakeZip(all);
}

// The file is created or truncated and then written in binary mode.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

}  // namespace booktest
