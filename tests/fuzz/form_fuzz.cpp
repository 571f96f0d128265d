// The synthesis POST's form: escaped, it holds only URL-safe bytes, and URL-decoding it gives
// every field back; a query joins a URL with one "?" or "&". The engine's options carry a level
// only when it is not the default.
// Input: voice \0 speed \0 pitch \0 volume \0 then key \0 value \0 key \0 value ...

#include "fuzz_input.h"
#include "net/http_client.h"
#include "speech/speech_engine.h"

namespace {

// Gives the value 0 to 15 of a hex digit in either case, or -1, which UrlDecode takes as a broken
// escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// application/x-www-form-urlencoded, read as a server would.
std::optional<std::string> UrlDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "+" decodes to a space, as a server reading a form would.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // A "%" needs two hex digits after it: for "%4" (size 2, i 0), 2 >= 2, so the form is
            // refused.
            if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
                return std::nullopt;
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // Skips the two digits just decoded.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<ParamMap> ParseForm(std::string_view form) {
    ParamMap fields;
    // An empty form gives an empty map; each field, the last one too, must end with "&", so a form
    // without the trailing "&" is refused.
    while (!form.empty()) {
        const std::size_t amp = form.find('&');
        if (amp == std::string_view::npos)
            return std::nullopt;  // every field ends with "&"
        const std::string_view field = form.substr(0, amp);
        form.remove_prefix(amp + 1);
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        const auto key = UrlDecode(field.substr(0, eq));
        const auto value = UrlDecode(field.substr(eq + 1));
        // A key decoded twice is refused, so two fields that encode to the same key fail the
        // comparison with the map.
        if (!key || !value || fields.count(*key))
            return std::nullopt;
        fields[*key] = *value;
    }
    return fields;
}

// Allows unreserved bytes, "%" for escapes and "=" and "&" as separators; "+" is not allowed, so
// spaces must come out as "%20".
bool UrlSafe(std::string_view text) {
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%=&").find(c) != std::string_view::npos))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    SpeechSettings settings;
    settings.voice = static_cast<int>(input.Number(1));
    settings.speed = static_cast<int>(input.Number(5));
    settings.pitch = static_cast<int>(input.Number(5));
    settings.volume = static_cast<int>(input.Number(5));
    // Number(5) falls back to 5 when a part is missing or not a number, and 5 is the level that
    // Options leaves out.
    ParamMap fields = CloudEngine::Options(settings);
    FUZZ_CHECK(fields.count("per") == 1);
    FUZZ_CHECK(fields.count("spd") == (settings.speed != 5 ? 1u : 0u));
    FUZZ_CHECK(fields.count("pit") == (settings.pitch != 5 ? 1u : 0u));
    FUZZ_CHECK(fields.count("vol") == (settings.volume != 5 ? 1u : 0u));

    // Later parts are key and value pairs that may overwrite the engine's fields; a lone last key
    // gets an empty value.
    while (!input.Empty()) {
        const std::string key(input.Part());
        fields[key] = std::string(input.Part());
    }

    // A non-empty start means BuildForm must replace the string; appended text would break
    // UrlSafe.
    std::string form = "left over";
    HttpClient::BuildForm(fields, form);
    FUZZ_CHECK(UrlSafe(form));
    const std::optional<ParamMap> decoded = ParseForm(form);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == fields);

    // One base has no "?" and one already has a query, so both joins are tried.
    for (std::string url : {std::string("https://tts.example/text2audio"), std::string("https://h/p?a=1")}) {
        const std::string base = url;
        HttpClient::AppendQuery(fields, url);
        FUZZ_CHECK(url.compare(0, base.size(), base) == 0);
        const std::string query = url.substr(base.size());
        FUZZ_CHECK(query.empty() == fields.empty());
        if (!query.empty()) {
            FUZZ_CHECK(query[0] == (base.find('?') == std::string::npos ? '?' : '&'));
            // The query, after its first byte, must read back as the same map.
            FUZZ_CHECK(ParseForm(query.substr(1)) == fields);
        }
    }
    return 0;
}
