#pragma once
// The engines that turn one piece of text into MP3 bytes, behind one seam. The cloud engine speaks
// the speech service's protocol (a token, then the synthesis form); the offline engine synthesises
// in this process with espeak-ng and LAME. An engine and the settings of a text are fixed when the
// text starts: a later change of the settings reaches only texts started afterwards.
// Synthesize runs on worker threads, several at once.

#include "speech/synthesis_failure.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

enum class EngineKind { Local, Cloud };

struct SynthesisTimeouts {
    int connectMs = 60000;
    int requestMs = 600000;  // a whole request
    int stallSeconds = 60;   // no byte received for this long
};

// "local" / "cloud", as the setting "Engine" and the converter's --engine spell them.
const char* EngineName(EngineKind kind);
// True with `kind` set for "local" or "cloud".
bool ParseEngine(const std::string& name, EngineKind& kind);

// What a text is spoken with; levels on the cloud service's scale, 0 to 15, 5 the default.
struct SpeechSettings {
    int voice = 1;  // "AudioType" 1 to 4
    int speed = 5;
    int pitch = 5;
    int volume = 5;
};

struct KeyPair {
    std::string apiKey;
    std::string secretKey;
    bool operator==(const KeyPair&) const = default;
};

// The outcome of one synthesis.
struct EngineResult {
    int code = -1;             // 0 success
    std::string audio;         // MP3 bytes on success
    SynthesisFailure failure;  // of a failure
};

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual EngineKind Kind() const = 0;
    virtual EngineResult Synthesize(const std::string& utf8Text, const SpeechSettings& settings) = 0;
    // What besides the settings and the text shapes the sound: the engine, and for the cloud the
    // synthesis endpoint's host. Pieces are reused only between equal identities.
    virtual std::string SoundIdentity() const = 0;
    // The owner is closing: running syntheses end at once as failures and later ones fail without
    // starting. Thread-safe.
    virtual void StopTransfers() = 0;
};

struct CredentialCheck {
    bool ok = false;
    std::string error;  // the service's own words, or why it could not be reached
};

// Asks the token endpoint for a token with this pair (a token already held for it counts).
CredentialCheck CheckCredentials(const std::string& tokenUrl, const KeyPair& pair, int timeoutMs = 15000);

// The speech service: every synthesis takes the next credential pair from `keys`.
class CloudEngine final : public SpeechEngine {
public:
    using KeySource = std::function<KeyPair()>;

    CloudEngine(std::string tokenUrl, std::string synthesisUrl, KeySource keys,
                SynthesisTimeouts timeouts = SynthesisTimeouts());

    EngineKind Kind() const override { return EngineKind::Cloud; }
    EngineResult Synthesize(const std::string& utf8Text, const SpeechSettings& settings) override;
    std::string SoundIdentity() const override;
    void StopTransfers() override { stop_->store(true); }

    // The form options of one synthesis: "per", and "spd", "pit", "vol" only when not 5.
    static std::map<std::string, std::string> Options(const SpeechSettings& settings);

private:
    std::string tokenUrl_;
    std::string synthesisUrl_;
    KeySource keys_;
    SynthesisTimeouts timeouts_;
    // Shared with the transfers, which may still report progress while the engine goes.
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// espeak-ng and LAME in this process: no server, no network. A stop ends a running synthesis at
// espeak-ng's next block of samples.
class OfflineEngine final : public SpeechEngine {
public:
    EngineKind Kind() const override { return EngineKind::Local; }
    EngineResult Synthesize(const std::string& utf8Text, const SpeechSettings& settings) override;
    std::string SoundIdentity() const override { return "local"; }
    void StopTransfers() override { stop_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};
