// The mail driver: the verification page, the message and its delivery over SMTP with libcurl,
// one connection per message.
#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/env.h"
#include "service/sms.h"
#include "utils/cipher.h"
#include "utils/rand.h"
#include <re2/re2.h>
#include "utils/text.h"
#include "utils/thread_pool.h"

namespace service {

namespace {

// Turns one verification code into an HTML mail and hands it to an SMTP server. Init copies the
// settings into Client and Settings and puts the page below into the start body's Template.
// Deliver asks Message for the complete text, headers and Base64 body, then checks host and port
// and runs a single libcurl transfer that pulls the text through ReadUpload. Message refuses bad
// addresses and line breaks before it composes anything, so those errors cost no connection. The
// ${...} names in the page are keys that Message fills in; a name changed here must change there
// too.
constexpr const char* kMailPage = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>${title}</title>
<style>
body { margin: 0; padding: 0; background-color: #f5f5f5; color: #333333; line-height: 1.6; font-family: "Helvetica Neue", Helvetica, Arial, sans-serif; }
.container { max-width: 600px; margin: 30px auto; background-color: #ffffff; border-radius: 8px; overflow: hidden; box-shadow: 0 2px 12px rgba(0, 0, 0, 0.08); font-size: 15px; }
.header { background-color: #4a6bff; color: #ffffff; text-align: center; padding: 28px 20px; }
.header h1 { margin: 0; font-size: 24px; font-weight: bold; }
.header p { margin: 8px 0 0; font-size: 15px; opacity: 0.9; }
.content { padding: 30px 40px; }
.content p { margin: 0 0 14px; }
.code-box { background-color: #f8f9fa; border-left: 4px solid #4a6bff; padding: 16px 20px; margin: 22px 0; text-align: center; }
.code { font-size: 24px; font-weight: bold; color: #4a6bff; letter-spacing: 5px; }
.divider { height: 1px; background-color: #eeeeee; margin: 24px 0; }
.note { font-size: 13px; color: #999999; }
.footer { background-color: #f5f5f5; color: #999999; font-size: 12px; text-align: center; padding: 18px 20px; }
.footer p { margin: 4px 0; }
@media screen and (max-width: 600px) {
  .container { margin: 0; border-radius: 0; }
  .content { padding: 20px; }
}
</style>
</head>
<body>
<div class="container">
  <div class="header">
    <h1>${title}</h1>
    <p>${subject}</p>
  </div>
  <div class="content">
    <p>尊敬的 <strong>${username}</strong>，您好！</p>
    <p>感谢您使用我们的服务。您正在进行邮箱验证，请使用下方的验证码完成验证：</p>
    <div class="code-box"><span class="code">${code}</span></div>
    <p>该验证码将在 <strong>${expired} 分钟</strong>后失效，请尽快使用。</p>
    <p>如果这不是您本人的操作，请忽略本邮件，您的账户不会受到任何影响。</p>
    <div class="divider"></div>
    <p class="note">此邮件由系统自动发送，请勿直接回复。</p>
  </div>
  <div class="footer">
    <p>联系邮箱：${email}</p>
    <p>联系地址：${address}</p>
    <p>&copy; ${year} ${title} 版权所有</p>
  </div>
</div>
</body>
</html>
)HTML";

// Guards the two values below, which Trust writes and Init copies into a new Client; a send reads
// the copy and needs no lock.
std::mutex trust_mu;
std::string trust_pem;
std::vector<std::string> trust_connect_to;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The cast matters where char is signed: a UTF-8 byte would be negative there and pass the
// comparison.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes, so nothing is lost).
std::size_t RuneLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// RFC 2047 encoded words, cut between characters and folded so that no line, the header's
// name included, passes 76 bytes.
std::string EncodeWords(std::string_view text) {
  // Base64 turns 39 bytes into 39 / 3 * 4 = 52 characters without padding. Thirteen Chinese
  // characters of 3 bytes fill a word exactly; a fourteenth starts the next one.
  constexpr std::size_t kChunk = 39;  // 52 Base64 bytes + 12 of framing per word
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t n = RuneLength(static_cast<unsigned char>(text[end]));
      // The test end > i lets a word take at least one character, so the outer loop always
      // advances.
      if (end + n - i > kChunk && end > i) break;
      // The cap covers a sequence cut off at the end of the text, whose lead byte promises more
      // bytes than are left.
      end = std::min(end + n, text.size());
    }
    // A line break followed by a space continues the header; without the space the next word would
    // be read as a new header line.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + utils::Base64.Encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Header text: as it is when plain ASCII, else encoded words.
std::string HeaderText(std::string_view text) {
  // Long ASCII text is encoded too, because only EncodeWords folds: an SMTP line may hold 998
  // characters, and 900 leaves room for the header's name.
  if (IsAscii(text) && text.size() <= 900) return std::string(text);
  return EncodeWords(text);
}

// A display name: a quoted string when ASCII, else encoded words (which must not be quoted).
std::string DisplayName(std::string_view name) {
  if (!IsAscii(name)) return EncodeWords(name);
  std::string out = "\"";
  for (char c : name) {
    // Inside a quoted string these two characters need a backslash, otherwise a quote in the name
    // would end the string early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A mailbox usable both in a header and on the SMTP envelope.
bool IsMailbox(std::string_view s) {
  if (s.empty() || s.find('@') == std::string_view::npos) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '"' || c == ',' || c == '\\';
  });
}

// Text put into the mail page: names and addresses come from users and must stay text.
std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersand of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Wraps at 76 characters, the MIME limit for Base64 lines. For example, 100 bytes give 136
// characters, sent as lines of 76 and 60, each closed by CRLF.
std::string Base64Lines(std::string_view bytes) {
  std::string b = utils::Base64.Encode(bytes);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < b.size(); i += 76) {
    out.append(b, i, 76);
    out += "\r\n";
  }
  return out;
}

// localtime_r fills the caller's own structure; plain localtime shares one buffer between threads,
// and sends may run at the same time.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Builds a date such as "Mon, 14 Dec 2026 09:05:00 +0800". The doubled percent sign in the format
// leaves a literal %s behind, which is then replaced by the month's name.
std::string DateHeader(std::chrono::system_clock::time_point t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = LocalTime(t);
  char rest[64];
  // Day and month names are spelled out here: strftime would follow the process locale.
  std::strftime(rest, sizeof rest, "%d %%s %Y %H:%M:%S %z", &tm);
  std::string s = std::string(kDays[tm.tm_wday]) + ", " + rest;
  auto at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, kMonths[tm.tm_mon]);
  return s;
}

// Host names and IP literals only: the text becomes part of a URL.
std::pair<std::string, utils::Error> HostPart(std::string_view host) {
  static const RE2 name(R"(^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$)");
  static const RE2 ipv6(R"(^\[?([0-9A-Fa-f:.]+)\]?$)");
  std::string v6;
  // The group captures the address without brackets, so "::1" and "[::1]" both come back as
  // "[::1]", the form a URL needs to tell the address from the port.
  if (host.find(':') != std::string_view::npos && RE2::FullMatch(host, ipv6, &v6)) return {"[" + v6 + "]", {}};
  if (RE2::FullMatch(host, name)) return {std::string(host), {}};
  return {"", utils::Error("邮件服务地址无效")};
}

// Compares the text as configured and looks nothing up: a name that merely resolves to this
// machine does not count, and Deliver then insists on STARTTLS. Both IPv6 spellings are listed
// because the caller passes the host before HostPart has bracketed it.
bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  static const RE2 v4(R"(^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
  return RE2::FullMatch(host, v4);
}

// The read position in a message. It holds a view, so the message text must stay alive and
// unchanged until the transfer ends.
struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

// libcurl calls this repeatedly for the next piece. The copy is limited by both the buffer and the
// bytes left, and the 0 returned at the end tells libcurl that the message is complete.
std::size_t ReadUpload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t take = std::min(size * n, up->data.size() - up->pos);
  std::copy_n(up->data.data() + up->pos, take, buf);
  up->pos += take;
  return take;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Built once on first use; the reference stays valid for the rest of the program, so callers may
// keep it.
const std::string& SmtpMailClass::MailPage() {
  static const std::string page = kMailPage;
  return page;
}

// Both values change under one lock, so an Init on another thread cannot pair the new bundle with
// the old connect entries.
void SmtpMailClass::Trust(std::string pem, std::vector<std::string> connect_to) {
  std::lock_guard lk(trust_mu);
  trust_pem = std::move(pem);
  trust_connect_to = std::move(connect_to);
}

void SmtpMailClass::Init() { Init(core::Env.Current().SMS.Email); }

void SmtpMailClass::Init(const core::types::EmailSMS& settings) {
  Settings = settings;
  // Client and, further down, the body start from empty values, so a second Init keeps nothing
  // from earlier settings.
  Client = SmtpClient{};
  Client.Host = settings.Host;
  Client.Port = settings.Port;
  Client.Username = settings.Account;
  Client.Password = settings.Password;
  Client.ImplicitTls = settings.Port == 465;
  {
    std::lock_guard lk(trust_mu);
    Client.CaPem = trust_pem;
    Client.ConnectTo = trust_connect_to;
  }
  body_ = {};
  MergeStartBody();
  // Must follow MergeStartBody: the merge leaves Template alone, so the page is assigned directly.
  body_.Template = MailPage();
  Built = true;
}

// Copies Client, Settings and Built along with the body, so a sender made from a ready driver is
// ready as well.
std::shared_ptr<SmsAPI> SmtpMailClass::Clone() const { return std::make_shared<SmtpMailClass>(*this); }

std::pair<std::string, utils::Error> SmtpMailClass::Message(const SmsBody& body) const {
  // A value set on this sender wins; the configured one fills in when it is empty.
  std::string subject = body.Subject.empty() ? Settings.Subject : body.Subject;
  std::string nickname = body.Nickname.empty() ? Settings.Nickname : body.Nickname;
  // Header texts come partly from requests: a line break would let them add headers.
  if (HasLineBreak(subject) || HasLineBreak(nickname) || HasLineBreak(body.Target))
    return {"", utils::Error("邮件主题、昵称和收件人不能包含换行符")};
  if (!IsMailbox(body.Target)) return {"", utils::Error("收件人邮箱无效")};
  // The account serves as From address, envelope sender and source of the Message-ID domain, so
  // the "@" needed further down is ensured here.
  if (!IsMailbox(Settings.Account)) return {"", utils::Error("发件人邮箱无效")};

  // Read once, so the Date header and the year in the footer come from the same moment.
  auto now = core::Now();
  std::tm tm = LocalTime(now);
  // Each text value is escaped before it goes in, whereas the template is HTML and is used
  // unescaped.
  utils::Map vars;
  vars["${title}"] = EscapeHtml(body.Title);
  vars["${code}"] = EscapeHtml(body.Code);
  vars["${subject}"] = EscapeHtml(subject);
  vars["${nickname}"] = EscapeHtml(nickname);
  vars["${username}"] = EscapeHtml(body.Username);
  vars["${expired}"] = std::to_string(body.Expired);
  vars["${email}"] = EscapeHtml(Settings.Account);
  vars["${address}"] = EscapeHtml(body.Address);
  vars["${year}"] = std::to_string(tm.tm_year + 1900);
  std::string html = utils::Replace(utils::Value(body.Template), vars);

  std::string domain = Settings.Account.substr(Settings.Account.rfind('@') + 1);
  std::string m;
  m += "Date: " + DateHeader(now) + "\r\n";
  // With no nickname the header holds just the address in angle brackets.
  m += "From: " + (nickname.empty() ? "" : DisplayName(nickname) + " ") + "<" + Settings.Account + ">\r\n";
  m += "To: " + body.Target + "\r\n";
  m += "Subject: " + HeaderText(subject) + "\r\n";
  m += "Message-ID: <" + utils::Gen.UUID() + "@" + domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  // Base64 keeps the Chinese text in plain ASCII and in short lines, whatever the line lengths of
  // the page are.
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  m += Base64Lines(html);
  return {std::move(m), {}};
}

utils::Error SmtpMailClass::SendPage(const std::string& target, const std::string& html) const {
  if (!Built) return utils::Error("邮件发送服务未初始化");
  // Starts from a copy of the driver's body, so the page and target set here do not stay on the
  // driver. The page still passes through Message, where placeholders it contains are filled.
  SmsBody body = body_;
  body.Target = target;
  body.Template = html;
  SmsResp resp;
  return Deliver(body, resp);
}

// Returns an empty error once libcurl reports success. The response stays untouched, since this
// driver has no provider reply to hand back.
utils::Error SmtpMailClass::Deliver(const SmsBody& body, SmsResp&) const {
  auto [message, merr] = Message(body);
  if (!merr.ok()) return merr;
  auto [host, herr] = HostPart(Client.Host);
  if (!herr.ok()) return herr;
  if (Client.Port < 1 || Client.Port > 65535) return utils::Error("邮件服务端口无效");

  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return utils::Error("smtp: out of memory");
  std::unique_ptr<curl_slist, CurlFree> rcpt(curl_slist_append(nullptr, ("<" + body.Target + ">").c_str()));
  std::unique_ptr<curl_slist, CurlFree> connect_to;
  for (const auto& entry : Client.ConnectTo) {
    curl_slist* l = curl_slist_append(connect_to.get(), entry.c_str());
    if (!l) return utils::Error("smtp: out of memory");
    // Appending returns the head of the same list. The old pointer has to be released first, or
    // reset would free the very nodes that l points to. On a failed append the old list is still
    // owned and gets freed.
    connect_to.release();
    connect_to.reset(l);
  }
  if (!rcpt) return utils::Error("smtp: out of memory");

  std::string url = std::string(Client.ImplicitTls ? "smtps://" : "smtp://") + host + ":" + std::to_string(Client.Port);
  std::string from = "<" + Settings.Account + ">";
  // Holds a view of message, which lives until this method returns and so covers the transfer.
  Upload up{message};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // Covers the whole transfer, the 10 seconds allowed for connecting included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Without implicit TLS the session must be upgraded with STARTTLS; only a relay on this
  // machine may be spoken to in the clear (it is then upgraded when it offers STARTTLS).
  if (!Client.ImplicitTls)
    curl_easy_setopt(c, CURLOPT_USE_SSL, IsLoopback(Client.Host) ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
  // Applies to direct TLS and to STARTTLS alike: the certificate chain must verify and the
  // certificate must name the host of the URL, even when a connect entry leads elsewhere.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // NOCOPY makes libcurl read the bundle straight from CaPem, so the string must not change during
  // the transfer. The cast only satisfies the field's type.
  curl_blob ca{const_cast<char*>(Client.CaPem.data()), Client.CaPem.size(), CURL_BLOB_NOCOPY};
  if (!Client.CaPem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  // Without an account name no login is attempted, which suits a relay that asks for none.
  if (!Client.Username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, Client.Username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, Client.Password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);

  CURLcode rc;
  {
    utils::Blocking waiting;
    rc = curl_easy_perform(c);
  }
  if (rc == CURLE_OK) return {};
  // libcurl does not fill the buffer for every failure; the general text for the result code steps
  // in when it is empty.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (rc == CURLE_USE_SSL_FAILED) detail = "the server does not offer STARTTLS: " + detail;
  return utils::Error("smtp " + host + ":" + std::to_string(Client.Port) + ": " + detail);
}

}  // namespace service
