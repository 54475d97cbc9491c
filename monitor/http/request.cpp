/*
 * Holds the text rules for requests, applied before the server behind sees them. HeadReader
 * gathers bytes until a head is complete, has refusal_of judge it, rewrites it with passed_on and
 * then waits for a body if one was announced. The other functions work on single strings without
 * shared state: split_host and host_form bring a Host value into a form that can be compared, and
 * shown_name and name_id write file names for display and for use as ids.
 */
#include "monitor/http/request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "inspect/numbers.hpp"
#include "program/utf8.hpp"

namespace monitor::http {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes a trailing carriage return off as well, since lines are split at the line feed alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A token as the standard spells header names: letters, digits and !#$%&'*+-.^_`|~.
bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- request heads

HeadReader::State HeadReader::refuse(Refusal why) {
  // Refused is final: take() goes on only while the state is more. The bytes gathered in the head
  // are dropped at once.
  refusal_ = why;
  head_.clear();
  return state_ = State::refused;
}

// Stops as soon as the state is complete or refused and leaves the remaining bytes alone. The loop
// ends only if room() is above 0 while more is wanted.
HeadReader::State HeadReader::take(std::string_view bytes) {
  // As the front receives them: at most room() bytes at a time.
  while (state_ == State::more && !bytes.empty()) {
    const std::size_t n = std::min(room(), bytes.size());
    step(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return state_;
}

// Works in two phases: bytes belong to the head until body_wanted_ is set, and to the body from
// then on.
HeadReader::State HeadReader::step(std::string_view bytes) {
  if (body_wanted_ > 0) {
    body_.append(bytes);
    if (body_.size() < body_wanted_) return state_;
    // The body joins the rewritten head only when it is whole, so head_ then holds the complete
    // request.
    head_ += body_;
    body_.clear();
    return state_ = State::complete;
  }
  head_.append(bytes);
  // Empty lines before the request line are passed over, as the standard asks.
  if (const std::size_t start = head_.find_first_not_of("\r\n"); start != 0) {
    // Erasing moves every offset, so the search for the end has to start again from 0.
    head_.erase(0, start == std::string::npos ? head_.size() : start);
    scanned_ = 0;
  }
  const std::size_t line_end = head_.find('\n');
  // An unfinished line is measured too, so a client cannot go on sending one without a line feed.
  // With a bound of 8192, a line of 8192 bytes passes and one of 8193 is refused.
  if ((line_end == std::string::npos ? head_.size() : line_end) > limits_.line_bytes)
    return refuse({414, "the request line is too long"});
  // The head ends with its first empty line: a line feed, then a line feed or CR LF.
  std::size_t end = std::string::npos;
  // Starts at scanned_ so that bytes already searched are not searched again with each arrival. In
  // "GET / HTTP/1.1\r\n\r\n" the line feed at 15 is followed by CR at 16 and a line feed at 17, so
  // end is 18.
  for (std::size_t i = head_.find('\n', scanned_);; i = head_.find('\n', i + 1)) {
    if (i == std::string::npos) {
      scanned_ = head_.size();
      break;
    }
    // A line feed or CR LF at the very end of the buffer decides nothing yet: the byte that tells
    // whether an empty line follows is still to come.
    const std::size_t after = i + 1 < head_.size() && head_[i + 1] == '\r' ? i + 2 : i + 1;
    if (after >= head_.size()) {
      scanned_ = i;  // looked at again once more has come
      break;
    }
    if (head_[after] == '\n') {
      end = after + 1;
      break;
    }
  }
  if (end == std::string::npos) {
    if (head_.size() > limits_.head_bytes) return refuse({431, "the request headers are too large"});
    return state_;
  }
  // Whatever came after the head is the start of the body and has to be saved before head_ is cut.
  std::string after = head_.substr(end);
  head_.resize(end);
  std::size_t body = 0;
  // Judged as the client sent it, before passed_on drops or rewrites lines.
  if (const std::optional<Refusal> no = refusal_of(head_, limits_, &body)) return refuse(*no);
  head_ = passed_on(head_);
  if (body == 0) return state_ = State::complete;
  body_wanted_ = body;
  // Bytes beyond the announced body are dropped: with a body of 10 and 25 bytes at hand, 10 are
  // kept.
  after.resize(std::min(after.size(), body));
  // Goes one level deep only, as body_wanted_ is now above 0. With nothing at hand it returns
  // more.
  return step(after);
}

// The query does not count: "/api/reference?x=1" matches, "/api/reference/1" does not.
bool changing_target(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/api/acknowledge" || path == "/api/reference";
}

// Checks the request line's form, then the method, then the header lines, and returns the first
// refusal. body may be null; otherwise it is 0 unless a Content-Length says more.
std::optional<Refusal> refusal_of(std::string_view head, const HeadLimits& limits, std::size_t* body) {
  if (body) *body = 0;
  const std::size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  const std::size_t first = line.find(' '), last = line.rfind(' ');
  // (A request line begins with its method: one that begins with a blank is none.)
  if (first == 0 || first == std::string_view::npos || first == last ||
      line.substr(last + 1).substr(0, 5) != "HTTP/")
    return Refusal{400, "a request line is METHOD TARGET HTTP/VERSION"};
  // In "GET / HTTP/1.1" the blanks are at 3 and 5, so the target is the one character at 4.
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  // An empty prefix would match every target, so it switches these POSTs off, as a body bound of 0
  // does.
  const bool post = method == "POST" && limits.body_bytes > 0 && !limits.post_prefix.empty() &&
                    target.substr(0, limits.post_prefix.size()) == limits.post_prefix;
  // The changes of every monitor (acknowledge an alarm, set a reference) are POSTs without a body.
  const bool changing = method == "POST" && changing_target(target);
  if (method != "GET" && method != "HEAD" && !post && !changing)
    return Refusal{405, "only GET and HEAD are served", "Allow: GET, HEAD\r\n"};
  bool length_seen = false;
  // No request here but such a POST carries a body; one announced would have to be read, so it is
  // refused.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (trim(field).empty()) continue;  // the empty line that ends the head
    if (field.front() == ' ' || field.front() == '\t')
      return Refusal{400, "a header line begins with a blank (folded lines are not taken)"};
    const std::size_t colon = field.find(':');
    // The name is not trimmed, so a blank before the colon, as in "Host : a", fails the token
    // test.
    const std::string_view name = field.substr(0, colon);
    if (colon == std::string_view::npos || !token(name))
      return Refusal{400, "a header line is NAME: VALUE, the name a token without blanks"};
    const std::string_view value = trim(field.substr(colon + 1));
    // Refused even for a POST that may carry a body, so that Content-Length alone tells where a
    // body ends.
    if (iequal(name, "Transfer-Encoding")) return Refusal{413, "requests carry no body here"};
    if (iequal(name, "Content-Length")) {
      const std::optional<long long> n = inspect::parse_integer(value, 0, 1LL << 62);
      if (!n) return Refusal{400, "a Content-Length needs a number"};
      if (post && length_seen) return Refusal{400, "more than one Content-Length"};
      length_seen = true;
      // A length of 0 announces no body and passes with any method served.
      if (*n != 0 && !post) return Refusal{413, "requests carry no body here"};
      if (post && static_cast<unsigned long long>(*n) > limits.body_bytes)
        return Refusal{413, "the request's body is too large"};
      // Reached only after the bounds above: with body_bytes 4096, a POST of 4096 passes and one
      // of 4097 gets 413.
      if (body) *body = static_cast<std::size_t>(*n);
    }
  }
  return std::nullopt;
}

// Ends each line with CR LF, also where the client sent a bare line feed, and keeps the empty line
// that closes the head. Without the three dropped headers the server behind is not asked for a
// compressed or partial answer.
std::string passed_on(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    // A request line may hold a colon too; the text before it, such as "GET /a", matches none of
    // the names and the line stays.
    if (colon != std::string_view::npos) {
      const std::string_view name = trim(line.substr(0, colon));
      if (iequal(name, "Accept-Encoding") || iequal(name, "Range") || iequal(name, "If-Range")) continue;
    }
    out += line;
    out += "\r\n";
  }
  return out;
}

// ---- Host

std::string bracketed(std::string_view address) {
  std::string out;
  out.reserve(address.size() + 2);
  out += '[';
  out += address;
  out += ']';
  return out;
}

// "[::1]:8080" gives the host "[::1]" and port 8080. In "[::1]" the last colon lies before the
// bracket, so there is no port. "::1" is refused, since its last part could be taken for a port.
std::optional<HostPort> split_host(std::string_view value) {
  HostPort out{std::string(value), std::nullopt};
  const std::size_t bracket = value.rfind(']');
  const std::size_t colon = value.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (value.front() != '[' && value.find(':') != colon)
      return std::nullopt;  // an IPv6 address needs brackets
    out.port = inspect::parse_integer(value.substr(colon + 1), 1, 65535);
    if (!out.port) return std::nullopt;
    out.host.resize(colon);
  }
  return out;
}

// Brings different spellings of one host together: "[0:0:0:0:0:0:0:1]" and "::1" both become
// "[::1]". Names and IPv4 addresses are only put in lower case. Brackets around anything but an
// IPv6 address give nothing, as does an empty host.
std::optional<std::string> host_form(std::string host) {
  host = lower(std::move(host));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    char text[INET6_ADDRSTRLEN] = {};
    const std::string inside = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inside.c_str(), &v6) != 1) return std::nullopt;
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return bracketed(text);
  }
  in6_addr v6{};
  // Calls itself once at most, since the second call finds the brackets.
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return host_form(bracketed(host));
  if (host.empty()) return std::nullopt;
  return host;
}

// ---- names between server and page

std::string shown_name(std::string_view s) {
  std::string out;
  auto escape = [&](unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Doubling the backslash keeps escapes apart from names that contain such text: a line feed
    // becomes \x0a, while a name that really holds \x0a shows \\x0a.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A well-formed UTF-8 sequence passes whole (no overlong forms, no surrogates, at most
      // U+10FFFF); the C1 controls it may encode are escaped as well.
      const std::size_t n = program::utf8_length(s, i);
      // U+0080 to U+009F are encoded as c2 80 to c2 9f. The second byte is read only once n is 2.
      const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
      if (n > 0 && !c1) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // Escapes one byte and goes on with the next, so c2 85 comes out as \xc2\x85.
        escape(c);
        ++i;
      }
    }
  }
  return out;
}

// Percent-encodes byte by byte, so names that are not UTF-8 get an id too: "a b" becomes "a%20b".
// As '%' itself becomes "%25", two different names cannot share an id.
std::string name_id(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace monitor::http
