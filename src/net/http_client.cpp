/*
 * Implements HttpClient's blocking requests. Get and both Post forms fold params into the URL with
 * AppendQuery, then hand over to Perform. Perform makes a net::Transfer, adds the headers, the
 * body and a size-capped sink, runs the transfer, and records the status and the size flag for
 * LastStatus and BodyTooLarge. BuildForm and Escape produce the percent-escaped key=value text
 * used by both queries and form bodies.
 */
#include "net/http_client.h"

namespace {

// State shared with AppendToSink through CURLOPT_WRITEDATA. received counts every byte offered,
// even when body is null, so the limit holds without a response string.
struct Sink {
    std::string* body;
    std::size_t limit;
    std::size_t received = 0;
    bool tooLarge = false;
};

size_t AppendToSink(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    const size_t bytes = size * count;
    sink->received += bytes;
    // Example: limit 100 and chunks of 60 and 50. received goes 60, then 110, so the second chunk
    // is refused whole and the body keeps only the first 60 bytes.
    if (sink->received > sink->limit) {
        sink->tooLarge = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    if (sink->body)
        sink->body->append(data, bytes);
    return bytes;
}

}  // namespace

void HttpClient::Escape(const std::string& text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble, then low: a space (0x20) becomes %20.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

void HttpClient::BuildForm(const ParamMap& map, std::string& out) {
    out.clear();
    for (const auto& [key, value] : map) {
        Escape(key, out);
        out.push_back('=');
        Escape(value, out);
        // Every pair ends with '&', the last one included: {a:1, b:2} gives "a=1&b=2&".
        out.push_back('&');
    }
}

void HttpClient::AppendQuery(const ParamMap& params, std::string& url) {
    if (params.empty())
        return;
    std::string query;
    BuildForm(params, query);
    // A url that already holds a query gets the new pairs joined with '&'.
    url += url.find('?') != std::string::npos ? "&" : "?";
    url += query;
}

void HttpClient::BuildHeaders(const ParamMap& headers, curl_slist*& list) {
    for (const auto& [key, value] : headers) {
        const std::string line = key + ":" + value;
        // A failed append returns null and leaves the list as it was, so only that header is
        // dropped.
        if (curl_slist* grown = curl_slist_append(list, line.c_str()))
            list = grown;
    }
}

int HttpClient::Get(std::string url, const ParamMap* params, const ParamMap* headers, std::string* response) {
    if (params)
        AppendQuery(*params, url);
    return Perform(url, headers, nullptr, response);
}

int HttpClient::Post(std::string url, const ParamMap* params, const std::string& body,
                     const ParamMap* headers, std::string* response) {
    if (params)
        AppendQuery(*params, url);
    return Perform(url, headers, &body, response);
}

int HttpClient::Post(std::string url, const ParamMap* params, const ParamMap& data, const ParamMap* headers,
                     std::string* response) {
    std::string body;
    BuildForm(data, body);
    return Post(std::move(url), params, body, headers, response);
}

int HttpClient::Perform(const std::string& url, const ParamMap* headers, const std::string* body,
                        std::string* response) {
    // Reset first, so an early return leaves nothing from the previous call.
    lastStatus_ = 0;
    bodyTooLarge_ = false;
    // Declared first, so that the handle using it goes first.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
    net::Transfer transfer(setup_);
    CURL* curl = transfer.Handle();
    // Without a handle, Transfer::Perform still gives the reason: CURLE_ABORTED_BY_CALLBACK when
    // stopping, else CURLE_FAILED_INIT.
    if (!curl)
        return static_cast<int>(transfer.Perform());
    if (headers) {
        curl_slist* built = nullptr;
        BuildHeaders(*headers, built);
        list.reset(built);
    }

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl reads the body in place during Perform, and the explicit size lets it contain
        // NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // maxBody_ defaults to SIZE_MAX, so no cap applies without SetMaxBodyBytes.
    Sink sink{response, maxBody_};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);

    const CURLcode code = transfer.Perform();
    lastStatus_ = transfer.Status();
    bodyTooLarge_ = sink.tooLarge;
    return static_cast<int>(code);
}
