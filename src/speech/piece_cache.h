#pragma once
// Synthesised pieces kept across runs, so that a text converted again (after a close, a kill, a
// crash, an edit) sends only the pieces that have no audio yet. An entry is named by the SHA-256 of
// everything that shapes its sound (the engine's identity, voice, speed, pitch, volume and the
// piece's text bytes) and is written whole under a temporary name, then renamed; a reader never
// sees half an entry. A hit refreshes the entry's time, and Trim removes the least recently used
// entries until the folder fits its limit. Thread-safe; several processes may share the folder:
// an entry another removes is simply a miss.

#include "speech/speech_engine.h"

#include <cstdint>
#include <string>
#include <string_view>

class PieceCache {
public:
    // $XDG_CACHE_HOME/Parlatto/pieces, else ~/.cache/Parlatto/pieces.
    static std::string DefaultFolder();

    // A limit of 0 keeps nothing.
    PieceCache(std::string folder, std::uint64_t limitBytes);

    const std::string& Folder() const { return folder_; }
    std::uint64_t LimitBytes() const { return limitBytes_; }

    static std::string KeyOf(const std::string& soundIdentity, const SpeechSettings& settings,
                             std::string_view text);

    // Puts the entry's audio at `destination` (a hard link, else a copy, written whole): its size on
    // a hit, 0 on a miss. An entry that is empty or does not begin like MP3 is removed and is a miss.
    std::uint64_t Fetch(const std::string& key, const std::string& destination);
    // Keeps the piece file under the key. False when it could not (logged); the caller goes on.
    bool Store(const std::string& key, const std::string& file);
    // Removes the least recently used entries (and temporary files left by a killed writer) until
    // the entries take at most the limit.
    void Trim();
    // The bytes the entries take.
    std::uint64_t SizeBytes() const;
    // Removes every entry; false when some could not be removed.
    bool Clear();

private:
    std::string PathOf(const std::string& key) const;

    std::string folder_;
    std::uint64_t limitBytes_;
};
