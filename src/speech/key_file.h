#pragma once
// The user's own speech-service credentials: the file "keys" in the data folder, one
// "API_KEY SECRET_KEY" pair per line, "#" starting a comment line. The file must be private to
// the user (no group or world permissions); its contents never reach the log.

#include "speech/speech_engine.h"

#include <string>
#include <vector>

namespace PubUtils {

// The file's place: the data folder + "/keys".
std::string KeyFilePath();

// The pairs of the file. A missing file gives none; a file open to others is refused with a
// Warning entry; a malformed line is skipped with a Warning naming its number.
std::vector<KeyPair> ReadKeyFile(const std::string& path);

struct KeyFileWrite {
    bool ok = false;
    std::string error;  // for a person: why not, with the system's reason
};

// Makes `pair` the file's first pair: its first pair line is replaced (or, without one, the pair is
// added after the leading comment lines); other pairs and comment lines stay byte for byte. The
// file is written whole or not at all with mode 0600, and created when missing. A key that is empty
// or holds white space is refused.
KeyFileWrite WriteFirstKeyPair(const std::string& path, const KeyPair& pair);

}  // namespace PubUtils
