/*
 * Turns the command line into an Options value, a request for help or version, or an error with
 * the usage text. One table ties an option's names and help text to the Options member that
 * receives its value, and that member's type decides how the value is read and shown.
 * ParseCommandLine starts from the defaults and reads arguments from left to right, finding names
 * with Find and writing values with Store. Beside this it keeps a masked copy of the arguments
 * that is fit for the log.
 */
#include "cmd/dirod/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <variant>

#include "common/timefmt.h"

namespace dirod::daemon {

namespace {

// Where an option's value goes; std::monostate marks the built-in switches help and version,
// which are no field of Options.
using Field = std::variant<std::monostate, std::string Options::*, uint64_t Options::*,
                           std::chrono::nanoseconds Options::*, bool Options::*>;

// One row of the option table. A row that is not visible is left out of the help text but is
// parsed like the others.
struct Spec {
  const char* name;
  const char* shortName;  // "" when none
  Field field;
  bool visible;
  const char* usage;
};

// In the order of definition; the help text sorts them by name.
const std::vector<Spec>& Specs() {
  // Built once and not changed afterwards, because Find and HelpText keep pointers to the rows. A
  // new option of an existing type needs its Options member and a row here; parsing and help then
  // pick it up.
  static const std::vector<Spec> specs = {
      {"base", "b", &Options::base, true, "base directory to store db file"},
      {"mount-dir", "", &Options::mountDir, true, "mount directory to find out mounted usb disk"},
      {"exe-dir", "", &Options::exeDir, false, "executable directory for tools like avconv"},
      {"log-dir", "", &Options::logDir, false, "logfile directory"},
      {"port", "p", &Options::port, true, ""},
      {"port-https", "", &Options::portHttps, false, ""},
      {"port-webdev", "", &Options::portWebdev, true, ""},
      {"max-upload", "", &Options::maxUpload, false,
       "max concurrent request for asset upload request"},
      {"max-fetch-preview", "", &Options::maxFetchPreview, false,
       "max concurrent request for fetch preview"},
      {"max-file-size", "", &Options::maxFileSize, false, "max capture file size in MB"},
      {"max-capture-duration", "", &Options::maxCaptureDuration, false, "max capture duration"},
      {"debug", "", &Options::debug, false, "debug mode for easy development"},
      {"use-jpg", "", &Options::useJpg, false, "use jpg instead of webp for thumbnail"},
      {"db-clean", "", &Options::dbClean, false,
       "clean non-existing asset db record automatically in consistence check"},
      {"no-memdb", "", &Options::noMemdb, false, "disable memdb and read from db directly"},
      {"preview-size", "", &Options::previewSize, true,
       "list of image preview size. Multiple resolution is supported, and each is separated "
       "with ';'. Format is like <width1>x<height1>;<width2>x<height2>;..."},
      {"preview-size-video", "", &Options::previewSizeVideo, true,
       "list of video preview size. 0 means disable video preview generation. Multiple "
       "resolution is supported, and each is separated with ';'. Format is like "
       "<width1>x<height1>;<width2>x<height2>;..."},
      {"backup-time", "", &Options::backupTime, true,
       "daily local backup time. Format is like hh:mm:ss. Timezone is local running machine "
       "timezone"},
      {"check-interval", "", &Options::checkInterval, true,
       "interval to run consistent check. Unit in day"},
      {"no-mdns", "", &Options::noMdns, true, "disable mdns for service discovery"},
      {"mdns-domain", "", &Options::mdnsDomain, true, "mdns search domain name"},
      {"mdns-service", "", &Options::mdnsService, true, "mdns service type"},
      {"mdns-name", "", &Options::mdnsName, true, "mdns service name"},
      {"no-stdout", "", &Options::noStdout, false,
       "disable stdout, which is mainly used at daemon mode at production"},
      {"rizudevuz", "", &Options::rizudevuz, false, "host name of zuvicloud"},
      {"lets-staging", "", &Options::letsStaging, false, "use lets encrypt staging API endpoint"},
      {"admin-token", "", &Options::adminToken, false, "admin token for some APIs"},
      {"samba-conf", "", &Options::sambaConf, false,
       "samba configuration file and quendrax will append"},
      {"chromecast-poll-duration", "", &Options::chromecastPollDuration, true,
       "chromecast device poll duration"},
      {"replica-duration", "", &Options::replicaDuration, true,
       "db replicate interval. 0 means disable replicate"},
      {"file-perm", "", &Options::filePerm, true, "file permission when creating asset file"},
      {"dir-perm", "", &Options::dirPerm, true, "dir permission when creating asset file"},
      {"remote-ping", "", &Options::remotePing, false,
       "public ping target IP in case of debugging"},
      {"with-mount-mon", "", &Options::withMountMon, true, "enable mount monitor utility"},
      {"timings", "", &Options::timings, false, "waits of the background loops: name=duration;..."},
      {"network-script", "", &Options::networkScript, false, "program that switches the network"},
      {"acme-directory", "", &Options::acmeDirectory, false, "ACME directory address"},
      {"acme-ca", "", &Options::acmeCA, false, "trust anchors of the ACME directory (PEM file)"},
  };
  return specs;
}

// The two built-ins stand outside the table so that they come last in the help text.
// ParseCommandLine recognises them by their address, so they must not be copied.
const Spec kHelpSpec{"help", "h", std::monostate{}, true, "show help"};
const Spec kVersionSpec{"version", "v", std::monostate{}, true, "print the version"};

// A switch may carry "=value" but does not take the following argument as its value.
bool IsSwitch(const Spec& s) {
  return std::holds_alternative<bool Options::*>(s.field) ||
         std::holds_alternative<std::monostate>(s.field);
}

// Go's %q for the texts of error messages.
std::string Quote(std::string_view s) {
  // For example, a"b becomes "a\"b", with the outer quotes included.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view v) {
  // Only these exact spellings count; "yes", "tRUE" and an empty value give nullopt.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// An unsigned decimal; nullopt with `why` set when it is none.
std::optional<uint64_t> ParseUnsigned(std::string_view v, const char** why) {
  *why = "parse error";
  if (v.empty()) return std::nullopt;
  uint64_t x = 0;
  for (char c : v) {
    // Signs, spaces and prefixes such as "0x" fail here, since each character has to be a digit.
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that x * 10 + d cannot wrap. With x = 1844674407370955161, a
    // next digit of 5 gives a limit of 1844674407370955161 and passes, making the largest 64-bit
    // value; a 6 lowers the limit to 1844674407370955160 and is refused.
    if (x > (UINT64_MAX - d) / 10) {
      *why = "value out of range";
      return std::nullopt;
    }
    x = x * 10 + d;
  }
  return x;
}

// --- help text ---------------------------------------------------------------------------------

std::string DefaultText(const Spec& spec, const Options& d) {
  // The branches are chosen at compile time because d.*member does not compile for std::monostate.
  // An empty result tells HelpText to print no default, which is the case for switches and for
  // empty strings.
  return std::visit(
      [&](auto member) -> std::string {
        if constexpr (std::is_same_v<decltype(member), std::monostate>) {
          return "";
        } else {
          using T = std::remove_cvref_t<decltype(d.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return d.*member;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            return fmt::format("{}", d.*member);
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            return common::DurationString(d.*member);
          } else {
            return "";
          }
        }
      },
      spec.field);
}

const char* TypeName(const Spec& spec) {
  if (std::holds_alternative<std::string Options::*>(spec.field)) return "TEXT";
  if (std::holds_alternative<uint64_t Options::*>(spec.field)) return "UINT";
  if (std::holds_alternative<std::chrono::nanoseconds Options::*>(spec.field)) return "DURATION";
  return "";
}

// Names and usage texts in two columns; a name as wide as the first column or wider puts the
// usage text on the next line.
constexpr size_t kNameColumn = 48;

// The two-space indent counts towards the column. A name of 45 characters becomes 47 and gets one
// space of padding; one of 46 becomes 48, so its usage text moves to the next line.
void AppendRow(std::string& out, std::string name, std::string_view usage) {
  name.insert(0, "  ");
  const bool wide = name.size() >= kNameColumn;
  if (!wide) name.resize(kNameColumn, ' ');
  out += name;
  if (!usage.empty()) {
    if (wide) {
      out += '\n';
      out.append(kNameColumn, ' ');
    }
    out += usage;
  }
  out += '\n';
}

// The visible options sorted by name with their type and default, then help and version.
std::string HelpText(const std::string& program, const Options& defaults) {
  std::vector<const Spec*> rows;
  for (const auto& s : Specs()) {
    if (s.visible) rows.push_back(&s);
  }
  // Sorts by the long name even where a short one is printed first. Only the pointers move, so the
  // table keeps its order.
  std::sort(rows.begin(), rows.end(),
            [](const Spec* a, const Spec* b) { return std::strcmp(a->name, b->name) < 0; });
  rows.push_back(&kHelpSpec);
  rows.push_back(&kVersionSpec);

  std::string out = "personal photo backup solution backend daemon\nUsage: " + program +
                    " [OPTIONS] [...]\n\nOptions:\n";
  for (const Spec* s : rows) {
    // With a default base of /srv, the base option reads "-b,--base TEXT=/srv".
    std::string name = *s->shortName ? fmt::format("-{},--{}", s->shortName, s->name)
                                     : fmt::format("--{}", s->name);
    if (!IsSwitch(*s)) {
      name += ' ';
      name += TypeName(*s);
      if (std::string d = DefaultText(*s, defaults); !d.empty()) name += "=" + d;
    }
    AppendRow(out, std::move(name), s->usage);
  }
  out += '\n';
  return out;
}

// --- reading -----------------------------------------------------------------------------------

const Spec* Find(std::string_view name) {
  // Long and short names are keys of the same map, so one or two dashes work with either. The
  // built-ins go in first, so a table row with the same name would replace them. The transparent
  // comparison allows a lookup by string_view without making a string.
  static const std::map<std::string, const Spec*, std::less<>> byName = [] {
    std::map<std::string, const Spec*, std::less<>> m;
    for (const Spec* s : {&kHelpSpec, &kVersionSpec}) {
      m[s->name] = s;
      m[s->shortName] = s;
    }
    for (const auto& s : Specs()) {
      m[s.name] = &s;
      if (*s.shortName) m[s.shortName] = &s;
    }
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// Stores a checked `value` of a non-switch option; the error text when it is no value of the
// option's type.
std::optional<std::string> Store(const Spec& spec, std::string_view name, const std::string& value,
                                 Options& o) {
  // ParseUnsigned may change this to "value out of range"; a bad duration keeps the general text.
  // A value that fails to parse falls through to the message at the end and leaves the options
  // untouched.
  const char* why = "parse error";
  if (auto m = std::get_if<uint64_t Options::*>(&spec.field)) {
    auto v = ParseUnsigned(value, &why);
    if (v) {
      o.*(*m) = *v;
      return std::nullopt;
    }
  } else if (auto m = std::get_if<std::chrono::nanoseconds Options::*>(&spec.field)) {
    if (auto v = common::ParseDuration(value)) {
      o.*(*m) = *v;
      return std::nullopt;
    }
  } else if (auto m = std::get_if<std::string Options::*>(&spec.field)) {
    // Text is taken as it stands, even when empty; its format is not checked here.
    o.*(*m) = value;
    return std::nullopt;
  }
  // The name appears as typed but with a single dash: "abc" given to a numeric option --n reads:
  // invalid value "abc" for flag -n: parse error.
  return fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why);
}

// Arguments after the options are not read, but an admin token typed there is masked all the
// same: "-admin-token=***" or "-admin-token ***".
void MaskTrailingAdminToken(const std::vector<std::string>& args, size_t from,
                            std::vector<std::string>& masked) {
  // Relies on masked having one entry for each argument, at the same index.
  for (size_t j = from; j < args.size(); ++j) {
    std::string_view a = args[j];
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a == "admin-token" && j + 1 < args.size()) {
      // Stepping j onto the value also keeps the loop from examining it as an option.
      masked[++j] = "***";
    } else if (a.starts_with("admin-token=")) {
      // Keeps the dashes as typed: "--admin-token=abc" has 17 characters and a has 15 left, so the
      // first 2 are copied.
      masked[j] = args[j].substr(0, args[j].size() - a.size()) + "admin-token=***";
    }
  }
}

}  // namespace

ParseOutcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                              const Options& defaults) {
  ParseOutcome outcome;
  outcome.options = defaults;
  Options& o = outcome.options;
  // The usage text is built from the defaults, not from o, which may already hold values read
  // before the error.
  auto fail = [&](std::string error) {
    outcome.kind = ParseOutcome::kError;
    outcome.error = std::move(error);
    outcome.usage = HelpText(program, defaults);
    return outcome;
  };

  bool help = false;
  bool version = false;
  std::vector<std::string> masked = args;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" also counts as no option and ends the reading.
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is no option
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        // Moves past the "--", so that masking of the trailing arguments starts behind it.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Catches forms such as "---x" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    // Splits at the first equals sign only, so "--timings=x=1s" gives the name timings and the
    // value "x=1s". "--base=" carries an empty value, which still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Spec* spec = Find(name);
    if (spec == nullptr) return fail("flag provided but not defined: -" + name);
    // In "--switch false" the switch is turned on, and "false" then ends the options as the first
    // argument that is none. Turning it off takes "--switch=false".
    if (IsSwitch(*spec)) {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return fail(
              fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        }
        on = *b;
      }
      // Both are just noted here, so a bad option later on the line still gives an error. If one
      // is repeated, the last setting wins.
      if (spec == &kHelpSpec) {
        help = on;
      } else if (spec == &kVersionSpec) {
        version = on;
      } else {
        // IsSwitch and the two tests above leave a bool member as the one possibility, so std::get
        // cannot throw.
        o.*std::get<bool Options::*>(spec->field) = on;
      }
      continue;
    }
    const bool inlineValue = value.has_value();
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash: "--base --port" stores "--port"
      // as the base. Advancing i keeps it from being read as an option.
      value = args[++i];
    }
    if (auto error = Store(*spec, name, *value, o)) return fail(std::move(*error));
    // For a separate value, i already points at it, so the option's name stays readable. For
    // "--admin-token=abc" the first 17 - 3 = 14 characters are kept and "***" follows.
    if (std::strcmp(spec->name, "admin-token") == 0) {
      // The secret never reaches the log: "-admin-token=***" or "-admin-token ***".
      masked[i] = inlineValue ? s.substr(0, s.size() - value->size()) + "***" : "***";
    }
  }
  // Help wins when both help and version are on.
  if (help) {
    outcome.kind = ParseOutcome::kHelp;
    outcome.usage = HelpText(program, defaults);
    return outcome;
  }
  if (version) {
    outcome.kind = ParseOutcome::kVersion;
    return outcome;
  }
  // i is now the first argument not read. If all were read it equals args.size() and nothing more
  // is masked.
  MaskTrailingAdminToken(args, i, masked);
  o.maskedArgs = std::move(masked);
  return outcome;
}

}  // namespace dirod::daemon
