/*
 * Checks the text handling behind the web pages: choosing a language from a browser's preference
 * header, looking up translated messages, and rendering templates that contain them. The catalogue
 * test reads the JSON directly and then asks Translate for a few ids, so both data and lookup are
 * covered. The template cases expect either the exact output or a failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "handler/web.h"

namespace dirod::handler {
namespace {

TEST(WebPages, PageLanguage) {
  struct Case {
    std::string header;
    std::string_view want;
  };
  // Quality decides before order: with en at 0.5 and zh at 0.8, Chinese wins although it comes
  // second. Unsupported languages such as fr are passed over, q=0 rules a language out, and
  // English is the answer when nothing usable is left.
  const Case cases[] = {
      {"", kLangEnglish},
      {"zh-CN,zh;q=0.9,en;q=0.8", kLangChinese},
      {"zh-TW", kLangChinese},
      {"ZH", kLangChinese},
      {"en-US,en;q=0.9", kLangEnglish},
      {"fr", kLangEnglish},
      {"fr-CH, fr;q=0.9, zh;q=0.8, en;q=0.7", kLangChinese},
      {"en;q=0.5, zh;q=0.8", kLangChinese},
      {"zh;q=0, en", kLangEnglish},
      {"de, *;q=0.5", kLangEnglish},
      {"zh;q=2", kLangEnglish},     // malformed quality
      {"zh-CN;x=1", kLangEnglish},  // malformed parameter
      {"zh_CN", kLangEnglish},      // not a language tag
      {",, zh ,", kLangChinese},    // empty items are skipped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChoosePageLanguage(c.header), c.want) << c.header;
  }
}

TEST(WebPages, CatalogueHoldsTheSameIdsInBothLanguages) {
  auto doc = nlohmann::json::parse(kMessageCatalogJSON);
  const auto& zh = doc.at("zh_CN").at("LC_MESSAGES").at("message.json");
  const auto& en = doc.at("en_US").at("LC_MESSAGES").at("message.json");
  // Both sizes are asserted before the loop, which uses one index for the two arrays and would
  // otherwise read past the shorter one. Adding a message means changing both counts.
  ASSERT_EQ(zh.size(), 21U);
  ASSERT_EQ(en.size(), 21U);
  for (std::size_t i = 0; i < zh.size(); ++i) {
    EXPECT_EQ(zh[i].at("msgid"), en[i].at("msgid"));
    // English text equals its id, so returning the id for an unknown language, as checked below,
    // still gives readable English.
    EXPECT_EQ(en[i].at("msgstr").at(0), en[i].at("msgid"));
  }
  EXPECT_EQ(Translate("Login", kLangChinese), "登陆");
  EXPECT_EQ(Translate("Submit", kLangChinese), "提交");
  EXPECT_EQ(Translate("Submit", kLangEnglish), "Submit");
  EXPECT_EQ(Translate("No such id", kLangChinese), "No such id");
  EXPECT_EQ(Translate("Login", "fr_FR"), "Login");
}

TEST(WebPages, Templates) {
  struct Case {
    std::string name, text, lang, foot;
    std::string want;  // "" with fails
    bool fails = false;
  };
  // The footer is inserted as it stands, so it must already be finished HTML, while a translation
  // is escaped: the + in the second case becomes &#43;.
  const Case cases[] = {
      {"actions", R"(<title>{{gettext "Login"}}</title><p>{{ .Foot }}</p>)", "zh_CN",
       "<b>&amp;</b>", "<title>登陆</title><p><b>&amp;</b></p>"},
      {"translations are escaped, the footer is not",
       "<input value=\"{{gettext \"a<b>&'+\"}}\">{{.Foot}}", "en_US", "<i>x</i>",
       "<input value=\"a&lt;b&gt;&amp;&#39;&#43;\"><i>x</i>"},
      {"comments are dropped", "a<!-- {{gettext \"Login\"}} -->b<!--[if IE]>x<![endif]-->c",
       "en_US", "", "abc"},
      {"row templates are HTML text",
       "<script type=\"text/x-tmpl\">{% if (o) { %}{{gettext \"Cancel\"}}{% } %}</script>", "zh_CN",
       "", "<script type=\"text/x-tmpl\">{% if (o) { %}取消{% } %}</script>"},
      {"unknown action", "{{.Other}}", "en_US", "", "", true},
      {"unclosed action", "x {{gettext \"Login\"", "en_US", "", "", true},
      {"unclosed comment", "x <!-- y", "en_US", "", "", true},
      {"gettext without a quoted id", "{{gettext Login}}", "en_US", "", "", true},
  };
  for (const Case& c : cases) {
    auto got = RenderTemplate(c.text, c.lang, c.foot);
    if (c.fails) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // Ends the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace dirod::handler
