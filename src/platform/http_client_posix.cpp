// The HTTP client on libcurl: the system's CA store and the proxy variables
// (http_proxy, https_proxy, no_proxy) come with it; redirects are followed.
// The stall rule is libcurl's low-speed limit, and the same rule counted in
// the transfer-progress callback (which libcurl calls about once a second
// while a transfer waits, and at every arrival) for windows shorter than
// its whole seconds; the callback asks the stop too.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/http_client.h"

namespace platform {
namespace {

constexpr const char* kLongerThanAnnounced = "the body is longer than its Content-Length";

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) {
            return false;
        }
    }
    return true;
}

struct Transfer {
    CURL* easy = nullptr;
    const HeadHandler* onHead = nullptr;
    const BodyHandler* onBody = nullptr;
    const HttpOptions* options = nullptr;

    HttpHead head;
    bool headDelivered = false;
    bool headDeclined = false;  // onHead wanted no body: an early end, not a failure
    bool bodyAborted = false;
    bool tooLong = false;  // more body than the Content-Length announced
    std::uint64_t received = 0;
    bool stalled = false;
    bool stopped = false;
    curl_off_t lastReceived = 0;
    StallWatch stall;

    explicit Transfer(const HttpOptions& with) : options(&with), stall(with) {}

    // Hands the final response's head over once; false when the body is not wanted.
    bool DeliverHead() {
        if (headDelivered) {
            return !headDeclined;
        }
        headDelivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<int>(status);
        headDeclined = !(*onHead)(head);
        return !headDeclined;
    }
};

// Each header line of every response on the way, redirects included; a
// status line starts a new response, so what is left belongs to the last.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (StartsWithNoCase(line, "HTTP/")) {
        transfer.head = HttpHead{};
    } else {
        ReadHeaderLine(line, transfer.head);
    }
    return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.DeliverHead()) {
        return 0;
    }
    transfer.received += size * count;
    if (transfer.head.contentLength && transfer.received > *transfer.head.contentLength) {
        transfer.tooLong = true;
        return 0;
    }
    if (!(*transfer.onBody)(std::string_view(data, size * count))) {
        transfer.bodyAborted = true;
        return 0;
    }
    return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.options->stop && transfer.options->stop()) {
        transfer.stopped = true;
        return 1;
    }
    if (received > transfer.lastReceived) {
        transfer.stall.Received(static_cast<std::uint64_t>(received - transfer.lastReceived));
        transfer.lastReceived = received;
    }
    if (transfer.stall.Stalled()) {
        transfer.stalled = true;
        return 1;
    }
    return 0;
}

// One easy handle per thread, kept between requests so that its connection
// cache lets a thread's transfers from one server share a connection.
class ThreadHandle {
  public:
    ~ThreadHandle() {
        if (easy_ != nullptr) {
            curl_easy_cleanup(easy_);
        }
    }
    CURL* Fresh() {
        if (easy_ == nullptr) {
            easy_ = curl_easy_init();
        } else {
            curl_easy_reset(easy_);
        }
        return easy_;
    }

  private:
    CURL* easy_ = nullptr;
};

}  // namespace

Result<HttpHead> HttpGet(std::string_view url, const HeadHandler& onHead, const BodyHandler& onBody,
                         const HttpOptions& options, const HttpRange& range) {
    GlobalInitOnce();
    thread_local ThreadHandle handle;
    CURL* easy = handle.Fresh();
    if (easy == nullptr) {
        return Result<HttpHead>::Error("curl_easy_init failed");
    }
    Transfer transfer(options);
    transfer.easy = easy;
    transfer.onHead = &onHead;
    transfer.onBody = &onBody;

    const std::string wireUrl = UrlForRequest(url);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, wireUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https address is never followed down to plain http.
    const bool secure = StartsWithNoCase(wireUrl, "https:");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // The stall rule in libcurl's terms: the same rate, over whole seconds.
    const auto stallMs = static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(options.stallTimeout.count())));
    const long stallSeconds = static_cast<long>((stallMs + 999) / 1000);
    const long perSecond = static_cast<long>(
        std::max<std::uint64_t>(1, (options.stallBytes * 1000 + stallMs - 1) / stallMs));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, perSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);

    // Sent as plain headers: libcurl's own range option would take a 200 for a failure.
    curl_slist* headers = nullptr;
    for (const std::string& header : RangeHeaders(range)) {
        headers = curl_slist_append(headers, header.c_str());
    }
    for (const std::string& header : CommonHeaders(options)) {
        headers = curl_slist_append(headers, header.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    Result<HttpHead> result = transfer.head;
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.headDeclined)) {
        // An empty body never reached the body callback.
        transfer.DeliverHead();
        result = transfer.head;
    } else if (transfer.tooLong) {
        result = Result<HttpHead>::Error(kLongerThanAnnounced);
    } else if (transfer.bodyAborted) {
        result = Result<HttpHead>::Error("aborted");
    } else if (secure && code == CURLE_UNSUPPORTED_PROTOCOL) {
        result = Result<HttpHead>::Error("refused a redirect from https to another scheme");
    } else if (transfer.stopped) {
        result = Result<HttpHead>::Error("stopped");
    } else if (transfer.stalled) {
        result = Result<HttpHead>::Error(transfer.stall.Text());
    } else {
        std::string text = curl_easy_strerror(code);
        if (detail[0] != '\0') {
            text += std::string(": ") + detail;
        }
        result = Result<HttpHead>::Error(std::move(text));
    }
    // The error buffer lives on this stack frame only.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    return result;
}

}  // namespace platform
