// Request bodies through expat, reply texts escaped.
#include "common/webdav/xml.h"

#include <expat.h>

#include <map>
#include <memory>

namespace dirod::webdav {

namespace {

// The separator expat puts between a namespace name and a local name: a character that no XML
// name holds.
constexpr char kNSSep = ' ';

// Reached by the callbacks through expat's user data. The stack holds the open elements, root
// first. Its pointers into children vectors stay valid because a vector grows only while its owner
// is on top, when none of its children is open.
struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<XMLNode*> stack;
  XMLNode root;
  bool haveRoot = false;
  bool failed = false;
};

// The name "DAV: prop" gives ns "DAV:" and local "prop"; a name without the separator leaves ns
// empty.
void splitName(const XML_Char* name, XMLNode& n) {
  std::string_view s(name);
  const auto sep = s.find(kNSSep);
  if (sep == std::string_view::npos) {
    n.local = std::string(s);
  } else {
    n.ns = std::string(s.substr(0, sep));
    n.local = std::string(s.substr(sep + 1));
  }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* st = static_cast<ParseState*>(data);
  // The stack counts open elements, so 32 nested ones pass and the 33rd stops the parse. The limit
  // also bounds the recursion of serialize over a parsed tree.
  if (st->stack.size() >= kMaxDepth) {
    st->failed = true;
    XML_StopParser(st->parser, XML_FALSE);
    return;
  }
  XMLNode* node = nullptr;
  if (st->stack.empty()) {
    st->haveRoot = true;
    node = &st->root;
  } else {
    auto& kids = st->stack.back()->children;
    kids.emplace_back();
    node = &kids.back();
  }
  splitName(name, *node);
  st->stack.push_back(node);
}

void XMLCALL onEnd(void* data, const XML_Char* /*name*/) {
  auto* st = static_cast<ParseState*>(data);
  if (!st->stack.empty()) st->stack.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(data);
  // Expat may deliver one run of text in several pieces, none of them null-terminated, hence the
  // append with a length. Text before and after a child element joins into one string.
  if (!st->stack.empty()) st->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* st = static_cast<ParseState*>(data);
  st->failed = true;
  XML_StopParser(st->parser, XML_FALSE);
}

}  // namespace

const XMLNode* XMLNode::Child(std::string_view n, std::string_view l) const {
  for (const XMLNode& c : children) {
    if (c.Is(n, l)) return &c;
  }
  return nullptr;
}

common::Result<XMLNode> ParseXML(std::string_view body) {
  // This check also keeps the length within int for the cast at XML_Parse.
  if (body.size() > kMaxBodyBytes) return common::Error::New("xml: body too large");
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNSSep), &XML_ParserFree);
  if (!parser) return common::Error::New("xml: out of memory");
  ParseState st;
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  const XML_Status rc =
      XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  // Tested before rc, because a stop from a callback makes XML_Parse fail too and would otherwise
  // be reported with expat's own abort text.
  if (st.failed) return common::Error::New("xml: refused document");
  if (rc != XML_STATUS_OK) {
    return common::Errorf("xml: %s", XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  if (!st.haveRoot) return common::Error::New("xml: no root element");
  return std::move(st.root);
}

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // An XML reader turns a raw carriage return into a newline; the character reference
      // survives.
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

void serialize(const XMLNode& n, std::map<std::string, std::string>& prefixes, std::string& out) {
  std::string decl;
  std::string qname;
  if (n.ns.empty()) {
    qname = n.local;
    decl = " xmlns=\"\"";
  } else {
    auto it = prefixes.find(n.ns);
    if (it == prefixes.end()) {
      // The number is the count of prefixes in scope: below a DAV: root the first other namespace
      // gets x1, while as the root's own it gets x0. The map only grows on the way down, so no
      // prefix stands for two namespaces there.
      const std::string p = n.ns == kDAV ? "D" : "x" + std::to_string(prefixes.size());
      it = prefixes.emplace(n.ns, p).first;
      decl = " xmlns:" + p + "=\"" + EscapeXML(n.ns) + "\"";
    }
    qname = it->second + ":" + n.local;
  }
  out += "<" + qname + decl;
  if (n.children.empty() && n.text.empty()) {
    out += "/>";
  } else {
    out += ">";
    out += EscapeXML(n.text);
    for (const XMLNode& c : n.children) {
      auto copy = prefixes;  // declarations hold for the element and what is inside it only
      serialize(c, copy, out);
    }
    out += "</" + qname + ">";
  }
}

}  // namespace

std::string SerializeXML(const XMLNode& node) {
  std::map<std::string, std::string> prefixes;
  std::string out;
  serialize(node, prefixes, out);
  return out;
}

}  // namespace dirod::webdav
