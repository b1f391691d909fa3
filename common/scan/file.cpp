// The scanned tree: paths, pruning, sorting, the text and JSON forms of File.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/dirs.h"
#include "common/ext/ext.h"
#include "common/json/json.h"
#include "common/scan/scan.h"

namespace dirod::scan {

using common::Error;
using common::Result;

// Three answers: true for moved, false for linked, none when neither bit is set. Moved wins if
// both are.
std::optional<bool> File::IsImported() const {
  if ((Flag & kFlagMoved) != 0) return true;
  if ((Flag & kFlagLinked) != 0) return false;
  return std::nullopt;
}

// Clears both bits first so that exactly one of them is set afterwards; the other bits of Flag
// stay.
void File::SetImported(bool move) {
  Flag &= ~(kFlagLinked | kFlagMoved);
  Flag |= move ? kFlagMoved : kFlagLinked;
}

// Rebuilt from the Parent links on each call. The root's Name is the path the whole tree hangs
// from: root "/home/a" with child "b" gives "/home/a/b".
std::string File::Path() const {
  if (Parent == nullptr) return Name;
  return common::PathJoin(Parent->Path(), Name);
}

std::string File::RootPath() const {
  const File* n = this;
  while (n->Parent != nullptr) n = n->Parent;
  return n->Name;
}

std::vector<std::string> File::ChildrenName() const {
  std::vector<std::string> names;
  names.reserve(Children.size());
  for (const auto& c : Children) names.push_back(c->Name);
  return names;
}

namespace {

// Searches depth first and compares whole paths as text, so `path` must already be in the cleaned
// form that Path gives.
const File* findChildren(const File& n, const std::string& path) {
  if (n.Path() == path) return &n;
  if (!n.IsDir()) return nullptr;
  for (const auto& c : n.Children) {
    if (const File* hit = findChildren(*c, path)) return hit;
  }
  return nullptr;
}

// Leaves out SHA1, Children and Parent; GetChildren adds one level of children itself.
std::unique_ptr<File> summaryNode(const File& n) {
  auto s = std::make_unique<File>();
  s->Name = n.Name;
  s->Flag = n.Flag;
  s->CreateTime = n.CreateTime;
  s->EarliestTime = n.EarliestTime;
  s->LatestTime = n.LatestTime;
  return s;
}

// Prints the nodes below `n`, parents before their children, and stops at the first failed write.
// The last child gets a backtick instead of a bar: at level 2 a last child "b" prints as "|   `--
// b".
Error printChildren(const File& n, int level, const std::function<Error(std::string_view)>& write) {
  for (std::size_t i = 0; i < n.Children.size(); ++i) {
    const File& c = *n.Children[i];
    std::string line;
    if (level > 1) {
      line.push_back('|');
      for (int l = 1; l < level; ++l) line.append("   ");
    }
    line.push_back(i + 1 == n.Children.size() ? '`' : '|');
    line.append("-- ");
    line.append(c.Name);
    line.push_back('\n');
    if (Error e = write(line); e.Failed()) return e;
    if (c.IsDir()) {
      if (Error e = printChildren(c, level + 1, write); e.Failed()) return e;
    }
  }
  return {};
}

}  // namespace

// With `whole` the result points into this tree. Otherwise it points to a copy of the node and its
// direct children, owned by `*summary`, and is valid only while the caller keeps that.
const File* File::GetChildren(std::string_view path, bool whole,
                              std::unique_ptr<File>* summary) const {
  const File* hit = findChildren(*this, common::PathClean(path));
  if (hit == nullptr || whole) return hit;
  auto s = summaryNode(*hit);
  for (const auto& c : hit->Children) s->Children.push_back(summaryNode(*c));
  // Taken before the move: handing over the unique_ptr does not relocate the node.
  const File* out = s.get();
  if (summary != nullptr) *summary = std::move(s);
  return out;
}

Error File::PrintTree(const std::function<Error(std::string_view)>& write) const {
  if (Error e = write(Name + "\n"); e.Failed()) return e;
  return printChildren(*this, 1, write);
}

// Prunes from the leaves up. A node without children stays only if its name is that of a media
// file, so a folder whose children are all dropped is reported as not to be kept either.
File::UpdateResult File::Update() {
  if (Children.empty()) return {ext::IsMediaFile(Name), CreateTime, CreateTime};
  std::vector<std::unique_ptr<File>> kept;
  for (auto& c : Children) {
    UpdateResult r = c->Update();
    if (!r.keep) continue;
    kept.push_back(std::move(c));
    // The range can only widen, and only where both sides have a time: a folder with earliest and
    // latest 5 and children of 3 and 7 ends with 3 and 7. An unset bound stays unset.
    if (EarliestTime && r.earliest && *EarliestTime > *r.earliest) EarliestTime = r.earliest;
    if (LatestTime && r.latest && *LatestTime < *r.latest) LatestTime = r.latest;
  }
  Children = std::move(kept);
  return {!Children.empty(), EarliestTime, LatestTime};
}

// Names compare byte by byte, so "B" comes before "a".
void SortTreeByName(File& node) {
  std::sort(node.Children.begin(), node.Children.end(),
            [](const auto& a, const auto& b) { return a->Name < b->Name; });
  for (auto& c : node.Children) SortTreeByName(*c);
}

// ---- JSON -------------------------------------------------------------------------------------

void File::toJson(json::Writer& w) const {
  // Unset optional values and an empty child list are left out rather than written as null or [].
  // Parent is not written.
  w.BeginObject();
  w.Field("Name", Name);
  w.Field("Flag", Flag);
  if (SHA1) w.Field("SHA1", *SHA1);
  if (!Children.empty()) {
    w.Key("Children");
    w.BeginArray();
    for (const auto& c : Children) c->toJson(w);
    w.EndArray();
  }
  w.Field("CreateTime", CreateTime);
  if (EarliestTime) w.Field("EarliestTime", *EarliestTime);
  if (LatestTime) w.Field("LatestTime", *LatestTime);
  w.EndObject();
}

namespace {

std::string kindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// For a text in Flag this gives "json: cannot unmarshal string into Go struct field File.Flag of
// type int64".
Error typeError(const nlohmann::json& j, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into Go struct field File.{} of type {}",
                                kindName(j), field, type));
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7f can give.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// readFile ignores a key that matches no name here, so a new field needs an entry here and a
// branch there.
constexpr std::string_view kFields[] = {"Name", "Flag",       "SHA1",         "Children",
                                        "Err",  "CreateTime", "EarliestTime", "LatestTime"};

// The field a key names: an exact match first, else one without regard to case; "" for none.
std::string_view fieldOf(std::string_view key) {
  for (std::string_view f : kFields) {
    if (f == key) return f;
  }
  for (std::string_view f : kFields) {
    if (equalFold(f, key)) return f;
  }
  return {};
}

// `out` changes only on null, which clears it, or on a time that was read; an error leaves it as
// it was.
Error readTime(const nlohmann::json& v, std::string_view field, std::optional<common::Time>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_string()) return typeError(v, field, "time.Time");
  auto t = common::Time::fromJson(v);
  if (!t) return t.error();
  *out = *t;
  return {};
}

// Fills `f` recursively. A null leaves it untouched, and an error can leave it half filled, so the
// callers drop it then.
Error readFile(const nlohmann::json& j, File* f) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type scan.File", kindName(j)));
  }
  // nlohmann::json walks keys in byte order, so if both "Name" and "name" are present, "name" is
  // read last and wins.
  for (const auto& [key, v] : j.items()) {
    std::string_view field = fieldOf(key);
    if (field == "Name") {
      if (v.is_null()) continue;
      if (!v.is_string()) return typeError(v, field, "string");
      f->Name = v.get<std::string>();
    } else if (field == "Flag") {
      if (v.is_null()) continue;
      // A number written with a fraction, such as 1.0, is parsed as floating point and refused.
      if (!v.is_number_integer()) return typeError(v, field, "int64");
      f->Flag = v.get<int64_t>();
    } else if (field == "SHA1") {
      if (v.is_null()) {
        f->SHA1.reset();
        continue;
      }
      if (!v.is_string()) return typeError(v, field, "string");
      f->SHA1 = v.get<std::string>();
    } else if (field == "Children") {
      f->Children.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return typeError(v, field, "[]*scan.File");
      for (const auto& c : v) {
        // Dropping null entries keeps every child pointer read here non-null; the tree walks
        // dereference them unchecked.
        if (c.is_null()) continue;
        auto child = std::make_unique<File>();
        if (Error e = readFile(c, child.get()); e.Failed()) return e;
        f->Children.push_back(std::move(child));
      }
    } else if (field == "Err") {
      // Nothing sets it; only null can be read into it.
      if (!v.is_null()) return typeError(v, field, "error");
    } else if (field == "CreateTime") {
      // Goes through an optional because CreateTime cannot be unset: null leaves it as it is,
      // while it clears the other two times.
      std::optional<common::Time> t;
      if (Error e = readTime(v, field, &t); e.Failed()) return e;
      if (t) f->CreateTime = *t;
    } else if (field == "EarliestTime") {
      if (Error e = readTime(v, field, &f->EarliestTime); e.Failed()) return e;
    } else if (field == "LatestTime") {
      if (Error e = readTime(v, field, &f->LatestTime); e.Failed()) return e;
    }
  }
  return {};
}

// The length of the first JSON value of `text` (with the blank space before it) when it is an
// object or an array; the whole length otherwise. Also the deepest nesting seen in it.
std::size_t firstValue(std::string_view text, std::size_t maxDepth, bool* tooDeep) {
  // Only counts brackets outside strings; checking the syntax is left to the parser. For {"a":"}"}
  // x the result is 9, as the brace in the string does not count.
  std::size_t i = text.find_first_not_of(" \t\r\n");
  *tooDeep = false;
  if (i == std::string_view::npos || (text[i] != '{' && text[i] != '[')) return text.size();
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Each level of children costs two, one for the array and one for the object, so this limit
      // also bounds readFile's recursion. The returned length ends at the offending bracket, which
      // ParseTree quotes as text[n - 1].
      if (++depth > maxDepth) {
        *tooDeep = true;
        return i + 1;
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0 && --depth == 0) return i + 1;
    }
  }
  // The value was never closed; the parser gets the whole text and reports it.
  return text.size();
}

}  // namespace

Result<File> File::fromJson(const nlohmann::json& j) {
  File f;
  if (Error e = readFile(j, &f); e.Failed()) return e;
  return f;
}

Result<std::unique_ptr<File>> ParseTree(std::string_view text, std::size_t maxDepth) {
  bool tooDeep = false;
  std::size_t n = firstValue(text, maxDepth, &tooDeep);
  if (tooDeep) {
    return Error::New(fmt::format("invalid character '{}' exceeded max depth", text[n - 1]));
  }
  // Whatever follows the first object or array is cut off here and so ignored.
  std::string_view value = text.substr(0, n);
  nlohmann::json dom;
  // A limit above json::kMaxDepth bypasses json::Parse and uses nlohmann directly, which throws on
  // bad input; the catch turns that into an Error.
  if (maxDepth <= json::kMaxDepth) {
    auto parsed = json::Parse(value);
    if (!parsed) return parsed.error();
    dom = std::move(*parsed);
  } else {
    try {
      dom = nlohmann::json::parse(value);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
  }
  auto root = std::make_unique<File>();
  // The text "null" is no error: it gives a File with its default values.
  if (Error e = readFile(dom, root.get()); e.Failed()) return e;
  return root;
}

}  // namespace dirod::scan
