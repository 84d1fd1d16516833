// The design application's client over https, against a TLS server on
// loopback whose certificates are made for each test run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/fake_design_app.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/integrations/zalvek_client.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::integrations {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::test_support::run_on_loop;

// ---- throwaway certificates ------------------------------------------------

struct Key {
  // A fresh P-256 key, owned by this struct. Keys are handed on by reference, because a copy would
  // free the same pointer twice; the same holds for the certificate below.
  EVP_PKEY* p = EVP_EC_gen("P-256");
  ~Key() { EVP_PKEY_free(p); }
};

struct Cert {
  X509* x = X509_new();
  ~Cert() { X509_free(x); }
};

// Adds one extension given in OpenSSL's text form. The context names the certificate and its
// issuer, since "hash" is worked out from the subject's public key and "keyid" from the issuer's
// certificate. A failed assertion leaves just this function, not its caller.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // There is no configuration database, so a value must be complete in itself and cannot refer to
  // a section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // The position -1 appends. The certificate takes a copy, so the extension made here is still
  // ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` signed by `issuer` (itself when null).
void make_cert(Cert& cert, const Key& key, const char* subject, long serial, const Cert* issuer,
               const Key& issuer_key, const char* alt_names) {
  X509* x = cert.x;
  // Versions are numbered from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so that a small difference between clocks does not matter, until a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  // The key has to be in place before the extensions, as the subject key identifier is a hash of
  // it.
  X509_set_pubkey(x, key.p);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509* signer = issuer ? issuer->x : x;
  // The subject must be set by now: for a self-signed certificate the signer is this same
  // certificate, and its issuer name is read from the subject just added.
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, x, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    // This refers to the identifier the authority was given in the branch above, so the authority
    // must have been made first.
    add_ext(x, signer, NID_authority_key_identifier, "keyid");
    // These names are what a client compares with the host it asked for. The common name is the
    // same for every certificate issue() makes, so tests vary the alternative names alone.
    add_ext(x, signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers everything set before it. X509_sign returns
  // the signature's length, or 0 on failure.
  ASSERT_GT(X509_sign(x, issuer_key.p, EVP_sha256()), 0);
}

std::string pem_of(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and the text has no terminating zero, so it is
  // copied by length before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given: the key is written unencrypted, and the server can load
  // it without a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A test authority (its certificate in a file, as a user would point at it)
// and server certificates it signs.
class TestAuthority {
 public:
  // The authority signs itself, being given no issuer. The process id in the file name keeps test
  // processes running side by side apart; two authorities within one process would share the file,
  // so they must not live at the same time.
  TestAuthority() {
    make_cert(ca_, ca_key_, "Tarnova test authority", 1, nullptr, ca_key_, nullptr);
    file_ = std::filesystem::temp_directory_path() / ("tarnova-test-ca-" + std::to_string(::getpid()) + ".pem");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a client can read it.
    std::ofstream(file_) << pem_of(ca_.x);
  }
  ~TestAuthority() { std::filesystem::remove(file_); }
  std::string ca_file() const { return file_.string(); }

  struct ServerIdentity {
    std::string chain;  // the server's certificate, then the authority's
    std::string key;
  };
  // Serials are counted up first: the authority holds 1, so the first server gets 2. The key and
  // certificate are freed on return and live on as PEM text. In the chain the server's own
  // certificate must stand first, as TLS expects.
  ServerIdentity issue(const char* alt_names) {
    Key key;
    Cert cert;
    make_cert(cert, key, "tarnova test server", ++serial_, &ca_, ca_key_, alt_names);
    return {pem_of(cert.x) + pem_of(ca_.x), pem_of(key.p)};
  }

 private:
  Key ca_key_;
  Cert ca_;
  long serial_ = 1;
  std::filesystem::path file_;
};

// ---- a TLS design application ------------------------------------------------

// What the server does with a connection once it has answered (advertising keep-alive).
enum class AfterReply { keep, close_notify, drop };

// Answers every request with the same JSON over TLS on the process's loop,
// recording the requests, the name the client asked for (SNI) and how each
// connection ended.
class TlsApp {
 public:
  // Listens on a port the system picks, which is why the port is read back only after binding. The
  // identity is loaded into the TLS context here, so the caller may pass a temporary. Connections
  // made before the accept loop first runs wait in the backlog.
  TlsApp(const TestAuthority::ServerIdentity& id, std::string body, AfterReply after = AfterReply::keep)
      : st_(std::make_shared<State>()) {
    st_->body = std::move(body);
    st_->after_reply = after;
    st_->ctx.use_certificate_chain(asio::buffer(id.chain));
    st_->ctx.use_private_key(asio::buffer(id.key), ssl::context::pem);
    st_->acceptor.open(tcp::v4());
    st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    st_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(async::loop(), accept_loop(st_), asio::detached);
  }
  // Closing the acceptor ends the accept loop, and closing the sockets ends the sessions that
  // still wait on them. The loop must then run briefly, since the coroutines notice this and
  // release the state only when they are resumed.
  ~TlsApp() {
    st_->acceptor.close();
    for (auto& weak : st_->sockets)
      if (auto s = weak.lock()) s->lowest_layer().close();
    http::TestClient::run_for(std::chrono::milliseconds(20));
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  std::vector<std::string> targets() const { return st_->targets; }
  std::vector<std::string> server_names() const { return st_->server_names; }
  int connections() const { return st_->connections; }
  int clean_closes() const { return st_->clean_closes; }

 private:
  using Stream = ssl::stream<tcp::socket>;
  // Shared by the server object, the accept loop and each session, so a coroutine that is resumed
  // after the server is destroyed still finds its data.
  struct State {
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{async::loop()};
    std::string body;
    AfterReply after_reply = AfterReply::keep;
    std::vector<std::string> targets, server_names;
    // Weak, so that this list does not keep a stream open after its session has ended.
    std::vector<std::weak_ptr<Stream>> sockets;
    int connections = 0, clean_closes = 0;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      // Errors come back as a value instead of an exception, so a closed acceptor simply ends the
      // loop.
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto stream = std::make_shared<Stream>(std::move(sock), st->ctx);
      st->sockets.push_back(stream);
      asio::co_spawn(async::loop(), session(st, stream), asio::detached);
    }
  }

  // Serves one connection from handshake to close. The pointers are taken by value, as the
  // coroutine's frame must own them while it is suspended.
  static asio::awaitable<void> session(std::shared_ptr<State> st, std::shared_ptr<Stream> stream) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, tuple);
    if (hec) co_return;  // the client refused the certificate
    // Counted only after the handshake, so a client that refuses the certificate does not add to
    // the connections.
    ++st->connections;
    const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    st->server_names.push_back(sni ? sni : "");
    // Kept outside the loop because a read may take in bytes of the next request, which the next
    // round needs.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::empty_body> req;
      auto [ec, n] = co_await bhttp::async_read(*stream, buffer, req, tuple);
      // Reported when the peer ended the stream properly between two requests. A connection cut
      // without close_notify gives a different error and is not counted as clean.
      if (ec == bhttp::error::end_of_stream) {  // close_notify: answer it
        ++st->clean_closes;
        co_await stream->async_shutdown(tuple);
      }
      if (ec) co_return;
      st->targets.emplace_back(req.target());
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = st->body;
      // The reply agrees to keep the connection even if the server is about to close it, so the
      // client is left holding one it believes usable. prepare_payload then sets the length that
      // marks where the body ends.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(*stream, res, tuple);
      if (wec) co_return;
      if (st->after_reply == AfterReply::keep) continue;
      if (st->after_reply == AfterReply::close_notify) {
        // Sends close_notify; the idle client never answers it, so the socket closes after a while.
        asio::co_spawn(async::loop(), stream->async_shutdown(asio::use_awaitable), asio::detached);
        // Waiting for the shutdown itself would mean waiting for the client's answer. The pause
        // gives the notice time to go out before the socket closes.
        asio::steady_timer pause(async::loop(), std::chrono::milliseconds(50));
        co_await pause.async_wait(tuple);
      }
      // With `drop`, the code arrives here straight from the reply, so the client gets no TLS
      // notice at all.
      stream->lowest_layer().close();
      co_return;
    }
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

// One attempt, so that no retry can cover up a failure or add its wait. Without a CA file the
// system's trust applies.
ZalvekConfig https_config(std::string base_url, std::optional<std::string> ca_file) {
  ZalvekConfig c{.base_url = std::move(base_url), .timeout = 2.0, .max_retries = 1};
  c.ca_file = std::move(ca_file);
  return c;
}

DesignRuns tls_read_runs(ZalvekClient& client) {
  return run_on_loop<DesignRuns>([&]() { return client.get_design_pools(); });
}

std::string error_text(ZalvekClient& client) {
  try {
    tls_read_runs(client);
  } catch (const ZalvekAPIError& e) {
    // These failures happen before there is an HTTP answer, so there is no status to report.
    EXPECT_FALSE(e.status_code.has_value());
    return e.what();
  }
  ADD_FAILURE() << "the request succeeded";
  return {};
}

constexpr const char* kRuns = R"({"runs": [{"name": "Secure study", "runid": 7}]})";

TEST(ZalvekClientTls, TrustedServerIsReadOverOneKeptConnectionAndClosedCleanly) {
  TestAuthority ca;
  TlsApp app(ca.issue("DNS:localhost,IP:127.0.0.1"), kRuns);
  // The order matters: the server names are compared below as a list, first the empty entry for
  // the address and then "localhost". Two clients with two requests each give the four targets.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    ZalvekClient client(https_config(app.url(host) + "/base/path", ca.ca_file()));
    const DesignRuns runs = tls_read_runs(client);
    ASSERT_EQ(runs.runs.size(), 1u);
    EXPECT_EQ(runs.runs[0].name, "Secure study");
    tls_read_runs(client);
    client.close();
  }
  EXPECT_EQ(app.connections(), 2);  // one per client: the second request reused it
  EXPECT_THAT(app.targets(), ::testing::Each(std::string("/experimental/designpool/")));
  EXPECT_EQ(app.targets().size(), 4u);
  // The name is sent for the server to choose its certificate; an address is not.
  EXPECT_EQ(app.server_names(), (std::vector<std::string>{"", "localhost"}));
  // Closing the clients sent close_notify on both connections.
  EXPECT_TRUE(http::TestClient::run_until([&] { return app.clean_closes() == 2; }, std::chrono::seconds(5)));
}

TEST(ZalvekClientTls, AConnectionClosedWhileIdleIsReplacedWithoutAFailedAttempt) {
  TestAuthority ca;
  for (AfterReply after : {AfterReply::close_notify, AfterReply::drop}) {
    TlsApp app(ca.issue("IP:127.0.0.1"), kRuns, after);
    // One attempt only: a retry of the client's own would hide a failed reuse.
    ZalvekClient client(https_config(app.url(), ca.ca_file()));
    tls_read_runs(client);
    // 150 ms is well past the server's pause of 50 ms, so both ways of closing are complete when
    // the second request starts.
    http::TestClient::run_for(std::chrono::milliseconds(150));  // the server has closed it
    EXPECT_NO_THROW(tls_read_runs(client)) << static_cast<int>(after);
    // The second connection shows that the dead one was replaced inside the single attempt, not
    // reused.
    EXPECT_EQ(app.connections(), 2);
  }
}

TEST(ZalvekClientTls, RefusesServersItCannotVerify) {
  TestAuthority ca;
  struct Case {
    const char* what;
    const char* alt_names;
    std::string host;
    bool trust_ca;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"system trust only", "IP:127.0.0.1", "127.0.0.1", false, "certificate verify failed: "},
      {"certificate for another address", "DNS:localhost,IP:127.0.0.2", "127.0.0.1", true, "IP address mismatch"},
      {"certificate for another name", "DNS:other.example,IP:127.0.0.1", "localhost", true, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    TlsApp app(ca.issue(c.alt_names), kRuns);
    ZalvekClient client(https_config(app.url(c.host), c.trust_ca ? std::optional(ca.ca_file()) : std::nullopt));
    const std::string text = error_text(client);
    EXPECT_THAT(text, StartsWith("Request error: TLS handshake with " + c.host + ":")) << c.what;
    EXPECT_THAT(text, HasSubstr(c.reason)) << c.what << ": " << text;
    // Verification comes before the request, so neither the target nor a key has left the client.
    EXPECT_TRUE(app.targets().empty()) << c.what;  // nothing was sent
  }
}

TEST(ZalvekClientTls, AStalledHandshakeTimesOutOrIsCancelled) {
  // Connections complete in the kernel's backlog, but no one ever answers the handshake.
  tcp::acceptor silent(async::loop(), {asio::ip::make_address("127.0.0.1"), 0});
  TestAuthority ca;
  ZalvekConfig config = https_config("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                                     ca.ca_file());
  config.timeout = 0.3;
  ZalvekClient client(config);
  // The limit of 0.3 s has to cover the handshake too, not just the wait for a reply.
  EXPECT_THAT(error_text(client), StartsWith("Request timeout: "));

  // A cancelled request does not wait for the deadline of its handshake.
  config.timeout = 60.0;
  ZalvekClient patient(config);
  bool done = false;
  std::exception_ptr error;
  auto flow = async::spawn_flow(
      nullptr, [&]() -> async::awaitable<void> { co_await patient.get_design_pools(); },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  http::TestClient::run_for(std::chrono::milliseconds(100));  // connected, in the handshake
  flow.cancel();
  // With a limit of 60 s on the client, an end within these 10 s must come from the cancellation.
  ASSERT_TRUE(http::TestClient::run_until([&] { return done; }, std::chrono::seconds(10)));
  EXPECT_TRUE(async::is_cancellation(error));
}

TEST(ZalvekClientTls, AnUnreadableCaFileIsAConfigurationError) {
  // Made outside the try block: the file is read on connecting, not on construction. The error is
  // a ValueError instead of a ZalvekAPIError, since no retry could mend a wrong path.
  ZalvekClient client(https_config("https://127.0.0.1:1", "/nonexistent/ca.pem"));
  try {
    client.connect();
    ADD_FAILURE() << "connected";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/ca.pem"));
  }
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace tarnova::integrations
