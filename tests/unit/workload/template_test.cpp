/*
 * Renders small Go-style templates through the engine and compares the whole output, or the error
 * text, with what is expected. Tables of cases go through runTable, which hands each text to
 * render; render parses it, executes it against the shared kData, and turns a failure at either
 * stage into prefixed text, so successes and errors are checked the same way. The two tests of
 * bounds call Parse and Execute themselves, because they need their own limits and match only part
 * of a message. The last test checks that a run leaves the caller's data alone.
 */
#include "workload/tmpl/template.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using workload::tmpl::ExecOptions;
using workload::tmpl::Limits;
using workload::tmpl::Template;

const json kData = json::parse(R"({
  "Metadata": {"image": "nginx:1.25", "port": 8080, "ratio": 1.5, "big": 1000000.0,
               "name": "My App", "plus": "a+b", "html": "<b>\"x\" & 'y'</b>", "nul": "a\u0000b",
               "tags": ["x", "y", "z"], "empty": [], "labels": {"b": "2", "a": "1", "c": "3"},
               "enabled": true, "off": false, "zero": 0, "null": null, "blank": "",
               "nested": {"deep": {"value": "v"}}, "text": "line1\nline2"},
  "WorkloadAccessLease": {"token": "t0k"},
  "NodeOperator": {"WorkloadDataPath": ""}
})");

// 2021-03-04 05:06:07.5 UTC
ExecOptions fixedClock() {
  ExecOptions o;
  o.clock = [] {
    // 1614834367 seconds is 18690 whole days plus 18367 seconds, which is 5 h 6 min 7 s; the
    // remaining 500000000 ns give the half second that the .000 layout prints as .500. The
    // constructor takes the clock's own duration, so system_clock has to tick in nanoseconds for
    // this to compile.
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1614834367500000000LL));
  };
  return o;
}

// The template name manifest shows up in the expected error messages, so it can't be changed
// alone. Parsing uses the engine's default limits; a test that needs tighter ones has to call
// Parse itself.
std::string render(const std::string& text, const json& data = kData, ExecOptions opts = {}) {
  auto t = Template::Parse("manifest", text);
  // The prefix records which stage failed, so a case also fails when an error moves from parsing
  // to execution or back, even if the message stays the same.
  if (!t) return "PARSE ERROR: " + t.error().message();
  auto out = t->Execute(data, opts);
  if (!out) return "EXEC ERROR: " + out.error().message();
  return *out;
}

// The pointers refer to string literals and own nothing. Since want is a C string, the comparison
// with the rendered text ends at its first zero byte, so an expected output can't contain one.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

// Each row is checked with EXPECT, so a failing row doesn't hide the ones after it. Error rows fit
// in the same table, because render returns the error as text.
void runTable(const std::vector<Case>& cases, ExecOptions opts = {}) {
  for (const auto& c : cases) {
    // The trace adds the row's name and template to a failure message, which would otherwise point
    // at the same line for each row.
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    EXPECT_EQ(render(c.text, kData, opts), c.want);
  }
}

// The default options escape HTML, so the plus sign in 1e+06 is expected as an entity.
// Whole-number data such as the port still prints without a fraction, and maps print with their
// keys sorted, which keeps the expected text stable.
TEST(Template, Actions) {
  // A minus sign trims only when white space separates it from what follows: "{{- 1 }}" eats the
  // newline and spaces to its left, while "{{-3}}" is the number minus three. A character literal
  // is a number, so 'a' prints 97. A missing key yields nothing, and so does a field asked of that
  // missing value.
  runTable({
      {"plain text", "kind: Pod\n", "kind: Pod\n"},
      {"field", "image: {{ .Metadata.image }}", "image: nginx:1.25"},
      {"int", "{{.Metadata.port}}", "8080"},
      {"float", "{{.Metadata.ratio}} {{.Metadata.big}}", "1.5 1e&#43;06"},
      {"bool", "{{.Metadata.enabled}}", "true"},
      {"list", "{{.Metadata.tags}}", "[x y z]"},
      {"map", "{{.Metadata.labels}}", "map[a:1 b:2 c:3]"},
      {"deep", "{{.Metadata.nested.deep.value}}", "v"},
      {"missing key", "[{{.Metadata.nope}}]", "[]"},
      {"field of missing", "[{{.Metadata.nope.further}}]", "[]"},
      {"null value", "[{{.Metadata.null}}]", "[]"},
      {"dot", "{{with .Metadata.nested.deep}}{{.}}{{end}}", "map[value:v]"},
      {"root variable", "{{with .Metadata}}{{$.NodeOperator.WorkloadDataPath}}|{{.port}}{{end}}",
       "|8080"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trim comment", "a  {{- /* note */ -}}  b", "ab"},
      {"trim both", "a \n {{- .Metadata.port -}} \n b", "a8080b"},
      {"trim left only", "x\n  {{- 1 }}\n", "x1\n"},
      {"negative number is no trim", "{{-3}}", "-3"},
      {"literals", "{{\"s\"}} {{`raw\\n`}} {{'a'}} {{0x10}} {{1_000}} {{1e3}} {{true}}",
       "s raw\\n 97 16 1000 1000 true"},
      {"string escapes", "{{\"tab\\tq\\\"\\u00e9\"}}", "tab\tq&#34;\xC3\xA9"},
      {"pipeline", "{{ .Metadata.name | lower | quote }}", "&#34;my app&#34;"},
      {"parenthesised", "{{ printf \"%d-%s\" (len .Metadata.tags) (index .Metadata.tags 1) }}",
       "3-y"},
      {"chained parens", "{{ (.Metadata.nested).deep.value }}", "v"},
      {"variables", "{{ $x := .Metadata.port }}{{ $x }}{{ $x = 9 }} {{ $x }}", "8080 9"},
      {"variable chain", "{{ $m := .Metadata }}{{ $m.nested.deep.value }}", "v"},
      {"multiline action", "{{ printf \"%s\"\n   .Metadata.image }}", "nginx:1.25"},
  });
}

// Conditions treat false, 0, empty text, an empty list, null and a missing key as false. The
// truthiness row tests these five and then a filled map, so only the 6 is printed.
TEST(Template, ControlStructures) {
  // In the break and continue row, index 0 prints x, index 1 is skipped by continue, and at index
  // 2 the value z triggers break, which leaves just x. Assigning with = inside a range changes the
  // outer variable, so $last ends as z. A define whose body is only white space doesn't override
  // the default body of a block with the same name.
  runTable({
      {"if true", "{{if .Metadata.enabled}}on{{end}}", "on"},
      {"if else", "{{if .Metadata.off}}on{{else}}off{{end}}", "off"},
      {"else if chain",
       "{{if .Metadata.off}}a{{else if .Metadata.zero}}b{{else if .Metadata.tags}}c{{else}}d{{end}}",
       "c"},
      {"truthiness", "{{if .Metadata.zero}}1{{end}}{{if .Metadata.blank}}2{{end}}"
                     "{{if .Metadata.empty}}3{{end}}{{if .Metadata.null}}4{{end}}"
                     "{{if .Metadata.nope}}5{{end}}{{if .Metadata.labels}}6{{end}}",
       "6"},
      {"if scope", "{{if true}}{{$v := 1}}{{$v}}{{end}}", "1"},
      {"range list", "{{range .Metadata.tags}}[{{.}}]{{end}}", "[x][y][z]"},
      {"range index value", "{{range $i, $v := .Metadata.tags}}{{$i}}={{$v}};{{end}}",
       "0=x;1=y;2=z;"},
      {"range one variable", "{{range $v := .Metadata.tags}}{{$v}}{{end}}", "xyz"},
      {"range map sorted", "{{range $k, $v := .Metadata.labels}}{{$k}}{{$v}} {{end}}",
       "a1 b2 c3 "},
      {"range else", "{{range .Metadata.empty}}x{{else}}none{{end}}", "none"},
      {"range missing", "{{range .Metadata.nope}}x{{end}}.", "."},
      {"range break continue",
       "{{range $i, $v := .Metadata.tags}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $v \"z\"}}"
       "{{break}}{{end}}{{$v}}{{end}}",
       "x"},
      {"range assigns outer",
       "{{$last := \"\"}}{{range .Metadata.tags}}{{$last = .}}{{end}}{{$last}}", "z"},
      {"range over until", "{{range until 3}}{{.}}{{end}}", "012"},
      {"with", "{{with .Metadata.nested}}{{.deep.value}}{{end}}", "v"},
      {"with else", "{{with .Metadata.nope}}x{{else}}empty{{end}}", "empty"},
      {"with variable", "{{with $d := .Metadata.nested.deep}}{{$d.value}}{{end}}", "v"},
      {"define and template",
       "{{define \"port\"}}p={{.}}{{end}}{{template \"port\" .Metadata.port}}", "p=8080"},
      {"template without data", "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\"}}", "[]"},
      {"block default", "{{block \"b\" .Metadata.image}}img={{.}}{{end}}", "img=nginx:1.25"},
      {"empty define does not replace a block",
       "{{define \"b\"}} {{end}}{{block \"b\" .}}old{{end}}", "old"},
      {"nested ranges",
       "{{range $a := list 1 2}}{{range $b := list \"x\" \"y\"}}{{$a}}{{$b}} {{end}}{{end}}",
       "1x 1y 2x 2y "},
  });
}

// Covers the functions that belong to the template language itself. Results of and and or are one
// of the arguments, not a boolean: "and 1 0 2" gives the first false one, 0, and "or 0 \"\"" gives
// the last one, the empty text, hence the trailing space in that row.
TEST(Template, BuiltinFunctions) {
  // The short-circuit row works only if the later argument isn't evaluated, because index 9 of a
  // three-item list would be an error. With several arguments, eq compares the first with each of
  // the others, so "eq 2 1 3 2" is true. len counts bytes, so héllo is 6. print puts a space
  // between two neighbours only when neither is text: 1 2 "a" "b" 3 becomes 1 2ab3.
  runTable({
      {"and or", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}}", "0 2 3 "},
      {"and short circuit", "{{and false (index .Metadata.tags 9)}}", "false"},
      {"not", "{{not .Metadata.zero}} {{not .Metadata.tags}}", "true false"},
      // Numbers of the data are the host's float64 (in integer form): they compare with floats.
      {"eq", "{{eq 1 1}} {{eq \"a\" \"b\"}} {{eq 2 1 3 2}} {{eq .Metadata.port 8080.0}}",
       "true false true true"},
      {"eq float", "{{eq .Metadata.ratio 1.5}} {{eq .Metadata.port .Metadata.ratio}}",
       "true false"},
      // An int and a float are of different kinds: the comparison fails, as the host's does.
      {"eq int float", "{{eq 1 1.0}}",
       "EXEC ERROR: template: manifest:1:2: executing \"manifest\" at <eq 1 1.0>: error calling "
       "eq: incompatible types for comparison"},
      {"eq data int", "{{eq .Metadata.port 8080}}",
       "EXEC ERROR: template: manifest:1:2: executing \"manifest\" at <eq .Metadata.port 8080>: "
       "error calling eq: incompatible types for comparison"},
      {"eq nil", "{{eq .Metadata.nope .Metadata.null}} {{eq .Metadata.nope 1}}", "true false"},
      {"ne lt le gt ge",
       "{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}} {{lt 1.5 2.0}}",
       "true true true true false true"},
      {"len", "{{len .Metadata.tags}} {{len .Metadata.labels}} {{len \"héllo\"}}", "3 3 6"},
      {"index", "{{index .Metadata.tags 2}} {{index .Metadata.labels \"b\"}} "
                "{{index .Metadata \"nested\" \"deep\" \"value\"}} {{index .Metadata.labels \"q\"}}",
       "z 2 v "},
      {"print", "{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf", "{{printf \"%s|%5d|%-4s|%05.2f|%x|%q|%v|%t|%%\" \"s\" 42 \"ab\" 3.14159 255 \"q\" "
                 ".Metadata.tags true}}",
       "s|   42|ab  |03.14|ff|&#34;q&#34;|[x y z]|true|%"},
      {"printf wrong verbs", "{{printf \"%d %s\" \"x\"}}", "%!d(string=x) %!s(MISSING)"},
      {"printf extra", "{{printf \"a\" 1}}", "a%!(EXTRA int=1)"},
      {"html", "{{html \"<a href='x'>&</a>\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
      {"js", "{{js \"it's <b>\"}}", "it\\&#39;s \\u003Cb\\u003E"},
      {"urlquery", "{{urlquery \"a b&c=d/é\"}}", "a&#43;b%26c%3Dd%2F%C3%A9"},
  });
}

TEST(Template, LibraryFunctions) {
  // Some results are easy to misread. default replaces a value that is present but empty, so 0
  // becomes 5. Integer math converts each argument first: add "2" 1.9 is 2 + 1 = 3. A negative
  // trunc keeps the end of the text, so -2 leaves lo. b64dec returns its error message as the
  // value instead of ending the run. The braces in ${1}W keep the W from being read as part of the
  // group's name.
  runTable(
      {
          {"upper lower title", "{{upper \"abc\"}} {{lower \"ABC\"}} {{title \"hello big-world\"}}",
           "ABC abc Hello Big-World"},
          {"trims", "[{{trim \"  x \"}}] {{trimAll \"$\" \"$5.00$\"}} {{trimPrefix \"v\" \"v1.2\"}} "
                    "{{trimSuffix \".yml\" \"a.yml\"}}",
           "[x] 5.00 1.2 a"},
          {"replace", "{{replace \"-\" \"_\" \"a-b-c\"}} {{\"a.b\" | replace \".\" \"\"}}",
           "a_b_c ab"},
          {"contains prefix suffix",
           "{{contains \"ell\" \"hello\"}} {{hasPrefix \"he\" \"hello\"}} {{hasSuffix \"x\" \"hello\"}}",
           "true true false"},
          {"quote squote", "{{quote \"a\" 1 .Metadata.nope}} {{squote \"b\"}}",
           "&#34;a&#34; &#34;1&#34; &#39;b&#39;"},
          {"indent nindent", "x:{{.Metadata.text | nindent 2}}\n{{indent 1 \"a\\nb\"}}",
           "x:\n  line1\n  line2\n a\n b"},
          {"split", "{{$p := split \".\" \"a.b.c\"}}{{$p._1}} {{splitList \",\" \"x,y\"}}", "b [x y]"},
          {"join", "{{join \",\" .Metadata.tags}} {{join \"-\" (list 1 2)}}", "x,y,z 1-2"},
          {"repeat", "{{repeat 3 \"ab\"}}", "ababab"},
          {"substr trunc", "{{substr 1 3 \"hello\"}} {{trunc 2 \"hello\"}} {{trunc -2 \"hello\"}}",
           "el he lo"},
          {"default", "{{default \"d\" .Metadata.nope}} {{default \"d\" .Metadata.image}} "
                      "{{.Metadata.blank | default \"e\"}} {{default 5 .Metadata.zero}}",
           "d nginx:1.25 e 5"},
          {"empty", "{{empty .Metadata.nope}} {{empty .Metadata.empty}} {{empty .Metadata.tags}} "
                    "{{empty 0}} {{empty \"x\"}}",
           "true true false true false"},
          {"coalesce", "{{coalesce .Metadata.nope \"\" 0 \"c\" \"d\"}}", "c"},
          {"ternary", "{{ternary \"yes\" \"no\" true}} {{.Metadata.off | ternary \"y\" \"n\"}}",
           "yes n"},
          {"list dict get set", "{{$d := dict \"a\" 1 \"b\" (list 1 2)}}{{$_ := set $d \"c\" 3}}"
                                "{{$d}} {{get $d \"a\"}} [{{get $d \"zz\"}}]",
           "map[a:1 b:[1 2] c:3] 1 []"},
          {"set is seen through variables",
           "{{$d := dict}}{{$e := $d}}{{$_ := set $e \"k\" \"v\"}}{{$d.k}}", "v"},
          {"hasKey keys values", "{{hasKey .Metadata.labels \"a\"}} {{keys .Metadata.labels}} "
                                 "{{values .Metadata.labels}}",
           "true [a b c] [1 2 3]"},
          {"first last", "{{first .Metadata.tags}} {{last .Metadata.tags}} [{{first .Metadata.empty}}]",
           "x z []"},
          {"append uniq has", "{{append .Metadata.tags \"w\"}} {{uniq (list 1 2 1 \"a\" \"a\")}} "
                              "{{has \"y\" .Metadata.tags}} {{has 4 (list 1 2)}}",
           "[x y z w] [1 2 a] true false"},
          {"math", "{{add 1 2 3}} {{sub 5 7}} {{mul 2 3 4}} {{div 7 2}} {{mod 7 3}} "
                   "{{max 1 9 3}} {{min 4 -2}} {{add1 .Metadata.port}} {{add \"2\" 1.9}}",
           "6 -2 24 3 1 9 -2 8081 3"},
          {"conversion", "{{toString 12}} {{atoi \"42\"}} {{atoi \"x\"}} {{int \"7\"}} "
                         "{{int64 3.9}} {{float64 \"2.5\"}}",
           "12 42 0 7 3 2.5"},
          {"toJson", "{{toJson .Metadata.labels}} {{toJson .Metadata.big}}",
           "{&#34;a&#34;:&#34;1&#34;,&#34;b&#34;:&#34;2&#34;,&#34;c&#34;:&#34;3&#34;} 1000000"},
          {"toJson escapes markup", "{{toJson \"<&>\" | html}}", "&#34;\\u003c\\u0026\\u003e&#34;"},
          {"base64", "{{b64enc \"hello\"}} {{b64dec \"aGVsbG8=\"}} {{b64dec \"@@\"}}",
           "aGVsbG8= hello illegal base64 data at input byte 0"},
          {"sha256sum", "{{sha256sum \"abc\"}}",
           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
          {"regex", "{{regexMatch \"^[a-z]+$\" \"abc\"}} {{regexMatch \"^[a-z]+$\" \"a1\"}} "
                    "{{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"${1}W\"}} "
                    "{{regexReplaceAll \"(?P<n>[0-9]+)\" \"v12.3\" \"<$n>\"}}",
           "true false -W-xxW- v&lt;12&gt;.&lt;3&gt;"},
          {"regex empty matches", "{{regexReplaceAll \"x*\" \"abc\" \"-\"}}", "-a-b-c-"},
      },
      fixedClock());
}

TEST(Template, Dates) {
  // The expected dates are in UTC, whatever zone the machine uses. The variable belongs to the
  // whole process and isn't restored, so tests that run later in the same process see it too.
  setenv("TZ", "UTC", 1);
  // Makes the C library read the changed TZ; without it, a zone that was loaded earlier could stay
  // in use.
  tzset();
  // Layouts are written as the reference time 2 January 2006, 15:04:05. "06/1/2" therefore means a
  // two-digit year with unpadded month and day, giving 21/3/4, and Z07:00 prints a plain Z when
  // the offset is zero. A bare number is taken as Unix seconds.
  runTable({{"date", "{{date \"2006-01-02 15:04:05.000 Mon Jan\" now}} {{now | date \"06/1/2\"}}",
             "2021-03-04 05:06:07.500 Thu Mar 21/3/4"},
            {"date of unix seconds", "{{date \"2006-01-02T15:04:05Z07:00\" 0}}",
             "1970-01-01T00:00:00Z"}},
           fixedClock());
}

// quote writes each non-nil argument as %q would (Go string literal escapes, non-printable code
// points as \u/\U escapes, invalid bytes as \x), squote adds bare single quotes; the action's
// HTML escaping applies to the result like to any other value.
TEST(Template, QuoteAndSquote) {
  ExecOptions raw;
  // With escaping off, the rows show exactly what the quoting functions return.
  raw.escapeHtml = false;
  const std::vector<Case> cases = {
      {"plain", "{{quote \"a\"}}", "\"a\""},
      {"nothing", "[{{quote}}] [{{quote .Metadata.nope .Metadata.null}}]", "[] []"},
      {"several", "{{quote \"a\" .Metadata.null 1}}", "\"a\" \"1\""},
      {"default forms", "{{quote 1.5 .Metadata.tags .Metadata.labels true .Metadata.big}}",
       "\"1.5\" \"[x y z]\" \"map[a:1 b:2 c:3]\" \"true\" \"1e+06\""},
      {"escapes", "{{quote \"q\\\"b\\\\s\\n\\t\\r\\a\\b\\f\\v\\x01\\x7f\"}}",
       "\"q\\\"b\\\\s\\n\\t\\r\\a\\b\\f\\v\\x01\\x7f\""},
      {"printable unicode kept", "{{quote \"\u00e9\u4e16\U0001F600\ufffd\"}}",
       "\"\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"non-printable unicode escaped",
       "{{quote \"\u0085\u00a0\u00ad\u200b\u2028\u3000\ue000\ufeff\u0378\U000E0001\U000F0000\"}}",
       "\"\\u0085\\u00a0\\u00ad\\u200b\\u2028\\u3000\\ue000\\ufeff\\u0378\\U000e0001\\U000f0000\""},
      {"invalid bytes", "{{quote \"a\\xffb\\xc3\"}}", "\"a\\xffb\\xc3\""},
      {"squote does not escape", "{{squote \"it's\" .Metadata.nope \"a\\nb\"}}", "'it's' 'a\nb'"},
      {"squote default forms", "{{squote 2 .Metadata.tags}}", "'2' '[x y z]'"},
  };
  runTable(cases, raw);
  // With default options the order of the two steps is visible: quote first puts a backslash
  // before an inner quotation mark, and the escaper then turns the mark into an entity, leaving
  // the backslash in front of it.
  runTable({
      {"escaped after quoting", "{{.Metadata.plus | quote}} {{quote .Metadata.html}}",
       "&#34;a&#43;b&#34; &#34;&lt;b&gt;\\&#34;x\\&#34; &amp; &#39;y&#39;&lt;/b&gt;&#34;"},
      {"squote escaped", "{{squote \"a+b\"}}", "&#39;a&#43;b&#39;"},
  });
}

TEST(Template, EscapesInsertedValuesOnly) {
  // A pipeline that ends in html isn't escaped again, which is why its plus sign stays a plain +,
  // while the same value inserted directly gets an entity. A zero byte becomes U+FFFD. Its
  // expected bytes are split from the following b by a new literal, because b is a hex digit and
  // would otherwise join the \xBD escape.
  runTable({
      {"plus", "{{.Metadata.plus}}", "a&#43;b"},
      {"markup", "<p>{{.Metadata.html}}</p>", "<p>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</p>"},
      {"nul", "{{.Metadata.nul}}", "a\xEF\xBF\xBD" "b"},
      {"literal text untouched", "a+b & <c> \"d\" 'e'", "a+b & <c> \"d\" 'e'"},
      {"html not escaped twice", "{{.Metadata.plus | html}} {{html .Metadata.html}}",
       "a+b &lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;"},
  });
  // Nil values: the escaper leaves them out; the escaping functions and print see them as the
  // host language's builtins do.
  runTable({
      {"missing and null insert nothing", "a:{{.Metadata.nope}}:{{.Metadata.null}}:{{$.Metadata.nope.x}}",
       "a:::"},
      {"missing through a variable", "{{$v := .Metadata.nope}}[{{$v}}]", "[]"},
      // Called with arguments, html and urlquery print nil as print does; piped, a nil value
      // reads as "<no value>".
      {"html of missing", "{{html .Metadata.nope}} {{.Metadata.null | html}}",
       "&lt;nil&gt; &lt;no value&gt;"},
      {"urlquery of missing", "{{urlquery .Metadata.nope}} {{.Metadata.nope | urlquery}}",
       "%3Cnil%3E %3Cno&#43;value%3E"},
      {"print of missing", "{{print .Metadata.nope}} {{printf \"%v\" .Metadata.null}}",
       "&lt;nil&gt; &lt;nil&gt;"},
      {"escaper joins nil as text", "{{html 1 .Metadata.nope 2}} {{js .Metadata.nope}}",
       "1 &lt;nil&gt; 2 \\u003Cno value\\u003E"},
  });
  // Without escaping (other users of the engine) values go in as they are.
  ExecOptions raw;
  raw.escapeHtml = false;
  EXPECT_EQ(render("{{.Metadata.plus}} {{.Metadata.html}}", kData, raw),
            "a+b <b>\"x\" & 'y'</b>");
  // The default escaper drops nil values, so the same two fields insert nothing there; with
  // escaping off they print as <no value>.
  EXPECT_EQ(render("{{.Metadata.nope}} {{.Metadata.null}}", kData, raw), "<no value> <no value>");
}

// Unknown functions and undefined variables are reported by Parse, before anything runs. These
// messages carry a line but no column.
TEST(Template, ParseErrors) {
  runTable({
      {"unclosed action", "a\n{{ .x", "PARSE ERROR: template: manifest:2: unclosed action"},
      {"unclosed comment", "{{/* x", "PARSE ERROR: template: manifest:1: unclosed comment"},
      {"missing end", "{{if .x}}a", "PARSE ERROR: template: manifest:1: unexpected EOF"},
      {"stray end", "x\n\n{{end}}", "PARSE ERROR: template: manifest:3: unexpected {{end}}"},
      {"stray else", "{{else}}", "PARSE ERROR: template: manifest:1: unexpected {{else}}"},
      {"unknown function", "{{ toYaml .x }}",
       "PARSE ERROR: template: manifest:1: function \"toYaml\" not defined"},
      {"chart extras absent", "{{ include \"x\" . }}",
       "PARSE ERROR: template: manifest:1: function \"include\" not defined"},
      {"undefined variable", "{{ $y }}",
       "PARSE ERROR: template: manifest:1: undefined variable \"$y\""},
      {"variable out of scope", "{{if true}}{{$v := 1}}{{end}}{{$v}}",
       "PARSE ERROR: template: manifest:1: undefined variable \"$v\""},
      {"empty if", "{{if}}x{{end}}", "PARSE ERROR: template: manifest:1: missing value for if"},
      {"break outside range", "{{break}}",
       "PARSE ERROR: template: manifest:1: {{break}} outside {{range}}"},
      {"unterminated string", "{{ \"abc }}",
       "PARSE ERROR: template: manifest:1: unterminated quoted string"},
      {"bad number", "{{ 12ab }}", "PARSE ERROR: template: manifest:1: bad number syntax: \"12a\""},
      {"unclosed paren", "{{ (len .x }}", "PARSE ERROR: template: manifest:1: unclosed left paren"},
      {"nested define", "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
       "PARSE ERROR: template: manifest:1: unexpected <define> in command"},
      {"two definitions", "{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
       "PARSE ERROR: template: manifest:1: template: multiple definition of template \"a\""},
      {"literal after pipe", "{{ 1 | 2 }}",
       "PARSE ERROR: template: manifest:1: non executable command in pipeline stage 2"},
  });
}

// Execution errors carry a line and a column, the template being run, and the source of the
// failing node. Inside a define, the name is that of the inner template, not manifest.
TEST(Template, ExecErrors) {
  // Columns count from 0: in "{{ upper }}" the name starts after two braces and a space, hence
  // 1:3. For the define row, the opening tag takes 18 characters and "{{ " three more, which gives
  // 1:21. Changing the spacing of a template therefore changes its expected message.
  runTable({
      {"field of text",
       "line1\n  {{ .Metadata.image.tag }}",
       "EXEC ERROR: template: manifest:2:5: executing \"manifest\" at <.Metadata.image.tag>: "
       "can't evaluate field tag in type string"},
      {"field of null", "{{.Metadata.null.x}}",
       "EXEC ERROR: template: manifest:1:2: executing \"manifest\" at <.Metadata.null.x>: nil "
       "pointer evaluating interface {}.x"},
      {"index out of range", "{{ index .Metadata.tags 5 }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <index .Metadata.tags 5>: "
       "error calling index: index out of range: 5"},
      {"wrong arg count", "{{ upper }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <upper>: wrong number of "
       "args for upper: want 1 got 0"},
      {"wrong arg type", "{{ upper 5 }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <upper 5>: wrong type for "
       "value; expected string; got int"},
      {"incompatible comparison", "{{ lt 1 \"a\" }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <lt 1 \"a\">: error calling "
       "lt: incompatible types for comparison"},
      {"range over a number", "{{range 3}}{{.}}{{end}}",
       "EXEC ERROR: template: manifest:1:8: executing \"manifest\" at <3>: range can't iterate "
       "over 3"},
      {"range over text", "{{range .Metadata.image}}{{end}}",
       "EXEC ERROR: template: manifest:1:8: executing \"manifest\" at <.Metadata.image>: range "
       "can't iterate over nginx:1.25"},
      {"no such template", "{{template \"nope\" .}}",
       "EXEC ERROR: template: manifest:1:2: executing \"manifest\" at <template \"nope\" .>: no "
       "such template \"nope\""},
      {"error inside define names it", "{{define \"inner\"}}{{ div 1 0 }}{{end}}{{template \"inner\"}}",
       "EXEC ERROR: template: manifest:1:21: executing \"inner\" at <div 1 0>: error calling div: "
       "runtime error: integer divide by zero"},
      {"nil command", "{{ nil }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <nil>: nil is not a command"},
      {"argument to a map's field", "{{ .Metadata.port 1 }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <.Metadata.port>: port is "
       "not a method but has arguments"},
      {"argument to non-function", "{{ $ 1 }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <$>: can't give argument "
       "to non-function $"},
      {"argument to a method without parameters", "{{ now.Year 1 }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <now>: wrong number of args "
       "for Year: want 0 got 1"},
      {"a method's error", "{{ (semver \"1.2.3\").SetPrerelease \"r c\" }}",
       "EXEC ERROR: template: manifest:1:3: executing \"manifest\" at <(semver "
       "\"1.2.3\").SetPrerelease>: error calling SetPrerelease: Invalid Prerelease string"},
  });
}

// Templates come from the network: each bound ends the run with an error instead of a hang or
// unbounded memory.
TEST(Template, BoundsStopHostileTemplates) {
  // The limits are set low so that short templates reach them quickly, but far enough apart for a
  // row to meet the intended one: 500 passes of 10 characters make 5000 bytes, over the 1000
  // allowed, with a count of items well below 10000.
  Limits small;
  small.maxOutputBytes = 1000;
  small.maxSteps = 10000;
  small.maxValueBytes = 100000;
  small.maxCallDepth = 20;
  small.maxParseDepth = 30;
  small.maxExecDepth = 40;
  // The text is a std::string here because some templates are built at run time. want is only a
  // part of the expected message.
  struct Bound {
    const char* name;
    std::string text;
    const char* want;
  };
  std::string deepIf;
  // Forty open blocks against a parse depth of 30, so Parse has to refuse the text; the
  // parentheses below do the same for expressions.
  for (int i = 0; i < 40; ++i) deepIf += "{{if 1}}";
  for (int i = 0; i < 40; ++i) deepIf += "{{end}}";
  std::string deepParens = "{{ " + std::string(40, '(') + "1" + std::string(40, ')') + " }}";
  // Growing text doubles 2 bytes each pass and would reach 131072 on the sixteenth, over the
  // 100000 allowed, long before pass 40. The row with three ifs per call would have 60 open at 20
  // calls, above the execution depth of 40, so it accepts either depth message.
  const Bound cases[] = {
      {"output", "{{range until 500}}xxxxxxxxxx{{end}}", "template output exceeds 1000 bytes"},
      {"steps", "{{range until 100000000}}{{end}}", "template execution exceeds 10000 steps"},
      {"nested ranges", "{{range until 1000}}{{range until 1000}}{{end}}{{end}}", "exceeds 10000 steps"},
      {"huge repeat", "{{ $x := repeat 1000000000 \"ab\" }}", "template values exceed"},
      {"growing text", "{{$s := \"ab\"}}{{range until 40}}{{$s = print $s $s}}{{end}}",
       "template values exceed"},
      {"recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "exceeded maximum template depth (20)"},
      {"deep blocks", deepIf, "max nesting depth 30 exceeded"},
      {"deep parens", deepParens, "max nesting depth 30 exceeded"},
      {"deep nesting across calls",
       "{{define \"r\"}}{{if 1}}{{if 1}}{{if 1}}{{template \"r\" .}}{{end}}{{end}}{{end}}{{end}}"
       "{{template \"r\" .}}",
       "exceeded maximum"},
      {"wide padding", "{{printf \"%999999999d\" 1}}", "%!(BADWIDTH)1"},
      {"deep values",
       "{{$l := list}}{{range until 200}}{{$l = list $l}}{{end}}{{$l}}", "value nested deeper than"},
      {"deep maps through set",
       "{{$top := dict}}{{$c := $top}}{{range until 500}}{{$n := dict}}{{$_ := set $c \"c\" $n}}"
       "{{$c = $n}}{{end}}{{mustToJson $top}}",
       "nested deeper than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("hostile", c.text, small);
    std::string got;
    // A bound may act in either stage: the deep blocks fail here, the loops only in Execute.
    if (!t) {
      got = t.error().message();
    } else {
      auto out = t->Execute(kData);
      // Output of a successful run is searched as well, because the wide padding row doesn't fail:
      // printf reports the refused width inside its result.
      got = out ? *out : out.error().message();
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // The source itself is bounded.
  Limits tiny;
  tiny.maxSourceBytes = 10;
  // One byte over the limit is enough, and Parse rejects the text before any execution.
  auto t = Template::Parse("big", std::string(11, 'x'), tiny);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "template: big: text of 11 bytes exceeds the limit of 10");
}

// List and map functions count their work: quadratic ones (uniq, without) and ones that walk
// values (deepCopy, merge, deepEqual) end with a limit error, cycles made with set included.
TEST(Template, ListAndMapFunctionsAreBounded) {
  Limits small;
  small.maxSteps = 10000;
  small.maxValueBytes = 100000;
  std::string longList = "list";
  // Builds the call "list 0 1 2 ... 499". Its 500 values are all different, which is the costliest
  // input for uniq: up to 500 * 499 / 2 = 124750 comparisons, far over the 10000 steps.
  for (int i = 0; i < 500; ++i) longList += " " + std::to_string(i);
  // Dictionaries are shared by reference, so set can store one inside itself. JSON data is a tree
  // and can't hold such a cycle, so it has to be made in the template.
  const std::string cycle = "{{$m := dict}}{{$_ := set $m \"self\" $m}}";
  struct Bound {
    const char* name;
    std::string text;
    const char* want;
  };
  // For without, the doubled list has 1000 items checked against 13 values, nearly 13000
  // comparisons. The chunk row makes 500 pieces 40 times, 20000 in all. The rows deepEqual and has
  // use two separate cycles, so that the values must be walked rather than found to be the same
  // object. Short wanted texts such as "exceed" leave open which limit is reached first.
  const Bound cases[] = {
      {"uniq is quadratic", "{{ uniq (" + longList + ") | len }}", "exceeds 10000 steps"},
      {"without is quadratic",
       "{{ $l := " + longList + " }}{{ without (concat $l $l) 1 2 3 4 5 6 7 8 9 10 11 12 13 }}",
       "exceeds 10000 steps"},
      {"doubling lists", "{{$l := list 1}}{{range until 30}}{{$l = concat $l $l}}{{end}}{{len $l}}",
       "template"},
      {"chunks of a long list",
       "{{ $l := " + longList + " }}{{ range until 40 }}{{ $_ := chunk 1 $l }}{{ end }}",
       "exceed"},
      {"deepCopy of a cycle", cycle + "{{ deepCopy $m }}", "value nested deeper than"},
      {"merge of a cycle", cycle + "{{ merge $m $m }}", "value nested deeper than"},
      {"mergeOverwrite of a cycle", cycle + "{{ mergeOverwrite $m $m }}",
       "value nested deeper than"},
      {"deepEqual of cycles",
       cycle + "{{$n := dict}}{{$_ := set $n \"self\" $n}}{{ deepEqual $m $n }}",
       "value nested deeper than"},
      {"has in a cycle",
       cycle + "{{$n := dict}}{{$_ := set $n \"self\" $n}}{{ has $m (list $n) }}",
       "value nested deeper than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("hostile", c.text, small);
    // Unlike in the previous test, these templates must parse, so the limit has to be reached
    // while running.
    ASSERT_TRUE(t) << t.error().message();
    auto out = t->Execute(kData);
    ASSERT_FALSE(out) << *out;
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
  }
}

// A template may change what it sees with set, but only within its own run.
TEST(Template, DataIsNotChangedAndRunsAreIndependent) {
  json data = kData;
  auto t = Template::Parse("m", "{{$_ := set .Metadata \"image\" \"changed\"}}{{.Metadata.image}}");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute(data), "changed");
  // Compares with the untouched constant to prove that set worked on the run's own values and not
  // on the caller's JSON.
  EXPECT_EQ(data, kData);
  // The parsed template can be executed again, with no new Parse in between.
  EXPECT_EQ(*t->Execute(data), "changed");
}

}  // namespace
