// The HTTP client on WinHTTP: one process-wide session with the system's
// automatic proxy detection (falling back to the configured proxy where the
// system has no automatic mode), the Windows certificate store for TLS, and
// redirects followed by WinHTTP itself. The receive timeout is the stall
// window, a bound on each wait for data; the stall rule itself (too few
// bytes, not only none) and the stop are checked over the reads by the
// caller's thread.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/text_win32.h"

namespace platform {
namespace {

// WinHTTP's own codes (12001 and up) have their texts in winhttp.dll.
std::string ErrorText(DWORD code) {
    if (code >= 12000 && code < 13000) {
        const std::string number = "WinHTTP error " + std::to_string(code);
        const auto text = MessageText(code, GetModuleHandleW(L"winhttp.dll"));
        return text ? *text + " (" + number + ")" : number;
    }
    return SystemErrorText(code);
}

Status LastError(std::string_view what) {
    return Status::Error(std::string(what) + ": " + ErrorText(GetLastError()));
}

class Handle {
  public:
    explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) {
            WinHttpCloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HINTERNET handle_;
};

// Lives for the whole process; WinHTTP sessions may be shared by threads.
HINTERNET Session() {
    static const HINTERNET session = [] {
        HINTERNET opened = WinHttpOpen(L"Launcher", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (opened == nullptr) {
            opened = WinHttpOpen(L"Launcher", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        }
        return opened;
    }();
    return session;
}

int Milliseconds(std::chrono::milliseconds value) {
    return static_cast<int>(std::min<std::int64_t>(value.count(), 0x7FFFFFFF));
}

// One request, on the thread that `HttpGet` starts for it.
Result<HttpHead> Transfer(std::string_view url, const HeadHandler& onHead,
                          const BodyHandler& onBody, const HttpOptions& options,
                          const HttpRange& range) {
    // The fragment is the client's business, never sent.
    std::string wire = UrlForRequest(url.substr(0, url.find('#')));
    const std::wstring wideUrl = Widen(wire);

    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) {
        return LastError("bad URL " + wire);
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return Status::Error("unsupported URL scheme in " + wire);
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) {
        object = L"/";
    }

    if (Session() == nullptr) {
        return LastError("WinHttpOpen");
    }
    Handle connection(WinHttpConnect(Session(), host.c_str(), parts.nPort, 0));
    if (!connection) {
        return LastError("WinHttpConnect");
    }
    Handle request(
        WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
        return LastError("WinHttpOpenRequest");
    }
    // WinHTTP's default, said here because it matters: an https address is
    // never followed down to plain http.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    const int connect = Milliseconds(options.connectTimeout);
    const int stallMs = Milliseconds(options.stallTimeout);
    WinHttpSetTimeouts(request.get(), connect, connect, stallMs, stallMs);

    // WinHTTP resumes nothing itself: the range goes out as plain headers.
    std::wstring extra;
    for (const std::string& header : RangeHeaders(range)) {
        extra += Widen(header) + L"\r\n";
    }
    for (const std::string& header : CommonHeaders(options)) {
        extra += Widen(header) + L"\r\n";
    }
    if (!WinHttpSendRequest(
            request.get(), extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
            extra.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return LastError("sending the request");
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        return LastError("receiving the response");
    }

    HttpHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return LastError("reading the status");
    }
    head.status = static_cast<int>(status);
    // Such a redirect comes back unfollowed; it fails as it does on libcurl.
    if (parts.nScheme == INTERNET_SCHEME_HTTPS && status >= 300 && status < 400) {
        DWORD length = 0;
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &length, WINHTTP_NO_HEADER_INDEX);
        if (length > 0) {
            return Status::Error("refused a redirect from https to another scheme");
        }
    }
    // Every header line of the final response, through the parser libcurl's side uses too.
    DWORD rawSize = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &rawSize, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && rawSize > 0) {
        std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawSize,
                                WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(rawSize / sizeof(wchar_t));
            const std::string lines = Narrow(raw);
            for (std::size_t start = 0; start < lines.size();) {
                std::size_t end = lines.find('\n', start);
                if (end == std::string::npos) {
                    end = lines.size();
                }
                ReadHeaderLine(std::string_view(lines).substr(start, end - start), head);
                start = end + 1;
            }
        }
    }
    if (!onHead(head)) {
        return head;
    }

    std::vector<char> buffer(64 * 1024);
    std::uint64_t received = 0;
    const StallWatch stall(options);
    for (;;) {
        // Waits for data (up to the receive timeout) and says how much is there,
        // so each piece is handed on as soon as it arrives.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) {
            if (GetLastError() == ERROR_WINHTTP_TIMEOUT) {
                return Status::Error(stall.Text());
            }
            return LastError("reading the body");
        }
        if (available == 0) {
            break;
        }
        DWORD read = 0;
        const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
        if (!WinHttpReadData(request.get(), buffer.data(), wanted, &read)) {
            return LastError("reading the body");
        }
        if (read == 0) {
            break;
        }
        received += read;
        if (head.contentLength && received > *head.contentLength) {
            return Status::Error("the body is longer than its Content-Length");
        }
        if (!onBody(std::string_view(buffer.data(), read))) {
            return Status::Error("aborted");
        }
    }
    // A connection closed early may look like the body's end here.
    if (head.contentLength && received < *head.contentLength) {
        return Status::Error("the connection closed after " + std::to_string(received) + " of " +
                             std::to_string(*head.contentLength) + " bytes");
    }
    return head;
}

// What the request's thread and the caller hand each other: the head and
// the caller's answer to it, the pieces of the body (a few at a time), the
// end, and whether the caller has left.
struct Exchange {
    static constexpr std::size_t kPiecesAhead = 4;

    // Guards every member below.
    std::mutex lock;
    std::condition_variable changed;
    std::optional<HttpHead> head;
    std::optional<bool> bodyWanted;
    std::deque<std::string> pieces;
    std::optional<Result<HttpHead>> end;
    bool abandoned = false;
};

// Runs the request, handing its head and pieces over and waiting for the
// caller as it goes; gives up as soon as the caller has left.
void Work(const std::shared_ptr<Exchange>& exchange, const std::string& url,
          const HttpOptions& options, const HttpRange& range) {
    Exchange& shared = *exchange;
    const Result<HttpHead> got = Transfer(
        url,
        [&](const HttpHead& head) {
            std::unique_lock<std::mutex> hold(shared.lock);
            shared.head = head;
            shared.changed.notify_all();
            shared.changed.wait(hold, [&] { return shared.abandoned || shared.bodyWanted; });
            return !shared.abandoned && *shared.bodyWanted;
        },
        [&](std::string_view piece) {
            std::unique_lock<std::mutex> hold(shared.lock);
            shared.changed.wait(hold, [&] {
                return shared.abandoned || shared.pieces.size() < Exchange::kPiecesAhead;
            });
            if (shared.abandoned) {
                return false;
            }
            shared.pieces.emplace_back(piece);
            shared.changed.notify_all();
            return true;
        },
        options, range);
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.end = got;
    shared.changed.notify_all();
}

}  // namespace

// The request runs on a thread of its own while the caller's thread hands
// its head and pieces to the handlers and, every few hundred milliseconds
// while it waits, asks the stop and the stall rule: WinHTTP's synchronous
// calls take neither. A caller that leaves (a stop, a stall, a handler's
// refusal) leaves the thread to end with its connection on its own.
Result<HttpHead> HttpGet(std::string_view url, const HeadHandler& onHead, const BodyHandler& onBody,
                         const HttpOptions& options, const HttpRange& range) {
    auto exchange = std::make_shared<Exchange>();
    HttpOptions own = options;
    own.stop = nullptr;
    try {
        std::thread(Work, exchange, std::string(url), own, range).detach();
    } catch (const std::system_error& error) {
        return Status::Error(std::string("no thread for the request: ") + error.what());
    }
    Exchange& shared = *exchange;
    StallWatch stall(options);
    std::unique_lock<std::mutex> hold(shared.lock);
    const auto leave = [&](std::string why) {
        shared.abandoned = true;
        shared.changed.notify_all();
        return Result<HttpHead>::Error(std::move(why));
    };
    for (;;) {
        while (!shared.pieces.empty()) {
            const std::string piece = std::move(shared.pieces.front());
            shared.pieces.pop_front();
            shared.changed.notify_all();
            hold.unlock();
            const bool taken = onBody(piece);
            stall.Received(piece.size());
            hold.lock();
            if (!taken) {
                return leave("aborted");
            }
        }
        if (shared.head && !shared.bodyWanted) {
            const HttpHead head = *shared.head;
            hold.unlock();
            const bool wanted = onHead(head);
            hold.lock();
            shared.bodyWanted = wanted;
            shared.changed.notify_all();
            if (!wanted) {
                return head;
            }
            continue;
        }
        if (shared.end) {
            return *shared.end;
        }
        if (options.stop && options.stop()) {
            return leave("stopped");
        }
        if (stall.Stalled()) {
            return leave(stall.Text());
        }
        shared.changed.wait_for(hold, std::chrono::milliseconds(100));
    }
}

}  // namespace platform
