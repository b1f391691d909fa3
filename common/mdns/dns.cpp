/*
 * Converts DNS messages between their wire bytes, the Message structures and zone-file text.
 * Encode writes the header counts, the questions and then the three record sections through the
 * put helpers, which append big-endian values to one string. Decode walks the same layout with a
 * Reader, whose failure flag sticks, so callers can read several fields and check once. Names are
 * escaped on the way in and unescaped on the way out, so that a dot inside a label is never taken
 * for a separator.
 */
#include "common/mdns/dns.h"

#include <arpa/inet.h>

#include <cctype>

#include "common/strings.h"

namespace dirod::mdns {

using common::Error;
using common::Result;

namespace {

// The labels of a presentation name, unescaped.
std::vector<std::string> labelsOf(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // An escaped character is taken literally, so "\." stays inside the label. A backslash at the
    // very end has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < name.size()) {
      cur += name[++i];
    } else if (c == '.') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A trailing dot leaves nothing pending here, so "a.local." and "a.local" both give two labels.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string escapeLabel(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// High byte first, as DNS requires: 5353 (0x14E9) becomes the bytes 14 E9.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
// Writes each label after its length byte and ends with a zero: "myhost.local." gives 6 "myhost" 5
// "local" 0. Labels are cut at 63 bytes because a larger length would set the top two bits, which
// mark a compression pointer.
void putName(std::string& out, std::string_view name) {
  for (const std::string& l : labelsOf(name)) {
    out += static_cast<char>(std::min<size_t>(l.size(), 63));
    out.append(l, 0, 63);
  }
  out += '\0';
}

void putRecord(std::string& out, const Record& r) {
  putName(out, r.name);
  put16(out, r.type);
  // The top bit of the class field carries the cache-flush flag, so class IN with the flag goes
  // out as 0x8001.
  put16(out, static_cast<uint16_t>((r.cls & kClassMask) | (r.cacheFlush ? 0x8000 : 0)));
  put32(out, r.ttl);
  // The data is built apart because its length must be written before it.
  std::string data;
  switch (r.type) {
    case kTypeA:
      data.assign(reinterpret_cast<const char*>(r.a.data()), 4);
      break;
    case kTypePTR:
      putName(data, r.target);
      break;
    case kTypeSRV:
      put16(data, r.priority);
      put16(data, r.weight);
      put16(data, r.port);
      putName(data, r.target);
      break;
    case kTypeTXT:
      for (const std::string& s : r.txt) {
        // One byte holds the length of a TXT string, so longer strings are cut at 255.
        data += static_cast<char>(std::min<size_t>(s.size(), 255));
        data.append(s, 0, 255);
      }
      // TXT data must hold at least one string, so an empty list is sent as a single zero-length
      // string. Reading drops empty strings, which turns it back into an empty list.
      if (r.txt.empty()) data += '\0';
      break;
    default:
      data = r.raw;
  }
  put16(out, static_cast<uint16_t>(data.size()));
  out += data;
}

// A bounds-checked cursor over the whole datagram, not one record, since compressed names point
// back to earlier bytes. After a failed read the position is at the end, numeric reads give 0 and
// ok() stays false, so results count only once ok() has been checked.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }
  uint8_t u8() {
    if (pos_ + 1 > d_.size()) return fail();
    return d_[pos_++];
  }
  uint16_t u16() {
    if (pos_ + 2 > d_.size()) return fail();
    const uint16_t v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    const uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::string bytes(size_t n) {
    if (pos_ + n > d_.size()) {
      fail();
      return {};
    }
    std::string s(reinterpret_cast<const char*>(d_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  // Reads a name with a local cursor that may jump, while pos_ moves only past the bytes the name
  // occupies at its original place. The result is escaped and dot-terminated; the root name is
  // ".".
  std::string name() {
    std::string out;
    size_t p = pos_;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (p >= d_.size()) {
        fail();
        return {};
      }
      const uint8_t len = d_[p];
      if (len == 0) {
        ++p;
        break;
      }
      if ((len & 0xc0) == 0xc0) {
        // Backward pointers alone do not guarantee an end: a pointer at 20 to offset 12, where a
        // 7-byte label starts, leads to 20 again. The limit of 32 jumps stops such a cycle.
        if (p + 1 >= d_.size() || ++hops > 32) {
          fail();
          return {};
        }
        // The offset is the low 14 bits counted from the start of the datagram: C0 0C means 12,
        // the first byte after the header.
        const size_t to = static_cast<size_t>((len & 0x3f) << 8 | d_[p + 1]);
        // Reading resumes after the first pointer's two bytes; later jumps must not move this
        // position.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        if (to >= p) {  // only backwards: no loops
          fail();
          return {};
        }
        p = to;
        continue;
      }
      // The other two patterns of the top bits are not plain labels and are refused, which leaves
      // lengths from 1 to 63.
      if ((len & 0xc0) != 0 || p + 1 + len > d_.size()) {
        fail();
        return {};
      }
      out += escapeLabel(std::string_view(reinterpret_cast<const char*>(d_.data() + p + 1), len));
      out += '.';
      p += 1 + len;
    }
    if (!jumped) pos_ = p;
    if (out.empty()) out = ".";
    return out;
  }

 private:
  // Returns 0 so that the numeric readers can fail in one statement.
  uint8_t fail() {
    ok_ = false;
    pos_ = d_.size();
    return 0;
  }
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Reads one record and leaves the reader at the start of the next. On false the record is only
// partly filled and must be dropped.
bool readRecord(Reader& rd, Record& r) {
  r.name = rd.name();
  r.type = rd.u16();
  const uint16_t cls = rd.u16();
  r.cls = cls & kClassMask;
  r.cacheFlush = (cls & 0x8000) != 0;
  r.ttl = rd.u32();
  const uint16_t len = rd.u16();
  if (!rd.ok()) return false;
  // The declared length decides where the next record starts, whatever the type's own fields
  // consume.
  const size_t end = rd.pos() + len;
  switch (r.type) {
    case kTypeA: {
      if (len != 4) return false;
      const std::string b = rd.bytes(4);
      if (!rd.ok()) return false;
      for (int i = 0; i < 4; ++i) r.a[i] = static_cast<uint8_t>(b[i]);
      break;
    }
    case kTypePTR:
      r.target = rd.name();
      break;
    case kTypeSRV:
      r.priority = rd.u16();
      r.weight = rd.u16();
      r.port = rd.u16();
      r.target = rd.name();
      break;
    case kTypeTXT:
      while (rd.ok() && rd.pos() < end) {
        const uint8_t n = rd.u8();
        std::string s = rd.bytes(n);
        if (!s.empty()) r.txt.push_back(std::move(s));
      }
      break;
    default:
      r.raw = rd.bytes(len);
  }
  // Fields that ran past the declared length have eaten into the next record, so the record is
  // refused. Unused bytes before the end are skipped.
  if (!rd.ok() || rd.pos() > end) return false;
  rd.seek(end);
  return true;
}

}  // namespace

std::string Encode(const Message& m) {
  std::string out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  put16(out, static_cast<uint16_t>(m.authorities.size()));
  put16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    putName(out, q.name);
    put16(out, q.type);
    put16(out, static_cast<uint16_t>((q.cls & kClassMask) | (q.unicastResponse ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& r : *section) putRecord(out, r);
  }
  return out;
}

Result<Message> Decode(std::span<const uint8_t> data) {
  Reader rd(data);
  Message m;
  m.id = rd.u16();
  m.flags = rd.u16();
  // These are separate declarators, so the four counts are read in wire order: questions, answers,
  // authorities, additionals.
  const uint16_t qd = rd.u16(), an = rd.u16(), ns = rd.u16(), ar = rd.u16();
  if (!rd.ok()) return Error::New("dns: short header");
  // The counts come from the datagram and may be larger than its content; the first item that
  // cannot be read ends decoding with an error, and nothing decoded so far is returned.
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = rd.name();
    q.type = rd.u16();
    const uint16_t cls = rd.u16();
    q.cls = cls & kClassMask;
    q.unicastResponse = (cls & 0x8000) != 0;
    if (!rd.ok()) return Error::New("dns: malformed question");
    m.questions.push_back(std::move(q));
  }
  // The order must match the wire order, as must the counts below.
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  const uint16_t counts[] = {an, ns, ar};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s]; ++i) {
      Record r;
      if (!readRecord(rd, r)) return Error::New("dns: malformed record");
      sections[s]->push_back(std::move(r));
    }
  }
  return m;
}

// One trailing dot is ignored on either side, so "MyHost.local" equals "myhost.local.". Escapes
// are compared as text, so both names need the same escaping.
bool SameName(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
  };
  a = trim(a);
  b = trim(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Applying it twice changes nothing; an empty name becomes ".".
std::string Fqdn(std::string_view n) {
  std::string s(n);
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// Only the label is escaped; `rest` must already be in presentation form, or its separators would
// be lost.
std::string JoinName(std::string_view label, std::string_view rest) {
  return escapeLabel(label) + "." + Fqdn(rest);
}

// Undoes JoinName: "Living\.Room._dirod._tcp.local." gives "Living.Room" and "_dirod._tcp.local.".
// The remainder keeps its escapes, and it is empty when no separator follows the label.
std::pair<std::string, std::string> SplitFirstLabel(std::string_view name) {
  std::string first;
  size_t i = 0;
  for (; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      first += name[++i];
    } else if (name[i] == '.') {
      break;
    } else {
      first += name[i];
    }
  }
  return {first, i < name.size() ? std::string(name.substr(i + 1)) : std::string()};
}

std::string TypeName(uint16_t type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypePTR:
      return "PTR";
    case kTypeTXT:
      return "TXT";
    case kTypeAAAA:
      return "AAAA";
    case kTypeSRV:
      return "SRV";
    case kTypeNSEC:
      return "NSEC";
    case kTypeANY:
      return "ANY";
    default:
      return "TYPE" + std::to_string(type);
  }
}

namespace {
std::string className(uint16_t cls) {
  return cls == kClassIN ? "IN" : "CLASS" + std::to_string(cls);
}
}  // namespace

std::string Question::String() const {
  return ";" + name + "\t" + className(cls) + "\t " + TypeName(type);
}

// The address bytes are kept in network order, as inet_ntop expects them.
std::string Record::AText() const {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, a.data(), buf, sizeof buf);
  return buf;
}

std::string Record::String() const {
  std::string s =
      name + "\t" + std::to_string(ttl) + "\t" + className(cls) + "\t" + TypeName(type) + "\t";
  switch (type) {
    case kTypeA:
      s += AText();
      break;
    case kTypePTR:
      s += target;
      break;
    case kTypeSRV:
      s += std::to_string(priority) + " " + std::to_string(weight) + " " + std::to_string(port) +
           " " + target;
      break;
    case kTypeTXT:
      for (size_t i = 0; i < txt.size(); ++i) {
        if (i > 0) s += ' ';
        s += '"';
        for (char c : txt[i]) {
          // Quotes and backslashes are escaped so that the end of each quoted string stays
          // recognisable.
          if (c == '"' || c == '\\') s += '\\';
          s += c;
        }
        s += '"';
      }
      break;
    default:
      // For other types only the size of the raw data is shown, so the text cannot be turned back
      // into the record.
      s += "\\# " + std::to_string(raw.size());
  }
  return s;
}

}  // namespace dirod::mdns
