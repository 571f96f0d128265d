/*
 * Serves a local copy of the speech service's token, synthesis, stats and control requests on an
 * httplib server. Install registers every route and must run before the server listens. The
 * control routes change state that later synthesis and token requests read: the hold gate, the
 * token gate, the token store, the fault plan and the daily quota. A synthesis request passes, in
 * order, the QPS and daily checks, the hold gate and delay, the token and field checks, the fault
 * plan and a daily slot, and then gets synthesis or the stock recording. Counters are read by
 * StatsJson, and main calls Shutdown from its signal thread before stopping the server.
 */
#include "speech_service.h"

#include "form_fields.h"

#include <json/json.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

std::string ToJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

void AnswerJson(httplib::Response& response, int status, const Json::Value& value) {
    response.status = status;
    response.set_content(ToJson(value), "application/json");
}

// The same rule as the option parser: the whole text must be a number within [low, high],
// otherwise out is untouched. An absent query parameter reads as empty and so fails.
bool ParseSmallNumber(const std::string& text, int low, int high, int& out) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        return false;
    out = value;
    return true;
}

// httplib 0.11 hands a handler no socket and has no call that closes the connection without an
// answer. The request names both ends of its connection, so the socket is found among this
// process's descriptors and shut down (never closed: httplib owns the descriptor and closes it
// after its answer fails to go out). The client sees the connection end with no reply at all.
bool CutConnection(const httplib::Request& request) {
    // Walks this process's descriptor list under /proc, which needs Linux.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Skips "." and ".." (atoi gives 0 for them) and the descriptor of the directory being
        // read.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == ::dirfd(dir))
            continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        // Descriptors that are not sockets, and the listening socket, which has no peer, fail one
        // of these calls and are skipped. Only IPv4 pairs are compared.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            local.sin_family != AF_INET || peer.sin_family != AF_INET)
            continue;
        // The request's local and remote ports pick its connection; addresses are not compared.
        if (ntohs(local.sin_port) == request.local_port && ntohs(peer.sin_port) == request.remote_port) {
            found = ::shutdown(fd, SHUT_RDWR) == 0;
            break;
        }
    }
    ::closedir(dir);
    // False when no descriptor matched or when shutdown failed on the one that did.
    return found;
}

void AnswerBadControl(httplib::Response& response, const char* message) {
    Json::Value answer;
    answer["error"] = message;
    AnswerJson(response, 400, answer);
}

// Builds a small HTML error page; the title is used twice, and lines end in CRLF.
std::string HtmlPage(const std::string& title) {
    return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

// Every oversize reply is sent from the same two blocks, so it costs no memory of its own: an
// ID3 tag header, then empty MPEG frames over and over.
bool WriteOversize(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    static const std::string kTag("ID3\x04\0\0\0\0\0\0", 10);
    static const std::string kFrames = [] {
        constexpr std::size_t kFrameBytes = 417;  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
        std::string frames;
        // Fills whole frames up to 64 KiB: 157 frames of 417 bytes make 65469 bytes, because a
        // 158th would pass 65536.
        while (frames.size() + kFrameBytes <= (std::size_t{64} << 10)) {
            std::string frame(kFrameBytes, '\0');
            frame.replace(0, 4, "\xff\xfb\x90\x64");
            frames += frame;
        }
        return frames;
    }();
    // The provider is called with growing offsets. The first call writes just the 10 tag bytes, or
    // the rest of them, and later calls cycle through the frame block.
    if (offset < kTag.size())
        return sink.write(kTag.data() + offset, std::min(length, kTag.size() - offset));
    // Example: offset 10 and offset 65479 both map to 0, the start of the block. A single write
    // never goes past the block's end.
    const std::size_t at = (offset - kTag.size()) % kFrames.size();
    return sink.write(kFrames.data() + at, std::min(length, kFrames.size() - at));
}

// A missing key reads as empty. Callers that must tell absent from empty check count first, as
// CheckFields does for per, spd, pit, vol and aue.
std::string Field(const std::map<std::string, std::string>& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

}  // namespace

// start_ is shared by the QPS windows and the uptime in /stats, so at any moment the window number
// is uptime_ms / 1000, rounded down.
SpeechService::SpeechService(const ServerOptions& options)
    : start_(std::chrono::steady_clock::now()),
      delay_(options.delayMs),
      faults_(options.failRate, options.dropRate, options.seed),
      qps_(options.qps, start_),
      daily_(options.dailyLimit) {
    // The recording is made once, here. While stockAudio_ holds bytes, Synthesize sends them
    // instead of synthesizing.
    if (options.stockAudio) {
        synth::SynthResult stock = synth::SynthesizeMp3("你好。", synth::VoiceSettings());
        stockAudio_ = std::move(stock.mp3);
    }
    // Faults from the command line go into the same plan as those added later through
    // /control/fail and /control/drop.
    for (const TextFault& fault : options.failTexts)
        faults_.AddFailText(fault);
    for (const TextFault& fault : options.dropTexts)
        faults_.AddDropText(fault);
}

// Counts the bytes the text would take in GBK by converting it in 4 KiB pieces and discarding the
// output; "你好" is 6 bytes in UTF-8 and 4 in GBK. If the converter cannot be opened, the UTF-8 byte
// count is used.
std::size_t SpeechService::GbkLength(const std::string& utf8Text) {
    iconv_t converter = ::iconv_open("GBK//TRANSLIT", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return utf8Text.size();
    char* in = const_cast<char*>(utf8Text.data());
    std::size_t inLeft = utf8Text.size();
    std::size_t total = 0;
    char buffer[4096];
    while (inLeft > 0) {
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
        total += sizeof buffer - outLeft;
        // E2BIG only means the buffer filled, so the loop goes on converting with a fresh one.
        if (result != static_cast<std::size_t>(-1) || errno == E2BIG)
            continue;
        // An invalid byte is skipped and counted as one byte, so bad input still gets a length.
        if (errno == EILSEQ) {
            ++in;
            --inLeft;
            ++total;
        } else {
            total += inLeft;  // a sequence cut off at the end
            break;
        }
    }
    ::iconv_close(converter);
    return total;
}

// Sets the worker pool and a 1 MiB body limit, then the routes.
void SpeechService::Install(httplib::Server& server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_payload_max_length(1 << 20);

    auto grant = [this](const httplib::Request& request, httplib::Response& response) {
        GrantToken(request, response);
    };
    server.Get("/oauth/2.0/token", grant);
    server.Post("/oauth/2.0/token", grant);

    // Read as raw content: httplib refuses form bodies over 8 KiB itself, but an over-long text
    // must get the service's own answer.
    server.Post("/text2audio", [this](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader) {
        std::string body;
        reader([&body](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
        // Body fields are added first and emplace never replaces a key, so a field given both in
        // the body and in the query keeps its body value.
        Fields fields;
        FormFields::Parse(body, fields);
        for (const auto& [key, value] : request.params)
            fields.emplace(key, value);
        Synthesize(request, response, fields);
    });
    server.Get("/text2audio", [this](const httplib::Request& request, httplib::Response& response) {
        // For a key repeated in the query, the map keeps the first value.
        Synthesize(request, response, Fields(request.params.begin(), request.params.end()));
    });

    server.Get("/stats", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string text = request.get_param_value("text");
        // has_param tells "?text=" apart from no text at all: an empty text still adds
        // matching_requests.
        response.set_content(StatsJson(request.has_param("text") ? &text : nullptr), "application/json");
    });
    server.Post("/control/hold", [this](const httplib::Request&, httplib::Response& response) {
        gate_.Hold();
        response.set_content(StatsJson(), "application/json");
    });
    server.Post("/control/release", [this](const httplib::Request&, httplib::Response& response) {
        gate_.Release();
        response.set_content(StatsJson(), "application/json");
    });
    server.Post("/control/fail", [this](const httplib::Request& request, httplib::Response& response) {
        AddTextFault(request, response, false);
    });
    server.Post("/control/drop", [this](const httplib::Request& request, httplib::Response& response) {
        AddTextFault(request, response, true);
    });
    server.Post("/control/reply", [this](const httplib::Request& request, httplib::Response& response) {
        AddReplyFault(request, response);
    });
    server.Post("/control/rotate-tokens", [this](const httplib::Request&, httplib::Response& response) {
        tokens_.RevokeAll();
        response.set_content(StatsJson(), "application/json");
    });
    server.Post("/control/token-hang", [this](const httplib::Request& request, httplib::Response& response) {
        AddTokenFault(request, response, true);
    });
    server.Post("/control/token-fail", [this](const httplib::Request& request, httplib::Response& response) {
        AddTokenFault(request, response, false);
    });
    server.Post("/control/daily-limit", [this](const httplib::Request& request, httplib::Response& response) {
        SetDailyLimit(request, response);
    });
    server.Post("/control/release-tokens", [this](const httplib::Request&, httplib::Response& response) {
        tokenGate_.Release();
        response.set_content(StatsJson(), "application/json");
    });
}

void SpeechService::Shutdown() {
    gate_.Shutdown();
    tokenGate_.Shutdown();
}

void SpeechService::GrantToken(const httplib::Request& request, httplib::Response& response) {
    // Every token request is counted, including those the token gate fails.
    ++tokenRequests_;
    Json::Value answer;
    // The injected token fault comes before any parameter check, so it hits well-formed and
    // malformed requests alike.
    if (tokenGate_.Enter() == TokenGate::Outcome::Fail) {
        answer["error"] = "invalid_client";
        answer["error_description"] = "Client authentication failed";
        AnswerJson(response, 401, answer);
        return;
    }
    if (request.get_param_value("grant_type") != "client_credentials") {
        answer["error"] = "unsupported_grant_type";
        answer["error_description"] = "The authorization grant type is not supported";
        AnswerJson(response, 400, answer);
        return;
    }
    if (request.get_param_value("client_id").empty()) {
        answer["error"] = "invalid_client";
        answer["error_description"] = "unknown client id";
        AnswerJson(response, 401, answer);
        return;
    }
    if (request.get_param_value("client_secret").empty()) {
        answer["error"] = "invalid_client";
        answer["error_description"] = "Client authentication failed";
        AnswerJson(response, 401, answer);
        return;
    }
    // Only the access token comes from tokens_.Issue. The refresh token and session values are
    // random text that no handler here reads back.
    answer["access_token"] = tokens_.Issue();
    answer["refresh_token"] = "25." + tokens_.RandomHex(32) + ".315360000.local";
    answer["expires_in"] = 2592000;
    answer["scope"] = "audio_voice_assistant_get audio_tts_post public brain_all_scope";
    answer["session_key"] = tokens_.RandomHex(48);
    answer["session_secret"] = tokens_.RandomHex(32);
    AnswerJson(response, 200, answer);
}

// Returns the first problem found as a message, or an empty string when the fields are acceptable.
// voice keeps its defaults for each optional field left out.
std::string SpeechService::CheckFields(const Fields& fields, synth::VoiceSettings& voice) {
    const std::string text = Field(fields, "tex");
    if (text.empty())
        return "tex is missing or empty";
    // The limit is in GBK bytes, not UTF-8 bytes or characters: 500 Chinese characters count as
    // 1000 bytes, though they take 1500 in UTF-8.
    if (GbkLength(text) > kMaxTextGbkBytes)
        return "tex is 1024 bytes or longer in GBK";
    const std::string cuid = Field(fields, "cuid");
    if (cuid.empty() || cuid.size() > 60)
        return "cuid must hold 1 to 60 characters";
    if (Field(fields, "ctp") != "1")
        return "ctp must be 1";
    if (Field(fields, "lan") != "zh")
        return "lan must be zh";
    // per is parsed straight into voice.person within 0 to 4, and synth::IsValidPerson then
    // rejects the numbers it does not allow.
    if (fields.count("per") &&
        (!ParseSmallNumber(Field(fields, "per"), 0, 4, voice.person) || !synth::IsValidPerson(voice.person)))
        return "per must be 0, 1, 3 or 4";
    // Each name is paired with the voice field it fills, so one loop checks spd, pit and vol
    // alike.
    const std::pair<const char*, int*> levels[] = {
        {"spd", &voice.speed}, {"pit", &voice.pitch}, {"vol", &voice.volume}};
    for (const auto& [name, level] : levels) {
        if (fields.count(name) && !ParseSmallNumber(Field(fields, name), 0, 15, *level))
            return std::string(name) + " must be 0 to 15";
    }
    if (fields.count("aue") && Field(fields, "aue") != "3")
        return "only aue=3 (mp3) is offered by the local service";
    return {};
}

void SpeechService::Synthesize(const httplib::Request& request, httplib::Response& response,
                               const Fields& fields) {
    // Counted and recorded before any check, so /stats and matching_requests include requests that
    // are refused later.
    ++synthesisRequests_;
    texts_.Record(Field(fields, "tex"));
    // Quota refusals skip holding and the delay: a refused client is told at once.
    if (!qps_.Admit()) {
        ++qpsRefused_;
        AnswerQuotaError(response, 18, "Open api qps request limit reached");
        return;
    }
    // Only a look: the slot is taken after the wait, so the check is repeated at Take below.
    if (daily_.Exhausted()) {
        ++dailyRefused_;
        AnswerQuotaError(response, 17, "Open api daily request limit reached");
        return;
    }
    // Held and delayed requests wait before their token and fields are checked, so a bad request
    // is held too.
    gate_.PassThrough();
    gate_.Delay(delay_);
    if (!tokens_.Knows(Field(fields, "tok"))) {
        // Token and field errors use AnswerError, so they arrive as JSON with status 200 and
        // err_no 502 or 501.
        AnswerError(response, 502, "access token invalid or no longer valid");
        return;
    }
    synth::VoiceSettings voice;
    if (const std::string problem = CheckFields(fields, voice); !problem.empty()) {
        AnswerError(response, 501, "input parameter error: " + problem);
        return;
    }
    const std::string text = Field(fields, "tex");
    // Only requests with a known token and valid fields reach the fault plan.
    const FaultPlan::Outcome outcome = faults_.Decide(text);
    switch (outcome) {
        case FaultPlan::Outcome::Drop:
            ++dropped_;
            if (!CutConnection(request))
                std::fprintf(stderr, "parlatto-speech-server: could not find the connection to drop\n");
            // If the connection was cut, this 500 cannot reach the client; if it was not found,
            // the client gets this bare 500.
            response.status = 500;
            return;
        case FaultPlan::Outcome::Fail:
            AnswerError(response, 503, "synthesis back end error");
            return;
        case FaultPlan::Outcome::Html200:
        case FaultPlan::Outcome::Html502:
        case FaultPlan::Outcome::Empty:
        case FaultPlan::Outcome::Oversize:
        case FaultPlan::Outcome::Status401:
            AnswerMalformed(response, outcome);
            return;
        case FaultPlan::Outcome::Answer:
            break;
    }
    // Requests that waited together may have used up the quota meanwhile.
    if (!daily_.Take()) {
        ++dailyRefused_;
        AnswerQuotaError(response, 17, "Open api daily request limit reached");
        return;
    }
    synth::SynthResult audio =
        stockAudio_.empty() ? synth::SynthesizeMp3(text, voice) : synth::SynthResult{true, stockAudio_, {}};
    if (!audio.ok) {
        // A failed synthesis returns its slot, so only audio actually sent uses the quota.
        daily_.GiveBack();
        AnswerError(response, 503, "synthesis back end error");
        return;
    }
    response.status = 200;
    response.body = std::move(audio.mp3);
    response.set_header("Content-Type", "audio/mp3");
    // audioReplies_ is counted only here, once a reply with audio is set.
    ++audioReplies_;
}

void SpeechService::AnswerError(httplib::Response& response, int errNo, const std::string& message) {
    ++errorReplies_;
    Json::Value answer;
    answer["err_no"] = errNo;
    answer["err_msg"] = message;
    // Serves token, field and back-end errors; sn is random, so two replies share it only by
    // chance.
    answer["sn"] = tokens_.RandomHex(12) + "-local";
    answer["idx"] = 1;
    // The cloud service signals errors by content type, not by status.
    AnswerJson(response, 200, answer);
}

// Quota refusals have a different body from AnswerError: err_subcode repeats err_no, and tts_logid
// is a random ten-digit number.
void SpeechService::AnswerQuotaError(httplib::Response& response, int errNo, const std::string& message) {
    ++errorReplies_;
    Json::Value answer;
    answer["err_no"] = errNo;
    answer["err_msg"] = message;
    answer["err_subcode"] = errNo;
    answer["tts_logid"] = Json::UInt64(tokens_.RandomNumber(1000000000, 9999999999));
    AnswerJson(response, 200, answer);
}

void SpeechService::AnswerMalformed(httplib::Response& response, FaultPlan::Outcome outcome) {
    // Writes one of the broken replies chosen by the fault plan. Synthesize handles Answer, Fail
    // and Drop itself, so those cases do nothing here.
    switch (outcome) {
        case FaultPlan::Outcome::Html200:
            response.status = 200;
            response.set_content(HtmlPage("503 Service Unavailable"), "text/html");
            break;
        case FaultPlan::Outcome::Html502:
            response.status = 502;
            response.set_content(HtmlPage("502 Bad Gateway"), "text/html");
            break;
        case FaultPlan::Outcome::Empty:
            // Status 200 and an audio content type, but a zero-length body.
            response.status = 200;
            response.set_header("Content-Type", "audio/mp3");
            break;
        case FaultPlan::Outcome::Oversize:
            response.status = 200;
            // The kOversizeBytes body is streamed from WriteOversize rather than held in
            // response.body.
            response.set_content_provider(kOversizeBytes, "audio/mp3", WriteOversize);
            break;
        case FaultPlan::Outcome::Status401: {
            Json::Value answer;
            answer["error"] = "invalid_token";
            AnswerJson(response, 401, answer);
            break;
        }
        case FaultPlan::Outcome::Answer:
        case FaultPlan::Outcome::Fail:
        case FaultPlan::Outcome::Drop:
            break;
    }
}

void SpeechService::AddTextFault(const httplib::Request& request, httplib::Response& response, bool drop) {
    TextFault fault;
    // count must be a whole number from 0 to 1 << 30; text must be present but may be empty.
    if (!request.has_param("text") ||
        !ParseSmallNumber(request.get_param_value("count"), 0, 1 << 30, fault.count)) {
        AnswerBadControl(response, "needs text=SUBSTR and count=N (N >= 0)");
        return;
    }
    fault.text = request.get_param_value("text");
    if (drop)
        faults_.AddDropText(std::move(fault));
    else
        faults_.AddFailText(std::move(fault));
    response.set_content(StatsJson(), "application/json");
}

void SpeechService::AddReplyFault(const httplib::Request& request, httplib::Response& response) {
    TextFault fault;
    // ReplyKind gives nothing for an unknown or missing kind, and that is refused along with the
    // other checks.
    const std::optional<FaultPlan::Outcome> outcome = FaultPlan::ReplyKind(request.get_param_value("kind"));
    if (!request.has_param("text") ||
        !ParseSmallNumber(request.get_param_value("count"), 0, 1 << 30, fault.count) || !outcome) {
        AnswerBadControl(response,
                         "needs text=SUBSTR, count=N (N >= 0) and kind=html200, html502, empty, oversize "
                         "or status401");
        return;
    }
    fault.text = request.get_param_value("text");
    faults_.AddReplyText(std::move(fault), *outcome);
    response.set_content(StatsJson(), "application/json");
}

void SpeechService::AddTokenFault(const httplib::Request& request, httplib::Response& response, bool hang) {
    int count = 0;
    // One count serves both kinds: the next N token requests hang or fail.
    if (!ParseSmallNumber(request.get_param_value("count"), 0, 1 << 30, count)) {
        AnswerBadControl(response, "needs count=N (N >= 0)");
        return;
    }
    if (hang)
        tokenGate_.HangNext(count);
    else
        tokenGate_.FailNext(count);
    response.set_content(StatsJson(), "application/json");
}

void SpeechService::SetDailyLimit(const httplib::Request& request, httplib::Response& response) {
    // No n, or n=-1, clears the limit; lower numbers are refused. The count of slots taken is
    // kept, so with 5 taken, setting n=3 refuses every request until the limit is raised above 5.
    std::int64_t limit = DailyQuota::kNoLimit;
    if (request.has_param("n")) {
        const std::string text = request.get_param_value("n");
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, limit);
        if (text.empty() || ec != std::errc() || ptr != end || limit < DailyQuota::kNoLimit) {
            AnswerBadControl(response, "needs n=N (N >= 0), or n=-1 or no n to clear the limit");
            return;
        }
    }
    daily_.SetLimit(limit);
    response.set_content(StatsJson(), "application/json");
}

std::string SpeechService::StatsJson(const std::string* text) const {
    // Each counter is read separately, so while requests are running the numbers may not all come
    // from one moment.
    Json::Value stats;
    stats["token_requests"] = Json::Int64(tokenRequests_.load());
    stats["synthesis_requests"] = Json::Int64(synthesisRequests_.load());
    stats["audio_replies"] = Json::Int64(audioReplies_.load());
    stats["error_replies"] = Json::Int64(errorReplies_.load());
    stats["dropped"] = Json::Int64(dropped_.load());
    stats["qps_refused"] = Json::Int64(qpsRefused_.load());
    stats["daily_refused"] = Json::Int64(dailyRefused_.load());
    stats["uptime_ms"] = Json::Int64(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count());
    stats["held"] = gate_.Held();
    stats["token_held"] = tokenGate_.Held();
    if (text)
        stats["matching_requests"] = Json::Int64(texts_.Matching(*text));
    return ToJson(stats);
}
