#pragma once
// The speech service's credential pairs of one program, handed out in rotation to the cloud
// engine's requests: the user's own pairs when there are any, else the built-in pair. Safe from
// any thread; programs share one pool with their engines (std::shared_ptr), as a request on a
// worker thread may still ask for a pair while its program shuts down.

#include "speech/speech_engine.h"

#include <mutex>
#include <vector>

class CredentialPool {
public:
    // The built-in pair, used while the pool is empty.
    static const KeyPair kBuiltInKey;

    // Replaces the pairs; the rotation index carries over.
    void AddKey(std::vector<KeyPair> keys);
    // The next pair in rotation (the first call after AddKey gives the second pair), or the
    // built-in pair when the pool is empty.
    KeyPair GetKey();
    // Whether the pool holds the user's own pairs.
    bool HasUserKeys() const;

private:
    mutable std::mutex mutex_;
    std::vector<KeyPair> keys_;
    int index_ = 0;
};
