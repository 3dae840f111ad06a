#include "system/phone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/ntfy_standin.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NtfyStandin;
using ::testing::Pair;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScratchDir;

// Only unreserved characters, so the expected target is simply a slash followed by the topic.
const std::string kTopic = "tarnvell-0123456789ab";
// Multi-byte UTF-8 with a newline, so the checks below show the body goes out byte for byte and
// Content-Length counts bytes, not characters.
const std::string kMessage =
    "緊急解除コード：123 456\n（5 分間有効・本当に必要なときだけ使ってください）";
constexpr std::chrono::seconds kWait(5);

Settings settingsFor(const std::string& server, const std::string& topic = kTopic) {
  Settings s;
  s.ntfyServer = server;
  s.ntfyTopic = topic;
  return s;
}

// Long enough for loopback, short enough that a fault shows soon.
PushSender sender() { return PushSender(std::chrono::seconds(5)); }

// The headers the system set itself: all but those the HTTP client adds on its own.
std::map<std::string, std::string> ownHeaders(const RecordedRequest& r) {
  // Compared in lower case because header names are case-insensitive and the recorded keys keep
  // the spelling they arrived with.
  static const std::set<std::string> kClientAdded = {
      "host", "accept", "user-agent", "content-length", "connection", "accept-encoding"};
  std::map<std::string, std::string> own;
  for (const auto& [key, value] : r.headers) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The original spelling is kept as the key, so expectations also check the case of each header
    // name.
    if (!kClientAdded.count(lower)) own[key] = value;
  }
  return own;
}

// std::map orders its keys, so ElementsAre lists the headers alphabetically. No Content-Type and
// no Transfer-Encoding means the body goes out raw with a fixed length, not chunked.
TEST(PushSenderTest, PostsTheMessageBytesWithExactlyThreeHeadersAndNoContentType) {
  NtfyStandin ntfy;
  Status s = sender().sendPhone(settingsFor(ntfy.url()), kMessage);
  ASSERT_TRUE(s.ok()) << s.message();

  const auto requests = ntfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/" + kTopic);
  EXPECT_EQ(r.body, kMessage);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kMessage.size()));
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
  EXPECT_THAT(ownHeaders(r), ElementsAre(Pair("Priority", "high"), Pair("Tags", "lock"),
                                         Pair("Title", "Mekatsuro")));
}

// asEffect wraps the sender as the Effects callback the engine calls; the request must match a
// direct sendPhone call.
TEST(PushSenderTest, AsEffectSendsThroughTheSameSender) {
  NtfyStandin ntfy;
  Effects fx;
  fx.sendPhone = sender().asEffect();
  ASSERT_TRUE(fx.sendPhone(settingsFor(ntfy.url()), "テスト").ok());
  const auto requests = ntfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "テスト");
}

// The topic follows the server's own path after exactly one slash: trailing slashes are trimmed
// whatever their count, e.g. /a/b// gives /a/b/ plus the topic, and the scheme matches in any
// case.
TEST(PushSenderTest, TrailingSlashesAreDroppedAndTheServerPathKept) {
  NtfyStandin ntfy;
  const std::string root = "127.0.0.1:" + std::to_string(ntfy.port());
  const struct {
    std::string server;
    std::string target;
  } cases[] = {
      {"http://" + root, "/" + kTopic},
      {"http://" + root + "/", "/" + kTopic},
      {"http://" + root + "///", "/" + kTopic},
      {"HTTP://" + root, "/" + kTopic},
      {"http://" + root + "/base", "/base/" + kTopic},
      {"http://" + root + "/base/", "/base/" + kTopic},
      {"http://" + root + "/a/b//", "/a/b/" + kTopic},
  };
  // Running count, so each case checks only the request it just added.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Status s = sender().sendPhone(settingsFor(c.server), "x");
    ASSERT_TRUE(s.ok()) << s.message();
    const auto requests = ntfy.requests();
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().target, c.target);
  }
}

// Statuses 200 through 299 succeed; the others become the code and its text as the error message.
TEST(PushSenderTest, StatusBelow300IsSuccessAnythingElseItsStatusText) {
  const struct {
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {200, ""},
      {204, ""},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
  };
  NtfyStandin ntfy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ntfy.setStatus(c.status);
    Status s = sender().sendPhone(settingsFor(ntfy.url()), "x");
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
    }
  }
  // Every case, failing or not, reached the server exactly once, so a failure triggers no retry.
  EXPECT_EQ(ntfy.requests().size(), std::size(cases));
}

TEST(PushSenderTest, RedirectIsAFailureAndNotFollowed) {
  NtfyStandin ntfy;
  ntfy.setRedirect(ntfy.url() + "/elsewhere");
  Status s = sender().sendPhone(settingsFor(ntfy.url()), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "302 Found");
  const auto requests = ntfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/" + kTopic);
}

TEST(PushSenderTest, RefusedConnectionGivesTheClientsError) {
  int port = 0;
  {
    NtfyStandin gone;
    port = gone.port();
  }
  Status s = sender().sendPhone(settingsFor("http://127.0.0.1:" + std::to_string(port)), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "connect: Connection refused");
}

TEST(PushSenderTest, GivesUpOnAServerThatNeverAnswers) {
  NtfyStandin ntfy;
  ntfy.setHang(true);
  Status s = PushSender(std::chrono::milliseconds(300)).sendPhone(settingsFor(ntfy.url()), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "read: time limit exceeded");
  EXPECT_TRUE(ntfy.waitForRequests(1, kWait));
}

// The status line alone decides the result: with the body held back past the five-second limit,
// 200 still succeeds and 403 still reports its text instead of timing out.
TEST(PushSenderTest, DecidesOnTheStatusWithoutWaitingForTheBody) {
  NtfyStandin ntfy;
  ntfy.setHoldBody(true);  // held until the stand-in ends, long after the sender's limit
  for (const auto& [status, error] : {std::pair{200, ""}, std::pair{403, "403 Forbidden"}}) {
    SCOPED_TRACE(status);
    ntfy.setStatus(status);
    Status s = sender().sendPhone(settingsFor(ntfy.url()), "x");
    if (*error == 0) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.message(), error);
    }
  }
  EXPECT_EQ(ntfy.requests().size(), 2u);
}

// The topic is percent-encoded into the path. Everything except letters, digits and - _ . ~
// becomes %XX, including CR, LF, NUL, space, '#', quotes and angle brackets, and non-ASCII byte by
// byte. The request line therefore stays whole and no header is added.
TEST(PushSenderTest, NoTopicCanBreakTheRequestLine) {
  NtfyStandin ntfy;
  const struct {
    std::string topic;
    std::string target;  // as it reaches the server
  } cases[] = {
      {"topic\r\nX-Injected: 1", "/topic%0D%0AX-Injected:%201"},
      {"a b", "/a%20b"},
      {"a\nb", "/a%0Ab"},
      {"トピック", "/%E3%83%88%E3%83%94%E3%83%83%E3%82%AF"},
      {"a#b", "/a%23b"},
      {"a\"<>b", "/a%22%3C%3Eb"},
      {std::string("a\0b", 3), "/a%00b"},
      {"plain-topic_1.x~", "/plain-topic_1.x~"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Status s = sender().sendPhone(settingsFor(ntfy.url(), c.topic), "x");
    ASSERT_TRUE(s.ok()) << s.message();
    const auto requests = ntfy.requests();
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(requests.back().header("X-Injected"), std::nullopt);
    EXPECT_EQ(requests.back().body, "x");
  }
}

// The empty topic is checked before the server address, so even an unparseable or empty server
// gives the not-configured message, and nothing is sent.
TEST(PushSenderTest, EmptyTopicFailsAtOnceAndSendsNothing) {
  NtfyStandin ntfy;
  for (const std::string& server : {ntfy.url(), std::string("not an address"), std::string()}) {
    SCOPED_TRACE(server);
    Status s = sender().sendPhone(settingsFor(server, ""), "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "スマホ連携が設定されていません");
  }
  EXPECT_TRUE(ntfy.requests().empty());
}

// Each address is refused before any connection: a missing scheme or host, a scheme such as ftp, a
// port of 0, above 65535 or with non-digits, user info, an unclosed IPv6 bracket, a space, or a
// query string.
TEST(PushSenderTest, UnparseableServerAddressIsAnError) {
  NtfyStandin ntfy;
  const std::string port = std::to_string(ntfy.port());
  const std::string cases[] = {
      "",
      "127.0.0.1:" + port,  // no scheme
      "ftp://127.0.0.1:" + port,
      "http://",
      "http:///base",
      "https://:443",
      "http://127.0.0.1:99999",
      "http://127.0.0.1:0",
      "http://127.0.0.1:" + std::to_string(ntfy.port() + 65536),  // wraps to ours if truncated
      "http://127.0.0.1:12ab",
      "http://user@127.0.0.1:" + port,
      "http://[::1",
      "http://exa mple.com",
      "http://127.0.0.1:" + port + "?q=1",
  };
  for (const auto& server : cases) {
    SCOPED_TRACE(server);
    Status s = sender().sendPhone(settingsFor(server), "x");
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("invalid server address"));
  }
  EXPECT_TRUE(ntfy.requests().empty());
}

// statusText joins the code with the server's reason phrase when one is given. Otherwise it uses
// the standard phrase for a known code, otherwise the bare number, as 599 shows.
TEST(StatusTextTest, ServersPhraseElseTheStandardOne) {
  const struct {
    int code;
    std::string reason;
    std::string text;
  } cases[] = {
      {403, "Forbidden", "403 Forbidden"},
      {500, "Oops", "500 Oops"},
      {302, "", "302 Found"},
      {418, "", "418 I'm a teapot"},
      {503, "", "503 Service Unavailable"},
      {599, "", "599"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.code, c.reason), c.text) << c.code;
}

// Writes a self-signed certificate for 127.0.0.1 and its private key as PEM files.
void writeSelfSigned(const std::string& certFile, const std::string& keyFile) {
  // The P-256 key also signs the certificate below, so subject and issuer are the same name.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The version field is zero-based: 2 means an X.509 v3 certificate, which the extensions added
  // below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to a day ahead, so small clock differences cannot make it
  // not-yet-valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy of the extension, so the local one is freed on each pass.
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(certFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

class PushSenderTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSelfSigned(dir_.file("cert.pem"), dir_.file("key.pem"));
    // An ASSERT inside writeSelfSigned only returns from that helper, so SetUp checks for a fatal
    // failure itself and stops before a test runs without the files.
    ASSERT_FALSE(HasFatalFailure());
  }
  ScratchDir dir_;
};

TEST_F(PushSenderTlsTest, RefusesAServerWhoseCertificateIsNotTrusted) {
  ScopedEnv noExtraTrust("SSL_CERT_FILE", nullptr);
  NtfyStandin ntfy(dir_.file("cert.pem"), dir_.file("key.pem"));
  Status s = sender().sendPhone(settingsFor(ntfy.url()), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("certificate verify failed"));
  EXPECT_TRUE(ntfy.requests().empty());
}

// The certificate is trusted, but it names 127.0.0.1 and the server is addressed by a name.
TEST_F(PushSenderTlsTest, RefusesACertificateForAnotherName) {
  ScopedEnv trust("SSL_CERT_FILE", dir_.file("cert.pem").c_str());
  NtfyStandin ntfy(dir_.file("cert.pem"), dir_.file("key.pem"));
  Status s =
      sender().sendPhone(settingsFor("https://localhost:" + std::to_string(ntfy.port())), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("hostname mismatch"));
  EXPECT_TRUE(ntfy.requests().empty());
}

// OpenSSL's default trust locations, which the sender uses, honour SSL_CERT_FILE: pointing it
// at the stand-in's certificate shows that a trusted server is reached over TLS.
TEST_F(PushSenderTlsTest, SendsToAServerTheSystemTrusts) {
  ScopedEnv trust("SSL_CERT_FILE", dir_.file("cert.pem").c_str());
  NtfyStandin ntfy(dir_.file("cert.pem"), dir_.file("key.pem"));
  // The trailing slash is trimmed just as over plain HTTP, and TLS adds no Content-Type either.
  Status s = sender().sendPhone(settingsFor(ntfy.url() + "/"), kMessage);
  ASSERT_TRUE(s.ok()) << s.message();
  const auto requests = ntfy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/" + kTopic);
  EXPECT_EQ(requests[0].body, kMessage);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
}

}  // namespace
}  // namespace tarnvell
