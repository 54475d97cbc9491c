// Reading what clients send the monitor: a request head as the accept front takes it (where it
// ends, what is refused before it goes on, the head handed to the server behind), the Host it
// names, and the names of files as they travel between server and page. Plain functions over
// bytes, without sockets or a server, so that every client's bytes meet this code alone first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace monitor::http {

// How much of a request head the front takes.
struct HeadLimits {
  std::size_t head_bytes = 16384;  // request line and headers, at most
  std::size_t line_bytes = 8192;   // the request line alone; longer gets 414
  // POST, with a body of at most body_bytes, to the targets that begin with post_prefix; only a
  // monitor that controls runs takes any (body_bytes 0: none, every POST gets 405).
  std::string_view post_prefix{};
  std::size_t body_bytes = 0;
};

// An answer of the front itself, in place of the server's.
struct Refusal {
  int status = 0;
  const char* reason = "";
  const char* extra = "";  // further header lines, each ended by CR LF
};

// A request head as it arrives, piece by piece.
class HeadReader {
 public:
  enum class State {
    more,      // the head is not complete yet
    complete,  // head() is the head as it goes on to the server behind
    refused,   // refusal() tells the answer
  };

  explicit HeadReader(HeadLimits limits = {}) : limits_(limits) {}
  // Takes the bytes that arrived next, as many as the head's bound leaves room for at a time.
  // Once complete or refused, nothing more is taken: what follows the head (a body, a second
  // request) is not read. A POST that the limits take is complete once its body is.
  State take(std::string_view bytes);
  State state() const { return state_; }
  // How many bytes are worth receiving next: the head's bound, or the body's length, leaves room
  // for no more.
  std::size_t room() const {
    if (body_wanted_ > 0) return body_wanted_ - body_.size();
    return limits_.head_bytes + 1 - std::min(head_.size(), limits_.head_bytes);
  }
  // The head as it goes on, and its body after it once complete.
  const std::string& head() const { return head_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  State step(std::string_view bytes);
  State refuse(Refusal why);

  HeadLimits limits_;
  std::string head_;
  std::size_t scanned_ = 0;      // where the search for the empty line goes on
  std::size_t body_wanted_ = 0;  // the length of a POST's body, once its head is whole
  std::string body_;
  State state_ = State::more;
  Refusal refusal_;
};

// What the front answers to a complete request head (up to and with its empty line) before it
// goes on; nothing when it may go on. Only GET and HEAD, and no body (and POST as limits allow
// it, its body's length in *body: a Content-Length, no Transfer-Encoding); a request line that begins
// with a blank, a header line that does (a folded one) and one that is not NAME: VALUE with a
// name of token characters (a blank, CR or NUL in it) get 400, as RFC 9112 asks, so that the
// front and the server behind read every head alike.
std::optional<Refusal> refusal_of(std::string_view head, const HeadLimits& limits = {},
                                  std::size_t* body = nullptr);
// The targets that a POST may change something at on every monitor (acknowledge an alarm, set a
// reference), without a body (their parameters in the query).
bool changing_target(std::string_view target);

// head as it goes on to the server behind: every line ended by CR LF, without the header lines
// that the monitor does not honour: Accept-Encoding (answers go uncompressed: on the loopback or
// a lab network the bytes cost less than the compression), Range and If-Range (every answer is
// whole: each is made anew from files that grow, without validators, so that ranges from two
// requests could come from two versions; and a request of many ranges would be answered with as
// many copies). A client that ends its lines with LF alone is understood.
std::string passed_on(std::string_view head);

// A Host value split into the host and the port: "name", "name:8080", "192.0.2.1:80",
// "[::1]:8080". Nothing when it is malformed (an IPv6 address without brackets, a port that is
// no number from 1 to 65535).
struct HostPort {
  std::string host;
  std::optional<long long> port;
};
std::optional<HostPort> split_host(std::string_view value);

// A host as Host names it: a name in lower case, an IPv4 address in dotted form, an IPv6 address
// in brackets in its shortest form. Nothing for an address that does not parse.
std::optional<std::string> host_form(std::string host);

// "[address]", as an IPv6 address stands in a URL or Host.
std::string bracketed(std::string_view address);

// A file's name as the page shows it: UTF-8 as it is; every byte that is not part of
// well-formed UTF-8, every control character and the backslash as \xNN (the backslash as \\),
// so that two names never look alike and nothing in a name can break the page.
std::string shown_name(std::string_view name);

// A file's name percent-encoded byte by byte, every byte but A-Z a-z 0-9 - . _ ~ as %XX: the form
// in which names travel between server and page (its id), whatever bytes they hold.
std::string name_id(std::string_view name);

}  // namespace monitor::http
