/*
 * Turns the arguments after the program name into ServerOptions, checking each value against a
 * range and stopping at the first bad one with a message for main to print. Options are filled
 * into a local copy and moved to the caller only when every argument is valid, so a failed parse
 * leaves the caller's object as it was.
 */
#include "server_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Accepts only when from_chars consumes the whole text and the value lies in [min, max]; out is
// untouched otherwise. So "12x" stops at 'x' and fails, "70000" fails the port's maximum of 65535,
// and a number beyond Number's range fails through ec. from_chars takes no leading '+' or blanks.
template <typename Number>
bool ParseNumber(const std::string& text, Number min, Number max, Number& out) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
        return false;
    out = value;
    return true;
}

// strtod must end exactly at the terminator, so "0.5s" and "abc" fail. isfinite rules out inf and
// nan, and the range 0 to 1 is inclusive, so "1" passes and "1.5" does not.
bool ParseRate(const std::string& text, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) || value < 0.0 || value > 1.0)
        return false;
    out = value;
    return true;
}

// "SUBSTR:N", split at the last colon so that the text itself may hold colons.
bool ParseTextFault(const std::string& value, TextFault& out) {
    // With "a:b:3" the text is "a:b" and the count 3; a value with no colon fails.
    const auto colon = value.rfind(':');
    if (colon == std::string::npos)
        return false;
    TextFault fault;
    fault.text = value.substr(0, colon);
    if (!ParseNumber(value.substr(colon + 1), 0, std::numeric_limits<int>::max(), fault.count))
        return false;
    out = std::move(fault);
    return true;
}

}  // namespace

// error may be null, and then only the result tells of a failure. A repeated option overwrites the
// earlier value, except the text faults, which accumulate.
bool ServerOptions::Parse(const std::vector<std::string>& args, ServerOptions& out, std::string* error) {
    ServerOptions options;
    auto fail = [error](const std::string& message) {
        if (error)
            *error = message;
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        // Only words starting with "--" are split, at the first '=', so "--fail-text=a=b:2" gives
        // the value "a=b:2", while "-h=1" stays whole and is reported as unknown.
        if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        if (name == "--help" || name == "-h" || name == "--version" || name == "--stock-audio") {
            // The flags take no value, so "--help=yes" fails; the conditional below picks which
            // flag to set.
            if (hasValue)
                return fail(name + " takes no value");
            (name == "--stock-audio" ? options.stockAudio
             : name == "--version"   ? options.version
                                     : options.help) = true;
            continue;
        }
        static const char* const kWithValue[] = {"--port",      "--fail-rate", "--drop-rate",
                                                 "--delay-ms",  "--seed",      "--fail-text",
                                                 "--drop-text", "--qps",       "--daily-limit"};
        bool known = false;
        for (const char* candidate : kWithValue)
            known = known || name == candidate;
        if (!known)
            return fail("unknown option: " + args[i]);
        // Without '=', the next argument is the value whatever it looks like, so "--port --seed"
        // takes "--seed" as the port and then fails to parse it.
        if (!hasValue) {
            if (i + 1 >= args.size())
                return fail(name + " needs a value");
            value = args[++i];
        }
        bool ok = false;
        if (name == "--port") {
            ok = ParseNumber(value, 0, 65535, options.port);
        } else if (name == "--fail-rate") {
            ok = ParseRate(value, options.failRate);
        } else if (name == "--drop-rate") {
            ok = ParseRate(value, options.dropRate);
        } else if (name == "--delay-ms") {
            ok = ParseNumber(value, 0, 3600 * 1000, options.delayMs);
        } else if (name == "--seed") {
            // Passing uint32_t bounds makes the template parse straight into the unsigned seed.
            ok =
                ParseNumber(value, std::uint32_t{0}, std::numeric_limits<std::uint32_t>::max(), options.seed);
        } else if (name == "--qps") {
            // Minimum 1: the default 0, meaning no limit, can only be had by leaving the option
            // out.
            ok = ParseNumber(value, 1, 1000000, options.qps);
        } else if (name == "--daily-limit") {
            // 0 is accepted and makes DailyQuota exhausted from the start; -1, the no-limit value,
            // is reachable only as the default.
            ok = ParseNumber(value, std::int64_t{0}, std::numeric_limits<std::int64_t>::max(),
                             options.dailyLimit);
        } else {
            // Only --fail-text and --drop-text reach here; each occurrence appends one entry.
            TextFault fault;
            ok = ParseTextFault(value, fault);
            (name == "--fail-text" ? options.failTexts : options.dropTexts).push_back(std::move(fault));
        }
        if (!ok)
            return fail("bad value for " + name + ": '" + value + "'");
    }
    out = std::move(options);
    return true;
}

// Builds the help text around the given program name; main prints it on stdout for --help and on
// stderr after a parse error.
std::string ServerOptions::Usage(const std::string& program) {
    return "Usage: " + program +
           " [options]\n"
           "A local stand-in for the cloud speech service, on 127.0.0.1 only. The first line\n"
           "written to stdout is the port it listens on.\n"
           "\n"
           "  --port N            port to listen on; 0 (default) picks a free one\n"
           "  --fail-rate R       share (0..1) of synthesis requests answered with err_no 503\n"
           "  --drop-rate R       share (0..1) of synthesis requests whose connection is closed\n"
           "                      without an answer\n"
           "  --delay-ms N        delay every synthesis reply by N milliseconds\n"
           "  --seed N            seed of the random draws for the rates (default 1)\n"
           "  --fail-text TEXT:N  the first N synthesis requests whose text contains TEXT get\n"
           "                      err_no 503 (repeatable)\n"
           "  --drop-text TEXT:N  the same, but their connection is closed (repeatable)\n"
           "  --qps N             at most N synthesis requests in each second since the start\n"
           "                      (fixed windows); the rest get err_no 18 at once (default: no limit)\n"
           "  --daily-limit N     after N replies with audio every synthesis request gets err_no 17\n"
           "                      (default: no limit)\n"
           "  --stock-audio       answer every synthesis with one short recording made at the start,\n"
           "                      so that benchmarks measure the client, not the synthesis\n"
           "  --help              show this text\n"
           "  --version           show the version\n"
           "\n"
           "Endpoints: GET /oauth/2.0/token, POST /text2audio, GET /stats[?text=T] (the counts,\n"
           "among them qps_refused and daily_refused; uptime_ms, on which the --qps windows lie;\n"
           "with a text also matching_requests: the synthesis requests so far whose text\n"
           "contained T).\n"
           "Controls (POST): /control/hold, /control/release, /control/fail?text=T&count=N,\n"
           "/control/drop?text=T&count=N, /control/reply?text=T&count=N&kind=K (K: html200,\n"
           "html502, empty, oversize, status401), /control/rotate-tokens (every token issued\n"
           "so far stops working), /control/token-hang?count=N (the next N token requests get\n"
           "no answer until /control/release-tokens), /control/token-fail?count=N (the next N\n"
           "token requests get 401 invalid_client), /control/daily-limit?n=N (sets the daily\n"
           "limit; n=-1 or none clears it). SIGTERM or SIGINT stops the server.\n";
}
