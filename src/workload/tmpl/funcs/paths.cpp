// Path and URL functions: slash-separated paths, URLs taken apart and put together, and the one
// name lookup.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::paths {
namespace {

// ---- paths (the same on this system for both the slash and the OS forms) ----

// The shortest equivalent path: repeated slashes, "." elements and "dir/.." pairs removed.
std::string cleanPath(std::string_view p) {
  // An empty path means the current directory, and the same answer is given at the end when
  // everything cancels out, as in "a/..".
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  // r is the reading position, and dotdot is the length of the output that ".." may not cut into:
  // the root slash, or leading ".." elements already written.
  std::size_t n = p.size(), r = 0, dotdot = 0;
  std::string out;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] in the condition is within bounds, because a dot in the last position was
      // taken by the branch before. In "a/b/../c" this branch cuts "a/b" back to "a", and the
      // result is "a/c".
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the slash before it.
        char removed = out.back();
        out.pop_back();
        while (out.size() > dotdot && removed != '/') {
          removed = out.back();
          out.pop_back();
        }
      } else if (!rooted) {
        // A relative path with nothing left to drop has to keep its "..", and moving dotdot past
        // it protects it from the next one: "a/../../b" becomes "../b". In a rooted path the
        // element just vanishes, so "/../a" becomes "/a".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator goes in before an element, not after, so the result has no trailing slash;
      // right after the root slash none is needed.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}
// Trailing slashes are dropped first, so "/a/b/" gives "b". A path of slashes alone is empty by
// then and gives "/", while an empty one gives ".".
std::string basePath(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}
// The slash is kept in the part handed to cleanPath, so that "/a" gives "/" and not "."; cleaning
// removes it wherever it is not the root. A path without a slash gives ".".
std::string dirPath(std::string_view p) {
  auto i = p.rfind('/');
  return cleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}
// Searches backwards and stops at a slash, so a dot in a directory name does not count: "a.b/c"
// has no extension, and "x.tar.gz" has ".gz".
std::string extPath(std::string_view p) {
  for (std::size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Value fnBase(Env& env, Args a) { return made(env, basePath(str(env, a[0]))); }
Value fnDir(Env& env, Args a) { return made(env, dirPath(str(env, a[0]))); }
Value fnClean(Env& env, Args a) { return made(env, cleanPath(str(env, a[0]))); }
Value fnExt(Env& env, Args a) { return made(env, extPath(str(env, a[0]))); }
Value fnIsAbs(Env& env, Args a) {
  const std::string& p = str(env, a[0]);
  return Value(!p.empty() && p[0] == '/');
}

// ---- URLs ----

enum class Part { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The 0 for other characters cannot be told from a real zero digit, so unescape tests with isHex
// before it relies on this.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Whether a byte must be %-escaped in the given part of a URL.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  // Hosts and zones keep more punctuation as it is, including the colon before a port and the
  // brackets around an IPv6 address.
  if (part == Part::Host || part == Part::Zone) {
    if (std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // The answer for these reserved characters depends on whether they would act as a separator
      // in that part: a ':' splits user name from password and is escaped there, but is left alone
      // in a path.
      switch (part) {
        case Part::Path:
          return c == '?';
        case Part::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent:
          return true;
        case Part::Fragment:
          return false;
        // Host and Zone arrive here only with '/', '?' or '@', as the others were let through
        // above, and these end up escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  // Whatever was not named above is escaped, including spaces, '%' itself and all bytes from 0x80
  // up.
  return true;
}
[[noreturn]] void urlError(std::string_view what) {
  throw FuncError(fmt::format("unable to parse url: {}", what));
}
std::string unescape(std::string_view s, Part part) {
  // The first pass only checks. Since it rejects every incomplete or malformed escape, the second
  // pass can read the two characters after a '%' without testing the bounds.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        urlError(fmt::format("invalid URL escape {}", QuoteGo(s.substr(i, 3))));
      }
      std::string_view esc = s.substr(i, 3);
      // In a host, a first digit below 8 means an escaped ASCII byte, and "%25" is the only one
      // accepted. Thus "%41" fails, while "%C3", a byte of a non-ASCII name, passes.
      if (part == Part::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        urlError(fmt::format("invalid URL escape {}", QuoteGo(esc)));
      }
      if (part == Part::Zone) {
        // A zone is more lenient than a host: besides "%25" it may hold an escaped space and
        // escapes of bytes that a host could carry unescaped, so "%41" passes here but "%2F" does
        // not.
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Part::Host)) {
          urlError(fmt::format("invalid URL escape {}", QuoteGo(esc)));
        }
      }
      i += 3;
    } else {
      // A byte written plainly in a host or zone must be one that needs no escape there; bytes
      // from 0x80 up are let through as they are.
      if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
        urlError(fmt::format("invalid character {} in host name", QuoteGo(s.substr(i, 1))));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}
// The same text differs by part: "a b" becomes "a%20b" in a path but "a+b" in a query component.
// Hex digits are written in upper case.
std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}
// Expects the colon to be part of the argument. No port at all and a lone ":" are both accepted,
// and only the digits are checked, not the size of the number.
bool validPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}
// Works on decoded characters, so non-ASCII text is refused. '%' is allowed because escapes are
// checked later by unescape, and '@' because the authority is split at its last '@', which can
// leave earlier ones in here.
bool validUserinfo(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = text::decodeRune(s, i);
    i += d.size;
    if (d.r < 0x80 && isAlnum(static_cast<unsigned char>(d.r))) continue;
    if (d.r < 0x80 && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(d.r)) !=
                          std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

struct Url {
  std::string scheme, opaque, host, path, rawQuery, fragment;
  std::optional<std::string> user;  // escaped, as it is printed
};

std::string parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The colons inside a bracketed address are not port separators, so only what follows the last
    // ']' is checked as a port.
    auto i = host.rfind(']');
    if (i == std::string_view::npos) urlError("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validPort(colonPort))
      urlError(fmt::format("invalid port {} after host", QuoteGo(colonPort)));
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      // Three pieces are decoded under their own rules, as the zone allows escapes that the
      // address does not: "[fe80::1%25eth0]:80" is split before "%25" and at ']' and becomes
      // "[fe80::1%eth0]:80".
      return unescape(host.substr(0, zone), Part::Host) +
             unescape(host.substr(zone, i - zone), Part::Zone) +
             unescape(host.substr(i), Part::Host);
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    // Without brackets, whatever follows the last colon must be a port, so "a:b" fails. The port
    // stays in the returned host; hostname strips it later.
    std::string_view colonPort = host.substr(i);
    if (!validPort(colonPort))
      urlError(fmt::format("invalid port {} after host", QuoteGo(colonPort)));
  }
  return unescape(host, Part::Host);
}
// A missing password leaves out the colon, whereas an empty one keeps it: "name" against "name:".
std::string userString(const std::string& name, const std::optional<std::string>& password) {
  std::string s = escape(name, Part::UserPassword);
  if (password) s += ":" + escape(*password, Part::UserPassword);
  return s;
}
void parseAuthority(std::string_view authority, Url& u) {
  // Splitting at the last '@' leaves any earlier one in the user part.
  auto at = authority.rfind('@');
  u.host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (at == std::string_view::npos) return;
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) urlError("net/url: invalid userinfo");
  // The first colon ends the name, so a password may contain further colons.
  auto colon = info.find(':');
  if (colon == std::string_view::npos) {
    // Decoding and then escaping again gives one spelling for equal names: "a%41" is stored as
    // "aA".
    u.user = userString(unescape(info, Part::UserPassword), std::nullopt);
  } else {
    u.user = userString(unescape(info.substr(0, colon), Part::UserPassword),
                        unescape(info.substr(colon + 1), Part::UserPassword));
  }
}
// The pieces are cut off in a fixed order: fragment, scheme, query, authority, path. Taking the
// fragment first makes a '?' after '#' part of it, and taking the query before the authority keeps
// slashes in the query from being read as the start of the path.
Url parseUrl(std::string_view raw) {
  Url u;
  std::string_view frag;
  bool hasFrag = false;
  if (auto h = raw.find('#'); h != std::string_view::npos) {
    frag = raw.substr(h + 1);
    raw = raw.substr(0, h);
    hasFrag = true;
  }
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
      urlError("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
  } else {
    std::string_view rest = raw;
    // Looks for a scheme up to the first character that cannot belong to one. A digit, '+', '-' or
    // '.' may not come first, so "1a:b" has no scheme and is rejected further down for its colon.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) urlError("missing protocol scheme");
        u.scheme = std::string(raw.substr(0, i));
        // Schemes are stored in lower case, so "HTTP:" and "http:" parse alike.
        for (auto& ch : u.scheme)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        rest = raw.substr(i + 1);
      }
      break;
    }
    // A single '?' at the very end is dropped, so "a?" and "a" give the same result.
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
      u.rawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool opaque = false;
    if (!rest.starts_with("/")) {
      if (!u.scheme.empty()) {
        // With a scheme but no slash after it, the remainder is kept whole and undecoded:
        // "mailto:x@y" has the opaque part "x@y" and neither host nor path.
        u.opaque = std::string(rest);
        opaque = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        urlError("first path segment in URL cannot contain colon");
      }
    }
    if (!opaque) {
      if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        parseAuthority(authority, u);
      }
      u.path = unescape(rest, Part::Path);
    }
  }
  if (hasFrag && !frag.empty()) u.fragment = unescape(frag, Part::Fragment);
  return u;
}

std::string hostname(std::string_view host) {
  // The colon counts only if a valid port follows. In "[::1]" the last colon is followed by "1]",
  // so nothing is cut and only the brackets go; "[::1]:80" loses the port first and also gives
  // "::1".
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Value fnUrlParse(Env& env, Args a) {
  const std::string& raw = str(env, a[0]);
  Url u = parseUrl(raw);
  auto m = env.newMap();
  // Each entry is charged for its text plus a flat 16 bytes. All eight keys are set, so a part the
  // URL lacks reads as "" instead of being absent from the map.
  auto put = [&](const char* k, std::string v) {
    env.charge(v.size() + 16);
    m->insert_or_assign(k, Value(std::move(v)));
  };
  put("scheme", u.scheme);
  put("host", u.host);
  put("hostname", hostname(u.host));
  put("path", u.path);
  put("query", u.rawQuery);
  put("opaque", u.opaque);
  put("fragment", u.fragment);
  // An absent user and an empty one look the same in the map.
  put("userinfo", u.user.value_or(""));
  return Value(m);
}

// A text entry of the map, "" when absent; any other kind of value fails.
std::string entry(const Map& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  if (it->second.kind() != Value::Kind::String) {
    throw FuncError(fmt::format("unable to parse {} key, must be of type string, but {} found", key,
                                TypeName(it->second)));
  }
  return it->second.asString();
}
std::string urlString(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  // An opaque part takes the place of user, host and path, which are then ignored even if they are
  // set.
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!u.host.empty() || !u.path.empty() || u.user) out += "//";
      if (u.user) out += *u.user + "@";
      if (!u.host.empty()) out += escape(u.host, Part::Host);
    }
    // A path of just "*" is kept as it is, since escape would turn the star into "%2A".
    std::string path = u.path == "*" ? "*" : escape(u.path, Part::Path);
    // Without this slash the path would run into the host: "h" and "p" give "//h/p".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    // A relative path such as "a:b" standing alone would be read back with "a" as its scheme;
    // "./a:b" prevents that.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  // The query is written as given, so the caller has to escape it.
  if (!u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (!u.fragment.empty()) out += "#" + escape(u.fragment, Part::Fragment);
  return out;
}
Value fnUrlJoin(Env& env, Args a) {
  // The host's nil map (a missing value) joins to an empty URL.
  static const Map kNone;
  const Map* given = mapArg(a[0]);
  const Map& m = given ? *given : kNone;
  env.step(m.size());
  Url u;
  u.scheme = entry(m, "scheme");
  u.host = entry(m, "host");
  u.path = entry(m, "path");
  u.rawQuery = entry(m, "query");
  u.opaque = entry(m, "opaque");
  u.fragment = entry(m, "fragment");
  std::string info = entry(m, "userinfo");
  if (!info.empty()) {
    // Read back as the user part of a URL, so it is checked and escaped as one.
    Url tmp = parseUrl("proto://" + info + "@host");
    // Only the user is taken from the temporary URL; its scheme and host serve just to make it
    // parse.
    u.user = tmp.user;
  }
  return made(env, urlString(u));
}

// ---- name lookup ----

// Longest one lookup may take; each also costs a quarter of the step budget, so one render
// makes at most four and waits at most a second on them.
constexpr auto kLookupWait = std::chrono::milliseconds(250);

// Shared by the waiting caller and the lookup thread. mu guards done and first, and done is what
// tells a finished lookup without an address from one still running.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string first;  // empty: no address
};

std::string resolve(const std::string& name) {
  // Both sides hold a reference, so the state lives until the later of the two lets go, even when
  // the caller has given up. The thread copies the name too, as the caller's string may be gone by
  // then.
  auto job = std::make_shared<Lookup>();
  // The system resolver cannot be cancelled, so the lookup runs on a thread of its own that may
  // outlive this wait; it only ever touches the shared state.
  std::thread([job, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string first;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
      // Stops at the first address that can be written as text, in the order the resolver returned
      // them. A failed lookup skips this and leaves first empty.
      for (addrinfo* p = res; p && first.empty(); p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* addr = nullptr;
        if (p->ai_family == AF_INET)
          addr = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
        else if (p->ai_family == AF_INET6)
          addr = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
        if (addr && inet_ntop(p->ai_family, addr, buf, sizeof buf)) first = buf;
      }
      freeaddrinfo(res);
    }
    // The lock is taken only after the slow call, to publish the result, so the caller can time
    // out while the resolver is still busy.
    std::lock_guard lock(job->mu);
    job->first = std::move(first);
    job->done = true;
    job->cv.notify_all();
  }).detach();
  std::unique_lock lock(job->mu);
  // The predicate covers an answer that arrives before the wait begins as well as spurious
  // wakeups, and it is checked once more when the time runs out.
  if (!job->cv.wait_for(lock, kLookupWait, [&] { return job->done; })) {
    throw FuncError(fmt::format("lookup {}: no answer within {} ms", name, kLookupWait.count()));
  }
  return job->first;
}

Value fnGetHostByName(Env& env, Args a) {
  const std::string& name = str(env, a[0]);
  // An address is its own answer.
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1)
    return Value(name);
  // So is an IPv6 address with a zone ("fe80::1%eth0"), given back as written.
  if (auto pct = name.rfind('%'); pct != std::string::npos && pct > 0 && name.find('.') > pct &&
                                  inet_pton(AF_INET6, name.substr(0, pct).c_str(), buf) == 1)
    return Value(name);
  // A NUL byte would end the name early in c_str(), so a different, shorter name would be looked
  // up.
  if (name.empty() || name.find('\0') != std::string::npos)
    throw FuncError(fmt::format("lookup {}: no such host", name));
  // The steps are taken before the lookup, so a render that has used up its budget fails without
  // asking the network.
  env.step(env.limits().maxSteps / 4);
  // A resolver set in the options replaces the system one, and the 250 ms limit does not apply to
  // it, as that wait is part of the built-in function. Either one reports a name without an
  // address as empty text.
  std::string addr = env.options().resolve ? env.options().resolve(name) : resolve(name);
  if (addr.empty()) throw FuncError(fmt::format("lookup {}: no such host", name));
  return made(env, std::move(addr));
}

}  // namespace
}  // namespace workload::tmpl::funcs::paths

namespace workload::tmpl::funcs {

// Every function here takes exactly one argument and reads a[0] without checking the size, so the
// counts in the table are what keeps that access valid.
void AddPathsFuncs(FuncTable& t) {
  using namespace paths;
  // On this system the OS forms split at the same slash as the plain ones.
  AddFuncs(t, {
                  {"base", {1, 1, fnBase}},
                  {"dir", {1, 1, fnDir}},
                  {"clean", {1, 1, fnClean}},
                  {"ext", {1, 1, fnExt}},
                  {"isAbs", {1, 1, fnIsAbs}},
                  {"osBase", {1, 1, fnBase}},
                  {"osDir", {1, 1, fnDir}},
                  {"osClean", {1, 1, fnClean}},
                  {"osExt", {1, 1, fnExt}},
                  {"osIsAbs", {1, 1, fnIsAbs}},
                  {"urlParse", {1, 1, fnUrlParse}},
                  {"urlJoin", {1, 1, fnUrlJoin}},
                  {"getHostByName", {1, 1, fnGetHostByName}},
              });
}

}  // namespace workload::tmpl::funcs
