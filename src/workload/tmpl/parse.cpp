// Lexer and parser of the template language.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "workload/tmpl/internal.hpp"

namespace workload::tmpl {
namespace {

// Turns template source into named node lists that an executor can walk. Template::Parse copies
// the text, runs the Lexer over the whole copy, then hands the finished token vector to the
// Parser. The Parser descends recursively and stores each body in the Impl it was given: the
// bodies of define and block as they close, the main one last. Lexing ends before parsing starts,
// so a lexical error late in the text is reported ahead of a grammar error near its top. Both
// stages throw ParseError with a byte offset, which Template::Parse catches and turns into a line
// number.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Takes unsigned char so that the bytes of a multi-byte UTF-8 sequence compare as 0x80 and above
// rather than as negative values. A name such as "é" is therefore accepted byte by byte, without
// being decoded.
bool isAlnum(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80;  // letters outside ASCII are allowed in names
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

// Tokens own their text, so they stay valid after the Lexer is gone. A trimmed or decoded text can
// be shorter than its source span, which is why pos is stored and no length is derived from text.
struct Token {
  enum class Kind {
    Text, Left, Right, Identifier, Keyword, Field, Variable, Dot, String, Char, Number, Bool,
    Nil, Pipe, LParen, RParen, Declare, Assign, Comma, Eof
  };
  Kind kind = Kind::Eof;
  std::string text;  // Text: literal; String: decoded; Field: name without the dot; others: source
  std::size_t pos = 0;
  // Tells ".a.b" (one chained operand) from ".a .b" (two arguments), and lets parseCommand reject
  // arguments that touch each other.
  bool spaceBefore = false;
};

// Carries a byte offset into the source. The line is worked out only when Template::Parse reports
// the failure.
struct ParseError : std::runtime_error {
  ParseError(std::string m, std::size_t p) : std::runtime_error(std::move(m)), pos(p) {}
  std::size_t pos;
};


// Alternates between text and actions: lexText consumes up to the next opening delimiter and then
// calls lexAction, which returns just past the closing one. White space and comments produce no
// tokens, but white space inside an action leaves a mark on the token after it.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  std::vector<Token> run() {
    while (i_ < s_.size()) lexText();
    // The closing Eof token is a promise to the Parser: the vector is never empty, and lookahead
    // can stop on its last element.
    add(Token::Kind::Eof, "", s_.size());
    return std::move(toks_);
  }

 private:
  // A view, so the text given to the constructor must outlive the Lexer.
  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Token> toks_;
  // Set when an action or comment closes with a trim marker, and consumed by the next lexText,
  // which strips the start of the text that follows.
  bool trimNext_ = false;
  // White space seen since the last token. add copies it into the new token and clears it.
  bool space_ = false;
  // Open parentheses within the current action. Checking the balance here lets the errors point at
  // the offending delimiter, and means a closing delimiter cannot appear inside a parenthesised
  // pipeline.
  int parens_ = 0;

  void add(Token::Kind k, std::string text, std::size_t pos) {
    toks_.push_back(Token{k, std::move(text), pos, space_});
    space_ = false;
  }

  // A trim marker is a dash with white space on its inner side.
  bool leftTrimAt(std::size_t p) const {
    // The white space is required so that "{{-3}}" stays a negative number while "{{- 3}}" trims
    // the text before it and yields 3.
    return p + 1 < s_.size() && s_[p] == '-' && isSpace(s_[p + 1]);
  }
  // Expects p at the white space, not at the dash: the four characters are one space, the dash and
  // the two closing braces. Callers therefore advance by 4 on a match.
  bool rightTrimAt(std::size_t p) const {
    return p + 4 <= s_.size() && isSpace(s_[p]) && s_[p + 1] == '-' &&
           s_.substr(p + 2, 2) == kRight;
  }

  // For "a {{- 1 -}} b" the tokens are the text "a", the left delimiter, 1, the right delimiter
  // and the text "b". Text that is empty after trimming gives no token, so adjacent actions have
  // nothing between them.
  void lexText() {
    std::size_t start = i_;
    std::size_t open = s_.find(kLeft, i_);
    std::size_t stop = open == std::string_view::npos ? s_.size() : open;
    std::string_view text = s_.substr(start, stop - start);
    if (trimNext_) {
      while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
        // The start moves along with the trimmed characters so that the token's position still
        // points at its first remaining byte.
        ++start;
      }
      trimNext_ = false;
    }
    // The left marker has to be examined before the text is emitted, since it belongs to the
    // action ahead but changes the text behind it.
    bool trimLeft = open != std::string_view::npos && leftTrimAt(open + 2);
    if (trimLeft) {
      while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    }
    if (!text.empty()) add(Token::Kind::Text, std::string(text), start);
    if (open == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    i_ = open + 2;
    // Skips the dash and the one white space character that made it a marker. Further white space
    // is left to lexAction, except that a comment must start right here to be recognised.
    if (trimLeft) i_ += 2;
    lexAction(open);
  }

  void lexAction(std::size_t open) {
    // Comments: {{/* ... */}} with optional trim markers around.
    if (s_.substr(i_, 2) == "/*") {
      std::size_t close = s_.find("*/", i_ + 2);
      if (close == std::string_view::npos) throw ParseError("unclosed comment", open);
      i_ = close + 2;
      if (rightTrimAt(i_)) {
        trimNext_ = true;
        i_ += 4;
      } else if (s_.substr(i_, 2) == kRight) {
        i_ += 2;
      } else {
        throw ParseError("comment ends before closing delimiter", open);
      }
      return;
    }
    add(Token::Kind::Left, std::string(kLeft), open);
    parens_ = 0;
    for (;;) {
      if (i_ >= s_.size()) throw ParseError("unclosed action", open);
      // Tested before white space and before numbers. Otherwise the space would be swallowed and
      // the dash of " -}}" would be taken as the sign of a number.
      if (rightTrimAt(i_)) {
        if (parens_ > 0) throw ParseError("unclosed left paren", i_);
        // The position is that of the braces themselves, past the space and the dash.
        add(Token::Kind::Right, std::string(kRight), i_ + 2);
        i_ += 4;
        trimNext_ = true;
        return;
      }
      if (s_.substr(i_, 2) == kRight) {
        if (parens_ > 0) throw ParseError("unclosed left paren", i_);
        add(Token::Kind::Right, std::string(kRight), i_);
        i_ += 2;
        return;
      }
      char c = s_[i_];
      std::size_t p = i_;
      if (isSpace(c)) {
        while (i_ < s_.size() && isSpace(s_[i_]) && !rightTrimAt(i_)) ++i_;
        // The run of white space stops in front of a space that begins a right trim marker, so the
        // next turn of the loop can see the whole marker. At least one character is consumed here,
        // because the marker test above has already failed at this position.
        space_ = true;
        continue;
      }
      switch (c) {
        case '|': add(Token::Kind::Pipe, "|", p); ++i_; continue;
        case ',': add(Token::Kind::Comma, ",", p); ++i_; continue;
        case '(': add(Token::Kind::LParen, "(", p); ++i_; ++parens_; continue;
        case ')':
          // Goes negative on a closing parenthesis without a partner, as in "{{1)}}", and fails at
          // once instead of leaving it to the Parser.
          if (--parens_ < 0) throw ParseError("unexpected right paren", p);
          add(Token::Kind::RParen, ")", p);
          ++i_;
          continue;
        case ':':
          if (s_.substr(i_, 2) != ":=") throw ParseError("expected :=", p);
          add(Token::Kind::Declare, ":=", p);
          i_ += 2;
          continue;
        case '=': add(Token::Kind::Assign, "=", p); ++i_; continue;
        case '"': lexQuote(); continue;
        case '`': lexRawQuote(); continue;
        case '\'': lexChar(); continue;
        case '$': {
          ++i_;
          while (i_ < s_.size() && isAlnum(s_[i_])) ++i_;
          // The text keeps its dollar sign, and a lone "$" is a valid name: it is the one variable
          // that every template body starts with.
          add(Token::Kind::Variable, std::string(s_.substr(p, i_ - p)), p);
          checkTerminator();
          continue;
        }
        case '.': {
          // A dot before a digit starts a number, so ".5" is a float. This is decided first
          // because digits are also name characters, and ".5" would otherwise become a field
          // called "5".
          if (i_ + 1 < s_.size() && isDigit(s_[i_ + 1])) {
            lexNumber();
            continue;
          }
          ++i_;
          std::size_t n = i_;
          while (i_ < s_.size() && isAlnum(s_[i_])) ++i_;
          if (i_ == n) {
            add(Token::Kind::Dot, ".", p);
          } else {
            add(Token::Kind::Field, std::string(s_.substr(n, i_ - n)), p);
          }
          checkTerminator();
          continue;
        }
        default: break;
      }
      if (c == '+' || c == '-' || isDigit(c)) {
        lexNumber();
        continue;
      }
      if (isAlnum(c)) {
        while (i_ < s_.size() && isAlnum(s_[i_])) ++i_;
        std::string word(s_.substr(p, i_ - p));
        // Reserved words are matched after the whole word is read, so "iffy" or "ending" remain
        // ordinary identifiers.
        if (word == "true" || word == "false") {
          add(Token::Kind::Bool, word, p);
        } else if (word == "nil") {
          add(Token::Kind::Nil, word, p);
        } else if (word == "if" || word == "else" || word == "end" || word == "range" ||
                   word == "with" || word == "define" || word == "template" || word == "block" ||
                   word == "break" || word == "continue") {
          add(Token::Kind::Keyword, word, p);
        } else {
          add(Token::Kind::Identifier, word, p);
        }
        checkTerminator();
        continue;
      }
      std::uint32_t r = static_cast<unsigned char>(c);
      throw ParseError(fmt::format("bad character U+{:04X}", r), p);
    }
  }

  // Names end at white space, the end of the action or punctuation.
  void checkTerminator() {
    // End of input is accepted here because the loop in lexAction then reports the unclosed action
    // at its opening delimiter, which is the more useful place.
    if (i_ >= s_.size()) return;
    char c = s_[i_];
    if (isSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
        c == '=' || s_.substr(i_, 2) == kRight)
      return;
    throw ParseError(fmt::format("bad character U+{:04X}", static_cast<unsigned char>(c)), i_);
  }

  // Scans the shape of a number loosely and leaves its value and most of the checking to
  // parseNumber. A lone sign or "1e" passes here and is rejected there.
  void lexNumber() {
    std::size_t p = i_;
    if (s_[i_] == '+' || s_[i_] == '-') ++i_;
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (s_.substr(i_, 2) == "0x" || s_.substr(i_, 2) == "0X") {
      i_ += 2;
      digits = "0123456789abcdefABCDEF_";
      hex = true;
    } else if (s_.substr(i_, 2) == "0o" || s_.substr(i_, 2) == "0O") {
      i_ += 2;
      digits = "01234567_";
    } else if (s_.substr(i_, 2) == "0b" || s_.substr(i_, 2) == "0B") {
      i_ += 2;
      digits = "01_";
    }
    auto run = [&](std::string_view set) {
      while (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) ++i_;
    };
    run(digits);
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      run(digits);
    }
    // Skipped for hex, where "e" is a digit: "0x1e" is the integer 30. Hex floats take their
    // exponent after "p" instead.
    if (!hex && i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      run("0123456789_");
    }
    if (hex && i_ < s_.size() && (s_[i_] == 'p' || s_[i_] == 'P')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      run("0123456789_");
    }
    // Takes one offending character into the message and stops: "12ab" is reported as "12a", and
    // "0b12" in full because 2 is not a binary digit.
    if (i_ < s_.size() && isAlnum(s_[i_])) {
      ++i_;
      throw ParseError(fmt::format("bad number syntax: {}", QuoteGo(s_.substr(p, i_ - p))), p);
    }
    add(Token::Kind::Number, std::string(s_.substr(p, i_ - p)), p);
  }

  // One escape sequence after a backslash, as in Go string literals.
  void lexEscape(std::string& out, char quote) {
    std::size_t p = i_;
    if (i_ >= s_.size()) throw ParseError("unterminated quoted string", p);
    char c = s_[i_++];
    // Reads exactly n digits. With n at most 8 the value fits in 32 bits without overflow.
    auto hexRun = [&](int n) -> std::uint32_t {
      std::uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        if (i_ >= s_.size()) throw ParseError("unterminated quoted string", p);
        char h = s_[i_++];
        int d = isDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                     : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) throw ParseError("invalid syntax in escape sequence", p);
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      return v;
    };
    switch (c) {
      case 'a': out += '\a'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'v': out += '\v'; return;
      case '\\': out += '\\'; return;
      case 'x': out += static_cast<char>(hexRun(2)); return;
      case 'u': appendUtf8(out, hexRun(4)); return;
      case 'U': appendUtf8(out, hexRun(8)); return;
      default: break;
    }
    // Only the quote of the enclosing literal may be escaped, so \" is an error in a character
    // constant and \' is one in a string.
    if (c == quote) {
      out += c;
      return;
    }
    // Octal escapes have exactly three digits. \101 runs 1, 8, 65 and gives "A"; \377 is the
    // largest that fits a byte, and \400 (256) is refused.
    if (c >= '0' && c <= '7') {
      std::uint32_t v = static_cast<std::uint32_t>(c - '0');
      for (int k = 0; k < 2; ++k) {
        if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '7') {
          throw ParseError("invalid syntax in escape sequence", p);
        }
        v = v * 8 + static_cast<std::uint32_t>(s_[i_++] - '0');
      }
      if (v > 255) throw ParseError("invalid syntax in escape sequence", p);
      out += static_cast<char>(v);
      return;
    }
    throw ParseError("invalid syntax in escape sequence", p);
  }

  void lexQuote() {
    std::size_t p = i_++;
    std::string out;
    for (;;) {
      // A plain newline ends the search, so a forgotten quote is reported at its opening position
      // instead of swallowing the lines below. Text spanning lines needs the raw form in
      // backquotes.
      if (i_ >= s_.size() || s_[i_] == '\n') throw ParseError("unterminated quoted string", p);
      char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\') {
        lexEscape(out, '"');
      } else {
        out += c;
      }
    }
    add(Token::Kind::String, std::move(out), p);
  }

  void lexRawQuote() {
    std::size_t p = i_++;
    std::size_t close = s_.find('`', i_);
    if (close == std::string_view::npos) throw ParseError("unterminated raw quoted string", p);
    std::string out;
    for (char c : s_.substr(i_, close - i_)) {
      if (c != '\r') out += c;  // carriage returns are dropped from raw strings
    }
    i_ = close + 1;
    add(Token::Kind::String, std::move(out), p);
  }

  void lexChar() {
    std::size_t p = i_++;
    std::string out;
    if (i_ >= s_.size() || s_[i_] == '\n') throw ParseError("unterminated character constant", p);
    if (s_[i_] == '\\') {
      ++i_;
      lexEscape(out, '\'');
    } else {
      // One UTF-8 sequence.
      unsigned char lead = static_cast<unsigned char>(s_[i_]);
      // The lead byte alone tells the length. Near the end of input substr returns fewer bytes,
      // and i_ advances by what was actually taken, so it cannot run past the source.
      std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      out.assign(s_.substr(i_, n));
      i_ += out.size();
    }
    if (i_ >= s_.size() || s_[i_] != '\'') throw ParseError("unterminated character constant", p);
    ++i_;
    // The value is the code point.
    std::uint32_t r = 0;
    unsigned char lead = static_cast<unsigned char>(out[0]);
    // A single byte is its own value, including bytes of 0x80 and above written as \x or octal
    // escapes: '\xff' gives 255.
    if (out.size() == 1) {
      r = lead;
    } else {
      int n = static_cast<int>(out.size());
      // Masks the length bits off the lead byte, then appends six bits per following byte. For "é"
      // (C3 A9), n is 2, the mask is 0x1F, the lead gives 3, and 3 * 64 + 41 is 233.
      r = lead & (0xFF >> (n + 1));
      for (int k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(out[k]) & 0x3F);
    }
    add(Token::Kind::Char, std::to_string(r), p);
  }
};

// Recursive descent with one token of lookahead, and a second for spotting define and the comma
// form of range. It checks names as it goes: functions against FindFunc and variables against the
// scope list, so unknown ones fail at parse time and not during execution. An error abandons the
// whole parse, so scope state is restored only on the normal paths.
class Parser {
 public:
  Parser(Template::Impl& impl, std::vector<Token> toks) : impl_(impl), t_(std::move(toks)) {}

  void run() {
    NodeList main;
    for (;;) {
      const Token& tok = peek();
      if (tok.kind == Token::Kind::Eof) break;
      // define is recognised only at the top level. parseList refuses it inside any other body.
      if (tok.kind == Token::Kind::Left && peekAt(1).kind == Token::Kind::Keyword &&
          peekAt(1).text == "define") {
        next();
        next();
        parseDefine();
        continue;
      }
      auto [node, term] = parseNode();
      // A terminator that reaches this loop has no open construct to close.
      if (term) throw ParseError(fmt::format("unexpected {}", describeTerm(*term)), term->pos);
      if (node) main.push_back(std::move(node));
    }
    // Stored last, so a clash between the main text and a define of the same name is reported at
    // offset 0, the start of the source.
    addTree(impl_.name, std::move(main), 0);
  }

 private:
  Template::Impl& impl_;
  // Never changed after construction, which is what keeps the token references returned by peek
  // and next valid while parsing moves on.
  std::vector<Token> t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // Number of range bodies open around the current node within this template body. It decides
  // whether break and continue are allowed.
  int rangeDepth_ = 0;
  // Names in scope, innermost last. Scopes are closed by cutting the list back to an earlier
  // length, so a name declared again in an inner scope simply appears twice.
  std::vector<std::string> vars_{"$"};

  struct Terminator {
    std::string word;  // "end" or "else"
    std::size_t pos;
  };
  // Bounds the recursion, and with it the use of the call stack, for controls, define, block and
  // parentheses alike. If the constructor throws, the destructor does not run and the count stays
  // raised, which has no effect because the parse ends there.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser, std::size_t pos) : p(parser) {
      if (++p.depth_ > p.impl_.limits.maxParseDepth) {
        throw ParseError(fmt::format("max nesting depth {} exceeded", p.impl_.limits.maxParseDepth),
                         pos);
      }
    }
    ~DepthGuard() { --p.depth_; }
  };

  const Token& peek() const { return t_[i_]; }
  const Token& peekAt(std::size_t k) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  const Token& next() {
    const Token& t = t_[i_];
    // Never steps past the final Eof token, so peek is valid even after the input is exhausted.
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Token::Kind::Eof: return "EOF";
      case Token::Kind::Right: return "\"}}\"";
      case Token::Kind::String: return QuoteGo(t.text);
      case Token::Kind::Field: return "<." + t.text + ">";
      case Token::Kind::Keyword: return "<" + t.text + ">";
      default: return QuoteGo(t.text);
    }
  }
  static std::string describeTerm(const Terminator& t) { return "{{" + t.word + "}}"; }

  void expect(Token::Kind k, const char* context) {
    const Token& t = peek();
    if (t.kind != k) {
      throw ParseError(fmt::format("unexpected {} in {}", describe(t), context), t.pos);
    }
    next();
  }

  // One node of a list, or the terminator ({{end}}, {{else}}) that ends the list.
  std::pair<std::unique_ptr<Node>, std::optional<Terminator>> parseNode() {
    const Token& tok = next();
    if (tok.kind == Token::Kind::Text) {
      auto n = std::make_unique<Node>();
      n->type = Node::Type::Text;
      n->text = tok.text;
      n->pos = tok.pos;
      return {std::move(n), std::nullopt};
    }
    if (tok.kind != Token::Kind::Left) {
      throw ParseError(fmt::format("unexpected {}", describe(tok)), tok.pos);
    }
    const Token& kw = peek();
    if (kw.kind == Token::Kind::Keyword) {
      std::string word = kw.text;
      std::size_t pos = kw.pos;
      next();
      if (word == "end") {
        expect(Token::Kind::Right, "end");
        return {nullptr, Terminator{"end", pos}};
      }
      if (word == "else") {
        // "else if" and "else with" chain; the caller looks at the keyword that follows.
        if (peek().kind == Token::Kind::Right) next();
        return {nullptr, Terminator{"else", pos}};
      }
      if (word == "if" || word == "with" || word == "range") return {parseControl(word, pos), std::nullopt};
      if (word == "template") return {parseTemplate(pos), std::nullopt};
      if (word == "block") return {parseBlock(pos), std::nullopt};
      if (word == "break" || word == "continue") {
        if (rangeDepth_ == 0) {
          // The doubled braces are fmt escapes. For break the message reads "{{break}} outside
          // {{range}}".
          throw ParseError(fmt::format("{{{{{}}}}} outside {{{{range}}}}", word), pos);
        }
        expect(Token::Kind::Right, word.c_str());
        auto n = std::make_unique<Node>();
        n->type = word == "break" ? Node::Type::Break : Node::Type::Continue;
        n->pos = pos;
        return {std::move(n), std::nullopt};
      }
      throw ParseError(fmt::format("unexpected <{}> in command", word), pos);
    }
    auto n = std::make_unique<Node>();
    n->type = Node::Type::Action;
    n->pos = kw.pos;
    n->pipe = parsePipeline("command", Token::Kind::Right, false);
    return {std::move(n), std::nullopt};
  }

  // Nodes up to a terminator; hitting the end of input is an error.
  Terminator parseList(NodeList& out) {
    for (;;) {
      if (peek().kind == Token::Kind::Eof) throw ParseError("unexpected EOF", peek().pos);
      if (peek().kind == Token::Kind::Left && peekAt(1).kind == Token::Kind::Keyword &&
          peekAt(1).text == "define") {
        throw ParseError("unexpected <define> in command", peekAt(1).pos);
      }
      auto [node, term] = parseNode();
      if (term) return *term;
      out.push_back(std::move(node));
    }
  }

  // Parses the pipeline, the body and an optional else part. Variables declared in the pipeline or
  // in the bodies disappear at the end, because the scope list is cut back to its length before
  // the pipeline.
  std::unique_ptr<Node> parseControl(const std::string& word, std::size_t pos) {
    DepthGuard guard(*this, pos);
    auto n = std::make_unique<Node>();
    n->type = word == "if" ? Node::Type::If : word == "with" ? Node::Type::With : Node::Type::Range;
    n->pos = pos;
    std::size_t varMark = vars_.size();
    n->pipe = parsePipeline(word.c_str(), Token::Kind::Right, word == "range");
    if (n->type == Node::Type::Range) ++rangeDepth_;
    Terminator term = parseList(n->list);
    // Lowered before the else part is parsed: the else list of a range is not part of its loop, so
    // a break there needs an outer range.
    if (n->type == Node::Type::Range) --rangeDepth_;
    if (term.word == "else") {
      // {{else if ...}} / {{else with ...}}: a nested control that shares our {{end}}.
      const Token& k = peek();
      if (k.kind == Token::Kind::Keyword && (k.text == "if" || k.text == "with") &&
          n->type != Node::Type::Range) {
        std::string chained = k.text;
        std::size_t chainedPos = k.pos;
        next();
        // The nested control consumes the one shared {{end}}, so this level returns without
        // looking for another. Each link of an else-if chain is a recursive call that keeps its
        // DepthGuard, so a long chain counts against the nesting limit as real nesting does.
        n->elseList.push_back(parseControl(chained, chainedPos));
        vars_.resize(varMark);
        return n;
      }
      Terminator end = parseList(n->elseList);
      // Refuses a second else in the same control.
      if (end.word != "end") throw ParseError("expected end; found {{else}}", end.pos);
    }
    vars_.resize(varMark);
    return n;
  }

  std::string parseTemplateName(const char* context) {
    const Token& t = peek();
    if (t.kind != Token::Kind::String) {
      throw ParseError(fmt::format("unexpected {} in {}", describe(t), context), t.pos);
    }
    std::string name = t.text;
    next();
    return name;
  }

  std::unique_ptr<Node> parseTemplate(std::size_t pos) {
    auto n = std::make_unique<Node>();
    n->type = Node::Type::Template;
    n->pos = pos;
    n->text = parseTemplateName("template clause");
    if (peek().kind == Token::Kind::Right) {
      next();
    } else {
      n->pipe = parsePipeline("template clause", Token::Kind::Right, false);
    }
    return n;
  }

  // A block is a definition and a call in one: the body is stored under the name and the returned
  // node is an ordinary Template call with the pipeline as its argument. The pipeline is parsed
  // first, while the surrounding variables are still visible; the body cannot see them.
  std::unique_ptr<Node> parseBlock(std::size_t pos) {
    DepthGuard guard(*this, pos);
    auto n = std::make_unique<Node>();
    n->type = Node::Type::Template;
    n->pos = pos;
    n->text = parseTemplateName("block clause");
    n->pipe = parsePipeline("block clause", Token::Kind::Right, false);
    defineBody(n->text, pos);
    return n;
  }

  void parseDefine() {
    std::size_t pos = peek().pos;
    DepthGuard guard(*this, pos);
    std::string name = parseTemplateName("define clause");
    expect(Token::Kind::Right, "define clause");
    defineBody(name, pos);
  }

  // The body of define or block, up to its {{end}}, with a fresh variable scope.
  void defineBody(const std::string& name, std::size_t pos) {
    auto saved = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    // A body runs as a template of its own, so a range around a block does not make break or
    // continue legal inside it.
    rangeDepth_ = 0;
    NodeList body;
    Terminator term = parseList(body);
    if (term.word != "end") throw ParseError("unexpected {{else}}", term.pos);
    vars_ = std::move(saved);
    rangeDepth_ = savedRange;
    // Registered once its {{end}} is reached, so a block nested in this body is already in the
    // table by now.
    addTree(name, std::move(body), pos);
  }

  static bool isEmptyTree(const NodeList& list) {
    for (const auto& n : list) {
      if (n->type != Node::Type::Text) return false;
      for (char c : n->text) {
        if (!isSpace(c)) return false;
      }
    }
    return true;
  }

  // A template of only white space never replaces a definition; two real ones clash.
  void addTree(const std::string& name, NodeList body, std::size_t pos) {
    auto it = impl_.trees.find(name);
    if (it != impl_.trees.end() && !isEmptyTree(*it->second)) {
      if (isEmptyTree(body)) return;
      throw ParseError(fmt::format("template: multiple definition of template {}", QuoteGo(name)),
                       pos);
    }
    impl_.trees[name] = std::make_shared<NodeList>(std::move(body));
  }

  // Reads optional declarations, then commands separated by "|" up to the end token, which it
  // consumes. The end token is the right delimiter for a whole action and the right parenthesis
  // for a nested pipeline.
  std::shared_ptr<Pipeline> parsePipeline(const char* context, Token::Kind end, bool isRange) {
    auto p = std::make_shared<Pipeline>();
    p->pos = peek().pos;
    // Declarations: $x := ..., $x = ..., and in range $i, $v := ...
    if (peek().kind == Token::Kind::Variable) {
      // A leading variable may be a declaration or just the first operand, as in "$x | printf".
      // The position is saved so that the second case can be parsed again from the variable.
      std::size_t save = i_;
      std::vector<std::string> names{peek().text};
      next();
      if (isRange && peek().kind == Token::Kind::Comma && peekAt(1).kind == Token::Kind::Variable) {
        next();
        names.push_back(peek().text);
        next();
        if (peek().kind != Token::Kind::Declare && peek().kind != Token::Kind::Assign) {
          throw ParseError(fmt::format("too many declarations in {}", context), p->pos);
        }
      }
      if (peek().kind == Token::Kind::Declare) {
        next();
        p->decl = names;
        // Declared names stay in scope after this pipeline, until the enclosing control or
        // template body ends. That is how "{{$x := 1}}" serves later actions.
        for (auto& v : names) vars_.push_back(v);
      } else if (peek().kind == Token::Kind::Assign) {
        next();
        p->decl = names;
        p->isAssign = true;
        // Assignment needs a variable that is already visible and adds no name, so the scope list
        // is left alone.
        for (auto& v : names) checkVariable(v, p->pos);
      } else {
        i_ = save;
      }
    }
    for (;;) {
      const Token& t = peek();
      if (t.kind == end) {
        p->end = t.pos;
        next();
        break;
      }
      if (t.kind == Token::Kind::Eof) throw ParseError("unclosed action", t.pos);
      p->cmds.push_back(parseCommand(end));
      if (peek().kind == Token::Kind::Pipe) {
        next();
        // Catches "{{1 |}}" and "{{1 | | 2}}" here, where the message can name the dangling bar.
        if (peek().kind == end || peek().kind == Token::Kind::Pipe) {
          throw ParseError("missing command after |", peek().pos);
        }
      }
    }
    if (p->cmds.empty()) throw ParseError(fmt::format("missing value for {}", context), p->pos);
    // Later stages receive a value, so they must be something that can take one.
    for (std::size_t k = 1; k < p->cmds.size(); ++k) {
      // args[0] exists because parseCommand never returns an empty command. A literal, a bare dot
      // or nil in a later stage, as in "{{1 | 2}}", is refused at parse time.
      auto kind = p->cmds[k].args[0].kind;
      if (kind != Operand::Kind::Func && kind != Operand::Kind::Field &&
          kind != Operand::Kind::Variable && kind != Operand::Kind::Pipe) {
        throw ParseError(fmt::format("non executable command in pipeline stage {}", k + 1),
                         p->cmds[k].pos);
      }
    }
    return p;
  }

  Command parseCommand(Token::Kind end) {
    Command c;
    c.pos = peek().pos;
    for (;;) {
      const Token& t = peek();
      if (t.kind == end || t.kind == Token::Kind::Pipe) break;
      if (t.kind == Token::Kind::Eof) throw ParseError("unclosed action", t.pos);
      // Without this, "1$x" would silently become two arguments. A parenthesis may touch its
      // neighbour, and a field directly after a term never gets here because parseOperand has
      // already taken it into the chain.
      if (!c.args.empty() && !t.spaceBefore && t.kind != Token::Kind::LParen &&
          t.kind != Token::Kind::RParen) {
        throw ParseError(fmt::format("missing space before {}", describe(t)), t.pos);
      }
      c.args.push_back(parseOperand());
    }
    if (c.args.empty()) throw ParseError("missing value for command", peek().pos);
    // The end is the start of the next token, so the span can include trailing white space.
    c.end = peek().pos;
    return c;
  }

  void checkVariable(const std::string& name, std::size_t pos) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == name) return;
    }
    throw ParseError(fmt::format("undefined variable {}", QuoteGo(name)), pos);
  }

  Operand parseOperand() {
    const Token t = next();
    Operand o;
    o.pos = t.pos;
    switch (t.kind) {
      case Token::Kind::Identifier:
        // Only the existence of the function is checked here, not the number of arguments.
        if (!FindFunc(t.text)) {
          throw ParseError(fmt::format("function {} not defined", QuoteGo(t.text)), t.pos);
        }
        o.kind = Operand::Kind::Func;
        o.name = t.text;
        break;
      case Token::Kind::Dot: o.kind = Operand::Kind::Dot; break;
      case Token::Kind::Nil: o.kind = Operand::Kind::Nil; break;
      case Token::Kind::Bool:
        o.kind = Operand::Kind::Bool;
        o.boolValue = t.text == "true";
        break;
      case Token::Kind::Variable:
        checkVariable(t.text, t.pos);
        o.kind = Operand::Kind::Variable;
        o.name = t.text;
        break;
      case Token::Kind::Field:
        o.kind = Operand::Kind::Field;
        o.fields.push_back(t.text);
        break;
      case Token::Kind::String:
        o.kind = Operand::Kind::String;
        o.text = t.text;
        break;
      case Token::Kind::Char:
        o.kind = Operand::Kind::Int;
        o.intValue = std::stoll(t.text);
        break;
      case Token::Kind::Number: parseNumber(t, o); break;
      case Token::Kind::LParen: {
        // Parentheses are the way operands recurse, so they share the nesting limit with the
        // control structures.
        DepthGuard guard(*this, t.pos);
        o.kind = Operand::Kind::Pipe;
        o.pipe = parsePipeline("parenthesized pipeline", Token::Kind::RParen, false);
        break;
      }
      default:
        throw ParseError(fmt::format("unexpected {} in operand", describe(t)), t.pos);
    }
    // A field chain written directly after the term: .a.b, $x.a, (pipe).a
    while (peek().kind == Token::Kind::Field && !peek().spaceBefore) {
      // Literals, nil and the bare dot cannot take a field, so "\"x\".a" fails here.
      if (o.kind != Operand::Kind::Field && o.kind != Operand::Kind::Variable &&
          o.kind != Operand::Kind::Pipe && o.kind != Operand::Kind::Func) {
        throw ParseError(fmt::format("unexpected . after term {}", QuoteGo(t.text)), peek().pos);
      }
      o.fields.push_back(peek().text);
      next();
    }
    o.end = peek().pos;
    return o;
  }

  // Integers stay integers; a text with a fraction or an exponent is a float.
  static void parseNumber(const Token& t, Operand& o) {
    std::string clean;
    for (char c : t.text) {
      if (c != '_') clean += c;
    }
    // Views the cleaned text, in which underscores have been dropped: "1_000" is read as 1000. The
    // token's own text is kept for messages.
    std::string_view s = clean;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2;
    // The exponent letter depends on the base: an "e" in "0x1e" is a digit, while "0x1p4" is a
    // float.
    bool isFloat = base == 10 ? s.find_first_of(".eE") != std::string_view::npos
                              : s.find_first_of(".pP") != std::string_view::npos;
    if (!isFloat) {
      std::string_view digits = base == 10 ? s : s.substr(2);
      // "017" is 15. "08" fails as bad syntax, since from_chars stops at the 8 and the end test
      // below notices the leftover digit.
      if (base == 10 && digits.size() > 1 && digits[0] == '0') base = 8;  // leading 0: octal
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Tested before the overflow: from_chars also moves past all digits when the value is out of
      // range, so a number that is too large passes this test and gets the overflow message
      // instead.
      if (digits.empty() || p != digits.data() + digits.size()) {
        throw ParseError(fmt::format("bad number syntax: {}", QuoteGo(t.text)), t.pos);
      }
      // The negative range reaches one further, so -9223372036854775808 is accepted while the same
      // digits without a sign overflow.
      const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
      if (ec != std::errc() || v > limit) {
        throw ParseError(fmt::format("{} overflows int", t.text), t.pos);
      }
      o.kind = Operand::Kind::Int;
      // Negates in unsigned arithmetic, which is defined for 2^63 where negating a signed value
      // would overflow.
      o.intValue = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
      return;
    }
    char* endp = nullptr;
    std::string text(clean);
    double d = std::strtod(text.c_str(), &endp);
    // Rejects leftovers such as the "e" of "1e" and values too large for a double, such as
    // "1e400".
    if (endp != text.c_str() + text.size() || std::isinf(d)) {
      throw ParseError(fmt::format("bad number syntax: {}", QuoteGo(t.text)), t.pos);
    }
    o.kind = Operand::Kind::Float;
    o.floatValue = d;
  }
};

}  // namespace

// Counts newlines from the start on each call, so the cost grows with pos. For source "a\nbc" and
// pos 3 the line is 2 and the column 1; a position on a newline belongs to the line it ends.
std::string Location(const std::string& name, const std::string& source, std::size_t pos,
                     bool withColumn) {
  // Allows positions at or past the end of the source, such as that of the Eof token.
  pos = std::min(pos, source.size());
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t k = 0; k < pos; ++k) {
    if (source[k] == '\n') {
      ++line;
      lineStart = k + 1;
    }
  }
  if (!withColumn) return fmt::format("{}:{}", name, line);
  return fmt::format("{}:{}:{}", name, line, pos - lineStart);
}

core::Result<Template> Template::Parse(std::string name, std::string_view text, Limits limits) {
  // Checked before the text is copied or scanned.
  if (text.size() > limits.maxSourceBytes) {
    return core::Fail(core::Errorf("template: {}: text of {} bytes exceeds the limit of {}", name,
                                   text.size(), limits.maxSourceBytes));
  }
  auto impl = std::make_shared<Impl>();
  impl->name = std::move(name);
  impl->source = std::string(text);
  impl->limits = limits;
  try {
    // Lexes the copy held in impl, not the caller's text, so positions refer to the same string
    // that Location searches. The Lexer is a temporary; the tokens it returns own their text and
    // outlive it.
    Parser parser(*impl, Lexer(impl->source).run());
    parser.run();
  } catch (const ParseError& e) {
    // Only ParseError is caught and reported as a result, with the line but no column. The partly
    // filled impl is dropped, so no incomplete template is returned.
    return core::Fail(core::Errorf("template: {}: {}",
                                   Location(impl->name, impl->source, e.pos, false), e.what()));
  }
  return Template(std::move(impl));
}

const std::string& Template::Name() const { return impl_->name; }

}  // namespace workload::tmpl
