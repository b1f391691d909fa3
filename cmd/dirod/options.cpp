#include "cmd/dirod/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <map>
#include <variant>

#include "common/timefmt.h"

namespace dirod::daemon {

namespace {

using Field = std::variant<std::string Options::*, uint64_t Options::*,
                           std::chrono::nanoseconds Options::*, bool Options::*>;

struct Spec {
  const char* name;
  const char* shortName;  // "" when none
  Field field;
  bool visible;
  const char* usage;
};

// In the order of definition; the help text sorts them by name.
const std::vector<Spec>& Specs() {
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
  };
  return specs;
}

constexpr const char* kHelp = "help";
constexpr const char* kVersion = "version";

bool IsSwitch(const Spec& s) { return std::holds_alternative<bool Options::*>(s.field); }

// Go's %q for the texts of error messages.
std::string Quote(std::string_view s) {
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
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (x > (UINT64_MAX - d) / 10) {
      *why = "value out of range";
      return std::nullopt;
    }
    x = x * 10 + d;
  }
  return x;
}

std::string DefaultText(const Spec& spec, const Options& d) {
  return std::visit(
      [&](auto member) -> std::string {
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
      },
      spec.field);
}

const char* TypeName(const Spec& spec) {
  switch (spec.field.index()) {
    case 0:
      return "TEXT";
    case 1:
      return "UINT";
    case 2:
      return "DURATION";
    default:
      return "";
  }
}

// The result of reading the command line the way Go's flag package does.
struct Scan {
  std::vector<std::string> normalized;  // "--long=value", "--long" "" or "--long=true|false"
  std::vector<std::string> masked;
  std::string error;
};

Scan ScanArgs(const std::vector<std::string>& args) {
  std::map<std::string, const Spec*, std::less<>> byName;
  static const Spec helpSpec{kHelp, "h", &Options::debug, true, "show help"};
  static const Spec versionSpec{kVersion, "v", &Options::debug, true, "print the version"};
  for (const Spec* s : {&helpSpec, &versionSpec}) {
    byName[s->name] = s;
    byName[s->shortName] = s;
  }
  for (const auto& s : Specs()) {
    byName[s.name] = &s;
    if (*s.shortName) byName[s.shortName] = &s;
  }

  Scan out;
  out.masked = args;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is no option
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.error = "bad flag syntax: " + s;
      return out;
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = byName.find(name);
    if (it == byName.end()) {
      out.error = "flag provided but not defined: -" + name;
      return out;
    }
    const Spec& spec = *it->second;
    const std::string longName = std::string("--") + spec.name;
    if (IsSwitch(spec)) {
      bool on = true;
      if (hasValue) {
        auto b = ParseBool(value);
        if (!b) {
          out.error =
              fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
          return out;
        }
        on = *b;
      }
      out.normalized.push_back(longName + (on ? "=true" : "=false"));
      continue;
    }
    const bool inlineValue = hasValue;
    size_t valueAt = i;
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        out.error = "flag needs an argument: -" + name;
        return out;
      }
      value = args[++i];
      valueAt = i;
    }
    const char* why = nullptr;
    bool ok = true;
    if (std::holds_alternative<uint64_t Options::*>(spec.field)) {
      ok = ParseUnsigned(value, &why).has_value();
    } else if (std::holds_alternative<std::chrono::nanoseconds Options::*>(spec.field)) {
      ok = common::ParseDuration(value).has_value();
      why = "parse error";
    }
    if (!ok) {
      out.error = fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why);
      return out;
    }
    if (std::strcmp(spec.name, "admin-token") == 0) {
      // The secret never reaches the log: "-admin-token=***" or "-admin-token ***".
      out.masked[valueAt] = inlineValue ? s.substr(0, s.size() - value.size()) + "***" : "***";
    }
    if (value.empty()) {
      out.normalized.push_back(longName);
      out.normalized.push_back("");
    } else {
      out.normalized.push_back(longName + "=" + value);
    }
  }
  // Arguments after the options are not read, but a token typed there is masked all the same.
  for (size_t j = i; j < args.size(); ++j) {
    std::string_view a = args[j];
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a == "admin-token" && j + 1 < args.size()) {
      out.masked[++j] = "***";
    } else if (a.starts_with("admin-token=")) {
      out.masked[j] = args[j].substr(0, args[j].size() - a.size()) + "admin-token=***";
    }
  }
  if (i < args.size()) {
    out.normalized.push_back("--");
    out.normalized.insert(out.normalized.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                          args.end());
  }
  return out;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                              const Options& defaults) {
  ParseOutcome outcome;
  outcome.options = defaults;

  CLI::App app{"personal photo backup solution backend daemon", program};
  app.set_help_flag();  // help and version are ours, listed after the options
  app.get_formatter()->column_width(48);

  std::vector<const Spec*> sorted;
  for (const auto& s : Specs()) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const Spec* a, const Spec* b) { return std::strcmp(a->name, b->name) < 0; });

  std::map<std::string, std::string> texts;
  std::map<std::string, bool> switches;
  for (const Spec* s : sorted) {
    std::string names = *s->shortName ? fmt::format("-{},--{}", s->shortName, s->name)
                                      : fmt::format("--{}", s->name);
    CLI::Option* opt;
    if (IsSwitch(*s)) {
      switches[s->name] = defaults.*std::get<bool Options::*>(s->field);
      opt = app.add_flag(names, switches[s->name], s->usage);
    } else {
      texts[s->name];
      opt = app.add_option(names, texts[s->name], s->usage)
                ->type_name(TypeName(*s))
                ->default_str(DefaultText(*s, defaults))
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    if (!s->visible) opt->group("");
  }
  bool help = false;
  bool version = false;
  app.add_flag("-h,--help", help, "show help");
  app.add_flag("-v,--version", version, "print the version");
  std::vector<std::string> rest;
  app.add_option("args", rest)->group("");

  Scan scan = ScanArgs(args);
  if (!scan.error.empty()) {
    outcome.kind = ParseOutcome::kError;
    outcome.error = scan.error;
    outcome.usage = app.help();
    return outcome;
  }
  try {
    std::vector<std::string> reversed(scan.normalized.rbegin(), scan.normalized.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    outcome.kind = ParseOutcome::kError;
    outcome.error = e.what();
    outcome.usage = app.help();
    return outcome;
  }
  if (help) {
    outcome.kind = ParseOutcome::kHelp;
    outcome.usage = app.help();
    return outcome;
  }
  if (version) {
    outcome.kind = ParseOutcome::kVersion;
    return outcome;
  }

  // Every value was checked by ScanArgs; only options that were given replace the defaults.
  Options& o = outcome.options;
  for (const auto& s : Specs()) {
    if (app.get_option(std::string("--") + s.name)->count() == 0) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(o.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            o.*member = texts[s.name];
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            const char* why;
            o.*member = ParseUnsigned(texts[s.name], &why).value_or(0);
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            o.*member = common::ParseDuration(texts[s.name]).value_or(common::Duration(0));
          } else {
            o.*member = switches[s.name];
          }
        },
        s.field);
  }
  o.maskedArgs = std::move(scan.masked);
  return outcome;
}

}  // namespace dirod::daemon
