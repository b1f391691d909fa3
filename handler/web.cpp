// The browser interface's routes (rows 1-6): the configuration script, the static box under
// "/static/" and the four pages rendered from the templates box; and the rules behind them
// (web.h).
#include "handler/web.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/filebox/filebox.h"
#include "common/filebox/server.h"
#include "common/httpd/router.h"
#include "common/strings.h"
#include "handler/handler.h"

// Defined by the generated sources of the two boxes.
void dirodStaticBoxLink();
void dirodTemplatesBoxLink();

namespace dirod::handler {

namespace {

// Lookup keys for filebox::Find, passed to it exactly as written.
constexpr std::string_view kStaticBox = "../cmd/dirod/static";
constexpr std::string_view kTemplatesBox = "../cmd/dirod/templates";

// ---- Accept-Language

bool validTag(std::string_view tag) {
  if (tag == "*") return true;
  if (tag.empty()) return false;
  // Length of the current subtag, reset at each '-'. The first subtag takes letters only and later
  // ones letters or digits, each 1 to 8 characters: "zh-CN" and "es-419" pass, "419" and "en--US"
  // do not.
  std::size_t part = 0;
  bool first = true;
  for (char c : tag) {
    if (c == '-') {
      if (part == 0) return false;
      part = 0;
      first = false;
      continue;
    }
    bool ok = first ? std::isalpha(static_cast<unsigned char>(c)) != 0
                    : std::isalnum(static_cast<unsigned char>(c)) != 0;
    // The cast to unsigned char above matters because the ctype functions are undefined for
    // negative values, which bytes of 0x80 and up can give as plain char.
    if (!ok || ++part > 8) return false;
  }
  // Zero here means that the tag ended in '-', as in "en-".
  return part != 0;
}

// A quality value: "0" to "1" with at most three decimals.
std::optional<double> parseQuality(std::string_view q) {
  // Five characters are the longest form, as in "0.125". "1." also passes, as the loop below then
  // has no digits to check.
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  if (q.size() > 1 && q[1] != '.') return std::nullopt;
  for (std::size_t i = 2; i < q.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(q[i]))) return std::nullopt;
  }
  double v = std::strtod(std::string(q).c_str(), nullptr);
  // The checks above let "1.001" through, so the range is tested on the number itself.
  if (v > 1) return std::nullopt;
  return v;
}

// ---- catalogue

using Catalog = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Catalog& catalog() {
  // Built once, on the first call, and deliberately never freed, so that no destructor at exit can
  // take it away from a thread still rendering. After that it is only read.
  static const Catalog* c = [] {
    auto* out = new Catalog();
    nlohmann::json doc = nlohmann::json::parse(kMessageCatalogJSON);
    for (const auto& [lang, body] : doc.items()) {
      auto& entries = (*out)[lang];
      for (const auto& e : body.at("LC_MESSAGES").at("message.json")) {
        // Entries with a context are left out because Translate looks up by message id alone and
        // could not tell them apart.
        if (!e.value("msgctxt", std::string()).empty()) continue;
        const auto& strs = e.at("msgstr");
        if (strs.empty()) continue;
        // Only the first form of a translation is kept, and emplace keeps the first entry when an
        // id occurs twice.
        entries.emplace(e.at("msgid").get<std::string>(), strs.at(0).get<std::string>());
      }
    }
    return out;
  }();
  return *c;
}

// Go's html/template escaping of text and attribute values.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\0':
        // The UTF-8 bytes of U+FFFD, the replacement character.
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// A line on standard error with the date and time in front, as Go's standard logger writes it.
void stderrLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

}  // namespace

// Picks English or Chinese from an Accept-Language header. Anything malformed gives English for
// the whole header, not just for that item. For "fr, zh-CN;q=0.8, en;q=0.5" the sorted primaries
// are fr, zh and en; fr is passed over and zh decides, so the answer is Chinese.
std::string_view ChoosePageLanguage(std::string_view header) {
  struct Pref {
    std::string primary;
    double q;
  };
  std::vector<Pref> prefs;
  for (std::string_view item : common::Split(header, ',')) {
    item = common::TrimBlanks(item);
    if (item.empty()) continue;
    std::size_t semi = item.find(';');
    // Without a ';' semi is npos, and substr then yields the whole item.
    std::string_view tag = common::TrimBlanks(item.substr(0, semi));
    if (!validTag(tag)) return kLangEnglish;
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = common::TrimBlanks(item.substr(semi + 1));
      if (param.substr(0, 2) != "q=" && param.substr(0, 2) != "Q=") return kLangEnglish;
      // Everything after "q=" must be the number, so a further parameter, as in "q=0.5;x=1", fails
      // here and gives English.
      auto v = parseQuality(common::TrimBlanks(param.substr(2)));
      if (!v) return kLangEnglish;
      q = *v;
    }
    std::string primary = common::AsciiLower(tag.substr(0, tag.find('-')));
    prefs.push_back(Pref{std::move(primary), q});
  }
  // The sort must be stable: items of equal quality keep their header order, so "zh, en" gives
  // Chinese and "en, zh" English.
  std::stable_sort(prefs.begin(), prefs.end(),
                   [](const Pref& a, const Pref& b) { return a.q > b.q; });
  for (const Pref& p : prefs) {
    // A quality of 0 means "not acceptable", and after the sort the remaining items are all 0 too.
    if (p.q <= 0) break;
    if (p.primary == "en") return kLangEnglish;
    if (p.primary == "zh") return kLangChinese;
  }
  return kLangEnglish;
}

// An unknown language or id falls back to the id itself, so ids double as the default text. The
// result is not escaped; RenderTemplate does that.
std::string Translate(std::string_view id, std::string_view lang) {
  const Catalog& c = catalog();
  if (auto l = c.find(lang); l != c.end()) {
    if (auto e = l->second.find(id); e != l->second.end()) return e->second;
  }
  return std::string(id);
}

// Expands a template in one pass: plain text is copied, HTML comments are dropped, and the only
// actions are {{.Foot}} and {{gettext "id"}}. Any other action fails the whole page. Inserted text
// is not scanned again, so braces in a translation or in the footer stay as they are.
common::Result<std::string> RenderTemplate(std::string_view text, std::string_view lang,
                                           std::string_view foot) {
  std::string out;
  out.reserve(text.size() + foot.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t action = text.find("{{", i);
    std::size_t comment = text.find("<!--", i);
    // npos is the largest value, so min picks whichever marker comes first, and is npos only when
    // neither is left.
    std::size_t next = std::min(action, comment);
    out.append(text.substr(i, next - i));
    if (next == std::string_view::npos) break;
    // An action inside a comment disappears with it and is neither expanded nor checked.
    if (next == comment) {
      std::size_t end = text.find("-->", comment + 4);
      if (end == std::string_view::npos) return common::Errorf("template: unclosed comment");
      i = end + 3;
      continue;
    }
    std::size_t end = text.find("}}", action + 2);
    if (end == std::string_view::npos) return common::Errorf("template: unclosed action");
    std::string_view body = common::TrimBlanks(text.substr(action + 2, end - action - 2));
    if (body == ".Foot") {
      // The footer goes in as raw HTML, unlike translations, which are escaped below.
      out.append(foot);
    } else if (body.substr(0, 8) == "gettext " && body.size() >= 10 &&
               body.find('"') == body.find_first_not_of(' ', 8) && body.back() == '"') {
      std::string_view id = body.substr(body.find('"') + 1);
      id.remove_suffix(1);
      // Escapes are not interpreted, so an id holding a quote or a backslash is refused instead of
      // being looked up in the wrong form.
      if (id.find('"') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
        return common::Errorf("template: bad message id in {{%s}}", body);
      }
      appendEscaped(out, Translate(id, lang));
    } else {
      return common::Errorf("template: unknown action {{%s}}", body);
    }
    i = end + 2;
  }
  return out;
}

// ---- routes

void Handler::ConfJsHandler(ResponseWriter& w, Request&) { w.Write(kConfJsTemplate); }

std::string_view Handler::changePreferedLanguage(const Request& r) {
  return ChoosePageLanguage(r.Header().Get("Accept-Language"));
}

// The template is fetched and rendered anew on each call. Failures to find or read it are also
// written to standard error; a rendering failure is only returned.
common::Result<std::string> Handler::loadTemplateFile(std::string_view name,
                                                      std::string_view lang) {
  auto box = filebox::Find(kTemplatesBox);
  if (!box) {
    stderrLine("error finding templates: " + box.error().Text());
    return box.error();
  }
  auto text = (*box)->String(name);
  if (!text) {
    stderrLine("error reading templates: " + text.error().Text());
    return text.error();
  }
  return RenderTemplate(*text, lang, conf.WebFootHtml);
}

void Handler::servePage(ResponseWriter& w, const Request& r, std::string_view name) {
  auto page = loadTemplateFile(name, changePreferedLanguage(r));
  if (page) w.Write(*page);
  // Reached with or without a page: when loading failed, nothing was written as the body and the
  // status is still 200.
  w.WriteHeader(200);
}

void Handler::loginPageHandler(ResponseWriter& w, Request& r) { servePage(w, r, "login.html"); }
void Handler::importPageHandler(ResponseWriter& w, Request& r) { servePage(w, r, "import.html"); }
void Handler::galleryPageHandler(ResponseWriter& w, Request& r) { servePage(w, r, "gallery.html"); }
void Handler::inboxPageHandler(ResponseWriter& w, Request& r) { servePage(w, r, "inbox.html"); }

// Must succeed before serveStatic runs, which dereferences staticBox_ without a check. Only the
// static box is looked up here; the templates box is found at each page load.
common::Error Handler::findStaticBox() {
  // These calls refer to symbols in the generated sources, so a linker drawing those from a static
  // library has to keep their objects.
  dirodStaticBoxLink();
  dirodTemplatesBoxLink();
  auto box = filebox::Find(kStaticBox);
  if (!box) return box.error();
  staticBox_ = *box;
  return {};
}

void Handler::serveStatic(ResponseWriter& w, Request& r) {
  std::string_view path = r.Path();
  constexpr std::string_view kPrefix = "/static/";
  // The box is asked for names relative to its root: "/static/css/a.css" becomes "css/a.css". A
  // path without the prefix is passed on unchanged.
  if (path.substr(0, kPrefix.size()) == kPrefix) path.remove_prefix(kPrefix.size());
  filebox::ServeBox(w, r, *staticBox_, path);
}

}  // namespace dirod::handler
