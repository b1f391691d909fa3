// The browser pages' rules as plain functions: the language of a page, the message catalogue,
// the page templates and the configuration script.
//
// Templates are HTML with two actions only: {{gettext "id"}} (the id's translation, escaped for
// HTML: & < > " ' + and NUL) and {{.Foot}} (the footer, verbatim). Blanks may stand inside the
// braces around the action. Every HTML comment "<!-- ... -->" of the template is dropped from the
// page. Any other action, an unclosed action or an unclosed comment is a parse failure.
//
// Thread safety: pure functions over constant data.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace dirod::handler {

inline constexpr std::string_view kLangEnglish = "en_US";
inline constexpr std::string_view kLangChinese = "zh_CN";

// The page language for an Accept-Language header value: kLangChinese when the most preferred
// of its languages that is English or Chinese (by quality, then order) is Chinese, kLangEnglish
// otherwise; a missing or malformed header gives kLangEnglish.
std::string_view ChoosePageLanguage(std::string_view acceptLanguage);

// The catalogue's translation of `id` in `lang` (empty context), or the id itself.
std::string Translate(std::string_view id, std::string_view lang);

// Renders a page template (see the top of this file).
common::Result<std::string> RenderTemplate(std::string_view text, std::string_view lang,
                                           std::string_view foot);

// The script answered at /static/zuvi/js/conf.js: the global CONFIG of the page scripts.
extern const std::string_view kConfJsTemplate;

// The message catalogue as embedded (JSON: language -> LC_MESSAGES -> message.json -> entries).
extern const std::string_view kMessageCatalogJSON;

}  // namespace dirod::handler
