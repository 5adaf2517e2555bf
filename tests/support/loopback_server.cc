// A small HTTP/1.1 server of our own over OpenSSL: the fault modes need byte-level control
// of the wire (no response at all, a lying Content-Length, a body that stops half way),
// which a general-purpose server library does not give, and it must never add framing,
// compression or range handling of its own.

#include "support/loopback_server.h"

#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/openssl_ptr.h"

namespace zel::testing {

namespace {

namespace fs = std::filesystem;

// Checked only while the blank line that ends the headers has not been found, before each further
// read; the buffer can therefore pass this size by one read of up to 16 KiB before the request is
// given up.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The most one write of a body without drip carries, and so also the size of a chunk in a chunked
// reply: 150000 bytes go out as 65536, 65536 and 18928.
constexpr std::size_t kBlockBytes = 64 * 1024;

// Reports the oldest error in this thread's OpenSSL queue and clears the rest, so that a later
// failure does not show a stale cause. With an empty queue the message is `what` alone.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("LoopbackServer: " + what + (code != 0 ? std::string(": ") + text : ""));
}

// Folds ASCII letters only, whatever the locale, which is what header names and tokens need. Texts
// of different length are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The bound is written as a sum because `haystack.size() - needle.size()` would wrap round for a
// needle longer than the haystack. An empty needle is found in any text.
bool icontains(std::string_view haystack, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// The result points into the same characters as `s`, so it must be copied before the buffer behind
// it changes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Any status may be sent: one without a phrase here still gets a complete status line. 599 is what
// answer() gives when neither a route nor a fallback takes the request.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 599: return "No Route In Fake Platform";
    default: return "Status";
  }
}

// Writing to a socket whose peer has gone raises SIGPIPE; OpenSSL writes through plain
// write(), so the only safe setting for a test process is to ignore the signal.
void ignore_sigpipe() {
  // The setting belongs to the whole process and outlives the server; the flag lets several
  // servers be made, from several threads too.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// A TCP socket bound to 127.0.0.1 on a port the system picks; -1 on failure.
// Binds `port` on 127.0.0.1 (0: any free one) and sets `port` to the one bound.
int bind_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A chosen port is taken again at once after a restart, whatever connections linger on it.
  const int reuse = 1;
  // Takes effect only if set before bind(). With port 0 the system picks a free port, so there is
  // nothing to take over.
  if (fd >= 0 && port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t len = sizeof addr;
  // A failed socket() falls through to this one check. getsockname() overwrites `addr` with the
  // real address, which is how port 0 turns into a number; on failure the caller's `port` stays as
  // it was.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// --- the throw-away certificate authority -------------------------------------------------

using CertPtr = OpenSslPtr<X509>;

KeyPtr new_p256_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generating a P-256 key");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" from the
// public key of `cert`, "keyid:always" from the key identifier of `issuer`. Both must already hold
// what is read.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("building extension ") + OBJ_nid2sn(nid));
  // X509_add_ext() stores a copy, so `ext` is freed here whether or not that worked.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("adding an extension");
}

// A certificate for `key` named `common_name`, signed by issuer_key (self-signed when
// issuer is null), valid from an hour ago for a day.
CertPtr new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                        const std::vector<std::pair<int, const char*>>& extensions) {
  // Version numbers count from zero: 2 means X.509 v3, the version that may carry extensions.
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("creating a certificate");
  BIGNUM* serial = BN_new();
  // With the top one of 63 bits set, the serial is positive and never zero; being random, it keeps
  // certificates made under the same issuer name apart.
  if (serial == nullptr || BN_rand(serial, 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(serial);
    fail("choosing a serial number");
  }
  BN_free(serial);
  // Starting an hour back lets a client whose clock runs somewhat behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zel tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer name, so the subject has to be
  // filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    fail("naming a certificate");
  }
  // After the public key is set, because key identifiers are computed from it, and before signing,
  // because the signature covers the extensions.
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), signer, nid, value);
  // X509_sign() returns the signature's size, not 1, so success is any positive number.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    fail("signing a certificate");
  }
  return cert;
}

std::string to_pem(X509* cert) {
  OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing PEM");
  char* data = nullptr;
  // `data` points into memory the BIO owns; the string copies it before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

struct TestCertificates {
  std::string ca_pem;
  KeyPtr server_key;
  CertPtr server_cert;
};

// The authority's private key lives only in this call: once it returns, nothing more can be signed
// under that authority. Clients that trust the PEM text accept the one server certificate made
// here.
TestCertificates make_certificates() {
  KeyPtr ca_key = new_p256_key();
  CertPtr ca = new_certificate(ca_key.get(), "Zel Test CA", nullptr, nullptr,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  KeyPtr server_key = new_p256_key();
  CertPtr server = new_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(),
                                   {{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature"},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                    {NID_subject_key_identifier, "hash"},
                                    {NID_authority_key_identifier, "keyid:always"}});
  return {to_pem(ca.get()), std::move(server_key), std::move(server)};
}

// --- one connection's byte stream -----------------------------------------------------------

struct Wire {
  // Borrowed: serve() closes the socket and frees `ssl`, a Wire itself releases nothing.
  int fd = -1;
  // Null for plain HTTP; each read and write chooses its path by this.
  SSL* ssl = nullptr;

  // Appends what arrives to `buffer`; false on end of stream or error.
  bool read_some(std::string& buffer) {
    char chunk[16 * 1024];
    const long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
    // End of stream, a socket error and a TLS failure all look the same to the caller, which ends
    // the connection in each case.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Loops because a send may take only part of the data. After false, an unknown part of it may
  // already be on the wire, so the connection cannot carry another reply.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // SSL_write() takes an int length, so a large body is offered in pieces of at most 1 MiB.
      const int want = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const long n = ssl != nullptr ? SSL_write(ssl, data.data(), want)
                                    : ::send(fd, data.data(), static_cast<std::size_t>(want), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// `shared_body` wins over `body` when both are set. The view lives only as long as the reply's
// text does.
std::string_view body_of(const Reply& reply) {
  return reply.shared_body ? std::string_view(*reply.shared_body) : std::string_view(reply.body);
}

// The whole trimmed text must be one decimal number: "12" passes, while "", "-1", "12a" and a
// number beyond 64 bits fail. `out` may have been written even on failure ("12a" leaves 12), so it
// counts only after true.
bool parse_size(std::string_view text, std::uint64_t& out) {
  text = trim(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// --- public helpers -----------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first header of that name wins when it was sent more than once. An empty value is still a
  // value; only a missing header gives nullopt.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

Reply typed_reply(int status, const char* content_type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", content_type}};
  reply.body = std::move(body);
  return reply;
}

}  // namespace

Reply Reply::text(int status, std::string body) {
  return typed_reply(status, "text/plain; charset=utf-8", std::move(body));
}

Reply Reply::json(int status, std::string body) { return typed_reply(status, "application/json", std::move(body)); }

// Keeps no bytes: send_body() makes them block by block with generated_bytes(), so a reply of many
// gigabytes costs no memory. `generated_size` takes the place of any body text.
Reply Reply::sized(std::uint64_t size) {
  Reply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  reply.generated_size = size;
  return reply;
}

// Each byte depends on its absolute offset alone, so blocks made separately join into the same
// stream, and a test can check any range without the rest. Offsets 0, 1 and 2 give 0x00, 0x9E and
// 0x3C, hence generated_bytes(1, 2) is 9E 3C. The multiplication wraps at 64 bits, which is well
// defined for unsigned numbers.
std::string generated_bytes(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    std::uint64_t x = offset + i;
    x ^= x >> 11;
    x *= 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

// --- the server -------------------------------------------------------------------------------

struct LoopbackServer::State {
  Mode mode;
  fs::path folder;
  fs::path ca_path;
  std::string ca_pem;
  // Set in https mode only; serve() does a TLS handshake exactly when it is not null.
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  // An eventfd that stop() writes to and nothing reads, so it stays readable and the acceptor
  // cannot miss it, however late it comes to poll().
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  // One per connection, written by the acceptor only; the finished ones are joined as new
  // connections come (a server that runs for hours keeps no pile of ended threads), the rest
  // after the acceptor ends.
  struct Worker {
    std::thread thread;
    // Set by the thread as its last step, so joining a worker marked done hardly waits. Shared
    // between the thread and the list entry.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  std::atomic<std::size_t> connections{0};
  bool stopped = false;  // by the owner's thread only

  // Guards everything below.
  mutable std::mutex mutex;
  // One condition for several events: a request logged, a stall reached, stalls released, the
  // server stopping. Hence every waiter tests its own predicate and every signal is a notify_all.
  std::condition_variable changed;
  bool stopping = false;
  // Never goes back to false: after one release, later replies with a stall pass straight through
  // it.
  bool released = false;
  bool unreachable = false;
  // Counts the replies that have ever reached their stall and does not go down when they are
  // released.
  std::size_t stalled = 0;
  std::set<int> open_fds;  // closed only under the mutex, so stop() never hits a reused number
  // Keyed by method and the target exactly as sent, query string included: a route for "/a" does
  // not match "/a?x=1".
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> log;
  std::vector<std::string> offered_protocols;  // each TLS client's application protocols
  Handler fallback;  // for requests that match no route; none: 599, noted as a problem
  std::vector<std::string> unreported;  // unexpected requests and protocol trouble

  void accept_loop();
  void serve(int fd);
  std::optional<RecordedRequest> read_request(Wire& wire, std::string& buffer, bool& keep_alive);
  Reply answer(const RecordedRequest& request);
  bool send_reply(Wire& wire, const RecordedRequest& request, const Reply& reply, bool& keep_alive);
  bool send_body(Wire& wire, const Reply& reply);
  // Sleeps until the deadline, or returns false at once if the server stops meanwhile.
  bool pause_until(std::chrono::steady_clock::time_point deadline);
  void stop();
  // Takes the mutex, which is not recursive, so it must not be called with the mutex held.
  void note(std::string problem) {
    std::lock_guard lock(mutex);
    unreported.push_back(std::move(problem));
  }
};

LoopbackServer::LoopbackServer(Mode mode, std::uint16_t port) : state_(std::make_unique<State>()) {
  ignore_sigpipe();
  State& s = *state_;
  s.mode = mode;

  if (mode == Mode::https) {
    // mkdtemp() writes the chosen name over the X's, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "zel-fake-platform-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("LoopbackServer: mkdtemp failed");
    s.folder = pattern;
    TestCertificates certs = make_certificates();
    s.ca_pem = certs.ca_pem;
    s.ca_path = s.folder / "ca.pem";
    // The temporary stream is flushed and closed at the end of this condition, before any client
    // can be given the path.
    if (!(std::ofstream(s.ca_path, std::ios::binary) << s.ca_pem)) {
      throw std::runtime_error("LoopbackServer: cannot write " + s.ca_path.string());
    }
    s.ssl_ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so `certs` may go at the
    // end of this block.
    if (s.ssl_ctx == nullptr || SSL_CTX_set_min_proto_version(s.ssl_ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(s.ssl_ctx, certs.server_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(s.ssl_ctx, certs.server_key.get()) != 1) {
      fail("setting up TLS");
    }
    // Notes what each client offers and chooses nothing: the server speaks HTTP/1.1 alone.
    SSL_CTX_set_alpn_select_cb(
        s.ssl_ctx,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int size, void* data) {
          // Runs on a worker's thread during its handshake, hence the lock. It is called only for
          // clients that send the extension, so one that offers no protocols leaves no entry.
          auto& state = *static_cast<State*>(data);
          std::string offered;
          // The list is a run of names, each after a byte with its length: 2 "h2" 8 "http/1.1"
          // puts `at` at 0, 3 and then 12, the end, and gives "h2,http/1.1". The condition stops
          // at a name that would run past the end.
          for (unsigned int at = 0; at < size && at + 1 + in[at] <= size; at += 1 + in[at])
            offered += (offered.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(in) + at + 1, in[at]);
          std::lock_guard lock(state.mutex);
          state.offered_protocols.push_back(std::move(offered));
          return SSL_TLSEXT_ERR_NOACK;
        },
        &s);
  }

  s.port = port;
  s.listen_fd = bind_loopback(s.port);
  if (s.listen_fd < 0 || ::listen(s.listen_fd, 64) != 0) {
    throw std::runtime_error("LoopbackServer: cannot listen on loopback");
  }
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (s.wake_fd < 0) throw std::runtime_error("LoopbackServer: eventfd failed");
  // Started last, because the acceptor and its workers read the mode, the sockets and the TLS
  // context without a lock; these must not change from here on. State lives on the heap, so the
  // reference stays good.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Has to come first: the workers use the TLS context until stop() has joined them.
  stop();
  if (state_->ssl_ctx != nullptr) SSL_CTX_free(state_->ssl_ctx);
  if (!state_->folder.empty()) {
    std::error_code ec;
    fs::remove_all(state_->folder, ec);
  }
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

// Modes other than plain_http get an https address, the silent one included: its client is meant
// to start a handshake that nobody answers.
std::string LoopbackServer::base_url() const {
  return std::string(state_->mode == Mode::plain_http ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(state_->port);
}

// Empty unless the server runs in https mode, as is the PEM text below.
const fs::path& LoopbackServer::ca_file() const { return state_->ca_path; }
const std::string& LoopbackServer::ca_pem() const { return state_->ca_pem; }

// Replaces an earlier route for the same method and path, also while the server runs. A request
// being answered keeps the copy of the handler it took.
void LoopbackServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackServer::route(std::string method, std::string path, Reply reply) {
  // Moved so that copies of the reply share one text instead of copying it. An empty body is left
  // alone, or it would replace a `shared_body` the caller has set.
  if (!reply.body.empty()) {
    reply.shared_body = std::make_shared<const std::string>(std::move(reply.body));
    reply.body.clear();
  }
  // Held once: the handler is copied for every request, and the reply with it would be too.
  route(std::move(method), std::move(path),
        [reply = std::make_shared<const Reply>(std::move(reply))](const RecordedRequest&) { return *reply; });
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> LoopbackServer::requests_to(std::string_view target) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(state_->mutex);
  for (const RecordedRequest& request : state_->log) {
    if (request.target == target) out.push_back(request);
  }
  return out;
}

// `count` is the total since the server started, not the number of new requests, so it returns at
// once if that many are logged. True says they were read in full, not that they were answered.
bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

bool LoopbackServer::wait_for_requests(std::string_view target, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    const auto to_target = std::ranges::count_if(state_->log, [&](const RecordedRequest& r) { return r.target == target; });
    return static_cast<std::size_t>(to_target) >= count;
  });
}

// Counts connections, not requests: several requests on one kept connection add one. Those reset
// while the server is unreachable are not counted.
std::size_t LoopbackServer::connection_count() const { return state_->connections.load(); }

std::vector<std::string> LoopbackServer::offered_protocols() const {
  std::lock_guard lock(state_->mutex);
  return state_->offered_protocols;
}

void LoopbackServer::release_stalls() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so that a worker between testing the flag and going to sleep cannot
    // miss the change.
    state_->released = true;
  }
  state_->changed.notify_all();
}

bool LoopbackServer::wait_until_stalled(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->stalled >= count; });
}

void LoopbackServer::set_fallback(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

std::vector<std::string> LoopbackServer::take_problems() {
  std::vector<std::string> problems;
  std::lock_guard lock(state_->mutex);
  // Swapping empties the list, so a problem is handed out once.
  problems.swap(state_->unreported);
  return problems;
}

void LoopbackServer::stop() {
  // The second call, usually the destructor's, must do nothing: closing the same descriptor
  // numbers again could hit files opened since.
  if (!state_->stopped) state_->stop();
  state_->stopped = true;
}

void LoopbackServer::set_unreachable(bool unreachable) {
  // Only new connections are turned away; those already open go on being served.
  std::lock_guard lock(state_->mutex);
  state_->unreachable = unreachable;
}

void LoopbackServer::State::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over connections still waiting there.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held from the `stopping` test until the socket is recorded: either stop() finds it in
    // `open_fds` and shuts it down, or this thread sees `stopping` and closes it itself.
    std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    if (unreachable) {
      // Reset at once, before a handshake: to the client no connection ever stood.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      continue;
    }
    open_fds.insert(fd);
    connections.fetch_add(1);
    // A silent connection is only held open: the client's handshake waits for ever.
    if (mode == Mode::silent_tcp) continue;
    // Joining with the mutex held cannot deadlock, because `done` is set only after serve() has
    // returned and let go of the mutex.
    std::erase_if(workers, [](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, fd, done] {
                         serve(fd);
                         done->store(true);
                       }),
                       done});
  }
}

void LoopbackServer::State::serve(int fd) {
  Wire wire{fd, nullptr};
  // True while the connection may end politely: the handshake succeeded and no reply was cut off.
  // It decides below whether a close_notify is sent.
  bool orderly = false;
  if (ssl_ctx != nullptr) {
    wire.ssl = SSL_new(ssl_ctx);
    if (wire.ssl == nullptr || SSL_set_fd(wire.ssl, fd) != 1 || SSL_accept(wire.ssl) != 1) {
      // A client that refuses our certificate ends here; that is its business, not ours.
      ERR_clear_error();
    } else {
      orderly = true;
    }
  } else {
    orderly = true;
  }

  // Lives as long as the connection, since one read may bring the end of a request together with
  // the start of the next.
  std::string buffer;
  while (orderly) {
    bool keep_alive = false;
    std::optional<RecordedRequest> request = read_request(wire, buffer, keep_alive);
    if (!request) break;
    const Reply reply = answer(*request);
    // False covers the deliberate faults as well as a lost client. The linger option has to be set
    // here, before the close at the end, for a reset to go out.
    if (!send_reply(wire, *request, reply, keep_alive)) {
      orderly = false;
      if (reply.reset_after) {
        // Closing with a zero linger time sends a reset instead of an orderly end.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      break;
    }
    if (!keep_alive) break;
  }

  // A dropped or cut-off connection ends without a TLS close_notify, like a lost link.
  if (wire.ssl != nullptr) {
    if (orderly) SSL_shutdown(wire.ssl);
    // Leaves the socket open: SSL_set_fd() does not hand over its ownership.
    SSL_free(wire.ssl);
    ERR_clear_error();
  }
  std::lock_guard lock(mutex);
  open_fds.erase(fd);
  ::close(fd);
}

std::optional<RecordedRequest> LoopbackServer::State::read_request(Wire& wire, std::string& buffer,
                                                                  bool& keep_alive) {
  std::size_t header_end;
  // Searches before reading, because the buffer may already hold a whole request left from the
  // previous read.
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) {
      note("request headers larger than 64 KiB");
      return std::nullopt;
    }
    if (!wire.read_some(buffer)) return std::nullopt;  // the client went away
  }

  RecordedRequest request;
  std::string_view head(buffer.data(), header_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  // Splitting at the first and last space keeps a target with spaces whole: "GET /a b HTTP/1.1"
  // asks for "/a b". With a single space, as in "GET /x", both positions are equal and the line is
  // malformed.
  const std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    note("malformed request line: " + std::string(request_line));
    return std::nullopt;
  }
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Read now: the buffer that `head` points into changes below.
  const bool http11 = request_line.substr(sp2 + 1) == "HTTP/1.1";

  // With no header lines the request line is all of `head` and nothing is left to parse.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      note("malformed header line: " + std::string(line));
      return std::nullopt;
    }
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Ends the life of `head` and every view cut from it; what is needed later has been copied into
  // `request`. The 4 is the blank line's "\r\n\r\n".
  buffer.erase(0, header_end + 4);

  if (request.header("Transfer-Encoding")) {
    note("chunked request bodies are not supported: " + request.method + " " + request.target);
    return std::nullopt;
  }
  // Stays 0 without a Content-Length: such a request has no body.
  std::uint64_t length = 0;
  if (auto value = request.header("Content-Length"); value && !parse_size(*value, length)) {
    note("bad Content-Length: " + *value);
    return std::nullopt;
  }
  // Without the interim answer a client waits a second before sending a large body.
  const auto expect = request.header("Expect");
  // Skipped when the body has already arrived in full, as there is nothing left to invite.
  if (expect && iequals(*expect, "100-continue") && length > buffer.size()) {
    if (!wire.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  while (buffer.size() < length) {
    if (!wire.read_some(buffer)) return std::nullopt;
  }
  // Takes exactly `length` bytes; anything after them is the start of the next request and stays
  // in the buffer.
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);

  const auto connection = request.header("Connection");
  // The Connection header may be a list such as "TE, close", hence the search inside it. Any
  // version but HTTP/1.1 gets one reply per connection.
  keep_alive = http11 && !(connection && icontains(*connection, "close"));

  {
    // Logged only once complete, and before it is answered, so a test can wait for a request whose
    // reply is delayed, stalled or dropped.
    std::lock_guard lock(mutex);
    log.push_back(request);
  }
  changed.notify_all();
  return request;
}

Reply LoopbackServer::State::answer(const RecordedRequest& request) {
  // Copied under the mutex but run without it, so a handler may be slow, or call methods of the
  // server that lock it, without blocking other connections.
  Handler handler;
  {
    std::lock_guard lock(mutex);
    auto it = routes.find({request.method, request.target});
    handler = it != routes.end() ? it->second : fallback;
  }
  const std::string what = request.method + " " + request.target;
  if (!handler) {
    note("unexpected request " + what);
    return Reply::text(599, "no route for " + what + "\n");
  }
  // An exception that left the worker's thread would end the whole test process, so it becomes a
  // noted problem and a 500.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    note("handler for " + what + " threw: " + e.what());
  } catch (...) {
    note("handler for " + what + " threw");
  }
  return Reply::text(500, "handler failed\n");
}

bool LoopbackServer::State::pause_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex);
  // The condition also fires for logged requests and stalls; the predicate sends the wait back to
  // sleep until the deadline or a stop.
  changed.wait_until(lock, deadline, [&] { return stopping; });
  return !stopping;
}

bool LoopbackServer::State::send_reply(Wire& wire, const RecordedRequest& request, const Reply& reply,
                                     bool& keep_alive) {
  // The delay comes before the drop, so a reply with both holds the client for that time and then
  // cuts it off without a byte.
  if (reply.delay.count() > 0 && !pause_until(std::chrono::steady_clock::now() + reply.delay)) return false;
  if (reply.drop) return false;

  const std::uint64_t size = reply.generated_size.value_or(body_of(reply).size());
  // After a wrong length the client cannot tell where the next reply would begin, so the
  // connection ends here. Declaring 100 for a body of 60 sends all 60 and closes, leaving the
  // client 40 short.
  if (reply.declared_length && *reply.declared_length != size) keep_alive = false;

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) +
                     "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(reply.declared_length.value_or(size)) + "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!wire.write_all(head)) return false;
  // HEAD gets the headers of the full reply, length included, and no body; stalls, drips and
  // resets therefore do not apply to it.
  if (request.method == "HEAD") return true;
  return send_body(wire, reply);
}

bool LoopbackServer::State::send_body(Wire& wire, const Reply& reply) {
  const std::uint64_t size = reply.generated_size.value_or(body_of(reply).size());
  // A drip of 0 bytes counts as 1, since a piece of 0 would never move the loop forward.
  const std::uint64_t piece = reply.drip ? std::max<std::uint64_t>(reply.drip->bytes, 1) : kBlockBytes;
  auto send_range = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to;) {
      // Pauses between pieces, not before the first of a range: 25 bytes dripped by 10 go out as
      // 10, 10 and 5 with two pauses, and what follows a stall starts at once.
      if (reply.drip && at > from &&
          !pause_until(std::chrono::steady_clock::now() + reply.drip->every)) {
        return false;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, piece));
      std::string generated;
      std::string_view block;
      if (reply.generated_size) {
        generated = generated_bytes(at, n);
        block = generated;
      } else {
        block = body_of(reply).substr(static_cast<std::size_t>(at), n);
      }
      if (reply.chunked) {
        char hex[32];
        // Chunk sizes are hexadecimal: a full block of 65536 bytes is announced as "10000". `n` is
        // never 0 here, which matters because a chunk of size 0 would end the body.
        const auto end = std::to_chars(hex, hex + sizeof hex, n, 16).ptr;
        std::string framed(hex, end);
        framed.append("\r\n").append(block).append("\r\n");
        if (!wire.write_all(framed)) return false;
      } else if (!wire.write_all(block)) {
        return false;
      }
      at += n;
    }
    return true;
  };

  if (reply.reset_after) {
    // The result does not matter, as false is returned either way and makes serve() reset the
    // connection. A limit beyond the body sends all of it first, though without the closing chunk.
    send_range(0, std::min(*reply.reset_after, size));
    return false;
  }
  // Without a stall this equals `size`, so the first range is the whole body and the second is
  // empty. A stall beyond the end holds back after the last byte; in a chunked reply the closing
  // chunk is then still to come.
  const std::uint64_t stall_at = std::min(reply.stall_after.value_or(size), size);
  if (!send_range(0, stall_at)) return false;
  if (reply.stall_after) {
    std::unique_lock lock(mutex);
    ++stalled;
    changed.notify_all();
    // Gives up the mutex while it sleeps. Being released and stopping can both hold on waking, so
    // `stopping` is tested again and wins.
    changed.wait(lock, [&] { return released || stopping; });
    if (stopping) return false;
  }
  if (!send_range(stall_at, size)) return false;
  // The empty chunk tells the client that a chunked body is complete; every early return above
  // leaves it out.
  return !reply.chunked || wire.write_all("0\r\n\r\n");
}

void LoopbackServer::State::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    // Wakes every read or write in progress; each worker then closes its own socket.
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  changed.notify_all();
  const std::uint64_t one = 1;
  if (::write(wake_fd, &one, sizeof one) < 0) {
    // The acceptor also leaves when the listening socket is shut down.
    ::shutdown(listen_fd, SHUT_RDWR);
  }
  // The acceptor goes first: it alone adds workers, so the list stands still for the loop below.
  if (acceptor.joinable()) acceptor.join();
  // Joined without the mutex, because each worker needs it to close its own socket before it ends.
  for (Worker& worker : workers) worker.thread.join();
  std::lock_guard lock(mutex);
  for (int fd : open_fds) ::close(fd);  // the silent connections, which have no worker
  open_fds.clear();
  ::close(listen_fd);
  ::close(wake_fd);
}

// Bound but never listening, so the system refuses connections to the port, and holding the socket
// keeps others from being given that port meanwhile.
RefusedPort::RefusedPort() {
  fd_ = bind_loopback(port_);
  if (fd_ < 0) throw std::runtime_error("RefusedPort: cannot bind on loopback");
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zel::testing
