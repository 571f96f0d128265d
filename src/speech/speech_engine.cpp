/*
 * Maps engine names, checks a key pair by fetching a token, and runs one synthesis either in the
 * cloud or on the local synthesizer. The cloud engine builds a fresh SpeechClient for every call,
 * with keys read from keys_ at that moment and the engine's timeouts and stop flag. Both engines
 * return an EngineResult whose code 0 and audio mean success; anything else becomes its failure.
 */
#include "speech/speech_engine.h"

#include "platform/clock.h"
#include "speech/audio_task.h"
#include "speech/speech_client.h"
#include "synth/synthesis.h"

#include <curl/curl.h>

#include <json/json.h>
#include <algorithm>
#include <cctype>
#include <string_view>

const char* EngineName(EngineKind kind) {
    return kind == EngineKind::Local ? "local" : "cloud";
}

bool ParseEngine(const std::string& name, EngineKind& kind) {
    if (name == "local")
        kind = EngineKind::Local;
    else if (name == "cloud")
        kind = EngineKind::Cloud;
    else
        return false;
    return true;
}

CredentialCheck CheckCredentials(const std::string& tokenUrl, const KeyPair& pair, int timeoutMs) {
    // No synthesis URL is given, so only a token is fetched; a pair whose token is already in the
    // process-wide cache passes without a request.
    SpeechClient client(std::to_string(platform::TickCount()), pair.apiKey, pair.secretKey, {tokenUrl, {}});
    client.SetConnectTimeout(timeoutMs);
    client.SetTimeout(timeoutMs);
    const Json::Value failure = client.AcquireToken();
    if (failure.isNull())
        return {true, {}};
    // The authentication host's own words come first, then libcurl's message, then the HTTP status
    // with the body excerpt, and last the whole failure object.
    for (const char* member : {"error_description", "error"})
        if (failure[member].isString() && !failure[member].asString().empty())
            return {false, failure[member].asString()};
    const int curl = failure["curl_error_code"].isInt() ? failure["curl_error_code"].asInt() : 0;
    if (curl != 0)
        return {false, curl_easy_strerror(static_cast<CURLcode>(curl))};
    if (failure["http_status"].isInt64())
        return {false, "HTTP " + std::to_string(failure["http_status"].asInt64()) + " " +
                           (failure["body"].isString() ? failure["body"].asString() : std::string())};
    return {false, failure.toStyledString()};
}

CloudEngine::CloudEngine(std::string tokenUrl, std::string synthesisUrl, KeySource keys,
                         SynthesisTimeouts timeouts)
    : tokenUrl_(std::move(tokenUrl)),
      synthesisUrl_(std::move(synthesisUrl)),
      keys_(std::move(keys)),
      timeouts_(timeouts) {}

std::string CloudEngine::SoundIdentity() const {
    // The host as the URL names it, port included: another service may speak otherwise.
    std::string_view url(synthesisUrl_);
    // Without "://" the host is taken from the start of the string.
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    // The last '@' is used, so everything before it is dropped.
    if (const auto at = url.rfind('@'); at != std::string_view::npos)
        url.remove_prefix(at + 1);  // never credentials
    std::string host(url);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return "cloud " + host;
}

std::map<std::string, std::string> CloudEngine::Options(const SpeechSettings& settings) {
    std::map<std::string, std::string> options{
        {"per", std::to_string(CAudioTask::VoiceToPer(settings.voice))}};
    const std::pair<const char*, int> levels[] = {
        {"spd", settings.speed}, {"pit", settings.pitch}, {"vol", settings.volume}};
    for (const auto& [name, level] : levels)
        if (level != 5)  // at the defaults the form stays as it always was
            options[name] = std::to_string(level);
    return options;
}

EngineResult CloudEngine::Synthesize(const std::string& utf8Text, const SpeechSettings& settings) {
    // An empty key source gives an empty pair, which the token request then carries.
    const KeyPair key = keys_ ? keys_() : KeyPair();
    SpeechClient client(std::to_string(platform::TickCount()), key.apiKey, key.secretKey,
                        {tokenUrl_, synthesisUrl_});
    client.SetConnectTimeout(timeouts_.connectMs);
    client.SetTimeout(timeouts_.requestMs);
    client.SetStallTimeout(timeouts_.stallSeconds);
    client.SetStopFlag(stop_);
    EngineResult result;
    const Json::Value failure = client.Text2Audio(utf8Text, Options(settings), result.audio);
    if (failure.isNull()) {
        // On failure result.code keeps its default and the audio is cleared, so partial bytes
        // never pass as audio.
        result.code = 0;
    } else {
        result.audio.clear();
        result.failure = FailureFromReply(failure);
    }
    return result;
}

EngineResult OfflineEngine::Synthesize(const std::string& utf8Text, const SpeechSettings& settings) {
    synth::VoiceSettings voice;
    voice.person = CAudioTask::VoiceToPer(settings.voice);
    voice.speed = settings.speed;
    voice.pitch = settings.pitch;
    voice.volume = settings.volume;
    synth::SynthResult synthesized = synth::SynthesizeMp3(utf8Text, voice, stop_.get());
    EngineResult result;
    // A synthesizer that reports success with no bytes is still a failure, reported as "no audio"
    // when it gave no error text.
    if (synthesized.ok && !synthesized.mp3.empty()) {
        result.code = 0;
        result.audio = std::move(synthesized.mp3);
    } else {
        Json::Value error(Json::objectValue);
        error["engine"] = "local";
        error["error"] = synthesized.error.empty() ? std::string("no audio") : synthesized.error;
        result.failure = SynthesisFailure::Of(FailureKind::Other, error.toStyledString());
    }
    return result;
}
