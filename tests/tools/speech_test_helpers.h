#pragma once
// What the speech server's tests share: synthesis forms written the way Parlatto's client writes
// them (keys in byte order, each pair followed by "&"), running a program to its end with its
// output in files, and decoding MP3 with the real ffmpeg.

#include "support/speech_server.h"
#include "support/test_env.h"
#include "synth/audio_probe.h"

#include <map>
#include <string>

namespace speechtest {

using Fields = std::map<std::string, std::string>;

inline std::string Form(const Fields& fields) {
    std::string out;
    for (const auto& [key, value] : fields)
        out += testenv::FormEscape(key) + "=" + testenv::FormEscape(value) + "&";
    return out;
}

inline Fields SynthesisFields(const std::string& token, const std::string& text, int person = 0) {
    return {{"ctp", "1"},  {"cuid", "parlatto-test"},
            {"lan", "zh"}, {"per", std::to_string(person)},
            {"tex", text}, {"tok", token}};
}

inline testenv::HttpReply Synthesize(const testenv::SpeechServer& server, const std::string& token,
                                     const std::string& text, int person = 0) {
    return testenv::HttpPost(server.SynthesisUrl(), Form(SynthesisFields(token, text, person)));
}

inline bool IsAudio(const testenv::HttpReply& reply) {
    return reply.curlCode == 0 && reply.status == 200 && reply.contentType == "audio/mp3" &&
           !reply.body.empty();
}

inline std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Running programs and decoding MP3 are shared with the synthesis library's tests.
using audioprobe::Decode;
using audioprobe::DecodedAudio;
using audioprobe::ProgramRun;
using audioprobe::RunProgram;

}  // namespace speechtest
