/*
 * Gives the sender tests peers they can inspect afterwards: HTTP comes from the shared fake peer,
 * while the SMTP side is implemented here. SmtpServer loads its certificate, starts listening and
 * then runs one thread that serves connections one after another. Each session is filled in
 * without a lock, and once its connection is closed it is added to a mutex-guarded list that
 * Sessions waits on and copies. For the TLS modes a certificate from MakeCertificate has to be
 * passed to the constructor. ParseQuery and MailCode take recorded traffic apart for handlers and
 * tests.
 */
#pragma once
// Loopback peers for the code senders: an HTTP site answering through a handler, and an SMTP
// server (plain, STARTTLS or implicit TLS with a certificate made on the spot) that records
// what it was told.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/storage_fake.h"
#include "utils/cipher.h"
#include <tuple>

namespace smsfake {

// Limits blocking reads and writes to 5 s each, so that a silent client cannot hold the server
// thread, which the destructor joins.
inline void SetTimeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---- HTTP ----
// The recording HTTP peer shared with the storage tests.
using HttpSite = testfake::FakePeer;
using HttpRequest = testfake::Request;
using HttpReply = testfake::Reply;

// Percent-decoding of one query component ("+" stays, as the RPC signature encodes spaces as %20).
inline std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string; a "%" too near the end is copied as it is. In
    // "a%20b" the escape is at 1 and 1 + 2 < 5, so a space is added. Escapes are expected to hold
    // hex digits.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
inline std::map<std::string, std::string> ParseQuery(const std::string& q) {
  std::map<std::string, std::string> out;
  std::size_t p = 0;
  // An empty query gives an empty map. The test allows p to equal the size, so a trailing "&"
  // yields one more, empty pair.
  while (p <= q.size() && !q.empty()) {
    auto amp = q.find('&', p);
    std::string pair = q.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
    auto eq = pair.find('=');
    // Names and values are decoded after the split, so an escaped "&" or "=" stays part of its
    // value. A name without "=" maps to an empty string, and a repeated name keeps its last value.
    out[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    p = amp + 1;
  }
  return out;
}

// ---- a certificate for one host name, self-signed ----

struct Certificate {
  std::string CertPem, KeyPem;
};

inline Certificate MakeCertificate(const std::string& dns_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 stands for X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1,
                             -1, 0);
  // Issuer and subject are the same, which makes the certificate self-signed and lets its own PEM
  // serve as the trusted root.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // TLS clients check the host name against the subject alternative name, so the name is needed
  // here besides the CN.
  std::string san = "DNS:" + dns_name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  Certificate c;
  c.CertPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.KeyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// ---- SMTP ----

enum class SmtpTls { None, StartTls, Implicit };

// Filled by the server thread. Message lines, and credentials sent on a line of their own, do not
// appear in Commands.
struct SmtpSession {
  std::vector<std::string> Commands;  // every command line as received, in order
  std::string Data;                   // the message text, without the final "."
  bool Secured = false;               // TLS was on when the message was sent
  std::string AuthPlain;              // the decoded AUTH PLAIN credentials ("\0user\0pass")
};

class SmtpServer {
 public:
  // The certificate may be null only without TLS; it is read here and not kept.
  explicit SmtpServer(SmtpTls tls, const Certificate* cert = nullptr) : tls_(tls) {
    if (tls != SmtpTls::None) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(cert->CertPem.data(), static_cast<int>(cert->CertPem.size()));
      X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(cert->KeyPem.data(), static_cast<int>(cert->KeyPem.size()));
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx_, x);
      SSL_CTX_use_PrivateKey(ctx_, k);
      // The context holds its own references to certificate and key, so the local ones are
      // released.
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cb);
      BIO_free(kb);
    }
    fd_ = testfake::Listen(port_);
    if (fd_ < 0) throw std::runtime_error("smtp: bind failed");
    // Started last, since Run uses the context and the listening socket at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~SmtpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting down the listener makes the blocked accept fail and Run return. The descriptor and
    // the TLS context are released only after the join, as a session may still be using them.
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  // The sessions ended so far, after waiting up to 5 s for at least `at_least` of them.
  std::vector<SmtpSession> Sessions(std::size_t at_least = 0) {
    std::unique_lock lk(mu_);
    // With 0 this returns at once. After a time-out the list may be shorter than asked for, so
    // tests check its size before indexing it.
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return sessions_.size() >= at_least; });
    return sessions_;
  }

 private:
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    // Bytes received beyond the last line returned; the next call to Line uses them first.
    std::string buf{};
    bool Write(const std::string& s) {
      if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
      return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    bool Line(std::string& out) {
      for (;;) {
        auto e = buf.find("\r\n");
        if (e != std::string::npos) {
          out = buf.substr(0, e);
          buf.erase(0, e + 2);
          return true;
        }
        char tmp[4096];
        int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
        // A closed connection, an error and a time-out all end the session in the same way.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
    }
  };

  void Run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SetTimeouts(c);
      SmtpSession s;
      // Runs without the lock, and the session is recorded however it ends, even after a failed
      // handshake.
      Serve(c, s);
      std::lock_guard lk(mu_);
      sessions_.push_back(std::move(s));
      cv_.notify_all();
    }
  }

  bool StartTls(Conn& conn) {
    // Stored before the handshake, so that Close frees it when the handshake fails.
    conn.ssl = SSL_new(ctx_);
    SSL_set_fd(conn.ssl, conn.fd);
    return SSL_accept(conn.ssl) == 1;
  }

  void Serve(int fd, SmtpSession& s) {
    Conn conn{fd};
    if (tls_ == SmtpTls::Implicit && !StartTls(conn)) return Close(conn);
    conn.Write("220 fake ESMTP\r\n");
    std::string line;
    while (conn.Line(line)) {
      s.Commands.push_back(line);
      std::string verb = line.substr(0, line.find(' '));
      for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO") {
        std::string r = "250-fake\r\n";
        // STARTTLS is offered only while the connection is still plain; the last reply line has a
        // space instead of the hyphen to end the list.
        if (tls_ == SmtpTls::StartTls && !conn.ssl) r += "250-STARTTLS\r\n";
        conn.Write(r + "250 AUTH PLAIN\r\n");
      } else if (verb == "STARTTLS" && tls_ == SmtpTls::StartTls && !conn.ssl) {
        conn.Write("220 go ahead\r\n");
        // Bytes that arrived in the clear must not be taken as commands of the encrypted session.
        conn.buf.clear();
        if (!StartTls(conn)) return Close(conn);
      } else if (verb == "AUTH") {
        // "AUTH PLAIN <b64>", or the credentials on the next line after a 334.
        std::string b64 = line.substr(line.rfind(' ') + 1);
        // First and last space are the same one in "AUTH PLAIN", so no credentials came with the
        // command.
        if (line.find(' ') == line.rfind(' ')) {
          conn.Write("334 \r\n");
          if (!conn.Line(b64)) break;
        }
        // a malformed credential stays empty, which the test then sees
        std::ignore = utils::Base64.Decode(b64, s.AuthPlain);
        // Any credentials are accepted; judging them is left to the test.
        conn.Write("235 ok\r\n");
      } else if (verb == "MAIL" || verb == "RCPT") {
        conn.Write("250 ok\r\n");
      } else if (verb == "DATA") {
        conn.Write("354 go\r\n");
        std::string data;
        while (conn.Line(line) && line != ".") data += line + "\r\n";
        s.Data = data;
        s.Secured = conn.ssl != nullptr;
        conn.Write("250 queued\r\n");
      } else if (verb == "QUIT") {
        conn.Write("221 bye\r\n");
        break;
      } else {
        conn.Write("502 no\r\n");
      }
    }
    Close(conn);
  }
  static void Close(Conn& conn) {
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      // Freeing the session does not close a descriptor set with SSL_set_fd, so that is closed
      // separately.
      SSL_free(conn.ssl);
    }
    ::close(conn.fd);
  }

  SmtpTls tls_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SmtpSession> sessions_;
};

// The code in a mail the server sent: the base64 HTML body, the code in its box.
inline std::string MailCode(const std::string& mail) {
  auto start = mail.find("\r\n\r\n");
  if (start == std::string::npos) return {};
  std::string b64;
  // Line breaks that fold the base64 text are dropped before decoding.
  for (char c : mail.substr(start + 4))
    if (c != '\r' && c != '\n') b64 += c;
  std::string html;
  if (!utils::Base64.Decode(b64, html).ok()) return {};
  std::string open = "<span class=\"code\">";
  auto at = html.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  return html.substr(at, html.find("</span>", at) - at);
}

}  // namespace smsfake
