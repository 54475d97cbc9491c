// fuzz_request: what reads the bytes a client sends the monitor (monitor/http/request.hpp): the
// request head as the accept front takes it, piece by piece (HeadReader, refusal_of, passed_on), the
// Host it names (split_host, host_form), the query's values as the server takes them (the
// single value of a key, whole numbers) and the names' ids and shown forms.
//
// Input: byte 0 is the control byte, the rest is what the client sends.
//   bits 0-5  the seed of the pieces the bytes arrive in (0: all at once)
//   bit 6     small limits (a head of 512 bytes, a request line of 128), so that 414 and 431
//             are reached by short inputs
//   bit 7     POST taken as a monitor with run control takes it: to /api/control/..., with a
//             body of at most 64 bytes
// Checks: the pieces do not change the outcome; a complete head goes on as GET or HEAD (or such a
// POST, followed by exactly the body its Content-Length announced, as sent, or a POST without a
// body to the changes' paths, /api/acknowledge and /api/reference), every
// line ended by CR LF, one empty line at its end, its request line as sent, without
// Accept-Encoding, Range or If-Range, within its bound; a refusal is one of the front's; a Host
// form is its own form again; a name's id is plain ASCII and the server's decoding gives the
// name back; a name's shown form is well-formed UTF-8 without control characters.
#include <httplib.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "inspect/numbers.hpp"
#include "monitor/http/request.hpp"
#include "program/utf8.hpp"

namespace {

using fuzz::fail;
using fuzz::printable;
using monitor::http::HeadReader;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The head a client sent, from its request line (empty lines before it passed over) up to its
// first empty line; empty when there is none.
std::string_view sent_head(std::string_view bytes) {
  const std::size_t start = bytes.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return {};
  bytes.remove_prefix(start);
  for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    const std::size_t after = i + 1 < bytes.size() && bytes[i + 1] == '\r' ? i + 2 : i + 1;
    if (after < bytes.size() && bytes[after] == '\n') return bytes.substr(0, after + 1);
  }
  return {};
}

void check_host(std::string_view value) {
  const std::optional<monitor::http::HostPort> split = monitor::http::split_host(value);
  if (!split) return;
  if (split->port && (*split->port < 1 || *split->port > 65535)) fail("port %lld", *split->port);
  const std::optional<std::string> form = monitor::http::host_form(split->host);
  if (!form) return;
  if (monitor::http::host_form(*form) != form) fail("host form \"%s\" is not its own form", printable(*form));
  for (const char c : *form)
    if (c >= 'A' && c <= 'Z') fail("host form \"%s\" holds upper case", printable(*form));
}

void check_name(const std::string& name) {
  const std::string id = monitor::http::name_id(name);
  for (const char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-._~%", c) == nullptr)
      fail("id \"%s\" holds '%c'", printable(id), c);
  // As the page sends it back: a query value, decoded by the server.
  httplib::Params params;
  httplib::detail::parse_query_text("name=" + id, params);
  if (params.size() != 1 || params.begin()->second != name)
    fail("the id \"%s\" of \"%s\" comes back otherwise", printable(id), printable(name));
  const std::string shown = monitor::http::shown_name(name);
  for (std::size_t i = 0; i < shown.size();) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7f) fail("shown name \"%s\" holds a control character", printable(shown));
    const std::size_t n = program::utf8_length(shown, i);
    if (n == 0) fail("shown name \"%s\" is no UTF-8", printable(shown));
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(shown[i + 1]) < 0xa0)
      fail("shown name \"%s\" holds a C1 control", printable(shown));
    i += n;
  }
}

void check_query(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return;
  httplib::Params params;
  httplib::detail::parse_query_text(std::string(target.substr(q + 1)), params);
  for (const auto& [key, value] : params) {
    check_name(value);
    // Numbers as the endpoints take them: whole decimal text within the bounds, nothing else.
    if (const std::optional<long long> n = inspect::parse_integer(value, -1, 1LL << 50)) {
      if (*n < -1 || *n > (1LL << 50)) fail("%lld out of its bounds", *n);
      if (value.empty() || value.find_first_not_of("-0123456789") != std::string::npos)
        fail("\"%s\" taken as the number %lld", printable(value), *n);
    }
    if (const std::optional<double> x = inspect::parse_number(value))
      if (!(*x == *x) || *x - *x != 0) fail("\"%s\" taken as a number that is not finite", printable(value));
  }
}

void check_head(std::string_view sent, const std::string& head, std::size_t limit, bool posts) {
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
    fail("the head does not end with an empty line: \"%s\"",
         printable(head.substr(head.size() < 40 ? 0 : head.size() - 40)));
  if (head.size() > 2 * limit + 2) fail("a head of %zu bytes goes on (the bound is %zu)", head.size(), limit);
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    const std::size_t lf = head.find('\n', pos);
    if (lf == std::string::npos || lf == pos || head[lf - 1] != '\r') fail("a line without CR LF goes on");
    const std::string_view line(head.data() + pos, lf - 1 - pos);
    pos = lf + 1;
    if (line.empty() && pos != head.size()) fail("an empty line inside the head goes on");
    if (first) {
      // The request line as it was sent, a GET or a HEAD.
      const std::string_view sent_line = trimmed(sent.substr(0, sent.find('\n')));
      if (trimmed(line) != sent_line)
        fail("request line \"%s\" goes on as \"%s\"", printable(sent_line), printable(line));
      const bool post = posts && line.starts_with("POST /api/control/");
      // The changes of every monitor: POST to their two paths, without a body.
      const std::string_view target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      const std::string_view path = target.substr(0, target.find('?'));
      const bool change =
          line.starts_with("POST ") && (path == "/api/acknowledge" || path == "/api/reference");
      if (!line.starts_with("GET ") && !line.starts_with("HEAD ") && !post && !change)
        fail("a %s goes on", printable(line, 10));
      posts = post;
      first = false;
      const std::size_t space = line.find(' ');
      check_query(line.substr(space + 1, line.rfind(' ') - space - 1));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, colon));
    if (iequal(name, "Range") || iequal(name, "If-Range") || iequal(name, "Accept-Encoding"))
      fail("%s goes on", printable(line));
    if (iequal(name, "Host")) check_host(trimmed(line.substr(colon + 1)));
    if (iequal(name, "Transfer-Encoding")) fail("a body announced goes on");
    if (iequal(name, "Content-Length") &&
        inspect::parse_integer(trimmed(line.substr(colon + 1)), 0, posts ? 64 : 0) == std::nullopt)
      fail("a length of a body goes on: %s", printable(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::setup();
  if (size == 0) return 0;
  const unsigned control = data[0];
  monitor::http::HeadLimits limits =
      (control & 64) != 0 ? monitor::http::HeadLimits{512, 128} : monitor::http::HeadLimits{};
  const bool posts = (control & 128) != 0;
  if (posts) {
    limits.post_prefix = "/api/control/";
    limits.body_bytes = 64;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // All at once, and in pieces as the network may cut them (at most what room() asks).
  HeadReader whole(limits), pieces(limits);
  whole.take(bytes);
  std::uint32_t seed = (control & 63) * 2654435761u + 1;
  for (std::size_t at = 0; at < bytes.size() && pieces.state() == HeadReader::State::more;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t want = (control & 63) == 0 ? bytes.size() : 1 + (seed >> 16) % 97;
    const std::size_t n = std::min({want, bytes.size() - at, pieces.room()});
    if (pieces.room() == 0) fail("no room while the head is incomplete");
    pieces.take(bytes.substr(at, n));
    at += n;
  }
  if (whole.state() != pieces.state() || whole.head() != pieces.head() ||
      whole.refusal().status != pieces.refusal().status)
    fail("in pieces: state %d, status %d; at once: state %d, status %d", static_cast<int>(pieces.state()),
         pieces.refusal().status, static_cast<int>(whole.state()), whole.refusal().status);

  // What the reader holds of it: from the request line on, the head's bound at most.
  const std::size_t start = std::min(bytes.find_first_not_of("\r\n"), bytes.size());
  const std::string_view sent = sent_head(bytes.substr(start, limits.head_bytes + 1));
  // The body a POST announced, and what of it was sent.
  std::size_t body = 0;
  const bool taken = !sent.empty() && !monitor::http::refusal_of(sent, limits, &body);
  const std::string_view after = taken ? bytes.substr(start + sent.size()) : std::string_view{};
  switch (whole.state()) {
    case HeadReader::State::more:
      if (!sent.empty() && sent.size() <= limits.head_bytes && sent.find('\n') <= limits.line_bytes &&
          !(taken && after.size() < body))
        fail("a whole head of %zu bytes is still waited for", sent.size());
      if (whole.head().size() > limits.head_bytes) fail("%zu bytes held of a head", whole.head().size());
      break;
    case HeadReader::State::refused: {
      const int s = whole.refusal().status;
      if (s != 400 && s != 405 && s != 413 && s != 414 && s != 431) fail("refused with %d", s);
      break;
    }
    case HeadReader::State::complete:
      if (sent.empty()) fail("a head goes on that was never ended");
      if (!taken) fail("a head goes on that refusal_of refuses");
      if (body > 0 && !posts) fail("a body of %zu bytes goes on", body);
      if (whole.head().size() < body ||
          whole.head().compare(whole.head().size() - body, body, after.substr(0, body)) != 0)
        fail("the body does not go on as sent");
      {
        const std::string head = whole.head().substr(0, whole.head().size() - body);
        check_head(sent, head, limits.head_bytes, posts);
        if (monitor::http::passed_on(head) != head)
          fail("the head as it goes on changes when passed on again");
      }
      break;
  }
  return 0;
}
