#include "platform/client/https_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>

#include "os/crypto_memory.h"

// libcurl copies each request, its header lines and body, into buffers of its own, which it frees
// without wiping. It allocates through the functions below, so every block it gives back is
// wiped first; its TLS library, which decrypts each answer into buffers of its own, wipes what it
// frees through the allocator os/crypto_memory sets. Every buffer the launcher owns (the body, the
// Authorization line, the response) is wiped by its owner.

namespace zel::platform {
namespace {

char* wiping_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* plain_malloc(std::size_t size) { return std::malloc(size); }
void* plain_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

// libcurl and the libraries it brings (its TLS and directory libraries among them) take about
// 20 ms to load and set up, and nothing needs them before the first client exists: the library is
// opened then, after the window and its web engine have started, instead of with the program.
struct Curl {
  decltype(&curl_global_init_mem) global_init_mem = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_duphandle) easy_duphandle = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;

  // False when the library could not be opened or set up; then no function is there.
  bool ready() const { return global_init_mem != nullptr; }
};

Curl open_curl() {
  Curl api;
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  bool found = true;
  const auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    found = found && function != nullptr;
  };
  find(api.global_init_mem, "curl_global_init_mem");
  find(api.easy_init, "curl_easy_init");
  find(api.easy_duphandle, "curl_easy_duphandle");
  find(api.easy_cleanup, "curl_easy_cleanup");
  find(api.easy_setopt, "curl_easy_setopt");
  find(api.easy_getinfo, "curl_easy_getinfo");
  find(api.easy_perform, "curl_easy_perform");
  if (!found || api.global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, os::wiping_free, os::wiping_realloc,
                                    wiping_strdup, plain_calloc) != CURLE_OK)
    return {};
  return api;
}

// The library, opened and set up once.
const Curl& curl() {
  static const Curl api = open_curl();
  return api;
}

struct EasyFree {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// Sets the options of one handle in turn; once one is refused the rest are skipped and ok() stays
// false.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}
  template <typename Value>
  void operator()(CURLoption option, Value value) {
    ok_ = ok_ && curl().easy_setopt(handle_, option, value) == CURLE_OK;
  }
  bool ok() const { return ok_; }

 private:
  CURL* handle_;
  bool ok_ = true;
};

// Failures that happen while a connection is being made: name resolution, connect, the TLS
// handshake and its certificate checks, and the connect time-out.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// The transfer's own state, reached from libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t cap = 0;
  std::stop_token stop;
  bool connected = false;     // the connection stood and the request was about to go out
  bool headers_done = false;  // the final response's header block has ended
  bool too_large = false;
  std::optional<std::string> content_type;
  bool content_declared = false;
  ResponseBody body;

  // Streaming only.
  const StreamedBody* stream = nullptr;
  std::optional<std::uint64_t> declared;
  std::uint64_t received = 0;
  bool status_refused = false;
  std::uint16_t status = 0;  // a non-2xx final status: its body is not read
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // (time, bytes received by then): enough history to look back over one guard window.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;

  bool too_slow();
};

// Whether fewer than the guard's bytes arrived in the window that ends now. The history keeps
// the newest sample at or before the window's start and everything after it.
bool Transfer::too_slow() {
  if (stream == nullptr || !stream->slow_guard) return false;
  const auto& guard = *stream->slow_guard;
  const auto now = std::chrono::steady_clock::now();
  if (samples.empty()) samples.emplace_back(started, 0);
  samples.emplace_back(now, received);
  const auto window_start = now - guard.window;
  if (window_start < started) return false;  // no whole window has passed yet
  while (samples.size() > 1 && samples[1].first <= window_start) samples.pop_front();
  return received - samples.front().second < guard.min_bytes;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The value of a header line, without the white space around it.
std::string_view header_value(std::string_view line, std::string_view name) {
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

int on_prerequest(void* data, char*, char*, int, int) {
  static_cast<Transfer*>(data)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(data);
  if (transfer.stop.stop_requested()) return 1;
  if (transfer.stream != nullptr) {
    if (transfer.stream->interrupted && transfer.stream->interrupted()) return 1;
    if (transfer.too_slow()) return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Trailers after a chunked body are ignored, as are the bytes of the body they follow.
  if (transfer.headers_done) return size;
  std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one): only the final one counts.
    transfer.content_type.reset();
    transfer.content_declared = false;
    return size;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl().easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size;
    transfer.headers_done = true;
    curl_off_t declared = -1;
    curl().easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (transfer.stream != nullptr) {
      if (status < 200 || status > 299) {
        transfer.status_refused = true;
        return 0;
      }
      if (declared >= 0) transfer.declared = static_cast<std::uint64_t>(declared);
    }
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > transfer.cap) {
      // Refused before a single body byte is read or a buffer is made for it.
      transfer.too_large = true;
      return 0;
    }
    if (transfer.stream == nullptr) transfer.body = ResponseBody(static_cast<std::size_t>(transfer.cap));
    return size;
  }
  if (!transfer.content_type && starts_with_ignoring_case(line, "content-type:")) {
    transfer.content_type.emplace(header_value(line, "content-type:"));
  } else if (starts_with_ignoring_case(line, "content-length:")) {
    transfer.content_declared = transfer.content_declared || header_value(line, "content-length:") != "0";
  } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
    transfer.content_declared = true;
  }
  return size;
}

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stream != nullptr) {
    const std::span chunk(reinterpret_cast<const std::uint8_t*>(data), size);
    // The sink sees every chunk first: it keeps its own count of what arrived, the one past
    // the cap included.
    if (!transfer.stream->on_chunk(chunk, transfer.declared)) return 0;
    transfer.received += size;
    if (transfer.received > transfer.cap) {
      transfer.too_large = true;
      return 0;
    }
    return size;
  }
  if (!transfer.body.append(std::span(reinterpret_cast<const std::uint8_t*>(data), size))) {
    transfer.too_large = true;
    return 0;  // stops the transfer
  }
  return size;
}

// The header list of one request, whose nodes point into storage we own and wipe; libcurl only
// reads it. "Accept:" and "Expect:" with no value remove what libcurl would add by itself.
class HeaderList {
 public:
  explicit HeaderList(const HttpsRequest& request) {
    if (request.json_body) add(kContentType);
    else if (request.method == HttpMethod::Post) add(kNoContentType);
    if (request.accept) {
      accept_.append("Accept: ");
      accept_.append(*request.accept);
      accept_.push_back('\0');
      add(accept_.c_str());
    } else {
      add(kNoAccept);
    }
    add(kNoExpect);
    if (request.authorization) {
      authorization_.append("Authorization: ");
      authorization_.append(request.authorization->view());
      authorization_.push_back('\0');
      add(reinterpret_cast<char*>(authorization_.data()));
    }
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  curl_slist* head() { return count_ == 0 ? nullptr : &nodes_[0]; }

 private:
  static constexpr const char* kContentType = "Content-Type: application/json";
  static constexpr const char* kNoContentType = "Content-Type:";
  static constexpr const char* kNoAccept = "Accept:";
  static constexpr const char* kNoExpect = "Expect:";

  void add(const char* line) {
    nodes_[count_].data = const_cast<char*>(line);
    nodes_[count_].next = nullptr;
    if (count_ > 0) nodes_[count_ - 1].next = &nodes_[count_];
    ++count_;
  }

  std::array<curl_slist, 4> nodes_{};
  std::size_t count_ = 0;
  std::string accept_;
  SecureBuffer authorization_;
};

}  // namespace

bool ResponseBody::append(std::span<const std::uint8_t> more) {
  if (more.size() > buffer_.size() - length_) return false;
  std::memcpy(buffer_.data() + length_, more.data(), more.size());
  length_ += more.size();
  return true;
}

struct HttpsClient::Template {
  Easy handle;
};

HttpsClient::HttpsClient(std::unique_ptr<Template> configured) : configured_(std::move(configured)) {}
HttpsClient::~HttpsClient() = default;

std::unique_ptr<HttpsClient> HttpsClient::create(const HttpsSettings& settings) {
  if (!curl().ready()) return nullptr;
  Easy handle(curl().easy_init());
  if (!handle) return nullptr;
  OptionSetter set(handle.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  // Each request on its own connection: a request is never replayed on a fresh one.
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  // HTTP/1.1 alone: HTTP/2's library copies each request body into frame buffers that it
  // allocates and frees itself, unwiped, out of the reach of the functions above.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    set(CURLOPT_CAINFO, settings.ca_file.c_str());
    // Only that authority: the system's folder of authorities is not consulted as well.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // An empty proxy name switches every proxy off, configured and from the environment alike.
  if (settings.plain_loopback) set(CURLOPT_PROXY, "");
  if (!set.ok()) return nullptr;
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::make_unique<Template>(std::move(handle))));
}

namespace {

// Runs one request through a copy of the configured handle; the transfer's state is filled in.
CURLcode run_transfer(CURL* configured, const HttpsRequest& request, Transfer& transfer, bool& set_up) {
  set_up = false;
  const Curl& api = curl();
  Easy handle(api.easy_duphandle(configured));
  if (!handle) return CURLE_FAILED_INIT;
  CURL* h = handle.get();
  transfer.handle = h;
  HeaderList headers(request);

  OptionSetter set(h);
  set(CURLOPT_URL, request.url.c_str());
  if (request.method == HttpMethod::Post) {
    set(CURLOPT_POST, 1L);
    const SecureBuffer* body = request.json_body.get();
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    // Read in place from our buffer, never copied by option.
    set(CURLOPT_POSTFIELDS, body ? reinterpret_cast<const char*>(body->data()) : "");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  set(CURLOPT_HTTPHEADER, headers.head());
  set(CURLOPT_PREREQFUNCTION, on_prerequest);
  set(CURLOPT_PREREQDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  // Large bodies arrive in fewer, larger pieces.
  if (transfer.stream != nullptr) set(CURLOPT_BUFFERSIZE, 512L * 1024L);
  if (!set.ok()) return CURLE_FAILED_INIT;
  set_up = true;
  const CURLcode code = api.easy_perform(h);
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.status = static_cast<std::uint16_t>(status);
  transfer.handle = nullptr;
  return code;
}

HttpsFailure failure_of(const Transfer& transfer, CURLcode code) {
  if (transfer.too_large) return HttpsFailure::TooLarge;
  if (transfer.headers_done) return HttpsFailure::ReadFailed;
  if (!transfer.connected && is_connect_failure(code)) return HttpsFailure::NotConnected;
  return HttpsFailure::SendFailed;
}

}  // namespace

Result<HttpsResponse, HttpsFailure> HttpsClient::perform(const HttpsRequest& request, std::uint64_t cap,
                                                         std::stop_token stop) const {
  Transfer transfer{.cap = cap, .stop = std::move(stop)};
  bool set_up = false;
  const CURLcode code = run_transfer(configured_->handle.get(), request, transfer, set_up);
  if (!set_up) return unexpected(HttpsFailure::SendFailed);
  if (transfer.too_large || code != CURLE_OK) return unexpected(failure_of(transfer, code));
  if (!transfer.headers_done) transfer.body = ResponseBody(static_cast<std::size_t>(cap));
  return HttpsResponse{transfer.status, std::move(transfer.content_type), transfer.content_declared,
                       std::move(transfer.body)};
}

Result<std::uint16_t, HttpsFailure> HttpsClient::stream(const HttpsRequest& request, const StreamedBody& body,
                                                        std::stop_token stop) const {
  Transfer transfer{.cap = body.cap, .stop = std::move(stop), .stream = &body};
  bool set_up = false;
  const CURLcode code = run_transfer(configured_->handle.get(), request, transfer, set_up);
  if (!set_up) return unexpected(HttpsFailure::SendFailed);
  if (transfer.status_refused) return transfer.status;
  if (transfer.too_large || code != CURLE_OK) return unexpected(failure_of(transfer, code));
  return transfer.status;
}

}  // namespace zel::platform
