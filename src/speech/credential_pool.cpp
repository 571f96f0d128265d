/*
 * Hands out credential pairs under one mutex: AddKey swaps the whole list, and GetKey advances a
 * shared index before reading it.
 */
#include "speech/credential_pool.h"

const KeyPair CredentialPool::kBuiltInKey{"Qw7ZtRbx3KmaVe2HupYc9sDn", "T4vNq8LsWe6ZyBd0HjRu3KcMa5PgXo7F"};

void CredentialPool::AddKey(std::vector<KeyPair> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
}

KeyPair CredentialPool::GetKey() {
    std::lock_guard lock(mutex_);
    if (keys_.empty())
        return kBuiltInKey;
    // The index moves before the read, so two pairs come out as keys_[1], keys_[0], ...; an index
    // left past a shorter new list wraps to 0.
    if (++index_ >= static_cast<int>(keys_.size()))
        index_ = 0;
    return keys_[static_cast<size_t>(index_)];
}

bool CredentialPool::HasUserKeys() const {
    std::lock_guard lock(mutex_);
    return !keys_.empty();
}
